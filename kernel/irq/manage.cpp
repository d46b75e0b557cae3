// Line control: nested disable and enable, waiting for running handlers,
// per-CPU lines, wake, trigger type, affinity with its notifiers, and the
// controller's per-line state.
#include "internals.h"
#include "morva/bitops.h"
#include "morva/errno.h"
#include "morva/panic.h"
#include "morva/printk.h"
#include "morva/sched.h"
#include "morva/smp.h"

// Applies control requests to one line at a time: the descriptor records what was asked, and the
// controller is called when that record calls for it. Disables nest in desc->depth and wake
// requests in desc->wake_depth. Waiting for handlers has two stages, the in-progress flag for the
// hard part and threads_active for the threads, and the second may sleep. Affinity changes go
// through irq_do_set_affinity, which programs the chip, records the mask and prods the handler
// threads; a registered notifier hears of a change later, from a work item that calls it without
// the descriptor lock.
KERNEL_BEGIN

// ---------------------------------------------------------------------------
// Disable and enable

void __disable_irq(struct irq_desc *desc)
{
	// The test sees the depth before the increment: 0 becomes 1 and the line is disabled, 1
	// becomes 2 and only the count moves. Reading and writing are separate steps, so callers must
	// keep others off the descriptor.
	if (!desc->depth++)
		irq_disable(desc);
}

// Returns without waiting, so a handler may still be running on another CPU. This is the form for
// use inside the line's own handler, where disable_irq would wait for itself.
int disable_irq_nosync(unsigned int irq)
{
	desc_guard desc(irq, true, IRQ_GET_DESC_CHECK_GLOBAL);
	if (!desc)
		return -EINVAL;
	__disable_irq(desc.get());
	return 0;
}

int disable_nmi_nosync(unsigned int irq) { return disable_irq_nosync(irq); }

void disable_irq(unsigned int irq)
{
	__cond_resched();
	if (!disable_irq_nosync(irq))
		synchronize_irq(irq);
}

bool disable_hardirq(unsigned int irq)
{
	if (!disable_irq_nosync(irq))
		return synchronize_hardirq(irq);
	return false;
}

void __enable_irq(struct irq_desc *desc)
{
	// Breaking out of the switch leads to the warning with the depth left as it was. That covers
	// an enable at depth 0 and one at depth 1 on a suspended line. At depth 3 the default case
	// just makes it 2.
	switch (desc->depth) {
	case 0:
		break;
	case 1:
		if (desc->istate & IRQS_SUSPENDED)
			break;
		// Also the first start of a line requested without auto-enable.
		desc->status |= IRQ_NOPROBE;
		irq_startup(desc, true, true);
		return;
	default:
		desc->depth--;
		return;
	}
	WARN(1, KERN_WARNING "Unbalanced enable for IRQ %d\n", desc->irq_data.irq);
}

void enable_irq(unsigned int irq)
{
	desc_guard desc(irq, true, IRQ_GET_DESC_CHECK_GLOBAL);
	if (!desc)
		return;
	if (WARN(desc->irq_data.chip == &no_irq_chip, KERN_ERR "enable_irq before setup/request_irq: irq %u\n", irq))
		return;
	__enable_irq(desc.get());
}

void enable_nmi(unsigned int irq) { enable_irq(irq); }

// ---------------------------------------------------------------------------
// Waiting for handlers

CXX_BEGIN
// The answer of the first level (outermost first) whose chip has the state
// operation op; -ENODEV at a level without chip, -EINVAL when none has it.
template <typename Op, typename Call> static int chip_state_walk(struct irq_data *d, Op irq_chip::*op, Call call)
{
	for (; d; d = d->parent_data) {
		struct irq_chip *chip = d->chip;
		if (WARN_ON_ONCE(!chip))
			return -ENODEV;
		if (chip->*op)
			return call(chip->*op, d);
	}
	return -EINVAL;
}
CXX_END

int __irq_get_irqchip_state(struct irq_data *data, enum irqchip_irq_state which, bool *state)
{
	return chip_state_walk(data, &irq_chip::irq_get_irqchip_state,
			       [&](auto get, struct irq_data *d) { return get(d, which, state); });
}

