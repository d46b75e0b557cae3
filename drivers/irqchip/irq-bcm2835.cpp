// The BCM2835/BCM2836 ARMCTRL interrupt controller: 8 ARM-side and 64
// GPU-side sources in three banks, each also available as the FIQ.
#include "morva/irqchip_bcm2836.h"
#include "morva/irqchip.h"
#include "morva/init.h"
#include "morva/of_address.h"
#include "morva/of_irq.h"
#include "morva/bug.h"
#include "morva/err.h"
#include "morva/errno.h"
#include "morva/interrupt.h"
#include "morva/irqdesc.h"
#include "morva/panic.h"
#include "morva/printk.h"
#include "asm/barrier.h"
#include "asm/io.h"

// Drives an interrupt controller with three register banks, where a hardware number is the bank
// times 32 plus the bit. armctrl_init stores the register addresses, creates the domain, maps the
// sources and hooks in either the root handler or a handler chained below a parent interrupt. Both
// handlers ask get_next_armctrl_hwirq for a pending source and pass its number to the domain. The
// sources are mapped a second time, 96 higher, as FIQ numbers, and the mask and unmask callbacks
// tell the two ranges apart by that limit.
KERNEL_BEGIN

constexpr u32 FIQ_CONTROL = 0x0c, FIQ_CONTROL_ENABLE = 1u << 7;
constexpr unsigned int NR_BANKS = 3, IRQS_PER_BANK = 32, NUMBER_IRQS = NR_BANKS * IRQS_PER_BANK;
constexpr unsigned int FIQ_START = NUMBER_IRQS;
constexpr u32 BANK0_HWIRQ_MASK = 0xff;
// Bits 10-20 of the basic pending register report these sources directly.
constexpr u32 SHORTCUT1_MASK = 0x00007c00, SHORTCUT2_MASK = 0x001f8000, SHORTCUT_SHIFT = 10;
constexpr u32 BANK1_HWIRQ = 1u << 8, BANK2_HWIRQ = 1u << 9;
constexpr u32 BASIC_PENDING_MASK = 0x1fffff;
// The five groups cover the bits kept by BASIC_PENDING_MASK, so a nonzero status matches one of
// the tests in get_next_armctrl_hwirq and never reaches its BUG().
static_assert((BANK0_HWIRQ_MASK | BANK1_HWIRQ | BANK2_HWIRQ | SHORTCUT1_MASK | SHORTCUT2_MASK) == BASIC_PENDING_MASK);

static constexpr u32 reg_pending[NR_BANKS] = {0x00, 0x04, 0x08};
// Bank 0 comes after banks 1 and 2 in the enable and disable registers but first in the pending
// ones, so the offsets are looked up and not computed.
static constexpr u32 reg_enable[NR_BANKS] = {0x18, 0x10, 0x14};
static constexpr u32 reg_disable[NR_BANKS] = {0x24, 0x1c, 0x20};
static constexpr u32 bank_irqs[NR_BANKS] = {8, 32, 32};
// Bit numbers within a bank, indexed by pending bit minus 10. The first five entries belong to
// bank 1 (SHORTCUT1_MASK) and the last six to bank 2 (SHORTCUT2_MASK).
static constexpr u32 shortcuts[] = {7, 9, 10, 18, 19, 21, 22, 23, 24, 25, 30};

static struct armctrl_ic {
	void __iomem *base;
	void __iomem *pending[NR_BANKS];
	void __iomem *enable[NR_BANKS];
	void __iomem *disable[NR_BANKS];
	struct irq_domain *domain;
	void __iomem *local_base;
} intc;

constexpr u32 NO_IRQ = ~0u;

static void __iomem *at(u32 off) { return (char __iomem *)intc.base + off; }
static unsigned int hwirq_bank(unsigned long hw) { return (unsigned int)(hw >> 5); }
static u32 hwirq_bit(unsigned long hw) { return 1u << (hw & 0x1f); }

// FIQ sources number the GPU interrupts first, then the ARM basic ones.
static u32 fiq_source(unsigned long hwirq)
{
	// Bank 1 bit 0 is hwirq 128, so n is 32 and the source is 0; bank 2 bit 31 gives 63; bank 0
	// bit 0 is hwirq 96, so n is 0 and the source is 64.
	unsigned long n = hwirq - FIQ_START;
	return n >= 32 ? (u32)(n - 32) : (u32)(n + 64);
}

static void armctrl_mask_irq(struct irq_data *d)
{
	// The control register holds a single FIQ source, so writing 0 turns the FIQ off whichever FIQ
	// number is being masked.
	if (d->hwirq >= NUMBER_IRQS)
		writel_relaxed(0, at(FIQ_CONTROL));
	else
		writel_relaxed(hwirq_bit(d->hwirq), intc.disable[hwirq_bank(d->hwirq)]);
}

