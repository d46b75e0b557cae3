// The GICv2 (GIC-400) interrupt controller: distributor and CPU-interface
// set-up, the root entry loop, plain and split end of interrupt, trigger
// types, affinity, the hierarchical domain and SGIs as IPIs.
#include "morva/irqchip_arm_gic.h"
#include "morva/irqchip.h"
#include "morva/array_size.h"
#include "morva/init.h"
#include "morva/io.h"
#include "morva/ioport.h"
#include "morva/kstrtox.h"
#include "morva/of_address.h"
#include "asm/setup.h"
#include "morva/err.h"
#include "morva/errno.h"
#include "morva/interrupt.h"
#include "morva/irqdesc.h"
#include "morva/numa.h"
#include "morva/panic.h"
#include "morva/percpu-defs.h"
#include "morva/printk.h"
#include "morva/smp.h"
#include "asm/barrier.h"
#include "asm/io.h"

// Runs a GICv2 as the root interrupt controller. Probing maps the distributor and CPU interface,
// decides whether priority drop and deactivation can be split, creates the domain, sets up the
// hardware and allocates the SGIs used as IPIs. The entry loop acknowledges interrupts and
// dispatches them through the domain, and the chip callbacks finish them in a way that must match
// the chosen mode. That mode, in supports_deactivate, is therefore fixed before the domain exists
// and the CPU interface is enabled. Hardware numbers 0-15 are SGIs, 16-31 are private to each CPU,
// and those from 32 up are shared.
KERNEL_BEGIN

struct gic_chip_data gic_data[1];
// Maps a logical CPU number to its bit in target and SGI registers. It has 8 entries because a
// target field is 8 bits wide.
u8 gic_cpu_map[8];
// The full acknowledge value of the SGI being handled on this CPU, kept by gic_handle_irq for
// eoi_value.
static DEFINE_PER_CPU(u32, sgi_intid);
// Split priority drop and deactivate; decided once at probe.
static bool supports_deactivate = true;
// Guards the read and write back of the trigger configuration words, which are shared by 16
// interrupts each.
static DEFINE_RAW_SPINLOCK(irq_controller_lock);

static struct gic_chip_data *gic_of(struct irq_data *d) { return (struct gic_chip_data *)d->chip_data; }
static void __iomem *dist(struct irq_data *d) { return gic_of(d)->dist_base; }
static void __iomem *cpuif(struct irq_data *d) { return gic_of(d)->cpu_base; }
static void __iomem *at(void __iomem *base, u32 off) { return (char __iomem *)base + off; }
static unsigned int gic_irq(struct irq_data *d) { return (unsigned int)d->hwirq; }

static void gic_poke_irq(struct irq_data *d, u32 offset)
{
	// One bit per interrupt, 32 to a word: interrupt 42 is bit 10 of the word at offset 4. The
	// registers used with this act only on ones, so no read and no lock are needed.
	u32 mask = 1u << (gic_irq(d) % 32);
	writel_relaxed(mask, at(dist(d), offset + gic_irq(d) / 32 * 4));
}

static bool gic_peek_irq(struct irq_data *d, u32 offset)
{
	u32 mask = 1u << (gic_irq(d) % 32);
	return readl_relaxed(at(dist(d), offset + gic_irq(d) / 32 * 4)) & mask;
}

static void gic_mask_irq(struct irq_data *d) { gic_poke_irq(d, GIC_DIST_ENABLE_CLEAR); }
static void gic_unmask_irq(struct irq_data *d) { gic_poke_irq(d, GIC_DIST_ENABLE_SET); }

static void gic_eoimode1_mask_irq(struct irq_data *d)
{
	gic_mask_irq(d);
	// A line forwarded to a guest is deactivated by the guest; masking it
	// here also ends what it left active.
	if (irqd_test(d, IRQD_FORWARDED_TO_VCPU))
		gic_poke_irq(d, GIC_DIST_ACTIVE_CLEAR);
}

// The end-of-interrupt value: SGIs need their source-CPU bits back.
static u32 eoi_value(struct irq_data *d)
{
	// An SGI must be ended with the value that was acknowledged, which names the sending CPU as
	// well. For other interrupts the plain number is enough.
	unsigned int hwirq = gic_irq(d);
	return hwirq < 16 ? this_cpu_read(sgi_intid) : hwirq;
}

static void gic_eoi_irq(struct irq_data *d) { writel_relaxed(eoi_value(d), at(cpuif(d), GIC_CPU_EOI)); }

