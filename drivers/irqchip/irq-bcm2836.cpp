// The BCM2836 per-core local interrupt controller: the architected timers,
// the PMU, the GPU line and the mailboxes of each CPU, with the IPIs over
// mailbox 0.
#include "morva/irqchip_bcm2836.h"
#include "morva/irqchip.h"
#include "morva/init.h"
#include "morva/of_address.h"
#include "morva/err.h"
#include "morva/errno.h"
#include "morva/interrupt.h"
#include "morva/irqdesc.h"
#include "morva/numa.h"
#include "morva/panic.h"
#include "morva/printk.h"
#include "morva/smp.h"
#include "asm/barrier.h"
#include "asm/io.h"

// Drives the interrupt controller local to each CPU and builds IPIs on top of its mailbox 0. The
// root handler reads the running CPU's pending word and passes the lowest source to the main
// domain. Mailbox 0 is one source of that domain; its chained handler reads the mailbox and passes
// the lowest set bit to a second domain of 32 IPIs. Initialisation must set the register base
// first, then create the main domain, then the IPI domain, and hook in the root handler last. The
// base is also published in arm_local_intc for the GPU interrupt driver.
KERNEL_BEGIN

void __iomem *arm_local_intc;

struct bcm2836_arm_irqchip_intc {
	struct irq_domain *domain;
	void __iomem *base;
};
static struct bcm2836_arm_irqchip_intc intc;
static struct irq_domain *ipi_domain;

static void __iomem *reg(u32 off) { return (char __iomem *)intc.base + off; }
static u32 this_cpu_nr(void) { return (u32)smp_processor_id(); }

static void bcm2836_arm_irqchip_mask_per_cpu_irq(u32 reg_offset, unsigned int bit, unsigned int cpu)
{
	// The control words lie 4 bytes apart, one per CPU. The update is an unlocked read and write
	// back, so a CPU's word must not be changed from two places at once.
	void __iomem *r = reg(reg_offset + 4 * cpu);
	writel(readl(r) & ~(1u << bit), r);
}

static void bcm2836_arm_irqchip_unmask_per_cpu_irq(u32 reg_offset, unsigned int bit, unsigned int cpu)
{
	void __iomem *r = reg(reg_offset + 4 * cpu);
	writel(readl(r) | 1u << bit, r);
}

static void bcm2836_arm_irqchip_mask_timer_irq(struct irq_data *d)
{
	// The hardware number doubles as the bit number in the timer control word, and it acts on the
	// running CPU's timer only.
	bcm2836_arm_irqchip_mask_per_cpu_irq(LOCAL_TIMER_INT_CONTROL0, (unsigned int)d->hwirq, this_cpu_nr());
}
static void bcm2836_arm_irqchip_unmask_timer_irq(struct irq_data *d)
{
	bcm2836_arm_irqchip_unmask_per_cpu_irq(LOCAL_TIMER_INT_CONTROL0, (unsigned int)d->hwirq, this_cpu_nr());
}
static struct irq_chip bcm2836_arm_irqchip_timer = {
	.name = "bcm2836-timer",
	.irq_mask = bcm2836_arm_irqchip_mask_timer_irq,
	.irq_unmask = bcm2836_arm_irqchip_unmask_timer_irq,
};

// Separate set and clear registers take a one for the CPU concerned, so no read is needed and the
// other CPUs' bits are left alone.
static void bcm2836_arm_irqchip_mask_pmu_irq(struct irq_data *d) { writel(1u << this_cpu_nr(), reg(LOCAL_PM_ROUTING_CLR)); }
static void bcm2836_arm_irqchip_unmask_pmu_irq(struct irq_data *d) { writel(1u << this_cpu_nr(), reg(LOCAL_PM_ROUTING_SET)); }
static struct irq_chip bcm2836_arm_irqchip_pmu = {
	.name = "bcm2836-pmu",
	.irq_mask = bcm2836_arm_irqchip_mask_pmu_irq,
	.irq_unmask = bcm2836_arm_irqchip_unmask_pmu_irq,
};

