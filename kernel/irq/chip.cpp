// Interrupt chips: the state-keeping wrappers around chip operations,
// startup and shutdown, the per-line setters, flow-handler installation, the
// flow handlers themselves and the operations forwarded to a parent level.
#include "internals.h"
#include "morva/errno.h"
#include "morva/irq_context.h"
#include "morva/panic.h"
#include "morva/printk.h"
#include "morva/sched.h"
#include "morva/smp.h"

// Takes an interrupt line through its life: a chip and a flow handler are installed, startup
// activates and opens the line, the flow handler deals with arrivals, and shutdown closes it
// again. The wrappers keep the masked, disabled and started bits in step with what the chip was
// told, and the flows that take the descriptor lock decide by those bits. An arrival that cannot
// be handled at once may leave IRQS_PENDING in istate for the edge loop or a resend to pick up.
// The helpers at the end let a stacked chip pass an operation to the level above it.
KERNEL_BEGIN

static irqreturn_t bad_chained_irq(int irq, void *dev_id)
{
	WARN_ONCE(1, "Chained irq %d should not call an action\n", irq);
	return IRQ_NONE;
}

// The action of every line carrying a chained flow handler: such a line
// counts as requested and can never be requested by a driver.
struct irqaction chained_action = {bad_chained_irq};

// ---------------------------------------------------------------------------
// State-keeping wrappers (descriptor lock held)

void mask_irq(struct irq_desc *desc)
{
	struct irq_data *d = desc_data(desc);
	// A chip without irq_mask leaves the bit clear, so the state does not claim a mask that never
	// happened.
	if (irqd_irq_masked(d) || !d->chip->irq_mask)
		return;
	d->chip->irq_mask(d);
	irqd_set(d, IRQD_IRQ_MASKED);
}

void unmask_irq(struct irq_desc *desc)
{
	struct irq_data *d = desc_data(desc);
	if (!irqd_irq_masked(d) || !d->chip->irq_unmask)
		return;
	d->chip->irq_unmask(d);
	irqd_clear(d, IRQD_IRQ_MASKED);
}

void unmask_threaded_irq(struct irq_desc *desc)
{
	struct irq_chip *chip = desc->irq_data.chip;
	// For these chips cond_unmask_eoi_irq withholds the end of interrupt while a oneshot thread is
	// outstanding. It is sent here instead, before the line is opened again.
	if (chip->flags & IRQCHIP_EOI_THREADED)
		chip->irq_eoi(&desc->irq_data);
	unmask_irq(desc);
}

static void mask_ack_irq(struct irq_desc *desc)
{
	struct irq_data *d = desc_data(desc);
	// The combined operation runs even if the line is already masked, because the arrival still
	// has to be acknowledged. The fallback keeps the same order: mask first, then ack.
	if (d->chip->irq_mask_ack) {
		d->chip->irq_mask_ack(d);
		irqd_set(d, IRQD_IRQ_MASKED);
		return;
	}
	mask_irq(desc);
	if (d->chip->irq_ack)
		d->chip->irq_ack(d);
}

void irq_enable(struct irq_desc *desc)
{
	struct irq_data *d = desc_data(desc);
	// An enabled line can still be masked, so it only needs opening; the chip's irq_enable is kept
	// for the change from disabled to enabled.
	if (!irqd_irq_disabled(d)) {
		unmask_irq(desc);
		return;
	}
	irqd_clear(d, IRQD_IRQ_DISABLED);
	if (d->chip->irq_enable) {
		d->chip->irq_enable(d);
		// irq_enable opens the line as well, so the masked bit is dropped here without a call to
		// unmask_irq.
		irqd_clear(d, IRQD_IRQ_MASKED);
	} else {
		unmask_irq(desc);
	}
}

// With mask false and a chip that has no irq_disable, only the software bit changes and the
// hardware stays open. A caller that needs the line closed in hardware must pass true, as
// irq_shutdown does.
void __irq_disable(struct irq_desc *desc, bool mask)
{
	struct irq_data *d = desc_data(desc);
	if (irqd_irq_disabled(d)) {
		// An earlier lazy disable may have left the hardware open, so a request to mask is still
		// honoured.
		if (mask)
			mask_irq(desc);
		return;
	}
	irqd_set(d, IRQD_IRQ_DISABLED);
	if (d->chip->irq_disable) {
		d->chip->irq_disable(d);
		irqd_set(d, IRQD_IRQ_MASKED);
	} else if (mask) {
		mask_irq(desc);
	}
}