static void gic_eoimode1_eoi_irq(struct irq_data *d)
{
	// In split mode the priority was already dropped in gic_handle_irq, so only deactivation is
	// left. A forwarded line stays active here until the guest deactivates it.
	if (irqd_test(d, IRQD_FORWARDED_TO_VCPU))
		return;
	writel_relaxed(eoi_value(d), at(cpuif(d), GIC_CPU_DEACTIVATE));
}

static int gic_retrigger(struct irq_data *d)
{
	// Setting the pending bit makes the hardware deliver the interrupt again; returning 1 reports
	// that no software resend is needed.
	gic_poke_irq(d, GIC_DIST_PENDING_SET);
	return 1;
}

int gic_configure_irq(unsigned int irq, unsigned int type, void __iomem *base)
{
	// Each interrupt has two bits, 16 interrupts to a word, and the upper bit selects edge
	// triggering. Interrupt 37 uses the word at offset 8 and bit 11.
	u32 confmask = 2u << ((irq % 16) * 2);
	void __iomem *reg = at(base, irq / 16 * 4);
	raw_spin_guard_irqsave g(&irq_controller_lock);
	u32 oldval = readl_relaxed(reg), val = oldval;
	if (type & IRQ_TYPE_LEVEL_MASK)
		val &= ~confmask;
	else if (type & IRQ_TYPE_EDGE_BOTH)
		val |= confmask;
	// An unchanged setting succeeds without a write, so a fixed configuration that already matches
	// is not reported as an error.
	if (val == oldval)
		return 0;
	writel_relaxed(val, reg);
	// Some configuration bits cannot be written; reading back shows whether the new value was
	// taken.
	return readl_relaxed(reg) != val ? -EINVAL : 0;
}

static int gic_set_type(struct irq_data *d, unsigned int type)
{
	unsigned int gicirq = gic_irq(d);
	// SGIs are always edge triggered, so the request is only checked and nothing is written.
	if (gicirq < 16)
		return type != IRQ_TYPE_EDGE_RISING ? -EINVAL : 0;
	// The distributor cannot invert a line.
	if (gicirq >= 32 && type != IRQ_TYPE_LEVEL_HIGH && type != IRQ_TYPE_EDGE_RISING)
		return -EINVAL;
	int ret = gic_configure_irq(gicirq, type, at(dist(d), GIC_DIST_CONFIG));
	// The configuration of a private interrupt may be fixed or out of reach. That is reported but
	// accepted, so that the caller can go on to use the interrupt.
	if (ret && gicirq < 32) {
		pr_warn("GIC: PPI%ld is secure or misconfigured\n", (long)gicirq - 16);
		ret = 0;
	}
	return ret;
}

static int gic_set_affinity(struct irq_data *d, const struct cpumask *mask_val, bool force)
{
	// Only the first GIC is accepted, because gic_cpu_map describes that one's CPU interfaces.
	if (gic_of(d) != &gic_data[0])
		return -EINVAL;
	// With force, the CPU need not be online yet. An empty selection yields a number of at least
	// nr_cpu_ids, which is rejected below, as is a CPU beyond the 8 entries of gic_cpu_map.
	unsigned int cpu = force ? cpumask_first(mask_val) : cpumask_first_and(mask_val, cpu_online_mask);
	if (cpu >= 8 || cpu >= nr_cpu_ids)
		return -EINVAL;
	// Each interrupt has its own target byte, so a byte write changes it without touching the
	// three neighbours in the word and without a lock.
	writeb_relaxed(gic_cpu_map[cpu], at(dist(d), GIC_DIST_TARGET + gic_irq(d)));
	struct cpumask one = {};
	cpumask_set_cpu(cpu, &one);
	// The request may name several CPUs but only one is used, so the one chosen is reported back.
	irq_data_update_effective_affinity(d, &one);
	return IRQ_SET_MASK_OK_DONE;
}

static int gic_irq_get_irqchip_state(struct irq_data *d, enum irqchip_irq_state which, bool *val)
{
	// The set registers read back the current state. Enabled is the opposite of masked, hence the
	// negation in the last case.
	switch (which) {
	case IRQCHIP_STATE_PENDING:
		*val = gic_peek_irq(d, GIC_DIST_PENDING_SET);
		return 0;
	case IRQCHIP_STATE_ACTIVE:
		*val = gic_peek_irq(d, GIC_DIST_ACTIVE_SET);
		return 0;
	case IRQCHIP_STATE_MASKED:
		*val = !gic_peek_irq(d, GIC_DIST_ENABLE_SET);
		return 0;
	default:
		return -EINVAL;
	}
}