// Spins without the lock, then checks again under it, so a handler that
// started just after the spin is not missed. With sync_chip, an interrupt
// the CPU acknowledged but has not handled yet counts as running too.
bool __synchronize_hardirq(struct irq_desc *desc, bool sync_chip)
{
	struct irq_data *d = desc_data(desc);
	bool inprogress;
	do {
		while (READ_ONCE(desc->irq_common_data.state) & IRQD_IRQ_INPROGRESS)
			barrier();
		raw_spin_guard_irqsave g(&desc->lock);
		inprogress = irqd_irq_inprogress(d);
		if (!inprogress && sync_chip) {
			// When no chip in the hierarchy can report its state the call returns an error, active
			// is ignored and the in-progress flag alone decides.
			bool active = false;
			if (!__irq_get_irqchip_state(d, IRQCHIP_STATE_ACTIVE, &active))
				inprogress = active;
		}
	} while (inprogress);
	return true;
}

bool synchronize_hardirq(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return true;
	__synchronize_hardirq(desc, false);
	return !atomic_read(&desc->threads_active);
}

void synchronize_irq(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return;
	// The hard part is waited for first because it is what wakes the threads. Checked the other
	// way round, a hard handler could wake a thread just after the count had been seen at zero.
	__synchronize_hardirq(desc, true);
	__cond_resched();
	wait_event(desc->wait_for_threads, !atomic_read(&desc->threads_active));
}

// ---------------------------------------------------------------------------
// Per-CPU lines: the calling CPU's copy

void enable_percpu_irq(unsigned int irq, unsigned int type)
{
	// The number is read before the guard is taken, so the caller must not move to another CPU
	// meanwhile; otherwise a different CPU's copy would be enabled.
	unsigned int cpu = (unsigned int)smp_processor_id();
	desc_guard desc(irq, false, IRQ_GET_DESC_CHECK_PERCPU);
	if (!desc)
		return;
	type &= IRQ_TYPE_SENSE_MASK;
	// No type given means the recorded one. If that is none as well, the chip's setting is left
	// alone and the line is just enabled. A refused type ends the call before the enable.
	if (type == IRQ_TYPE_NONE)
		type = irqd_get_trigger_type(&desc->irq_data);
	if (type != IRQ_TYPE_NONE && __irq_set_trigger(desc.get(), type)) {
		WARN(1, "failed to set type for IRQ%d\n", irq);
		return;
	}
	irq_percpu_enable(desc.get(), cpu);
}

void enable_percpu_nmi(unsigned int irq, unsigned int type) { enable_percpu_irq(irq, type); }

void disable_percpu_irq(unsigned int irq)
{
	unsigned int cpu = (unsigned int)smp_processor_id();
	desc_guard desc(irq, false, IRQ_GET_DESC_CHECK_PERCPU);
	if (desc)
		irq_percpu_disable(desc.get(), cpu);
}

void disable_percpu_nmi(unsigned int irq) { disable_percpu_irq(irq); }

bool irq_percpu_is_enabled(unsigned int irq)
{
	unsigned int cpu = (unsigned int)smp_processor_id();
	desc_guard desc(irq, false, IRQ_GET_DESC_CHECK_PERCPU);
	return desc && cpumask_test_cpu(cpu, desc->percpu_enabled);
}

// ---------------------------------------------------------------------------
// Wake and trigger type

static int set_irq_wake_real(struct irq_desc *desc, unsigned int on)
{
	struct irq_chip *chip = desc->irq_data.chip;
	if (chip->flags & IRQCHIP_SKIP_SET_WAKE)
		return 0;
	return chip->irq_set_wake ? chip->irq_set_wake(&desc->irq_data, on) : -ENXIO;
}

// The chip hears only of the first enable and the last disable.
int irq_set_irq_wake(unsigned int irq, unsigned int on)
{
	desc_guard desc(irq, true, IRQ_GET_DESC_CHECK_GLOBAL);
	if (!desc || (desc->istate & IRQS_NMI))
		return -EINVAL;
	int ret = 0;
	if (on) {
		// A refused first enable puts the depth back to 0, so the caller must not balance it with
		// a disable. Further enables, from depth 1 up, succeed without asking the chip.
		if (desc->wake_depth++ == 0) {
			ret = set_irq_wake_real(desc.get(), on);
			if (ret)
				desc->wake_depth = 0;
			else
				irqd_set(&desc->irq_data, IRQD_WAKEUP_STATE);
		}
	} else if (desc->wake_depth == 0) {
		WARN(1, "Unbalanced IRQ %d wake disable\n", irq);
	} else if (--desc->wake_depth == 0) {
		ret = set_irq_wake_real(desc.get(), on);
		// The chip refused to switch wake off, so the depth returns to 1 and the wakeup flag stays
		// set; the disable can be tried again.
		if (ret)
			desc->wake_depth = 1;
		else
			irqd_clear(&desc->irq_data, IRQD_WAKEUP_STATE);
	}
	return ret;
}