// Lazy unless the line asks otherwise: the flows mask a disabled line when
// its next interrupt arrives.
void irq_disable(struct irq_desc *desc) { __irq_disable(desc, irq_settings_disable_unlazy(desc)); }

// The state differs from CPU to CPU, so the descriptor's single masked and disabled bits cannot
// describe it and are left alone. The CPU's bit in percpu_enabled is the record, and
// handle_percpu_devid_irq consults it for spurious arrivals.
void irq_percpu_enable(struct irq_desc *desc, unsigned int cpu)
{
	struct irq_data *d = desc_data(desc);
	if (d->chip->irq_enable)
		d->chip->irq_enable(d);
	else
		d->chip->irq_unmask(d);
	cpumask_set_cpu(cpu, desc->percpu_enabled);
}

void irq_percpu_disable(struct irq_desc *desc, unsigned int cpu)
{
	struct irq_data *d = desc_data(desc);
	if (d->chip->irq_disable)
		d->chip->irq_disable(d);
	else
		d->chip->irq_mask(d);
	cpumask_clear_cpu(cpu, desc->percpu_enabled);
}

// ---------------------------------------------------------------------------
// Startup and shutdown

int irq_activate(struct irq_desc *desc)
{
	struct irq_data *d = desc_data(desc);
	// Activation of a managed line waits for managed_startup, which first checks that a CPU of its
	// affinity is online.
	if (irqd_affinity_is_managed(d))
		return 0;
	return irq_domain_activate_irq(d, false);
}

int __irq_startup(struct irq_desc *desc)
{
	struct irq_data *d = desc_data(desc);
	int ret = 0;
	// The line must have been activated by now, through irq_activate or managed_startup.
	WARN_ON_ONCE(!irqd_is_activated(d));
	if (d->chip->irq_startup) {
		ret = (int)d->chip->irq_startup(d);
		// The chip's irq_startup both enables and unmasks, so both bits go together; the other
		// branch leaves them to irq_enable.
		irqd_clear(d, IRQD_IRQ_DISABLED | IRQD_IRQ_MASKED);
	} else {
		irq_enable(desc);
	}
	irqd_set(d, IRQD_IRQ_STARTED);
	return ret;
}

// A managed line starts only while its affinity has an online CPU.
static bool managed_startup(struct irq_desc *desc, bool force, int *ret)
{
	struct irq_data *d = desc_data(desc);
	const struct cpumask *aff = irq_data_get_affinity_mask(d);
	irqd_clear(d, IRQD_MANAGED_SHUTDOWN);
	// With affinity 2-3 and only CPUs 0-1 online, the line is marked as shut down by management
	// and irq_startup returns 0 without starting it. A forced start is not expected to get here,
	// hence the warning.
	if (!cpumask_intersects(aff, cpu_online_mask)) {
		WARN_ON_ONCE(force);
		irqd_set(d, IRQD_MANAGED_SHUTDOWN);
		return false;
	}
	if (WARN_ON(irq_domain_activate_irq(d, false))) {
		irqd_set(d, IRQD_MANAGED_SHUTDOWN);
		return false;
	}
	// The affinity is programmed before the line opens, so that its first interrupt already goes
	// to a CPU of the managed mask.
	irq_do_set_affinity(d, aff, false);
	*ret = __irq_startup(desc);
	return true;
}