static int gic_irq_set_irqchip_state(struct irq_data *d, enum irqchip_irq_state which, bool val)
{
	// The masked state is inverted as well: setting it clears the enable bit, and clearing it sets
	// the bit.
	switch (which) {
	case IRQCHIP_STATE_PENDING:
		gic_poke_irq(d, val ? GIC_DIST_PENDING_SET : GIC_DIST_PENDING_CLEAR);
		return 0;
	case IRQCHIP_STATE_ACTIVE:
		gic_poke_irq(d, val ? GIC_DIST_ACTIVE_SET : GIC_DIST_ACTIVE_CLEAR);
		return 0;
	case IRQCHIP_STATE_MASKED:
		gic_poke_irq(d, val ? GIC_DIST_ENABLE_CLEAR : GIC_DIST_ENABLE_SET);
		return 0;
	default:
		return -EINVAL;
	}
}

static int gic_irq_set_vcpu_affinity(struct irq_data *d, void *vcpu)
{
	// SGIs cannot be forwarded, and an interrupt that already carries handler data is refused too.
	if (gic_irq(d) < 16 || irq_data_get_irq_handler_data(d))
		return -EINVAL;
	// The flag changes how the split-mode callbacks act: the end of interrupt leaves the line
	// active, and masking also clears the active state.
	if (vcpu)
		irqd_set(d, IRQD_FORWARDED_TO_VCPU);
	else
		irqd_clear(d, IRQD_FORWARDED_TO_VCPU);
	return 0;
}

static void gic_ipi_send_mask(struct irq_data *d, const struct cpumask *mask)
{
	void __iomem *softint = at(dist(d), GIC_DIST_SOFTINT);
	if (nr_cpu_ids == 1) {
		// Filter 2: the sending CPU only.
		writel_relaxed(2u << 24 | gic_irq(d), softint);
		return;
	}
	// Gathers the interface bits of all targets so that one write reaches them together. CPUs with
	// bits 0x02 and 0x04 and SGI 3 give 0x060003.
	u32 map = 0;
	unsigned int cpu;
	for_each_cpu(cpu, mask)
		map |= gic_cpu_map[cpu];
	// What the targets are to see is written before they are interrupted.
	dsb();
	writel_relaxed(map << 16 | gic_irq(d), softint);
}

constexpr unsigned long GIC_CHIP_FLAGS = IRQCHIP_SET_TYPE_MASKED | IRQCHIP_MASK_ON_SUSPEND | IRQCHIP_SKIP_SET_WAKE;
static_assert(GIC_CHIP_FLAGS == 0x15);

// No name: the interrupt listing asks the print operation (it comes with
// procfs).
static struct irq_chip gic_chip = {
	.irq_mask = gic_mask_irq,
	.irq_unmask = gic_unmask_irq,
	.irq_eoi = gic_eoi_irq,
	.irq_set_affinity = gic_set_affinity,
	.irq_retrigger = gic_retrigger,
	.irq_set_type = gic_set_type,
	.irq_get_irqchip_state = gic_irq_get_irqchip_state,
	.irq_set_irqchip_state = gic_irq_set_irqchip_state,
	.ipi_send_mask = gic_ipi_send_mask,
	.flags = GIC_CHIP_FLAGS,
};

// Used in split mode. It differs in the mask and end-of-interrupt callbacks and in supporting
// forwarding to a guest. Mixing it with the other mode would leave interrupts active or their
// priority held.
static struct irq_chip gic_chip_mode1 = {
	.name = "GICv2",
	.irq_mask = gic_eoimode1_mask_irq,
	.irq_unmask = gic_unmask_irq,
	.irq_eoi = gic_eoimode1_eoi_irq,
	.irq_set_affinity = gic_set_affinity,
	.irq_retrigger = gic_retrigger,
	.irq_set_type = gic_set_type,
	.irq_get_irqchip_state = gic_irq_get_irqchip_state,
	.irq_set_irqchip_state = gic_irq_set_irqchip_state,
	.irq_set_vcpu_affinity = gic_irq_set_vcpu_affinity,
	.ipi_send_mask = gic_ipi_send_mask,
	.flags = GIC_CHIP_FLAGS,
};