int __irq_set_trigger(struct irq_desc *desc, unsigned long flags)
{
	struct irq_chip *chip = desc->irq_data.chip;
	struct irq_data *d = desc_data(desc);
	bool unmask = false;
	if (!chip || !chip->irq_set_type)
		return 0;
	if (chip->flags & IRQCHIP_SET_TYPE_MASKED) {
		if (!irqd_irq_masked(d))
			mask_irq(desc);
		// The line is unmasked afterwards only if it is enabled; a disabled line stays masked.
		if (!irqd_irq_disabled(d))
			unmask = true;
	}
	flags &= IRQ_TYPE_SENSE_MASK;
	int ret = chip->irq_set_type(d, (unsigned int)flags);
	switch (ret) {
	case IRQ_SET_MASK_OK:
	case IRQ_SET_MASK_OK_DONE:
		irqd_set_trigger_type(d, (unsigned int)flags);
		fallthrough;
	// With this code the chip has stored the type itself, so it is read back from the irq data
	// rather than taken from flags. The status word and the irq data must agree: going from edge
	// to level clears the old sense bits in status, adds the new type and sets the level mark in
	// both.
	case IRQ_SET_MASK_OK_NOCOPY: {
		unsigned int type = irqd_get_trigger_type(d);
		desc->status = (desc->status & ~(IRQ_TYPE_SENSE_MASK | IRQ_LEVEL)) | type;
		irqd_clear(d, IRQD_LEVEL);
		if (type & IRQ_TYPE_LEVEL_MASK) {
			desc->status |= IRQ_LEVEL;
			irqd_set(d, IRQD_LEVEL);
		}
		ret = 0;
		break;
	}
	default:
		pr_err("genirq: Setting trigger mode %lu for irq %u failed (%pS)\n", flags, d->irq,
		       (void *)chip->irq_set_type);
	}
	// Runs after a failed change too, since the line was masked for the attempt and would
	// otherwise stay silent.
	if (unmask)
		unmask_irq(desc);
	return ret;
}

int irq_set_irq_type(unsigned int irq, unsigned int type)
{
	desc_guard desc(irq, true, IRQ_GET_DESC_CHECK_GLOBAL);
	if (!desc)
		return -EINVAL;
	return __irq_set_trigger(desc.get(), type);
}

int irq_set_parent(int irq, int parent_irq)
{
	return with_desc_locked((unsigned int)irq, 0, [&](struct irq_desc *desc) { desc->parent_irq = parent_irq; });
}

// ---------------------------------------------------------------------------
// Affinity

static bool __irq_can_set_affinity(struct irq_desc *desc)
{
	return irqd_can_balance(&desc->irq_data) && desc->irq_data.chip && desc->irq_data.chip->irq_set_affinity;
}

bool irq_can_set_affinity(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	return desc && __irq_can_set_affinity(desc);
}

bool irq_can_set_affinity_usr(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	return desc && __irq_can_set_affinity(desc) && !irqd_affinity_is_managed(&desc->irq_data);
}

void irq_set_thread_affinity(struct irq_desc *desc)
{
	for (struct irqaction *action = desc->action; action; action = action->next) {
		// Visits the action and then its secondary, if there is one: the step goes from action to
		// secondary and from secondary to null. The threads are only flagged and woken here,
		// because __irq_set_affinity gets here with the descriptor lock held.
		for (struct irqaction *a = action; a; a = a == action ? action->secondary : nullptr) {
			if (!a->thread)
				continue;
			set_bit(IRQTF_AFFINITY, &a->thread_flags);
			wake_up_process(a->thread);
		}
	}
}