// The routing register decides which CPU gets the GPU line.
static void bcm2836_arm_irqchip_dummy_op(struct irq_data *d) {}
static struct irq_chip bcm2836_arm_irqchip_gpu = {
	.name = "bcm2836-gpu",
	.irq_mask = bcm2836_arm_irqchip_dummy_op,
	.irq_unmask = bcm2836_arm_irqchip_dummy_op,
};

// Used for the mailbox 0 source, which needs no work at this level: the pending bit is cleared by
// the acknowledge of the IPI chip.
static struct irq_chip bcm2836_arm_irqchip_dummy = {
	.name = "bcm2836-dummy",
	.irq_eoi = bcm2836_arm_irqchip_dummy_op,
};

static int bcm2836_map(struct irq_domain *d, unsigned int irq, unsigned long hw)
{
	struct irq_chip *chip;
	switch (hw) {
	case LOCAL_IRQ_MAILBOX0:
		chip = &bcm2836_arm_irqchip_dummy;
		break;
	case LOCAL_IRQ_CNTPSIRQ:
	case LOCAL_IRQ_CNTPNSIRQ:
	case LOCAL_IRQ_CNTHPIRQ:
	case LOCAL_IRQ_CNTVIRQ:
		chip = &bcm2836_arm_irqchip_timer;
		break;
	case LOCAL_IRQ_GPU_FAST:
		chip = &bcm2836_arm_irqchip_gpu;
		break;
	case LOCAL_IRQ_PMU_FAST:
		chip = &bcm2836_arm_irqchip_pmu;
		break;
	default:
		pr_warn_once("Unexpected hw irq: %lu\n", hw);
		return -EINVAL;
	}
	// These sources exist once per CPU under the same number, so they get per-CPU handling, and
	// IRQ_NOAUTOEN leaves it to each CPU to enable its own.
	irq_set_percpu_devid(irq);
	irq_domain_set_info(d, irq, hw, chip, d->host_data, handle_percpu_devid_irq, nullptr, nullptr);
	irq_set_status_flags(irq, IRQ_NOAUTOEN | IRQ_TYPE_LEVEL_LOW);
	return 0;
}

static const struct irq_domain_ops bcm2836_arm_irqchip_intc_ops = {
	.map = bcm2836_map,
	.xlate = irq_domain_xlate_onetwocell,
};

// A pending source without a mapping would raise the exception forever:
// switch it off at its enable bit where it has one.
static void bcm2836_mask_unmapped(unsigned int hwirq, unsigned int cpu)
{
	// The tests rely on the order of the source numbers: timers, mailboxes, GPU, PMU. A GPU source
	// matches none of them and is only reported, since it has no enable bit here.
	pr_warn_once("bcm2836: local interrupt %u has no mapping, masked\n", hwirq);
	if (hwirq <= LOCAL_IRQ_CNTVIRQ)
		bcm2836_arm_irqchip_mask_per_cpu_irq(LOCAL_TIMER_INT_CONTROL0, hwirq, cpu);
	else if (hwirq < LOCAL_IRQ_GPU_FAST)
		bcm2836_arm_irqchip_mask_per_cpu_irq(LOCAL_MAILBOX_INT_CONTROL0, hwirq - LOCAL_IRQ_MAILBOX0, cpu);
	else if (hwirq == LOCAL_IRQ_PMU_FAST)
		writel(1u << cpu, reg(LOCAL_PM_ROUTING_CLR));
}

// One interrupt per exception: what else is pending raises it again.
void bcm2836_arm_irqchip_handle_irq(struct pt_regs *regs)
{
	unsigned int cpu = this_cpu_nr();
	u32 stat = readl_relaxed(reg(LOCAL_IRQ_PENDING0 + 4 * cpu));
	if (!stat)
		return;
	// The lowest set bit wins: a status of 0x0a handles source 1, and source 3 stays pending for
	// the next exception.
	unsigned int hwirq = (unsigned int)__builtin_ctz(stat);
	if (generic_handle_domain_irq(intc.domain, hwirq))
		bcm2836_mask_unmapped(hwirq, cpu);
}