// ---------------------------------------------------------------------------
// The root entry

void gic_handle_irq(struct pt_regs *regs)
{
	struct gic_chip_data *gic = &gic_data[0];
	void __iomem *cpu_base = gic->cpu_base;
	for (;;) {
		// Reading this register acknowledges the interrupt and makes it active, so each value read
		// must be ended exactly once. Identifiers from 1020 up are special, mean there is nothing
		// to handle and are not ended.
		u32 irqstat = readl_relaxed(at(cpu_base, GIC_CPU_INTACK));
		u32 irqnr = irqstat & GICC_IAR_INT_ID_MASK;
		if (irqnr >= 1020)
			return;
		// In split mode this write only drops the running priority; the interrupt stays active
		// until the chip callback deactivates it. Otherwise the callback does both with one write
		// to the same register.
		if (supports_deactivate)
			writel_relaxed(irqstat, at(cpu_base, GIC_CPU_EOI));
		isb();
		if (irqnr < 16) {
			// Pairs with the barrier before the SGI was sent.
			smp_rmb();
			// Must be stored before dispatch, since the end-of-interrupt callback reads it. SGI 3
			// sent by CPU interface 1 is acknowledged as 0x403, and the whole value is kept.
			this_cpu_write(sgi_intid, irqstat);
		}
		// An identifier enabled without a mapping is still ended, or its
		// priority would block every lower one from now on.
		if (generic_handle_domain_irq(gic->domain, irqnr)) {
			pr_warn_once("GIC: interrupt %u has no mapping\n", (unsigned int)irqnr);
			writel_relaxed(irqstat, at(cpu_base, supports_deactivate ? GIC_CPU_DEACTIVATE : GIC_CPU_EOI));
		}
	}
}

// ---------------------------------------------------------------------------
// Distributor and CPU interface

void gic_dist_config(void __iomem *base, int gic_irqs, u8 priority)
{
	// Copies the priority into all four bytes of a word, one byte per interrupt: 0xa0 becomes
	// 0xa0a0a0a0.
	u32 pri4 = priority * 0x01010101u;
	// Starts at 32 because the lower numbers are private to each CPU and set up by gic_cpu_config.
	// Two bits per interrupt make the byte offset i / 4, and zero means level triggered.
	for (int i = 32; i < gic_irqs; i += 16)
		writel_relaxed(0, at(base, GIC_DIST_CONFIG + (u32)i / 4));
	for (int i = 32; i < gic_irqs; i += 4)
		writel_relaxed(pri4, at(base, GIC_DIST_PRI + (u32)i));
	// One bit per interrupt, so a word covers 32 and the byte offset is i / 8. Writing ones ends
	// leftover active states and switches the interrupts off.
	for (int i = 32; i < gic_irqs; i += 32) {
		writel_relaxed(~0u, at(base, GIC_DIST_ACTIVE_CLEAR + (u32)i / 8));
		writel_relaxed(~0u, at(base, GIC_DIST_ENABLE_CLEAR + (u32)i / 8));
	}
}

void gic_cpu_config(void __iomem *base, int nr, u8 priority)
{
	// The registers for the first 32 interrupts are banked, so this reaches only the calling CPU's
	// copy and has to run on every CPU.
	for (int i = 0; i < nr; i += 32) {
		writel_relaxed(~0u, at(base, GIC_DIST_ACTIVE_CLEAR + (u32)i / 8));
		writel_relaxed(~0u, at(base, GIC_DIST_ENABLE_CLEAR + (u32)i / 8));
	}
	for (int i = 0; i < nr; i += 4)
		writel_relaxed(priority * 0x01010101u, at(base, GIC_DIST_PRI + (u32)i));
}

// The calling CPU's interface bit, as the banked targets of its private
// interrupts read back.
static u8 gic_get_cpumask(struct gic_chip_data *gic)
{
	u32 mask = 0;
	for (u32 i = 0; i < 32; i += 4) {
		// The CPU's bit may appear in any of the four bytes, so the word is folded into its lowest
		// byte: 0x02000000 becomes 0x02000200 and then has 0x02 at the bottom. The first word that
		// yields a bit ends the search.
		mask = readl_relaxed(at(gic->dist_base, GIC_DIST_TARGET + i));
		mask |= mask >> 16;
		mask |= mask >> 8;
		if (mask & 0xff)
			break;
	}
	// A single-CPU system can read zero here, so only a system with more CPUs treats it as a
	// serious problem.
	if (!(mask & 0xff) && nr_cpu_ids > 1)
		pr_crit("GIC CPU mask not found - kernel will fail to boot.\n");
	return (u8)mask;
}