// Without CPU isolation every online CPU does housekeeping, so managed and
// other lines are programmed with the online part of their mask alike.
int irq_do_set_affinity(struct irq_data *data, const struct cpumask *mask, bool force)
{
	struct irq_desc *desc = irq_data_to_desc(data);
	struct irq_chip *chip = data->chip;
	if (!chip || !chip->irq_set_affinity)
		return -EINVAL;

	int ret;
	if (force) {
		ret = chip->irq_set_affinity(data, mask, true);
	} else {
		struct cpumask online;
		cpumask_and(&online, mask, cpu_online_mask);
		if (cpumask_empty(&online))
			return -EINVAL;
		ret = chip->irq_set_affinity(data, &online, false);
	}
	switch (ret) {
	case IRQ_SET_MASK_OK:
	case IRQ_SET_MASK_OK_DONE:
		// The mask is stored as requested, not as programmed: for CPUs 0-3 with only 0-1 online,
		// an unforced call gives the chip 0-1 while the descriptor keeps 0-3.
		cpumask_copy(&desc->irq_common_data.affinity, mask);
		fallthrough;
	case IRQ_SET_MASK_OK_NOCOPY:
		if (cpumask_empty(irq_data_get_effective_affinity_mask(data)))
			pr_warn_once("genirq: irq_chip %s did not update eff. affinity mask of irq %u\n", chip->name,
				     data->irq);
		irq_set_thread_affinity(desc);
		return 0;
	default:
		return ret;
	}
}

int irq_set_affinity_locked(struct irq_data *data, const struct cpumask *mask, bool force)
{
	struct irq_chip *chip = data->chip;
	struct irq_desc *desc = irq_data_to_desc(data);
	if (!chip || !chip->irq_set_affinity)
		return -EINVAL;
	// Activation programs what is stored now.
	if (!irqd_is_activated(data) && irqd_test(data, IRQD_AFFINITY_ON_ACTIVATE)) {
		cpumask_copy(&desc->irq_common_data.affinity, mask);
		irq_data_update_effective_affinity(data, mask);
		irqd_set(data, IRQD_AFFINITY_SET);
		return 0;
	}
	int ret = irqd_test(data, IRQD_SETAFFINITY_PENDING) ? 0 : irq_do_set_affinity(data, mask, force);
	if (struct irq_affinity_notify *notify = desc->affinity_notify) {
		// The queued work needs a reference of its own, taken before queueing because the work may
		// run and drop it at once. If the work was already queued, that run holds a reference and
		// this one is given back.
		kref_get(&notify->kref);
		if (!schedule_work(&notify->work))
			kref_put(&notify->kref, notify->release);
	}
	irqd_set(data, IRQD_AFFINITY_SET);
	return ret;
}

static int __irq_set_affinity(unsigned int irq, const struct cpumask *mask, bool force)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return -EINVAL;
	raw_spin_guard_irqsave g(&desc->lock);
	return irq_set_affinity_locked(&desc->irq_data, mask, force);
}

int irq_set_affinity(unsigned int irq, const struct cpumask *cpumask) { return __irq_set_affinity(irq, cpumask, false); }
int irq_force_affinity(unsigned int irq, const struct cpumask *cpumask) { return __irq_set_affinity(irq, cpumask, true); }

int __irq_apply_affinity_hint(unsigned int irq, const struct cpumask *m, bool setaffinity)
{
	{
		// The guard ends with this block because irq_set_affinity looks the line up again and
		// takes desc->lock itself.
		desc_guard desc(irq, false, IRQ_GET_DESC_CHECK_GLOBAL);
		if (!desc)
			return -EINVAL;
		desc->affinity_hint = m;
	}
	if (m && setaffinity)
		return irq_set_affinity(irq, m);
	return 0;
}

int irq_update_affinity_desc(unsigned int irq, struct irq_affinity_desc *affinity)
{
	desc_guard desc(irq, true, 0);
	if (!desc)
		return -EINVAL;
	struct irq_data *d = &desc->irq_data;
	if (irqd_is_started(d) || irqd_affinity_is_managed(d))
		return -EBUSY;
	bool activated = irqd_is_activated(d);
	// An activated line is deactivated first and activated again below, so that activation sees
	// the new mask.
	if (activated)
		irq_domain_deactivate_irq(d);
	if (affinity->is_managed)
		irqd_set(d, IRQD_AFFINITY_MANAGED | IRQD_MANAGED_SHUTDOWN);
	cpumask_copy(&desc->irq_common_data.affinity, &affinity->mask);
	return activated ? irq_domain_activate_irq(d, false) : 0;
}