static void armctrl_unmask_irq(struct irq_data *d)
{
	if (d->hwirq < NUMBER_IRQS) {
		writel_relaxed(hwirq_bit(d->hwirq), intc.enable[hwirq_bank(d->hwirq)]);
		return;
	}
	if (num_online_cpus() > 1) {
		// The GPU FIQ goes to CPU 1.
		if (!intc.local_base) {
			pr_err("FIQ is disabled due to missing arm_local_intc\n");
			return;
		}
		void __iomem *routing = (char __iomem *)intc.local_base + LOCAL_GPU_ROUTING;
		// Bits 2-3 choose the CPU for the FIQ and are set to 1. The other bits are kept because
		// bits 0-1 route the normal GPU interrupt and are changed by
		// bcm2836_arm_irqchip_spin_gpu_irq.
		writel_relaxed((readl_relaxed(routing) & ~0xcu) | 1u << 2, routing);
	}
	writel_relaxed(FIQ_CONTROL_ENABLE | fiq_source(d->hwirq), at(FIQ_CONTROL));
}

// Acknowledging moves the GPU line on to another online CPU, which spreads the load. Without a
// mapped local controller the call returns at once.
static void armctrl_ack_irq(struct irq_data *d) { bcm2836_arm_irqchip_spin_gpu_irq(); }

static struct irq_chip armctrl_chip = {
	.name = "ARMCTRL-level",
	.irq_ack = armctrl_ack_irq,
	.irq_mask = armctrl_mask_irq,
	.irq_unmask = armctrl_unmask_irq,
	.flags = IRQCHIP_MASK_ON_SUSPEND | IRQCHIP_SKIP_SET_WAKE,
};

int armctrl_xlate(struct irq_domain *d, struct device_node *ctrlr, const u32 *intspec, unsigned int intsize,
		  unsigned long *out_hwirq, unsigned int *out_type)
{
	// Bank 0 has only 8 sources, so its bit number gets a tighter limit. A specifier of bank 1,
	// bit 9 becomes hwirq 41.
	if (WARN_ON(intsize != 2) || WARN_ON(intspec[0] >= NR_BANKS) || WARN_ON(intspec[1] >= IRQS_PER_BANK) ||
	    WARN_ON(intspec[0] == 0 && intspec[1] >= bank_irqs[0]))
		return -EINVAL;
	*out_hwirq = intspec[0] * IRQS_PER_BANK + intspec[1];
	*out_type = IRQ_TYPE_NONE;
	return 0;
}

static const struct irq_domain_ops armctrl_ops = {.xlate = armctrl_xlate};

// The lowest pending source of a bank register, or none when it reads 0
// (its summary bit was set but the source went away).
static u32 armctrl_translate_bank(unsigned int bank)
{
	u32 stat = readl_relaxed(intc.pending[bank]);
	return stat ? bank * IRQS_PER_BANK + (u32)__builtin_ctz(stat) : NO_IRQ;
}

static u32 armctrl_translate_shortcut(unsigned int bank, u32 stat)
{
	// The table index keeps counting across both groups, which is why the shift is the same for
	// both banks. Pending bit 11 gives index 1, bit 9 and hwirq 41; pending bit 15 gives index 5,
	// bit 21 and hwirq 85.
	return bank * IRQS_PER_BANK + shortcuts[__builtin_ctz(stat >> SHORTCUT_SHIFT)];
}

static u32 get_next_armctrl_hwirq(void)
{
	u32 stat = readl_relaxed(intc.pending[0]) & BASIC_PENDING_MASK;
	if (stat == 0)
		return NO_IRQ;
	// This order is the priority among pending sources. The shortcut bits come before the bank
	// summary bits because they name the source without a second register read.
	if (stat & BANK0_HWIRQ_MASK)
		return (u32)__builtin_ctz(stat & BANK0_HWIRQ_MASK);
	if (stat & SHORTCUT1_MASK)
		return armctrl_translate_shortcut(1, stat & SHORTCUT1_MASK);
	if (stat & SHORTCUT2_MASK)
		return armctrl_translate_shortcut(2, stat & SHORTCUT2_MASK);
	if (stat & BANK1_HWIRQ)
		return armctrl_translate_bank(1);
	if (stat & BANK2_HWIRQ)
		return armctrl_translate_bank(2);
	BUG();
}

void bcm2835_handle_irq(struct pt_regs *regs)
{
	u32 hwirq;
	while ((hwirq = get_next_armctrl_hwirq()) != NO_IRQ)
		generic_handle_domain_irq(intc.domain, hwirq);
}