bool gic_check_gicv2(void __iomem *base)
{
	return (readl_relaxed(at(base, GIC_CPU_IDENT)) & GIC_CPU_IDENT_MASK) == GIC_CPU_IDENT_GICV2;
}

static void gic_cpu_if_up(struct gic_chip_data *gic)
{
	void __iomem *cpu_base = gic->cpu_base;
	// The hardware mode bit has to agree with supports_deactivate, because the entry loop and the
	// chosen chip rely on it for their end-of-interrupt writes.
	u32 mode = gic == &gic_data[0] && supports_deactivate ? GIC_CPU_CTRL_EOImodeNS : 0;
	// Clears active priorities left from before, which could otherwise hold back new interrupts.
	if (gic_check_gicv2(cpu_base))
		for (u32 i = 0; i < 4; i++)
			writel_relaxed(0, at(cpu_base, GIC_CPU_ACTIVEPRIO + i * 4));
	// The bypass bits already in the register are carried over, and only then is the interface
	// enabled.
	u32 bypass = readl_relaxed(at(cpu_base, GIC_CPU_CTRL)) & GICC_DIS_BYPASS_MASK;
	writel_relaxed(bypass | mode | GICC_ENABLE, at(cpu_base, GIC_CPU_CTRL));
}

static int gic_cpu_init(struct gic_chip_data *gic)
{
	if (gic == &gic_data[0]) {
		unsigned int cpu = (unsigned int)smp_processor_id();
		if (WARN_ON(cpu >= 8))
			return -EINVAL;
		// Map entries start as 0xff. Each CPU that comes up stores its own bit and removes it from
		// the others: when CPU 0 finds 0x01, its entry becomes 0x01 and the rest 0xfe. An SGI for
		// a CPU not yet up thus still includes that CPU's interface.
		u8 mask = gic_get_cpumask(gic);
		gic_cpu_map[cpu] = mask;
		for (unsigned int i = 0; i < 8; i++)
			if (i != cpu)
				gic_cpu_map[i] &= (u8)~mask;
	}
	// Private interrupts are reset and the priority threshold set before the interface is switched
	// on, so nothing stale is delivered.
	gic_cpu_config(gic->dist_base, 32, GICD_INT_DEF_PRI);
	writel_relaxed(GICC_INT_PRI_THRESHOLD, at(gic->cpu_base, GIC_CPU_PRIMASK));
	gic_cpu_if_up(gic);
	return 0;
}

int gic_starting_cpu(unsigned int cpu)
{
	// A CPU that comes up later sets up only its banked registers and its own interface; the
	// shared part was done once by gic_dist_init.
	gic_cpu_init(&gic_data[0]);
	return 0;
}

static void gic_dist_init(struct gic_chip_data *gic)
{
	void __iomem *base = gic->dist_base;
	// Forwarding is off while the shared interrupts are reconfigured and is switched back on as
	// the last step.
	writel_relaxed(0, at(base, GIC_DIST_CTRL));
	// All shared interrupts start out aimed at the CPU that runs this, its bit copied into the
	// four target bytes of each word. gic_set_affinity moves them later.
	u32 cpumask = gic_get_cpumask(gic) * 0x01010101u;
	for (u32 i = 32; i < gic->gic_irqs; i += 4)
		writel_relaxed(cpumask, at(base, GIC_DIST_TARGET + i));
	gic_dist_config(base, (int)gic->gic_irqs, GICD_INT_DEF_PRI);
	writel_relaxed(GICC_ENABLE, at(base, GIC_DIST_CTRL));
}

// ---------------------------------------------------------------------------
// The domain