// The automatic choice when a line starts: its own request while that has
// an online CPU, else the default, restricted to online CPUs.
int irq_setup_affinity(struct irq_desc *desc)
{
	static DEFINE_RAW_SPINLOCK(mask_lock);
	static struct cpumask mask;
	struct irq_data *d = desc_data(desc);
	if (!__irq_can_set_affinity(desc))
		return 0;
	// The static mask is shared by all lines, so the lock is kept until irq_do_set_affinity has
	// finished with it.
	raw_spin_guard g(&mask_lock);
	const struct cpumask *set = &irq_default_affinity;
	if (irqd_affinity_is_managed(d) || irqd_test(d, IRQD_AFFINITY_SET)) {
		if (cpumask_intersects(&desc->irq_common_data.affinity, cpu_online_mask))
			set = &desc->irq_common_data.affinity;
		else
			irqd_clear(d, IRQD_AFFINITY_SET);
	}
	// A line that asked for CPUs 2-3 while only 0-1 are online has lost its IRQD_AFFINITY_SET mark
	// above, and a default of 0-3 then gives 0-1. If the default has no online CPU either, all
	// online CPUs are used.
	cpumask_and(&mask, cpu_online_mask, set);
	if (cpumask_empty(&mask))
		cpumask_copy(&mask, cpu_online_mask);
	return irq_do_set_affinity(d, &mask, false);
}

static void irq_affinity_notify(struct work_struct *work)
{
	struct irq_affinity_notify *notify = container_of(work, struct irq_affinity_notify, work);
	struct irq_desc *desc = irq_to_desc(notify->irq);
	if (desc) {
		struct cpumask copy;
		{
			raw_spin_guard_irqsave g(&desc->lock);
			cpumask_copy(&copy, &desc->irq_common_data.affinity);
		}
		notify->notify(notify, &copy);
	}
	kref_put(&notify->kref, notify->release);
}

int irq_set_affinity_notifier(unsigned int irq, struct irq_affinity_notify *notify)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc || (desc->istate & IRQS_NMI))
		return -EINVAL;
	if (notify) {
		// Set up before the pointer is published under the lock, because from then on an affinity
		// change may take a reference and queue the work. The initial reference belongs to the
		// registration.
		notify->irq = irq;
		kref_init(&notify->kref);
		INIT_WORK(&notify->work, irq_affinity_notify);
	}
	struct irq_affinity_notify *old;
	{
		raw_spin_guard_irqsave g(&desc->lock);
		old = desc->affinity_notify;
		desc->affinity_notify = notify;
	}
	if (old) {
		// A queued run holds a reference of its own.
		if (cancel_work_sync(&old->work))
			kref_put(&old->kref, old->release);
		// Gives up the registration's reference, which may release the old notifier. Since
		// cancel_work_sync waits for a running callback, a callback must not replace or remove its
		// own notifier: it would wait for itself.
		kref_put(&old->kref, old->release);
	}
	return 0;
}

int irq_set_vcpu_affinity(unsigned int irq, void *vcpu_info)
{
	desc_guard desc(irq, false, 0);
	if (!desc)
		return -EINVAL;
	// The outermost level that has the operation handles the request, with its own level's data.
	for (struct irq_data *d = &desc->irq_data; d; d = d->parent_data)
		if (d->chip && d->chip->irq_set_vcpu_affinity)
			return d->chip->irq_set_vcpu_affinity(d, vcpu_info);
	return -ENOSYS;
}

// ---------------------------------------------------------------------------
// Controller line state

int irq_get_irqchip_state(unsigned int irq, enum irqchip_irq_state which, bool *state)
{
	desc_guard desc(irq, true, 0);
	if (!desc)
		return -EINVAL;
	return __irq_get_irqchip_state(&desc->irq_data, which, state);
}

int irq_set_irqchip_state(unsigned int irq, enum irqchip_irq_state which, bool val)
{
	desc_guard desc(irq, true, 0);
	if (!desc)
		return -EINVAL;
	return chip_state_walk(&desc->irq_data, &irq_chip::irq_set_irqchip_state,
			       [&](auto set, struct irq_data *d) { return set(d, which, val); });
}

KERNEL_END