// Opens a line whatever state it is in and resets the disable depth to 0, discarding any nested
// disables. A line that was already started is only enabled again, without repeating the chip's
// startup or the affinity setup.
int irq_startup(struct irq_desc *desc, bool resend, bool force)
{
	struct irq_data *d = desc_data(desc);
	int ret = 0;
	desc->depth = 0;
	if (irqd_is_started(d)) {
		irq_enable(desc);
	} else if (irqd_affinity_is_managed(d)) {
		if (!managed_startup(desc, force, &ret))
			return 0;
	} else if (d->chip->flags & IRQCHIP_AFFINITY_PRE_STARTUP) {
		// Chips with this flag need their target CPU set before the line opens; the others get it
		// after startup.
		irq_setup_affinity(desc);
		ret = __irq_startup(desc);
	} else {
		ret = __irq_startup(desc);
		irq_setup_affinity(desc);
	}
	// Replays an interrupt that was recorded while the line was off. A managed line that could not
	// start has returned earlier, so nothing is replayed on it.
	if (resend)
		check_irq_resend(desc, false);
	return ret;
}

int irq_activate_and_startup(struct irq_desc *desc, bool resend)
{
	if (WARN_ON(irq_activate(desc)))
		return 0;
	return irq_startup(desc, resend, true);
}

void irq_shutdown(struct irq_desc *desc)
{
	struct irq_data *d = desc_data(desc);
	if (!irqd_is_started(d))
		return;
	// A queued resend is dropped first, so that it does not replay the interrupt on a line that is
	// down.
	clear_irq_resend(desc);
	// Depth 1 stands for one outstanding disable, matching the disabled bit set below.
	desc->depth = 1;
	if (d->chip->irq_shutdown) {
		d->chip->irq_shutdown(d);
		irqd_set(d, IRQD_IRQ_DISABLED | IRQD_IRQ_MASKED);
	} else {
		__irq_disable(desc, true);
	}
	irqd_clear(d, IRQD_IRQ_STARTED);
}

void irq_shutdown_and_deactivate(struct irq_desc *desc)
{
	// The line has to be quiet before the domain gives up what activation set up. Deactivation is
	// called even if irq_shutdown found the line not started.
	irq_shutdown(desc);
	irq_domain_deactivate_irq(desc_data(desc));
}

// ---------------------------------------------------------------------------
// Setters

int irq_set_chip(unsigned int irq, const struct irq_chip *chip)
{
	return with_desc_locked(irq, 0, [&](struct irq_desc *desc) {
		// A null chip becomes no_irq_chip, so code here can follow the chip pointer without a
		// test, and __irq_do_set_handler can recognise a level that has no real chip.
		desc->irq_data.chip = chip ? const_cast<struct irq_chip *>(chip) : &no_irq_chip;
	});
}

int irq_set_handler_data(unsigned int irq, void *data)
{
	return with_desc_locked(irq, 0, [&](struct irq_desc *desc) { desc->irq_common_data.handler_data = data; });
}

int irq_set_chip_data(unsigned int irq, void *data)
{
	return with_desc_locked(irq, 0, [&](struct irq_desc *desc) { desc->irq_data.chip_data = data; });
}

// The MSI descriptor's record belongs to the MSI code; it fills in its
// own first interrupt number.
int irq_set_msi_desc_off(unsigned int irq_base, unsigned int offset, struct msi_desc *entry)
{
	return with_desc_locked(irq_base + offset, IRQ_GET_DESC_CHECK_GLOBAL,
				[&](struct irq_desc *desc) { desc->irq_common_data.msi_desc = entry; });
}

int irq_set_msi_desc(unsigned int irq, struct msi_desc *entry) { return irq_set_msi_desc_off(irq, 0, entry); }

struct irq_data *irq_get_irq_data(unsigned int irq)
{
	// The lookup takes no lock; an interrupt number without a descriptor gives null.
	struct irq_desc *desc = irq_to_desc(irq);
	return desc ? &desc->irq_data : nullptr;
}