// ---------------------------------------------------------------------------
// IPIs over mailbox 0

static void bcm2836_arm_irqchip_handle_ipi(struct irq_desc *desc)
{
	struct irq_chip *chip = irq_desc_get_chip(desc);
	unsigned int cpu = this_cpu_nr();
	chained_irq_enter(chip, desc);
	// Reading the clear register returns the mailbox contents. The stride is 16 bytes because a
	// CPU has four mailbox words of 4 bytes. One bit is handled per entry; the rest keep the
	// mailbox interrupt raised.
	u32 mbox_val = readl_relaxed(reg(LOCAL_MAILBOX0_CLR0 + 16 * cpu));
	if (mbox_val)
		generic_handle_domain_irq(ipi_domain, (unsigned long)__builtin_ctz(mbox_val));
	chained_irq_exit(chip, desc);
}

static void bcm2836_arm_irqchip_ipi_ack(struct irq_data *d)
{
	// Writing a one clears just this IPI's bit, leaving other IPIs in the same mailbox pending.
	writel(1u << d->hwirq, reg(LOCAL_MAILBOX0_CLR0 + 16 * this_cpu_nr()));
}

static void bcm2836_arm_irqchip_ipi_send_mask(struct irq_data *d, const struct cpumask *mask)
{
	// What the targets are to see is written before they are interrupted.
	smp_wmb();
	unsigned int cpu;
	// Sending sets a bit in the target's mailbox, so a second send of the same IPI before the
	// target acknowledges the first merges with it.
	for_each_cpu(cpu, mask)
		writel_relaxed(1u << d->hwirq, reg(LOCAL_MAILBOX0_SET0 + 16 * cpu));
}

static struct irq_chip bcm2836_arm_irqchip_ipi = {
	.name = "IPI",
	.irq_ack = bcm2836_arm_irqchip_ipi_ack,
	.irq_mask = bcm2836_arm_irqchip_dummy_op,
	.irq_unmask = bcm2836_arm_irqchip_dummy_op,
	.ipi_send_mask = bcm2836_arm_irqchip_ipi_send_mask,
};

static int bcm2836_arm_irqchip_ipi_alloc(struct irq_domain *d, unsigned int virq, unsigned int nr_irqs, void *args)
{
	// The hardware number is simply the index, so it equals the mailbox bit. This holds because
	// the 32 IPIs are allocated in a single call.
	for (unsigned int i = 0; i < nr_irqs; i++) {
		irq_set_percpu_devid(virq + i);
		irq_domain_set_info(d, virq + i, i, &bcm2836_arm_irqchip_ipi, d->host_data, handle_percpu_devid_irq,
				    nullptr, nullptr);
	}
	return 0;
}

static void bcm2836_arm_irqchip_ipi_free(struct irq_domain *d, unsigned int virq, unsigned int nr_irqs) {}

static const struct irq_domain_ops ipi_domain_ops = {
	.alloc = bcm2836_arm_irqchip_ipi_alloc,
	.free = bcm2836_arm_irqchip_ipi_free,
};

int bcm2836_cpu_starting(unsigned int cpu)
{
	smp_wmb();
	// Opens mailbox 0 of this CPU. IPIs sent earlier stay set in the mailbox and arrive from here
	// on.
	bcm2836_arm_irqchip_unmask_per_cpu_irq(LOCAL_MAILBOX_INT_CONTROL0, 0, cpu);
	return 0;
}

