// The BCM2836 per-core local interrupt controller and the BCM2835/BCM2836
// ARMCTRL controller: what the device-tree probes run once the registers
// are mapped, the root entries and the exported GPU routing rotation.
#pragma once
#include "morva/irqdomain.h"

KERNEL_BEGIN

struct pt_regs;

// Local controller registers.
constexpr u32 LOCAL_CONTROL = 0x000, LOCAL_PRESCALER = 0x008, LOCAL_GPU_ROUTING = 0x00c,
	      LOCAL_PM_ROUTING_SET = 0x010, LOCAL_PM_ROUTING_CLR = 0x014, LOCAL_TIMER_INT_CONTROL0 = 0x040,
	      LOCAL_MAILBOX_INT_CONTROL0 = 0x050, LOCAL_IRQ_PENDING0 = 0x060, LOCAL_MAILBOX0_SET0 = 0x080,
	      LOCAL_MAILBOX0_CLR0 = 0x0c0;
// Local hardware numbers.
constexpr unsigned int LOCAL_IRQ_CNTPSIRQ = 0, LOCAL_IRQ_CNTPNSIRQ = 1, LOCAL_IRQ_CNTHPIRQ = 2,
		       LOCAL_IRQ_CNTVIRQ = 3, LOCAL_IRQ_MAILBOX0 = 4, LOCAL_IRQ_GPU_FAST = 8, LOCAL_IRQ_PMU_FAST = 9,
		       LAST_IRQ = LOCAL_IRQ_PMU_FAST;

extern void __iomem *arm_local_intc;

// Probe steps after mapping reg 0: domains, IPIs over mailbox 0, root entry.
int bcm2836_arm_irqchip_l1_intc_init(void __iomem *base, struct fwnode_handle *fwnode);
int bcm2836_cpu_starting(unsigned int cpu);
void bcm2836_arm_irqchip_handle_irq(struct pt_regs *regs);
void bcm2836_arm_irqchip_spin_gpu_irq(void);

// ARMCTRL: as the root (parent_irq 0) or chained on the local
// controller's GPU line.
int armctrl_init(void __iomem *base, struct fwnode_handle *fwnode, unsigned int parent_irq);
void bcm2835_handle_irq(struct pt_regs *regs);
int armctrl_xlate(struct irq_domain *d, struct device_node *ctrlr, const u32 *intspec, unsigned int intsize,
		  unsigned long *out_hwirq, unsigned int *out_type);

void set_smp_ipi_range(int ipi_base, int nr_ipi) __weak;
void init_FIQ(int start) __weak;

KERNEL_END