void irq_modify_status(unsigned int irq, unsigned long clr, unsigned long set)
{
	desc_guard desc(irq, false, 0);
	if (!desc)
		return;
	struct irq_data *d = &desc->irq_data;
	// Depth 0 means the line is already enabled, too late to ask that it not be enabled
	// automatically.
	WARN_ON_ONCE(!desc->depth && (set & IRQ_NOAUTOEN));
	// Clearing comes before setting, so a bit named in both clr and set ends up set. Bits outside
	// IRQF_MODIFY_MASK are ignored in both arguments.
	desc->status = (desc->status & ~(unsigned int)(clr & IRQF_MODIFY_MASK)) | (unsigned int)(set & IRQF_MODIFY_MASK);

	// The current trigger is saved before the mirrored bits are cleared and put back at the end,
	// unless the new status names a trigger type of its own.
	unsigned int trigger = irqd_get_trigger_type(d);
	irqd_clear(d, IRQ_MIRRORED_STATE);
	unsigned int st = desc->status;
	if (st & IRQ_NO_BALANCING)
		irqd_set(d, IRQD_NO_BALANCING);
	if (st & IRQ_PER_CPU)
		irqd_set(d, IRQD_PER_CPU);
	if (st & IRQ_MOVE_PCNTXT)
		irqd_set(d, IRQD_MOVE_PCNTXT);
	if (st & IRQ_LEVEL)
		irqd_set(d, IRQD_LEVEL);
	if (st & IRQ_TYPE_SENSE_MASK)
		trigger = st & IRQ_TYPE_SENSE_MASK;
	irqd_set(d, trigger);
}

// ---------------------------------------------------------------------------
// Flow-handler installation (descriptor lock and bus lock held)

void __irq_do_set_handler(struct irq_desc *desc, irq_flow_handler_t handle, int is_chained, const char *name)
{
	// A null handler means uninstall: the line falls back to handle_bad_irq and is closed down
	// below.
	if (!handle) {
		handle = handle_bad_irq;
	} else {
		// The first level with a chip; a chained flow needs the outermost.
		struct irq_data *d = &desc->irq_data;
		// An unchained handler may be installed while the outer level has no chip yet, provided
		// some parent level has one. Running off the end of the chain means no level has a chip,
		// and the handler is refused.
		while (d && d->chip == &no_irq_chip) {
			if (WARN_ON(is_chained))
				return;
			d = d->parent_data;
		}
		if (WARN_ON(!d))
			return;
	}

	// The line is masked and marked disabled before the old handler is replaced. Removing a
	// chained handler also clears the shared chained_action and drops the power reference taken
	// when it was installed.
	if (handle == handle_bad_irq) {
		if (desc->irq_data.chip != &no_irq_chip)
			mask_ack_irq(desc);
		desc_set(desc, IRQD_IRQ_DISABLED);
		if (is_chained) {
			desc->action = nullptr;
			WARN_ON(irq_chip_pm_put(&desc->irq_data));
		}
		desc->depth = 1;
	}
	desc->handle_irq = handle;
	desc->name = name;

	if (handle != handle_bad_irq && is_chained) {
		unsigned int type = irqd_get_trigger_type(&desc->irq_data);
		// A set-type operation may install another flow: keep ours.
		if (type != IRQ_TYPE_NONE) {
			__irq_set_trigger(desc, type);
			desc->handle_irq = handle;
		}
		// A chained line belongs to its flow handler, so it is closed to probing, requests and
		// threading.
		desc->status |= IRQ_NOPROBE | IRQ_NOREQUEST | IRQ_NOTHREAD;
		desc->action = &chained_action;
		WARN_ON(irq_chip_pm_get(&desc->irq_data));
		// Starting comes last because an interrupt may arrive at once, and by then the handler,
		// status and action must all be in place.
		irq_activate_and_startup(desc, true);
	}
}

void __irq_set_handler(unsigned int irq, irq_flow_handler_t handle, int is_chained, const char *name)
{
	desc_guard desc(irq, true, 0);
	if (desc)
		__irq_do_set_handler(desc.get(), handle, is_chained, name);
}

void irq_set_chained_handler_and_data(unsigned int irq, irq_flow_handler_t handle, void *data)
{
	desc_guard desc(irq, true, 0);
	if (!desc)
		return;
	// The data is stored before the handler, under the same lock, because installing a chained
	// handler starts the line and the handler may need its data immediately.
	desc->irq_common_data.handler_data = data;
	__irq_do_set_handler(desc.get(), handle, 1, nullptr);
}

void irq_set_chip_and_handler_name(unsigned int irq, const struct irq_chip *chip, irq_flow_handler_t handle,
				   const char *name)
{
	// The chip goes in first: installing the handler looks for a level with a chip and gives up if
	// there is none.
	irq_set_chip(irq, chip);
	__irq_set_handler(irq, handle, 0, name);
}