int gic_irq_domain_translate(struct irq_domain *d, struct irq_fwspec *fwspec, unsigned long *hwirq,
			     unsigned int *type)
{
	// A single cell below 16 names an SGI; gic_smp_init uses this form. It comes first because it
	// applies whatever kind of firmware node is given.
	if (fwspec->param_count == 1 && fwspec->param[0] < 16) {
		*hwirq = fwspec->param[0];
		*type = IRQ_TYPE_EDGE_RISING;
		return 0;
	}
	// This form passes the hardware number directly, so SGI numbers must be refused here.
	if (is_fwnode_irqchip(fwspec->fwnode)) {
		if (fwspec->param_count != 2)
			return -EINVAL;
		if (fwspec->param[0] < 16) {
			pr_err("[Firmware Bug]: Illegal GSI%d translation request\n", (int)fwspec->param[0]);
			return -EINVAL;
		}
		*hwirq = fwspec->param[0];
		*type = fwspec->param[1];
	} else if (fwspec->fwnode) {
		if (fwspec->param_count < 3)
			return -EINVAL;
		// The first cell gives the kind and the second counts from that kind's start: shared
		// interrupt 5 becomes 37 and private interrupt 14 becomes 30.
		switch (fwspec->param[0]) {
		case 0:
			*hwirq = fwspec->param[1] + 32ul;
			break;
		case 1:
			*hwirq = fwspec->param[1] + 16ul;
			break;
		default:
			return -EINVAL;
		}
		*type = fwspec->param[2] & IRQ_TYPE_SENSE_MASK;
	} else {
		return -EINVAL;
	}
	WARN(*type == IRQ_TYPE_NONE, "HW irq %ld has invalid type\n", *hwirq);
	return 0;
}

static int gic_irq_domain_alloc(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs, void *arg)
{
	unsigned long hwirq;
	unsigned int type = IRQ_TYPE_NONE;
	if (gic_irq_domain_translate(domain, (struct irq_fwspec *)arg, &hwirq, &type))
		return -EINVAL;
	struct gic_chip_data *gic = (struct gic_chip_data *)domain->host_data;
	// The chip must match the mode set in the CPU interface, which gives split mode to the first
	// GIC only.
	struct irq_chip *chip = supports_deactivate && gic == &gic_data[0] ? &gic_chip_mode1 : &gic_chip;
	for (unsigned int i = 0; i < nr_irqs; i++) {
		unsigned int irq = virq + i;
		unsigned long hw = hwirq + i;
		// Numbers below 32 exist on every CPU and need per-CPU handling; the others use the flow
		// that finishes with an end-of-interrupt call.
		if (hw < 32) {
			irq_set_percpu_devid(irq);
			irq_domain_set_info(domain, irq, hw, chip, domain->host_data, handle_percpu_devid_irq, nullptr,
					    nullptr);
		} else {
			irq_domain_set_info(domain, irq, hw, chip, domain->host_data, handle_fasteoi_irq, nullptr,
					    nullptr);
			irq_set_probe(irq);
			// Tells the core that a shared interrupt goes to one CPU at a time, as
			// gic_set_affinity programs it.
			irqd_set(irq_get_irq_data(irq), IRQD_SINGLE_TARGET);
		}
		irqd_set(irq_get_irq_data(irq), IRQD_HANDLE_ENFORCE_IRQCTX);
	}
	return 0;
}

static const struct irq_domain_ops gic_irq_domain_hierarchy_ops = {
	.alloc = gic_irq_domain_alloc,
	.free = irq_domain_free_irqs_top,
	.translate = gic_irq_domain_translate,
};

static int gic_init_bases(struct gic_chip_data *gic, struct fwnode_handle *handle)
{
	if (WARN(gic->percpu_offset, "GIC_NON_BANKED not enabled, ignoring %08x offset!", (unsigned int)gic->percpu_offset))
		gic->percpu_offset = 0;
	gic->dist_base = gic->raw_dist_base;
	gic->cpu_base = gic->raw_cpu_base;

	// The field counts blocks of 32 less one: 7 means 256 interrupts. The largest value, 31, gives
	// 1024 and is cut to 1020, because the last four numbers are the special identifiers.
	u32 gic_irqs = ((readl_relaxed(at(gic->dist_base, GIC_DIST_CTR)) & 0x1f) + 1) * 32;
	gic->gic_irqs = gic_irqs > 1020 ? 1020 : gic_irqs;

	struct irq_domain_info info = {};
	info.fwnode = handle;
	info.size = info.hwirq_max = gic->gic_irqs;
	info.ops = &gic_irq_domain_hierarchy_ops;
	info.host_data = gic;
	struct irq_domain *domain = irq_domain_instantiate(&info);
	// The hardware has not been configured yet at this point, and the null domain tells
	// gic_init_primary to skip the SGIs.
	if (WARN_ON(IS_ERR_OR_NULL(domain))) {
		gic->domain = nullptr;
		return -ENODEV;
	}
	gic->domain = domain;
	gic_dist_init(gic);
	return gic_cpu_init(gic) ? -EINVAL : 0;
}

