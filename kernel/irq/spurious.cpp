// The spurious-interrupt detector: a line that keeps firing with nobody
// claiming it is reported, disabled and polled from then on. With
// "irqfixup"/"irqpoll", an unclaimed interrupt also tries the handlers of
// the other shared lines (misrouting). And the wait for the poller.
#include "internals.h"
#include "morva/bug.h"
#include "morva/init.h"
#include "morva/moduleparam.h"
#include "morva/timer.h"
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

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "spurious."

static int bad_report_budget = 100;
// The CPU of the poll pass in progress; the number of CPUs in a pass (only
// the one that raised it from 0 polls).
unsigned int irq_poll_cpu;
static atomic_t irq_poll_active;

// "noirqdebug": lines requested for the first time afterwards are never
// examined. irqfixup: 1 tries the other lines when an interrupt went
// unclaimed ("irqfixup"), 2 also when claimed on line 0 or an
// IRQF_IRQPOLL line ("irqpoll").
bool noirqdebug;
int irqfixup;
enum { IRQFIXUP_MISROUTED = 1, IRQFIXUP_POLL = 2 };

// Runs a line's handlers as if it had fired; true when one claimed it.
// force: a disabled line too (the poller's own lines are disabled).
static bool try_one_irq(struct irq_desc *desc, bool force)
{
	raw_spin_guard g(&desc->lock);
	if (irq_settings_test(desc, IRQ_PER_CPU | IRQ_NESTED_THREAD | IRQ_IS_POLLED))
		return false;
	if (irqd_irq_disabled(&desc->irq_data) && !force)
		return false;
	// The line's actions all agree on these, so the first one tells.
	struct irqaction *action = desc->action;
	if (!action || !(action->flags & IRQF_SHARED) || (action->flags & __IRQF_TIMER))
		return false;
	if (irqd_irq_inprogress(&desc->irq_data)) {
		// The CPU in it runs the handlers again before it leaves.
		desc->istate |= IRQS_PENDING;
		return false;
	}
	bool ret = false;
	desc->istate |= IRQS_POLL_INPROGRESS;
	do {
		if (handle_irq_event(desc) == IRQ_HANDLED)
			ret = true;
	} while ((desc->istate & IRQS_PENDING) && desc->action);
	desc->istate &= ~IRQS_POLL_INPROGRESS;
	return ret;
}

CXX_BEGIN
// Only one CPU at a time polls; the others skip their pass.
template <typename Fn> static void poll_pass(Fn fn)
{
	if (atomic_inc_return(&irq_poll_active) == 1) {
		irq_poll_cpu = (unsigned int)smp_processor_id();
		fn();
	}
	atomic_dec(&irq_poll_active);
}
CXX_END

static int misrouted_irq(unsigned int irq)
{
	int ok = 0;
	poll_pass([&] {
		unsigned int i;
		for_each_active_irq(i) {
			if (i && i != irq && try_one_irq(irq_to_desc(i), false))
				ok = 1;
		}
	});
	return ok;
}

// One pass over the lines the detector disabled.
void poll_spurious_irqs_pass(void)
{
	poll_pass([] {
		unsigned int i;
		for_each_active_irq(i) {
			struct irq_desc *desc = irq_to_desc(i);
			if (!i || !(READ_ONCE(desc->istate) & IRQS_SPURIOUS_DISABLED))
				continue;
			irq_guard g;
			try_one_irq(desc, true);
		}
	});
}

// Disabled lines are polled this often (100 ms) for the rest of the
// system's life once the first one is disabled.
constexpr unsigned long POLL_SPURIOUS_IRQ_INTERVAL = 10;

static void poll_spurious_irqs(struct timer_list *unused);
static struct timer_list poll_spurious_irq_timer = {
	.entry = {nullptr, nullptr}, .expires = 0, .function = poll_spurious_irqs, .flags = 0,
};

static void poll_spurious_irqs(struct timer_list *unused)
{
	poll_spurious_irqs_pass();
	mod_timer(&poll_spurious_irq_timer, jiffies + POLL_SPURIOUS_IRQ_INTERVAL);
}

static bool misrouting_wanted(struct irq_desc *desc, irqreturn_t action_ret)
{
	if (!irqfixup)
		return false;
	if (action_ret == IRQ_NONE)
		return true;
	if (irqfixup < IRQFIXUP_POLL)
		return false;
	struct irqaction *action = READ_ONCE(desc->action);
	return !desc->irq_data.irq || (action && (action->flags & IRQF_IRQPOLL));
}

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
	if (unlikely(misrouting_wanted(desc, action_ret))) {
		int ok = misrouted_irq(desc->irq_data.irq);
		if (action_ret == IRQ_NONE)
			desc->irqs_unhandled -= ok;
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
		mod_timer(&poll_spurious_irq_timer, jiffies + POLL_SPURIOUS_IRQ_INTERVAL);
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

static int __init noirqdebug_setup(char *str)
{
	noirqdebug = true;
	pr_info("IRQ lockup detection disabled\n");
	return 1;
}
__setup("noirqdebug", noirqdebug_setup);
module_param(noirqdebug, bool, 0644);

static int __init irqfixup_setup(char *str)
{
	irqfixup = IRQFIXUP_MISROUTED;
	pr_warn("Misrouted IRQ fixup support enabled.\n");
	pr_warn("This may impact system performance.\n");
	return 1;
}
__setup("irqfixup", irqfixup_setup);
module_param(irqfixup, int, 0644);

static int __init irqpoll_setup(char *str)
{
	irqfixup = IRQFIXUP_POLL;
	pr_warn("Misrouted IRQ fixup and polling support enabled\n");
	pr_warn("This may significantly impact system performance\n");
	return 1;
}
__setup("irqpoll", irqpoll_setup);

KERNEL_END