int irq_chip_compose_msi_msg(struct irq_data *data, struct msi_msg *msg)
{
	// The search starts at the given level and moves towards the root, and the first level able to
	// compose the message receives its own irq_data. If the device level lacks the operation but
	// its parent has it, the parent writes the message.
	for (struct irq_data *d = data; d; d = d->parent_data) {
		if (d->chip && d->chip->irq_compose_msi_msg) {
			d->chip->irq_compose_msi_msg(d, msg);
			return 0;
		}
	}
	return -ENOSYS;
}

// No interrupt domain of this system has a power-managed device behind it,
// so there is no runtime power-management reference to take or drop.
int irq_chip_pm_get(struct irq_data *data) { return 0; }
int irq_chip_pm_put(struct irq_data *data) { return 0; }

// ---------------------------------------------------------------------------
// Flow handlers

// May the line be handled now? Not while another CPU runs its handlers,
// unless that is the spurious poller and it finishes with the line still on.
static bool irq_can_handle(struct irq_desc *desc) __must_hold(desc->lock)
{
	if (!desc_test(desc, IRQD_IRQ_INPROGRESS | IRQD_WAKEUP_ARMED))
		return true;
	if (desc_test(desc, IRQD_IRQ_INPROGRESS) && (desc->istate & IRQS_POLL_INPROGRESS))
		return irq_wait_for_poll(desc);
	return false;
}

static bool irq_has_work(struct irq_desc *desc) { return desc->action && !desc_test(desc, IRQD_IRQ_DISABLED); }

// A oneshot line whose thread was woken stays masked until it finishes.
static void cond_unmask_irq(struct irq_desc *desc)
{
	if (!desc_test(desc, IRQD_IRQ_DISABLED) && desc_test(desc, IRQD_IRQ_MASKED) && !desc->threads_oneshot)
		unmask_irq(desc);
}

// The common start of the level, simple and untracked flows: may the
// handlers run now? A line busy elsewhere is left as it is; one disabled
// or without handlers records the arrival.
static bool flow_start(struct irq_desc *desc) __must_hold(desc->lock)
{
	if (!irq_can_handle(desc))
		return false;
	// The arrival ends a replay in progress and tells a waiting autoprobe that the line has fired.
	desc->istate &= ~(IRQS_REPLAY | IRQS_WAITING);
	if (!irq_has_work(desc)) {
		desc->istate |= IRQS_PENDING;
		return false;
	}
	return true;
}

void handle_level_irq(struct irq_desc *desc)
{
	raw_spin_guard g(&desc->lock);
	// A level line stays asserted until a handler quiets the device, so it is masked before
	// anything else or it would fire again at once. When flow_start refuses, it stays masked: a
	// CPU busy with the line reopens it in cond_unmask_irq, and a disabled line is reopened by
	// irq_enable.
	mask_ack_irq(desc);
	if (!flow_start(desc))
		return;
	kstat_incr_irqs_this_cpu(desc);
	handle_irq_event(desc);
	cond_unmask_irq(desc);
}

void handle_edge_irq(struct irq_desc *desc)
{
	raw_spin_guard g(&desc->lock);
	desc->istate &= ~(IRQS_REPLAY | IRQS_WAITING);
	// An edge is not repeated, so one that arrives while the line is busy or disabled has to be
	// remembered. If CPU 1 takes an edge while CPU 0 runs the handlers, CPU 1 sets IRQS_PENDING
	// and masks the line; CPU 0 then sees the flag, unmasks and goes round its loop again.
	if (!irq_can_handle(desc) || !irq_has_work(desc)) {
		desc->istate |= IRQS_PENDING;
		mask_ack_irq(desc);
		return;
	}
	kstat_incr_irqs_this_cpu(desc);
	// Acknowledging before the handlers run lets the chip latch a new edge that comes in during
	// them; acknowledging afterwards could wipe it out.
	desc->irq_data.chip->irq_ack(&desc->irq_data);
	do {
		// The lock is released while handlers run, so the last action may have been removed
		// between two rounds.
		if (!desc->action) {
			mask_irq(desc);
			return;
		}
		// Re-open a line a nested arrival masked meanwhile.
		if ((desc->istate & IRQS_PENDING) && !desc_test(desc, IRQD_IRQ_DISABLED) &&
		    desc_test(desc, IRQD_IRQ_MASKED))
			unmask_irq(desc);
		handle_irq_event(desc);
	} while ((desc->istate & IRQS_PENDING) && !desc_test(desc, IRQD_IRQ_DISABLED));
}