static void gic_smp_init(struct gic_chip_data *gic)
{
	// The zeroed parameter makes the allocation start at SGI 0, so the eight IPIs take SGIs 0-7.
	struct irq_fwspec sgi_fwspec = {};
	sgi_fwspec.fwnode = gic->domain->fwnode;
	sgi_fwspec.param_count = 1;
	int base_sgi = __irq_domain_alloc_irqs(gic->domain, -1, 8, NUMA_NO_NODE, &sgi_fwspec, false, nullptr);
	if (WARN_ON(base_sgi <= 0))
		return;
	if (set_smp_ipi_range)
		set_smp_ipi_range(base_sgi, 8);
}

int gic_init_primary(void __iomem *dist_base, void __iomem *cpu_base, struct fwnode_handle *fwnode, bool split)
{
	struct gic_chip_data *gic = &gic_data[0];
	// A domain that already exists means the controller was initialised before; running again
	// would overwrite mappings in use.
	if (WARN_ON(gic->domain))
		return -EINVAL;
	gic->raw_dist_base = dist_base;
	gic->raw_cpu_base = cpu_base;
	// Must be set before gic_init_bases, which programs the CPU interface by it, and before any
	// allocation picks a chip.
	supports_deactivate = split;
	for (u8 &m : gic_cpu_map)
		m = 0xff;
	// The entry handler is in place before gic_init_bases enables the distributor and CPU
	// interface.
	set_handle_irq(gic_handle_irq);
	if (split)
		pr_info("GIC: Using split EOI/Deactivate mode\n");
	int ret = gic_init_bases(gic, fwnode);
	// Tests the domain and not ret, as a failure in the CPU set-up leaves a usable domain behind.
	if (gic->domain)
		gic_smp_init(gic);
	return ret;
}

bool gicv2_force_probe;
// Counts the controllers set up so far and is the index of the next free entry in gic_data.
unsigned int gic_cnt;

// Not __init: the option table would keep the whole init section of this
// file, probe included, in the image.
static int gicv2_force_probe_cfg(char *buf) { return kstrtobool(buf, &gicv2_force_probe); }
early_param("irqchip.gicv2_force_probe", gicv2_force_probe_cfg);

// Whether GICC_DIR can be reached, so that split priority drop and
// deactivate may be used. May replace the CPU-interface mapping by a larger
// one when the node describes only the first 4 KB page.
static bool __init gic_check_eoimode(struct device_node *node, void __iomem **base)
{
	struct resource cpuif_res;
	of_address_to_resource(node, 1, &cpuif_res);
	// Split mode is used only when hypervisor mode is available, where interrupts can be forwarded
	// to guests.
	if (!is_hyp_mode_available())
		return false;
	// The deactivate register lies at offset 0x1000, so a range shorter than 0x2000 does not reach
	// it.
	if (resource_size(&cpuif_res) < 0x2000u) {
		if (!gic_check_gicv2(*base))
			return false;
		if (!gicv2_force_probe) {
			pr_warn("GIC: GICv2 detected, but range too small and irqchip.gicv2_force_probe not set\n");
			return false;
		}
		void __iomem *alt = ioremap(cpuif_res.start, 0x2000u);
		if (!alt)
			return false;
		// The second page of an ordinary GICv2 has no identification register. Finding one there
		// means the first page repeats every 4 KB.
		if (!gic_check_gicv2((char __iomem *)alt + 0x1000u)) {
			// A GICv2 whose DT range stops after the first page.
			pr_warn("GIC: GICv2 at %pa, but range is too small (broken DT?), assuming 8kB\n", &cpuif_res.start);
			// The old mapping is dropped only once its replacement exists, so the caller keeps a
			// valid base on the failure paths above.
			iounmap(*base);
			*base = alt;
			return true;
		}
		// Two GICv2 pages in a row: aliased over two 64 KB pages.
		iounmap(alt);
		alt = ioremap(cpuif_res.start, 0x20000u);
		if (!alt)
			return false;
		pr_warn("GIC: Aliased GICv2 at %pa, trying to find the canonical range over 128kB\n", &cpuif_res.start);
		// Widens the described range so that the 128 KB case below handles this mapping too.
		cpuif_res.end = cpuif_res.start + 0x20000u - 1;
		iounmap(*base);
		*base = alt;
	}
	if (resource_size(&cpuif_res) == 0x20000u) {
		// The CPU interface is aliased every 4 KB over each 64 KB page:
		// the last alias of the first page and the first of the second
		// are contiguous.
		if (!gic_check_gicv2(*base) || !gic_check_gicv2((char __iomem *)*base + 0xf000))
			return false;
		*base = (char __iomem *)*base + 0xf000;
		// With the base at 0xf000, offset 0x1000 lands on 0x10000, the second 64 KB page, where
		// the deactivate register is. The resource start is moved only for the message.
		cpuif_res.start += 0xf000;
		pr_warn("GIC: Adjusting CPU interface base to %pa\n", &cpuif_res.start);
	}
	return true;
}

