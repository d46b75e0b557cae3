// The spurious-interrupt detector: a line that keeps firing with nobody
// claiming it is reported and disabled. And the wait for the poller.
#include "internals.h"
#include "morva/bug.h"
#include "morva/panic.h"
#include "morva/printk.h"
#include "morva/sched.h"
#include "morva/smp.h"

KERNEL_BEGIN

// A line is judged over windows of this many deliveries seen while some
// went unclaimed; more than 99.9 % unclaimed disables it.
constexpr unsigned int SPURIOUS_WINDOW = 100000;
constexpr unsigned int SPURIOUS_LIMIT = 99900;
// Unclaimed deliveries further apart than this start a new count.
constexpr unsigned long SPURIOUS_DEFERRED_JIFFIES = 10;
constexpr int SPURIOUS_DEFERRED = (int)0x80000000u;

static int bad_report_budget = 100;
// The CPU of the poll pass in progress.
unsigned int irq_poll_cpu;

static void __report_bad_irq(struct irq_desc *desc, irqreturn_t action_ret)
{
	unsigned int irq = desc->irq_data.irq;
	if ((unsigned int)action_ret > (IRQ_HANDLED | IRQ_WAKE_THREAD))
		pr_err("irq event %d: bogus return value %x\n", irq, (unsigned int)action_ret);
	else
		pr_err("irq %d: nobody cared (try booting with the \"irqpoll\" option)\n", irq);
	dump_stack();
	pr_err("handlers:\n");
	raw_spin_guard_irqsave g(&desc->lock);
	for (struct irqaction *a = desc->action; a; a = a->next) {
		printk(KERN_ERR "[<%p>] %ps", (void *)a->handler, (void *)a->handler);
		if (a->thread_fn)
			printk(KERN_CONT " threaded [<%p>] %ps", (void *)a->thread_fn, (void *)a->thread_fn);
		printk(KERN_CONT "\n");
	}
}

// A threaded result is judged one interrupt late: did a thread handle the
// previous one since we last looked?
static irqreturn_t judge_threaded(struct irq_desc *desc, irqreturn_t action_ret, bool *defer)
{
	*defer = false;
	if (action_ret == IRQ_WAKE_THREAD) {
		if (!(desc->threads_handled_last & SPURIOUS_DEFERRED)) {
			desc->threads_handled_last |= SPURIOUS_DEFERRED;
			*defer = true;
			return action_ret;
		}
		int handled = atomic_read(&desc->threads_handled) | SPURIOUS_DEFERRED;
		if (handled != desc->threads_handled_last) {
			desc->threads_handled_last = handled;
			return IRQ_HANDLED;
		}
		return IRQ_NONE;
	}
	desc->threads_handled_last &= ~SPURIOUS_DEFERRED;
	return IRQ_HANDLED;
}

void note_interrupt(struct irq_desc *desc, irqreturn_t action_ret)
{
	if ((desc->istate & IRQS_POLL_INPROGRESS) || irq_settings_test(desc, IRQ_IS_POLLED))
		return;
	if ((unsigned int)action_ret > (IRQ_HANDLED | IRQ_WAKE_THREAD)) {
		if (bad_report_budget > 0) {
			bad_report_budget--;
			__report_bad_irq(desc, action_ret);
		}
		return;
	}
	if (action_ret & IRQ_WAKE_THREAD) {
		bool defer;
		action_ret = judge_threaded(desc, action_ret, &defer);
		if (defer)
			return;
	}
	if (action_ret == IRQ_NONE) {
		if (jiffies - desc->last_unhandled > SPURIOUS_DEFERRED_JIFFIES)
			desc->irqs_unhandled = 1;
		else
			desc->irqs_unhandled++;
		desc->last_unhandled = jiffies;
	}
	if (!desc->irqs_unhandled)
		return;
	if (++desc->irq_count < SPURIOUS_WINDOW)
		return;
	desc->irq_count = 0;
	if (desc->irqs_unhandled > SPURIOUS_LIMIT) {
		__report_bad_irq(desc, action_ret);
		pr_emerg("Disabling IRQ #%d\n", desc->irq_data.irq);
		desc->istate |= IRQS_SPURIOUS_DISABLED;
		desc->depth++;
		irq_disable(desc);
	}
	desc->irqs_unhandled = 0;
}

// The line is in progress on the CPU polling it: wait until that pass is
// over, then handle only a line still on with handlers.
bool irq_wait_for_poll(struct irq_desc *desc) __must_hold(desc->lock)
{
	if (WARN_ONCE(irq_poll_cpu == (unsigned int)smp_processor_id(), "irq poll in progress on cpu %d for irq %d\n",
		      smp_processor_id(), desc->irq_data.irq))
		return false;
	do {
		raw_spin_unlock(&desc->lock);
		while (READ_ONCE(desc->irq_common_data.state) & IRQD_IRQ_INPROGRESS)
			barrier();
		raw_spin_lock(&desc->lock);
	} while (irqd_irq_inprogress(&desc->irq_data));
	return !irqd_irq_disabled(&desc->irq_data) && desc->action;
}

KERNEL_END