// Finishes a fasteoi interrupt. An ordinary line was never masked and needs only the end of
// interrupt, while a oneshot line must also stay masked until its thread is done.
static void cond_unmask_eoi_irq(struct irq_desc *desc, struct irq_chip *chip)
{
	if (!(desc->istate & IRQS_ONESHOT)) {
		chip->irq_eoi(&desc->irq_data);
		return;
	}
	// No oneshot thread is outstanding, so the line can be completed and reopened now.
	if (!desc_test(desc, IRQD_IRQ_DISABLED) && desc_test(desc, IRQD_IRQ_MASKED) && !desc->threads_oneshot) {
		chip->irq_eoi(&desc->irq_data);
		unmask_irq(desc);
	} else if (!(chip->flags & IRQCHIP_EOI_THREADED)) {
		chip->irq_eoi(&desc->irq_data);
	}
}

void handle_fasteoi_irq(struct irq_desc *desc)
{
	struct irq_chip *chip = desc->irq_data.chip;
	raw_spin_guard g(&desc->lock);
	if (!irq_can_handle(desc)) {
		// After an affinity change the next interrupt may arrive on
		// another CPU while this one still runs the handlers.
		if (desc_test(desc, IRQD_RESEND_WHEN_IN_PROGRESS))
			desc->istate |= IRQS_PENDING;
		goto out;
	}
	desc->istate &= ~(IRQS_REPLAY | IRQS_WAITING);
	if (!irq_has_work(desc)) {
		desc->istate |= IRQS_PENDING;
		// A lazily disabled line gets its real mask here, before the end of interrupt at out would
		// let it fire again.
		mask_irq(desc);
		goto out;
	}
	kstat_incr_irqs_this_cpu(desc);
	// The end of interrupt may be sent before the thread has quieted the device, so the mask is
	// what holds the line back.
	if (desc->istate & IRQS_ONESHOT)
		mask_irq(desc);
	handle_irq_event(desc);
	cond_unmask_eoi_irq(desc, chip);
	// The flag is set again if another CPU took an interrupt while the handlers ran here; that CPU
	// could not handle it, so it is resent now.
	if (desc->istate & IRQS_PENDING)
		check_irq_resend(desc, false);
	return;
out:
	// Chips with this flag expect an end of interrupt only for interrupts that were handled, and
	// this path handled none.
	if (!(chip->flags & IRQCHIP_EOI_IF_HANDLED))
		chip->irq_eoi(&desc->irq_data);
}

// Makes no mask, ack or end of interrupt call, so it suits lines whose chip needs none of them
// from the flow.
void handle_simple_irq(struct irq_desc *desc)
{
	raw_spin_guard g(&desc->lock);
	if (!flow_start(desc))
		return;
	kstat_incr_irqs_this_cpu(desc);
	handle_irq_event(desc);
}

void handle_untracked_irq(struct irq_desc *desc)
{
	raw_spin_guard g(&desc->lock);
	if (!flow_start(desc))
		return;
	desc->istate &= ~IRQS_PENDING;
	// The bit must be set before the lock is released: it is what makes irq_can_handle turn other
	// CPUs away while the handlers run unlocked.
	desc_set(desc, IRQD_IRQ_INPROGRESS);
	raw_spin_unlock(&desc->lock);
	__handle_irq_event_percpu(desc);
	// The guard unlocks when the function returns, so the lock has to be held again by then.
	raw_spin_lock(&desc->lock);
	desc_clear(desc, IRQD_IRQ_INPROGRESS);
}