static void gic_teardown(struct gic_chip_data *gic)
{
	// Null pointers are skipped, so this also cleans up after a set-up that mapped only the
	// distributor. Clearing both pointers keeps a later call from unmapping them again.
	if (gic->raw_dist_base)
		iounmap(gic->raw_dist_base);
	if (gic->raw_cpu_base)
		iounmap(gic->raw_cpu_base);
	gic->raw_dist_base = gic->raw_cpu_base = nullptr;
}

static int gic_of_setup(struct gic_chip_data *gic, struct device_node *node)
{
	if (!gic || !node)
		return -EINVAL;
	gic->raw_dist_base = of_iomap(node, 0);
	if (WARN(!gic->raw_dist_base, "unable to map gic dist registers\n"))
		goto error;
	gic->raw_cpu_base = of_iomap(node, 1);
	if (WARN(!gic->raw_cpu_base, "unable to map gic cpu registers\n"))
		goto error;
	// The property is optional. A value other than zero is reported and ignored by gic_init_bases.
	if (of_property_read_u32(node, "cpu-offset", &gic->percpu_offset))
		gic->percpu_offset = 0;
	return 0;
error:
	gic_teardown(gic);
	return -ENOMEM;
}

int __init gic_of_init(struct device_node *node, struct device_node *parent)
{
	if (WARN_ON(!node))
		return -ENODEV;
	// gic_data has a single entry, so once one controller is counted, a further node is refused
	// here.
	if (WARN_ON(gic_cnt >= ARRAY_SIZE(gic_data)))
		return -EINVAL;
	struct gic_chip_data *gic = &gic_data[gic_cnt];
	int ret = gic_of_setup(gic, node);
	if (ret)
		return ret;
	// Only the first GIC can be the root, and the mode is fixed before
	// its domain exists.
	bool split = gic_cnt == 0 && gic_check_eoimode(node, &gic->raw_cpu_base);
	if (WARN_ON(gic->domain)) {
		gic_teardown(gic);
		return -EINVAL;
	}
	ret = gic_init_primary(gic->raw_dist_base, gic->raw_cpu_base, of_fwnode_handle(node), split);
	// The mappings belong to this function until initialisation succeeds; after that the driver
	// keeps them.
	if (ret) {
		gic_teardown(gic);
		return ret;
	}
	// A GIC below another controller has no chained entry in this system.
	if (parent) {
		pr_err("%pOF: cascaded GIC not supported\n", node);
		return -ENODEV;
	}
	gic_cnt++;
	return 0;
}

// All the compatible strings lead to the same probe, which finds the differences from the
// registers and the device tree node.
IRQCHIP_DECLARE(gic_400, "arm,gic-400", gic_of_init);
IRQCHIP_DECLARE(arm11mp_gic, "arm,arm11mp-gic", gic_of_init);
IRQCHIP_DECLARE(arm1176jzf_dc_gic, "arm,arm1176jzf-devchip-gic", gic_of_init);
IRQCHIP_DECLARE(cortex_a15_gic, "arm,cortex-a15-gic", gic_of_init);
IRQCHIP_DECLARE(cortex_a9_gic, "arm,cortex-a9-gic", gic_of_init);
IRQCHIP_DECLARE(cortex_a7_gic, "arm,cortex-a7-gic", gic_of_init);
IRQCHIP_DECLARE(msm_8660_qgic, "qcom,msm-8660-qgic", gic_of_init);
IRQCHIP_DECLARE(msm_qgic2, "qcom,msm-qgic2", gic_of_init);
IRQCHIP_DECLARE(pl390, "arm,pl390", gic_of_init);

KERNEL_END
