// Interrupt handler threads: creation ("irq/N-name"), the thread loop,
// oneshot finalisation, forced threading's thread function, the wake-up a
// request waits on and the stop a free does.
#include "internals.h"
#include "morva/bitops.h"
#include "morva/errno.h"
#include "morva/err.h"
#include "morva/guard.h"
#include "morva/interrupt.h"
#include "morva/kthread.h"
#include "morva/numa.h"
#include "morva/panic.h"
#include "morva/sched.h"
#include "morva/wait.h"
#include "morva/wait_bit.h"
#include "asm/irqflags.h"
#include "asm/spinlock.h"

KERNEL_BEGIN

static void irq_finalize_oneshot(struct irq_desc *desc, struct irqaction *action)
{
	if (!(desc->istate & IRQS_ONESHOT) || action->handler == irq_forced_secondary_handler)
		return;
	for (;;) {
		chip_bus_lock(desc);
		raw_spin_lock_irq(&desc->lock);
		// The hard handler is running on another CPU: it may set
		// RUNTHREAD again, so wait for it to finish.
		if (!irqd_irq_inprogress(&desc->irq_data))
			break;
		raw_spin_unlock_irq(&desc->lock);
		chip_bus_sync_unlock(desc);
		__lock_wfe();
	}
	// Woken again meanwhile: the next run finalises.
	if (!test_bit(IRQTF_RUNTHREAD, &action->thread_flags)) {
		desc->threads_oneshot &= ~action->thread_mask;
		if (!desc->threads_oneshot && !irqd_irq_disabled(&desc->irq_data) && irqd_irq_masked(&desc->irq_data))
			unmask_threaded_irq(desc);
	}
	raw_spin_unlock_irq(&desc->lock);
	chip_bus_sync_unlock(desc);
}

static irqreturn_t irq_thread_fn(struct irq_desc *desc, struct irqaction *action)
{
	irqreturn_t ret = action->thread_fn((int)action->irq, action->dev_id);
	if (ret == IRQ_HANDLED)
		atomic_inc(&desc->threads_handled);
	irq_finalize_oneshot(desc, action);
	return ret;
}

// A primary handler moved into the thread keeps its hard-interrupt-like
// exclusion: bottom halves and local interrupts off around it.
static irqreturn_t irq_forced_thread_fn(struct irq_desc *desc, struct irqaction *action)
{
	local_bh_disable();
	local_irq_disable();
	irqreturn_t ret = irq_thread_fn(desc, action);
	local_irq_enable();
	local_bh_enable();
	return ret;
}

static void irq_thread_check_affinity(struct irq_desc *desc, struct irqaction *action)
{
	if (!test_and_clear_bit(IRQTF_AFFINITY, &action->thread_flags))
		return;
	__set_current_state(TASK_RUNNING);
	cpumask_t mask;
	{
		raw_spin_guard_irq g(&desc->lock);
		cpumask_copy(&mask, irq_data_get_effective_affinity_mask(&desc->irq_data));
	}
	set_cpus_allowed_ptr(current, &mask);
}

// Pending work: true once the thread should handle, false to sleep; a
// stop request ends the loop after one last run of pending work.
enum class thread_step { handle, sleep, leave };
static thread_step irq_wait_for_interrupt(struct irq_desc *desc, struct irqaction *action)
{
	set_current_state(TASK_INTERRUPTIBLE);
	irq_thread_check_affinity(desc, action);
	if (kthread_should_stop()) {
		__set_current_state(TASK_RUNNING);
		return test_and_clear_bit(IRQTF_RUNTHREAD, &action->thread_flags) ? thread_step::handle
										   : thread_step::leave;
	}
	if (test_and_clear_bit(IRQTF_RUNTHREAD, &action->thread_flags)) {
		__set_current_state(TASK_RUNNING);
		return thread_step::handle;
	}
	return thread_step::sleep;
}

static void irq_wake_secondary(struct irq_desc *desc, struct irqaction *action)
{
	struct irqaction *secondary = action->secondary;
	if (WARN_ON_ONCE(!secondary))
		return;
	raw_spin_guard_irq g(&desc->lock);
	__irq_wake_thread(desc, secondary);
}

static int irq_thread(void *data)
{
	struct irqaction *action = (struct irqaction *)data;
	struct irq_desc *desc = irq_to_desc(action->irq);

	set_bit(IRQTF_READY, &action->thread_flags);
	wake_up(&desc->wait_for_threads);
	// Handler threads belong in the real-time class at FIFO priority 50;
	// until that class exists they run as ordinary tasks.
	irqreturn_t (*handler_fn)(struct irq_desc *, struct irqaction *) =
		force_irqthreads() && test_bit(IRQTF_FORCED_THREAD, &action->thread_flags) ? irq_forced_thread_fn
											  : irq_thread_fn;
	set_bit(IRQTF_ACTIVE, &action->thread_flags);

	for (;;) {
		thread_step step = irq_wait_for_interrupt(desc, action);
		if (step == thread_step::sleep) {
			schedule();
			continue;
		}
		if (step == thread_step::leave)
			break;
		if (handler_fn(desc, action) == IRQ_WAKE_THREAD)
			irq_wake_secondary(desc, action);
		wake_threads_waitq(desc);
	}

	clear_bit(IRQTF_ACTIVE, &action->thread_flags);
	smp_mb__after_atomic();
	wake_up_bit(&action->thread_flags, IRQTF_ACTIVE);
	return 0;
}

int setup_irq_thread(struct irqaction *new_action, unsigned int irq, bool secondary)
{
	struct task_struct *t = secondary ? kthread_create_on_node(irq_thread, new_action, NUMA_NO_NODE, "irq/%d-s-%s",
								    irq, new_action->name)
					  : kthread_create_on_node(irq_thread, new_action, NUMA_NO_NODE, "irq/%d-%s", irq,
								    new_action->name);
	if (IS_ERR(t))
		return (int)PTR_ERR(t);
	new_action->thread = get_task_struct(t);
	// Adopt the line's affinity before the first run.
	set_bit(IRQTF_AFFINITY, &new_action->thread_flags);
	return 0;
}

static void wake_up_and_wait_for_irq_thread_ready(struct irq_desc *desc, struct irqaction *action)
{
	if (!action || !action->thread)
		return;
	wake_up_process(action->thread);
	__cond_resched();
	wait_event(desc->wait_for_threads, test_bit(IRQTF_READY, &action->thread_flags));
}

void irq_start_threads(struct irq_desc *desc, struct irqaction *action)
{
	wake_up_and_wait_for_irq_thread_ready(desc, action);
	wake_up_and_wait_for_irq_thread_ready(desc, action->secondary);
}

static void stop_irq_thread(struct irqaction *action, bool wait_inactive)
{
	struct task_struct *t = action ? action->thread : nullptr;
	if (!t)
		return;
	kthread_stop_put(t);
	action->thread = nullptr;
	if (!wait_inactive)
		return;
	__cond_resched();
	wait_on_bit(&action->thread_flags, IRQTF_ACTIVE, TASK_UNINTERRUPTIBLE);
}

void irq_stop_threads(struct irqaction *action, bool wait_inactive)
{
	stop_irq_thread(action, wait_inactive);
	stop_irq_thread(action->secondary, wait_inactive);
}

KERNEL_END
