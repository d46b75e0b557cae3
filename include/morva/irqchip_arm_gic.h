// The GICv2 (GIC-400) driver: its controller record, the root entry, and
// the set-up the device-tree probe runs once the register blocks are mapped.
#pragma once
#include "morva/irqdomain.h"

KERNEL_BEGIN

struct pt_regs;

// Distributor and CPU-interface registers used by the driver.
constexpr u32 GIC_DIST_CTRL = 0x000, GIC_DIST_CTR = 0x004, GIC_DIST_ENABLE_SET = 0x100,
	      GIC_DIST_ENABLE_CLEAR = 0x180, GIC_DIST_PENDING_SET = 0x200, GIC_DIST_PENDING_CLEAR = 0x280,
	      GIC_DIST_ACTIVE_SET = 0x300, GIC_DIST_ACTIVE_CLEAR = 0x380, GIC_DIST_PRI = 0x400,
	      GIC_DIST_TARGET = 0x800, GIC_DIST_CONFIG = 0xc00, GIC_DIST_SOFTINT = 0xf00;
constexpr u32 GIC_CPU_CTRL = 0x00, GIC_CPU_PRIMASK = 0x04, GIC_CPU_INTACK = 0x0c, GIC_CPU_EOI = 0x10,
	      GIC_CPU_ACTIVEPRIO = 0xd0, GIC_CPU_IDENT = 0xfc, GIC_CPU_DEACTIVATE = 0x1000;
constexpr u32 GICC_ENABLE = 0x1, GICC_DIS_BYPASS_MASK = 0x1e0, GIC_CPU_CTRL_EOImodeNS = 1u << 9;
constexpr u32 GICC_IAR_INT_ID_MASK = 0x3ff;
constexpr u32 GICD_INT_DEF_PRI = 0xa0, GICC_INT_PRI_THRESHOLD = 0xf0;
constexpr u32 GICD_INT_DEF_PRI_X4 = GICD_INT_DEF_PRI * 0x01010101u;
constexpr u32 GIC_CPU_IDENT_GICV2 = 0x0002043b, GIC_CPU_IDENT_MASK = 0x00ff0fff;

struct gic_chip_data {
	void __iomem *dist_base;
	void __iomem *cpu_base;
	void __iomem *raw_dist_base;
	void __iomem *raw_cpu_base;
	u32 percpu_offset;
	struct irq_domain *domain;
	unsigned int gic_irqs;
};

extern struct gic_chip_data gic_data[1];
extern u8 gic_cpu_map[8];
// GICs brought up from the device tree (at most one).
extern unsigned int gic_cnt;
// "irqchip.gicv2_force_probe": look past a CPU-interface range of one page.
extern bool gicv2_force_probe;

// Whether the CPU interface at base identifies as GICv2.
bool gic_check_gicv2(void __iomem *base);
// The rest of the probe once the bases are mapped: root entry, domain,
// distributor and boot-CPU set-up, the eight SGIs as IPIs. split: the
// kernel may use split priority drop and deactivate.
int gic_init_primary(void __iomem *dist, void __iomem *cpu, struct fwnode_handle *fwnode, bool split);
// The start of a secondary CPU.
int gic_starting_cpu(unsigned int cpu);
void gic_handle_irq(struct pt_regs *regs);
int gic_irq_domain_translate(struct irq_domain *d, struct irq_fwspec *fwspec, unsigned long *hwirq,
			     unsigned int *type);

// Shared with the other controllers of the family.
int gic_configure_irq(unsigned int irq, unsigned int type, void __iomem *base);
void gic_dist_config(void __iomem *base, int gic_irqs, u8 priority);
void gic_cpu_config(void __iomem *base, int nr, u8 priority);

// Handed the first of the eight IPI numbers by the driver, when the
// secondary-CPU code is there to take them.
void set_smp_ipi_range(int ipi_base, int nr_ipi) __weak;

KERNEL_END
