// The built-in chips: "none" for lines without a controller, "dummy" for
// lines that need no controller interaction; and the bad-interrupt report.
#include "internals.h"
#include "morva/printk.h"
#include "morva/ratelimit.h"

// Provides two sets of chip callbacks that do nothing, and the path that reports an interrupt
// nobody expected. That path starts in handle_bad_irq when it is a line's flow handler, or in
// ack_bad when the line's chip is no_irq_chip. Both dump the descriptor under a rate limit and
// then call ack_bad_irq, which counts the event and logs the number.
KERNEL_BEGIN

static void noop(struct irq_data *data) {}
static unsigned int noop_ret(struct irq_data *data) { return 0; }

// Counted by the bad-interrupt step; the architecture shows it.
__weak unsigned long irq_err_count;

__weak void ack_bad_irq(unsigned int irq)
{
	irq_err_count++;
	pr_crit("unexpected IRQ trap at vector %02x\n", irq);
}

// Leaves irq_mask and irq_unmask null, unlike dummy_irq_chip, so code that calls them through a
// descriptor's chip has to test them first.
struct irq_chip no_irq_chip = {
	.name = "none",
	.irq_startup = noop_ret,
	.irq_shutdown = noop,
	.irq_enable = noop,
	.irq_disable = noop,
	.irq_ack = ack_bad,
	.flags = IRQCHIP_SKIP_SET_WAKE,
};

struct irq_chip dummy_irq_chip = {
	.name = "dummy",
	.irq_startup = noop_ret,
	.irq_shutdown = noop,
	.irq_enable = noop,
	.irq_disable = noop,
	.irq_ack = noop,
	.irq_mask = noop,
	.irq_unmask = noop,
	.flags = IRQCHIP_SKIP_SET_WAKE,
};

struct bit_name {
	unsigned int bit;
	const char *name;
};
static constexpr bit_name status_names[] = {
	{IRQ_LEVEL, "IRQ_LEVEL"},       {IRQ_PER_CPU, "IRQ_PER_CPU"},   {IRQ_NOPROBE, "IRQ_NOPROBE"},
	{IRQ_NOREQUEST, "IRQ_NOREQUEST"}, {IRQ_NOTHREAD, "IRQ_NOTHREAD"}, {IRQ_NOAUTOEN, "IRQ_NOAUTOEN"},
};
static constexpr bit_name istate_names[] = {
	{IRQS_AUTODETECT, "IRQS_AUTODETECT"},
	{IRQS_REPLAY, "IRQS_REPLAY"},
	{IRQS_WAITING, "IRQS_WAITING"},
	{IRQS_PENDING, "IRQS_PENDING"},
};

void print_irq_desc(unsigned int irq, struct irq_desc *desc)
{
	printk("irq %d, desc: %p, depth: %d, count: %d, unhandled: %d\n", irq, desc, desc->depth, desc->irq_count,
	       desc->irqs_unhandled);
	printk("->handle_irq():  %p, %pS\n", (void *)desc->handle_irq, (void *)desc->handle_irq);
	printk("->irq_data.chip(): %p, %pS\n", desc->irq_data.chip, desc->irq_data.chip);
	printk("->action(): %p\n", desc->action);
	// A stray interrupt can hit a line with no action, and the handler is read through the action.
	if (desc->action)
		printk("->action->handler(): %p, %pS\n", (void *)desc->action->handler, (void *)desc->action->handler);
	for (const bit_name &b : status_names)
		if (desc->status & b.bit)
			printk("%14s set\n", b.name);
	for (const bit_name &b : istate_names)
		if (desc->istate & b.bit)
			printk("%14s set\n", b.name);
}

// Each of the two reports has its own budget of 5 dumps per 500 jiffies.
static DEFINE_RATELIMIT_STATE(ack_bad_rs, 500, 5);
static DEFINE_RATELIMIT_STATE(bad_irq_rs, 500, 5);

void ack_bad(struct irq_data *data)
{
	struct irq_desc *desc = irq_data_to_desc(data);
	// Only the dump is limited: eight calls within 500 jiffies give five dumps but still eight
	// counts and eight critical messages.
	if (__ratelimit(&ack_bad_rs))
		print_irq_desc(data->irq, desc);
	ack_bad_irq(data->irq);
}

void handle_bad_irq(struct irq_desc *desc)
{
	unsigned int irq = desc->irq_data.irq;
	if (__ratelimit(&bad_irq_rs))
		print_irq_desc(irq, desc);
	// No action runs on this path, so the delivery is counted here.
	kstat_incr_irqs_this_cpu(desc);
	ack_bad_irq(irq);
}

KERNEL_END