// Runs in the thread of a parent interrupt and may sleep, which is why it calls the actions'
// thread_fn rather than their handler and uses the lock variant that disables interrupts.
void handle_nested_irq(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	__cond_resched();
	raw_spin_lock_irq(&desc->lock);
	desc->istate &= ~(IRQS_REPLAY | IRQS_WAITING);
	if (!irq_has_work(desc)) {
		desc->istate |= IRQS_PENDING;
		raw_spin_unlock_irq(&desc->lock);
		return;
	}
	kstat_incr_irqs_this_cpu(desc);
	// Counted under the lock, so that anyone waiting for the line's threads also waits for this
	// run; wake_threads_waitq drops the count at the end.
	atomic_inc(&desc->threads_active);
	raw_spin_unlock_irq(&desc->lock);

	// The results are combined by OR, so one action returning IRQ_HANDLED is enough for the
	// interrupt not to count as unhandled.
	unsigned int ret = IRQ_NONE;
	for (struct irqaction *a = desc->action; a; a = a->next)
		ret |= a->thread_fn((int)a->irq, a->dev_id);
	if (!irq_settings_test(desc, IRQ_NO_DEBUG))
		note_interrupt(desc, (irqreturn_t)ret);
	wake_threads_waitq(desc);
}

// Takes no lock and tests no progress bit, because each CPU has its own instance of the line and
// several may be in here at once.
void handle_percpu_irq(struct irq_desc *desc)
{
	struct irq_chip *chip = desc->irq_data.chip;
	__kstat_incr_irqs_this_cpu(desc);
	if (chip->irq_ack)
		chip->irq_ack(&desc->irq_data);
	handle_irq_event_percpu(desc);
	if (chip->irq_eoi)
		chip->irq_eoi(&desc->irq_data);
}

void handle_percpu_devid_irq(struct irq_desc *desc)
{
	struct irq_chip *chip = desc->irq_data.chip;
	struct irqaction *action = desc->action;
	unsigned int irq = desc->irq_data.irq;
	__kstat_incr_irqs_this_cpu(desc);
	if (chip->irq_ack)
		chip->irq_ack(&desc->irq_data);
	if (likely(action)) {
		// The handler gets this CPU's instance of the device data, not the per-CPU base pointer.
		action->handler((int)irq, raw_cpu_ptr(action->percpu_dev_id));
	} else {
		// Without an action nothing would quiet the source, so the line is closed on this CPU if
		// it was enabled here. Other CPUs keep their own setting.
		unsigned int cpu = (unsigned int)smp_processor_id();
		bool enabled = cpumask_test_cpu(cpu, desc->percpu_enabled);
		if (enabled)
			irq_percpu_disable(desc, cpu);
		pr_err_once("Spurious%s percpu IRQ%u on CPU%u\n", enabled ? " and unmasked" : "", irq, cpu);
	}
	if (chip->irq_eoi)
		chip->irq_eoi(&desc->irq_data);
}

// The NMI flows share this body and differ only in how cookie derives the handler's argument from
// the action. It takes no lock, since an NMI can interrupt a CPU that already holds the descriptor
// lock and would then spin forever.
CXX_BEGIN
template <typename Cookie> static void handle_nmi(struct irq_desc *desc, Cookie cookie)
{
	struct irq_chip *chip = desc->irq_data.chip;
	struct irqaction *action = desc->action;
	__kstat_incr_irqs_this_cpu(desc);
	if (action)
		action->handler((int)desc->irq_data.irq, cookie(action));
	if (chip->irq_eoi)
		chip->irq_eoi(&desc->irq_data);
}
CXX_END

void handle_fasteoi_nmi(struct irq_desc *desc)
{
	handle_nmi(desc, [](struct irqaction *a) { return a->dev_id; });
}

void handle_percpu_devid_fasteoi_nmi(struct irq_desc *desc)
{
	handle_nmi(desc, [](struct irqaction *a) { return raw_cpu_ptr(a->percpu_dev_id); });
}

// ---------------------------------------------------------------------------
// Forwarding to the parent level

void irq_chip_enable_parent(struct irq_data *data)
{
	// The parent's chip must be given its own level's irq_data, hence the rebinding before the
	// call. Unmasking stands in when the parent has no separate enable.
	data = data->parent_data;
	if (data->chip->irq_enable)
		data->chip->irq_enable(data);
	else
		data->chip->irq_unmask(data);
}