static void bcm2836_arm_irqchip_smp_init(struct fwnode_handle *fwnode)
{
	struct irq_fwspec ipi_fwspec = {};
	ipi_fwspec.fwnode = intc.domain->fwnode;
	ipi_fwspec.param_count = 1;
	ipi_fwspec.param[0] = LOCAL_IRQ_MAILBOX0;
	// Maps mailbox 0 in the main domain, so intc.domain must already exist. The resulting
	// interrupt carries all the IPIs.
	int mux_irq = (int)irq_create_fwspec_mapping(&ipi_fwspec);
	if (WARN_ON(mux_irq <= 0))
		return;
	ipi_domain = irq_domain_create_linear(fwnode, 32, &ipi_domain_ops, nullptr);
	if (WARN_ON(!ipi_domain))
		return;
	ipi_domain->flags |= IRQ_DOMAIN_FLAG_IPI_SINGLE;
	// Both domains share one firmware node, and the bus token is what tells them apart in a
	// lookup.
	irq_domain_update_bus_token(ipi_domain, DOMAIN_BUS_IPI);
	int base_ipi = __irq_domain_alloc_irqs(ipi_domain, -1, 32, NUMA_NO_NODE, nullptr, false, nullptr);
	if (WARN_ON(base_ipi <= 0))
		return;
	if (set_smp_ipi_range)
		set_smp_ipi_range(base_ipi, 32);
	// The chained handler uses ipi_domain, so it is hooked in after the IPIs are allocated, and
	// the mailbox is opened only after that.
	irq_set_chained_handler_and_data((unsigned int)mux_irq, bcm2836_arm_irqchip_handle_ipi, nullptr);
	// The CPU-starting step of the CPUs already up: the boot CPU.
	bcm2836_cpu_starting(this_cpu_nr());
}

int bcm2836_arm_irqchip_l1_intc_init(void __iomem *base, struct fwnode_handle *fwnode)
{
	// The register helper adds offsets to this base, so it has to be set before the writes below.
	intc.base = base;
	arm_local_intc = base;
	// The local timer is not used; the prescaler keeps the architected
	// counter at the crystal's rate.
	wmb();
	writel(0, reg(LOCAL_CONTROL));
	wmb();
	writel(0x80000000u, reg(LOCAL_PRESCALER));

	struct irq_domain_info info = {};
	info.fwnode = fwnode;
	info.size = info.hwirq_max = LAST_IRQ + 1;
	info.ops = &bcm2836_arm_irqchip_intc_ops;
	intc.domain = irq_domain_instantiate(&info);
	if (IS_ERR_OR_NULL(intc.domain))
		panic("bcm2836: unable to create IRQ domain\n");
	irq_domain_update_bus_token(intc.domain, DOMAIN_BUS_WIRED);
	bcm2836_arm_irqchip_smp_init(fwnode);
	// Comes last because the handler needs the domain, and the mailbox path needs the IPI domain.
	set_handle_irq(bcm2836_arm_irqchip_handle_irq);
	return 0;
}

void bcm2836_arm_irqchip_spin_gpu_irq(void)
{
	// The GPU interrupt driver calls this on its acknowledge path even where no local controller
	// was initialised.
	if (!intc.base)
		return;
	void __iomem *gpurouting = reg(LOCAL_GPU_ROUTING);
	u32 routing_val = readl(gpurouting);
	// Tries the other three CPUs in turn. If the line now goes to CPU 2, the order is 3, 0, 1, and
	// the first one online gets it. If none is online, the routing stays as it is. Bits above the
	// low two, the FIQ route among them, are kept.
	for (u32 i = 1; i <= 3; i++) {
		u32 new_routing_val = (routing_val + i) & 3;
		if (cpumask_test_cpu(new_routing_val, cpu_online_mask)) {
			writel((routing_val & ~3u) | new_routing_val, gpurouting);
			return;
		}
	}
}

int __init bcm2836_arm_irqchip_l1_intc_of_init(struct device_node *node, struct device_node *parent)
{
	void __iomem *base = of_iomap(node, 0);
	if (!base)
		panic("%pOF: unable to map local interrupt registers\n", node);
	return bcm2836_arm_irqchip_l1_intc_init(base, of_fwnode_handle(node));
}

IRQCHIP_DECLARE(bcm2836_arm_irqchip_l1_intc, "brcm,bcm2836-l1-intc", bcm2836_arm_irqchip_l1_intc_of_init);

KERNEL_END