static void bcm2836_chained_handle_irq(struct irq_desc *desc)
{
	// Takes one source per call, where the root handler loops until none is left; the others wait
	// for the parent interrupt to bring control back here.
	u32 hwirq = get_next_armctrl_hwirq();
	if (hwirq != NO_IRQ)
		generic_handle_domain_irq(intc.domain, hwirq);
}

static unsigned int map_source(unsigned long hwirq, irq_flow_handler_t flow)
{
	unsigned int irq = irq_create_mapping(intc.domain, hwirq);
	if (!irq)
		panic("bcm2835: unable to create IRQ mapping\n");
	irq_set_chip(irq, &armctrl_chip);
	if (flow)
		irq_set_handler(irq, flow);
	irq_set_probe(irq);
	return irq;
}

int armctrl_init(void __iomem *base, struct fwnode_handle *fwnode, unsigned int parent_irq)
{
	intc.base = base;
	struct irq_domain_info info = {};
	info.fwnode = fwnode;
	// Numbers 0-95 are the normal interrupts and 96-191 their FIQ twins.
	info.size = info.hwirq_max = NUMBER_IRQS * 2;
	info.ops = &armctrl_ops;
	intc.domain = irq_domain_instantiate(&info);
	if (IS_ERR_OR_NULL(intc.domain))
		panic("bcm2835: unable to create IRQ domain\n");

	unsigned int last_irq = 0;
	for (unsigned int b = 0; b < NR_BANKS; b++) {
		intc.pending[b] = at(reg_pending[b]);
		intc.enable[b] = at(reg_enable[b]);
		intc.disable[b] = at(reg_disable[b]);
		for (unsigned int i = 0; i < bank_irqs[b]; i++)
			last_irq = map_source(b * IRQS_PER_BANK + i, handle_level_irq);
		// The enable register reads back what is switched on. Writing the same bits to the disable
		// register silences those sources before a handler is hooked in below.
		unsigned long reg = readl_relaxed(intc.enable[b]);
		if (reg) {
			writel_relaxed((u32)reg, intc.disable[b]);
			pr_err("[Firmware Bug]: Bootloader left irq enabled: bank %d irq %*pbl\n", b, 32, &reg);
		}
	}
	if (readl_relaxed(at(FIQ_CONTROL)) & FIQ_CONTROL_ENABLE) {
		writel_relaxed(0, at(FIQ_CONTROL));
		pr_err("[Firmware Bug]: Bootloader left fiq enabled\n");
	}

	// The handlers use intc.domain and the pending addresses, so they are hooked in only after the
	// loop above has set these up.
	if (parent_irq) {
		irq_set_chained_handler(parent_irq, bcm2836_chained_handle_irq);
		intc.local_base = arm_local_intc;
		if (!intc.local_base)
			pr_err("Failed to get local intc base. FIQ is disabled for cpus > 1\n");
	} else {
		set_handle_irq(bcm2835_handle_irq);
	}

	// The FIQ twins, which only change the FIQ control register.
	unsigned int last_fiq = 0;
	for (unsigned int b = 0; b < NR_BANKS; b++)
		for (unsigned int i = 0; i < bank_irqs[b]; i++)
			last_fiq = map_source(FIQ_START + b * IRQS_PER_BANK + i, nullptr);
	// Both loops map the sources in the same order, so the difference between their last interrupt
	// numbers is the distance from an interrupt to its FIQ twin.
	if (init_FIQ)
		init_FIQ((int)(last_fiq - last_irq));
	return 0;
}

static int __init armctrl_of_init(struct device_node *node, struct device_node *parent, bool is_2836)
{
	void __iomem *base = of_iomap(node, 0);
	if (!base)
		panic("%pOF: unable to map IC registers\n", node);
	unsigned int parent_irq = 0;
	// Only this variant sits below another controller, and without the parent interrupt
	// armctrl_init would wrongly take over the root handler.
	if (is_2836) {
		parent_irq = irq_of_parse_and_map(node, 0);
		if (!parent_irq)
			panic("%pOF: unable to get parent interrupt.\n", node);
	}
	return armctrl_init(base, of_fwnode_handle(node), parent_irq);
}

int __init bcm2835_armctrl_of_init(struct device_node *node, struct device_node *parent)
{
	return armctrl_of_init(node, parent, false);
}

int __init bcm2836_armctrl_of_init(struct device_node *node, struct device_node *parent)
{
	return armctrl_of_init(node, parent, true);
}

IRQCHIP_DECLARE(bcm2836_armctrl_ic, "brcm,bcm2836-armctrl-ic", bcm2836_armctrl_of_init);
IRQCHIP_DECLARE(bcm2835_armctrl_ic, "brcm,bcm2835-armctrl-ic", bcm2835_armctrl_of_init);

KERNEL_END
