// The handler loop the flows run, handler-thread wake-ups, and the root
// entry every interrupt exception reaches.
#include "internals.h"
#include "morva/bitops.h"
#include "morva/errno.h"
#include "morva/irq_context.h"
#include "morva/panic.h"
#include "morva/printk.h"
#include "morva/sched.h"

// Carries an interrupt from the architecture's entry to the device handlers.
// generic_handle_arch_irq wraps the one registered root handler in interrupt context; flow
// handlers then call handle_irq_event, which walks the line's actions with the descriptor lock
// dropped. A handler may ask for its thread, which is counted in threads_active until
// wake_threads_waitq drops it again. The combined result goes to note_interrupt unless the line
// opts out.
KERNEL_BEGIN

void (*handle_arch_irq)(struct pt_regs *regs);

int set_handle_irq(void (*handle_irq)(struct pt_regs *regs))
{
	// The first root handler stays: a second registration gets -EBUSY.
	if (handle_arch_irq)
		return -EBUSY;
	handle_arch_irq = handle_irq;
#ifdef MORVA_HOSTED
	hosted_set_irq_entry(generic_handle_arch_irq);
#endif
	return 0;
}

void generic_handle_arch_irq(struct pt_regs *regs)
{
	irq_enter();
	// The previous registers are put back afterwards, so a nested interrupt leaves the outer one's
	// pointer intact.
	struct pt_regs *old = irq_swap_regs(regs);
	handle_arch_irq(regs);
	irq_swap_regs(old);
	irq_exit();
}

irqreturn_t no_action(int irq, void *dev_id) { return IRQ_NONE; }

// A task leaving for good wakes no more handlers.
constexpr unsigned int PF_EXITING_TASK = 0x00000004;

void __irq_wake_thread(struct irq_desc *desc, struct irqaction *action)
{
	// Tested before anything is counted, so an exiting thread leaves no count in threads_active
	// that nobody would drop.
	if (action->thread->flags & PF_EXITING_TASK)
		return;
	// One pending run covers both wake-ups.
	if (test_and_set_bit(IRQTF_RUNTHREAD, &action->thread_flags))
		return;
	// Mask and count come before the wake-up because the thread may run, and even finish, before
	// wake_up_process returns.
	desc->threads_oneshot |= action->thread_mask;
	atomic_inc(&desc->threads_active);
	wake_up_process(action->thread);
}

void wake_threads_waitq(struct irq_desc *desc)
{
	if (atomic_dec_and_test(&desc->threads_active))
		wake_up_all(&desc->wait_for_threads);
}

static void warn_no_thread(unsigned int irq, struct irqaction *action)
{
	if (test_and_set_bit(IRQTF_WARNED, &action->thread_flags))
		return;
	pr_warn("IRQ %d device %s returned IRQ_WAKE_THREAD but no thread function available.\n", irq, action->name);
}

irqreturn_t __handle_irq_event_percpu(struct irq_desc *desc)
{
	unsigned int retval = IRQ_NONE, irq = desc->irq_data.irq;
	for (struct irqaction *action = desc->action; action; action = action->next) {
		irqreturn_t res = action->handler((int)irq, action->dev_id);
		// The message appears once, but the condition is returned each time, so interrupts go off
		// again before the next handler.
		if (WARN_ONCE(!irqs_disabled(), "irq %u handler %pS enabled interrupts\n", irq, (void *)action->handler))
			local_irq_disable();
		if (res == IRQ_WAKE_THREAD) {
			if (unlikely(!action->thread_fn))
				warn_no_thread(irq, action);
			else
				__irq_wake_thread(desc, action);
		}
		retval |= res;
	}
	return (irqreturn_t)retval;
}

irqreturn_t handle_irq_event_percpu(struct irq_desc *desc)
{
	irqreturn_t ret = __handle_irq_event_percpu(desc);
	if (!irq_settings_test(desc, IRQ_NO_DEBUG))
		note_interrupt(desc, ret);
	return ret;
}

// Called and returns with the descriptor lock held; drops it around the
// handlers, which IRQD_IRQ_INPROGRESS brackets.
irqreturn_t handle_irq_event(struct irq_desc *desc) __must_hold(desc->lock)
{
	// Cleared before the lock is dropped: clearing it after the handlers would erase a mark set
	// while they ran.
	desc->istate &= ~IRQS_PENDING;
	desc_set(desc, IRQD_IRQ_INPROGRESS);
	raw_spin_unlock(&desc->lock);
	irqreturn_t ret = handle_irq_event_percpu(desc);
	raw_spin_lock(&desc->lock);
	desc_clear(desc, IRQD_IRQ_INPROGRESS);
	return ret;
}

KERNEL_END