void irq_chip_disable_parent(struct irq_data *data)
{
	data = data->parent_data;
	if (data->chip->irq_disable)
		data->chip->irq_disable(data);
	else
		data->chip->irq_mask(data);
}

// This and the next four call the parent's operation without testing for it, so they belong only
// in chips whose parent is known to implement it.
void irq_chip_ack_parent(struct irq_data *data) { data->parent_data->chip->irq_ack(data->parent_data); }
void irq_chip_mask_parent(struct irq_data *data) { data->parent_data->chip->irq_mask(data->parent_data); }
void irq_chip_mask_ack_parent(struct irq_data *data) { data->parent_data->chip->irq_mask_ack(data->parent_data); }
void irq_chip_unmask_parent(struct irq_data *data) { data->parent_data->chip->irq_unmask(data->parent_data); }
void irq_chip_eoi_parent(struct irq_data *data) { data->parent_data->chip->irq_eoi(data->parent_data); }

int irq_chip_set_affinity_parent(struct irq_data *data, const struct cpumask *dest, bool force)
{
	data = data->parent_data;
	// The absence of the operation is reported as -ENOSYS, so a caller can tell it from a request
	// the parent refused for another reason.
	return data->chip->irq_set_affinity ? data->chip->irq_set_affinity(data, dest, force) : -ENOSYS;
}

int irq_chip_set_type_parent(struct irq_data *data, unsigned int type)
{
	data = data->parent_data;
	return data->chip->irq_set_type ? data->chip->irq_set_type(data, type) : -ENOSYS;
}

int irq_chip_set_vcpu_affinity_parent(struct irq_data *data, void *vcpu_info)
{
	data = data->parent_data;
	return data->chip->irq_set_vcpu_affinity ? data->chip->irq_set_vcpu_affinity(data, vcpu_info) : -ENOSYS;
}

int irq_chip_set_wake_parent(struct irq_data *data, unsigned int on)
{
	data = data->parent_data;
	// A parent that needs no wake setup counts as success. The flag is tested first, so such a
	// chip gives 0 rather than -ENOSYS even without the operation.
	if (data->chip->flags & IRQCHIP_SKIP_SET_WAKE)
		return 0;
	return data->chip->irq_set_wake ? data->chip->irq_set_wake(data, on) : -ENOSYS;
}

int irq_chip_request_resources_parent(struct irq_data *data)
{
	data = data->parent_data;
	// Requesting resources is optional: a parent without the operation has nothing to reserve, so
	// the result is 0 and not an error.
	return data->chip->irq_request_resources ? data->chip->irq_request_resources(data) : 0;
}

void irq_chip_release_resources_parent(struct irq_data *data)
{
	data = data->parent_data;
	if (data->chip->irq_release_resources)
		data->chip->irq_release_resources(data);
}

int irq_chip_get_parent_state(struct irq_data *data, enum irqchip_irq_state which, bool *state)
{
	data = data->parent_data;
	// Returns 0 without writing *state when there is no parent or it cannot report, so the caller
	// should give *state a value beforehand.
	if (!data || !data->chip->irq_get_irqchip_state)
		return 0;
	return data->chip->irq_get_irqchip_state(data, which, state);
}

int irq_chip_set_parent_state(struct irq_data *data, enum irqchip_irq_state which, bool val)
{
	data = data->parent_data;
	// With no parent, or one without the operation, nothing is changed and the result is still 0.
	if (!data || !data->chip->irq_set_irqchip_state)
		return 0;
	return data->chip->irq_set_irqchip_state(data, which, val);
}

int irq_chip_retrigger_hierarchy(struct irq_data *data)
{
	// The search begins above the given level, so a chip can use this as its own irq_retrigger
	// without calling itself. A final 0 means that no level could raise the interrupt again in
	// hardware.
	for (data = data->parent_data; data; data = data->parent_data)
		if (data->chip && data->chip->irq_retrigger)
			return data->chip->irq_retrigger(data);
	return 0;
}

KERNEL_END
