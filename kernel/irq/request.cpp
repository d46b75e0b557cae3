// Requesting and freeing lines: action records, the installation checks
// that decide whether a line can be shared, forced threading, and the
// per-CPU request and free paths.
#include "internals.h"
#include "morva/bitops.h"
#include "morva/errno.h"
#include "morva/init.h"
#include "morva/irq_context.h"
#include "morva/module.h"
#include "morva/mutex.h"
#include "morva/panic.h"
#include "morva/printk.h"
#include "morva/slab.h"

// Links action records to lines and takes them off again. Ordinary and per-CPU requests both
// arrive at __setup_irq, which takes a module reference, settles the threading, creates the
// threads and installs the action under the request mutex, the bus lock and the descriptor lock,
// in that order. The threads are started only once the action is in place. Freeing an ordinary
// line unlinks the action, waits for running handlers and then stops the threads, so that nothing
// uses the record when it is released. A power reference on the chip is held from request to free.
KERNEL_BEGIN

// Set by "threadirqs": plain handlers are moved into threads.
bool force_irqthreads_key;

static int __init setup_forced_irqthreads(char *arg)
{
	force_irqthreads_key = true;
	return 0;
}
early_param("threadirqs", setup_forced_irqthreads);

// Stands in for a missing hard handler and only asks for the thread. Its address also serves as a
// mark: forced threading and install_action compare against it to spot an action whose hard part
// does nothing.
irqreturn_t irq_default_primary_handler(int irq, void *dev_id) { return IRQ_WAKE_THREAD; }

irqreturn_t irq_nested_primary_handler(int irq, void *dev_id)
{
	WARN(1, "Primary handler called for nested irq %d\n", irq);
	return IRQ_NONE;
}

irqreturn_t irq_forced_secondary_handler(int irq, void *dev_id)
{
	WARN(1, "Secondary action handler called for irq %d\n", irq);
	return IRQ_NONE;
}

static int irq_request_resources(struct irq_desc *desc)
{
	struct irq_data *d = &desc->irq_data;
	return d->chip->irq_request_resources ? d->chip->irq_request_resources(d) : 0;
}

static void irq_release_resources(struct irq_desc *desc)
{
	struct irq_data *d = &desc->irq_data;
	if (d->chip->irq_release_resources)
		d->chip->irq_release_resources(d);
}

static bool irq_settings_can_request(const struct irq_desc *desc) { return !irq_settings_test(desc, IRQ_NOREQUEST); }

// The primary handler moves into the thread; a given thread function gets
// a secondary action of its own.
static int irq_setup_forced_threading(struct irqaction *new_action)
{
	if (!force_irqthreads_key)
		return 0;
	if (new_action->flags & (IRQF_NO_THREAD | IRQF_PERCPU | IRQF_ONESHOT))
		return 0;
	if (new_action->handler == irq_default_primary_handler)
		return 0;
	// The moved handler no longer quiets the device in hard interrupt context, so the line has to
	// stay masked until the thread has run; a level line would otherwise fire again at once.
	new_action->flags |= IRQF_ONESHOT;
	if (new_action->handler && new_action->thread_fn) {
		struct irqaction *secondary = (struct irqaction *)kzalloc(sizeof(*secondary), GFP_KERNEL);
		if (!secondary)
			return -ENOMEM;
		secondary->handler = irq_forced_secondary_handler;
		secondary->thread_fn = new_action->thread_fn;
		secondary->dev_id = new_action->dev_id;
		secondary->irq = new_action->irq;
		secondary->name = new_action->name;
		new_action->secondary = secondary;
	}
	set_bit(IRQTF_FORCED_THREAD, &new_action->thread_flags);
	// With handler H and thread function T, the action ends up with H as its thread function and
	// the default primary as its handler, while T lives on in the secondary. The copy above has to
	// come first, since this line overwrites T.
	new_action->thread_fn = new_action->handler;
	new_action->handler = irq_default_primary_handler;
	return 0;
}

// Whether new_action may join the line's first action old.
static bool share_mismatch(struct irq_desc *desc, struct irqaction *old, struct irqaction *new_action)
	__must_hold(desc->lock)
{
	struct irq_data *d = &desc->irq_data;
	unsigned int oldtype;
	// A line with no default type recorded takes the newcomer's, so the trigger comparison below
	// cannot fail this time. From then on the recorded type is what a sharer has to match.
	if (irqd_test(d, IRQD_DEFAULT_TRIGGER_SET)) {
		oldtype = irqd_get_trigger_type(d);
	} else {
		oldtype = new_action->flags & IRQF_TRIGGER_MASK;
		irqd_set_trigger_type(d, oldtype);
		irqd_set(d, IRQD_DEFAULT_TRIGGER_SET);
	}
	bool mismatch = !(old->flags & new_action->flags & IRQF_SHARED) ||
		(new_action->flags & IRQF_TRIGGER_MASK) != oldtype;
	// A newcomer with the conditional flag adopts oneshot from the line's first action and so
	// passes. Otherwise both or neither must be oneshot, because the masking it brings affects the
	// whole line.
	if ((old->flags & IRQF_ONESHOT) && (new_action->flags & IRQF_COND_ONESHOT))
		new_action->flags |= IRQF_ONESHOT;
	else if ((old->flags ^ new_action->flags) & IRQF_ONESHOT)
		mismatch = true;
	if ((old->flags ^ new_action->flags) & IRQF_PERCPU)
		mismatch = true;
	return mismatch;
}

// The first action activates the line and, unless asked not to, starts it.
static int setup_first_action(struct irq_desc *desc, struct irqaction *new_action) __must_hold(desc->lock)
{
	// The type is set before the line is activated and started, so that it does not run with the
	// wrong trigger. An error here or from irq_activate returns before the new action's flags are
	// applied to the line.
	if (unsigned int type = new_action->flags & IRQF_TRIGGER_MASK) {
		int ret = __irq_set_trigger(desc, type);
		if (ret)
			return ret;
	}
	int ret = irq_activate(desc);
	if (ret)
		return ret;
	desc->istate &= ~(IRQS_AUTODETECT | IRQS_SPURIOUS_DISABLED | IRQS_ONESHOT | IRQS_WAITING);
	desc_clear(desc, IRQD_IRQ_INPROGRESS);
	if (new_action->flags & IRQF_PERCPU) {
		desc_set(desc, IRQD_PER_CPU);
		desc->status |= IRQ_PER_CPU;
		if (new_action->flags & IRQF_NO_DEBUG)
			desc->status |= IRQ_NO_DEBUG;
	}
	if (noirqdebug)
		desc->status |= IRQ_NO_DEBUG;
	if (new_action->flags & IRQF_ONESHOT)
		desc->istate |= IRQS_ONESHOT;
	if (new_action->flags & IRQF_NOBALANCING) {
		desc->status |= IRQ_NO_BALANCING;
		desc_set(desc, IRQD_NO_BALANCING);
	}
	if (!(new_action->flags & IRQF_NO_AUTOEN) && !irq_settings_test(desc, IRQ_NOAUTOEN)) {
		irq_startup(desc, true, false);
	} else {
		// Off until enable_irq; a shared line cannot be held off for one user.
		WARN_ON_ONCE(new_action->flags & IRQF_SHARED);
		// Depth 1 stands for one outstanding disable: the first enable_irq finds it and starts the
		// line through __enable_irq.
		desc->depth = 1;
	}
	return 0;
}

// The checks and the append, with the descriptor lock held: 0 or the error,
// the line unchanged on error.
static int install_action(struct irq_desc *desc, struct irqaction *new_action) __must_hold(desc->lock)
{
	unsigned int irq = desc->irq_data.irq;
	struct irqaction *old = desc->action, **link = &desc->action;
	unsigned long thread_mask = 0;
	bool shared = old != nullptr;
	if (shared) {
		if (desc->istate & IRQS_NMI) {
			pr_err("genirq: Invalid attempt to share NMI for %s (irq %d) on irqchip %s.\n", new_action->name,
			       irq, desc->irq_data.chip->name);
			return -EINVAL;
		}
		if (share_mismatch(desc, old, new_action)) {
			if (!(new_action->flags & IRQF_PROBE_SHARED))
				pr_err("genirq: Flags mismatch irq %d. %08x (%s) vs. %08x (%s)\n", irq,
				       new_action->flags, new_action->name, old->flags, old->name);
			return -EBUSY;
		}
		// Besides gathering the bits in use, the walk leaves link at the last action's null next
		// pointer, which is where the new action is hooked in below. On an empty line link stays
		// at desc->action.
		for (; *link; link = &(*link)->next)
			thread_mask |= (*link)->thread_mask;
	}

	// Each oneshot action owns one bit of threads_oneshot.
	if (new_action->flags & IRQF_ONESHOT) {
		if (thread_mask == ~0ul)
			return -EBUSY;
		// With bits 0 and 2 taken, thread_mask is 5, ffz gives 1 and the new action gets mask 2. A
		// word with all its bits set has no zero to find, which is why that case is refused first.
		new_action->thread_mask = 1ul << ffz(thread_mask);
	} else if (new_action->handler == irq_default_primary_handler &&
		   !(desc->irq_data.chip->flags & IRQCHIP_ONESHOT_SAFE)) {
		// A level line would fire again at once: nothing quiets the
		// device before its thread runs.
		pr_err("genirq: Threaded irq requested with handler=NULL and !ONESHOT for %s (irq %d)\n",
		       new_action->name, irq);
		return -EINVAL;
	}

	if (!shared) {
		int ret = setup_first_action(desc, new_action);
		if (ret)
			return ret;
	} else if (unsigned int type = new_action->flags & IRQF_TRIGGER_MASK) {
		// A type that differs from the line's setting is only reported at this point; the setting
		// stays and the request goes on.
		unsigned int cur = irq_settings_get_trigger_mask(desc);
		if (type != cur)
			pr_warn("genirq: irq %d uses trigger mode %u; requested %u\n", irq, cur, type);
	}

	*link = new_action;
	// Counts gathered with the earlier set of handlers say nothing about the new one, so the
	// unhandled-interrupt statistics start afresh.
	desc->irq_count = 0;
	desc->irqs_unhandled = 0;
	// A new sharer gives a line the detector turned off another chance.
	if (shared && (desc->istate & IRQS_SPURIOUS_DISABLED)) {
		desc->istate &= ~IRQS_SPURIOUS_DISABLED;
		__enable_irq(desc);
	}
	return 0;
}

// Under the request mutex and the bus lock: the chip's resources for a
// first action, then the locked installation.
static int install_under_locks(struct irq_desc *desc, struct irqaction *new_action)
{
	// Keeps other requests and __free_irq out between the test for a first action and the
	// installation, although the descriptor lock is taken only for the latter. The chip's resource
	// call thus runs outside that raw lock.
	mutex_guard m(&desc->request_mutex);
	chip_bus_lock(desc);
	int ret = 0;
	bool first = !desc->action;
	if (first) {
		ret = irq_request_resources(desc);
		if (ret)
			pr_err("genirq: Failed to request resources for %s (irq %d) on irqchip %s\n", new_action->name,
			       desc->irq_data.irq, desc->irq_data.chip->name);
	}
	if (!ret) {
		{
			raw_spin_guard_irqsave g(&desc->lock);
			ret = install_action(desc, new_action);
		}
		// No action after a failure means this request was the first, so the resources it obtained
		// go back. When a sharer fails, they stay with the actions already there.
		if (ret && !desc->action)
			irq_release_resources(desc);
	}
	chip_bus_sync_unlock(desc);
	return ret;
}

// Installs new_action on the line; on error the caller frees the actions.
static int __setup_irq(unsigned int irq, struct irq_desc *desc, struct irqaction *new_action)
{
	if (desc->irq_data.chip == &no_irq_chip)
		return -ENOSYS;
	// Keeps the owning module loaded while the line has an action; the free paths give the
	// reference back with module_put.
	if (!try_module_get(desc->owner))
		return -ENODEV;
	new_action->irq = irq;
	if (!(new_action->flags & IRQF_TRIGGER_MASK))
		new_action->flags |= irqd_get_trigger_type(&desc->irq_data);

	int ret = 0;
	if (irq_settings_test(desc, IRQ_NESTED_THREAD)) {
		// The parent's thread calls the thread function; no thread here.
		if (!new_action->thread_fn)
			ret = -EINVAL;
		new_action->handler = irq_nested_primary_handler;
	} else {
		if (!irq_settings_test(desc, IRQ_NOTHREAD))
			ret = irq_setup_forced_threading(new_action);
		if (!ret && new_action->thread_fn)
			ret = setup_irq_thread(new_action, irq, false);
		if (!ret && new_action->secondary)
			ret = setup_irq_thread(new_action->secondary, irq, true);
	}
	// Such a chip does not need the line held masked for a thread. Clearing the flag after the
	// threading choice covers forced threading too, and install_action still accepts the default
	// primary handler because it checks the same chip flag.
	if (desc->irq_data.chip->flags & IRQCHIP_ONESHOT_SAFE)
		new_action->flags &= ~IRQF_ONESHOT;
	if (!ret)
		ret = install_under_locks(desc, new_action);
	if (ret) {
		// The threads have to go before the caller frees the action records they work on.
		irq_stop_threads(new_action, false);
		module_put(desc->owner);
		return ret;
	}
	// The threads were created earlier but are set going only now, with the action on the line and
	// the locks released.
	irq_start_threads(desc, new_action);
	register_irq_proc(irq, desc);
	register_handler_proc(irq, new_action);
	return 0;
}

int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn, unsigned long irqflags,
			 const char *devname, void *dev_id)
{
	if (irq == IRQ_NOTCONNECTED)
		return -ENOTCONN;
	// A shared line's users are told apart by their cookies, and one user
	// cannot keep it off for the others.
	bool shared = irqflags & IRQF_SHARED;
	if ((shared && !dev_id) || (shared && (irqflags & IRQF_NO_AUTOEN)) ||
	    (!shared && (irqflags & IRQF_COND_SUSPEND)) ||
	    ((irqflags & IRQF_NO_SUSPEND) && (irqflags & IRQF_COND_SUSPEND)))
		return -EINVAL;
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc || !irq_settings_can_request(desc) || WARN_ON(irq_settings_is_per_cpu_devid(desc)))
		return -EINVAL;
	if (!handler) {
		if (!thread_fn)
			return -EINVAL;
		handler = irq_default_primary_handler;
	}
	struct irqaction *action = (struct irqaction *)kzalloc(sizeof(*action), GFP_KERNEL);
	if (!action)
		return -ENOMEM;
	action->handler = handler;
	action->thread_fn = thread_fn;
	action->flags = (unsigned int)irqflags;
	action->name = devname;
	action->dev_id = dev_id;
	// Taken before the chip is touched. On success the reference stays until __free_irq drops it;
	// a failed setup gives it back below.
	int ret = irq_chip_pm_get(&desc->irq_data);
	if (ret < 0) {
		kfree(action);
		return ret;
	}
	ret = __setup_irq(irq, desc, action);
	if (ret) {
		irq_chip_pm_put(&desc->irq_data);
		kfree(action->secondary);
		kfree(action);
	}
	return ret;
}

int request_any_context_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name,
			    void *dev_id)
{
	if (irq == IRQ_NOTCONNECTED)
		return -ENOTCONN;
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return -EINVAL;
	if (irq_settings_test(desc, IRQ_NESTED_THREAD)) {
		int ret = request_threaded_irq(irq, nullptr, handler, flags, name, dev_id);
		return ret ? ret : IRQC_IS_NESTED;
	}
	// The conditional flag lets the handler join a line whose first action is oneshot;
	// share_mismatch would turn it away otherwise.
	int ret = request_threaded_irq(irq, handler, nullptr, flags | IRQF_COND_ONESHOT, name, dev_id);
	return ret ? ret : IRQC_IS_HARDIRQ;
}

int can_request_irq(unsigned int irq, unsigned long irqflags)
{
	desc_guard desc(irq, false, 0);
	if (!desc || !irq_settings_can_request(desc.get()))
		return 0;
	struct irqaction *action = desc->action;
	// Looking at the first action is enough, as share_mismatch admits a second one only if both
	// have IRQF_SHARED. The answer is no promise: another request may take the line once the guard
	// is gone.
	return !action || (irqflags & action->flags & IRQF_SHARED);
}

// ---------------------------------------------------------------------------
// Freeing

// Unlinks the action with cookie dev_id; the last one shuts the line down.
static struct irqaction *unlink_action(struct irq_desc *desc, void *dev_id) __must_hold(desc->lock)
{
	// link is the address of the pointer to change, so the head of the list needs no separate
	// case. The first action with a matching cookie is taken, which is why sharers need distinct
	// ones.
	struct irqaction **link = &desc->action;
	while (*link && (*link)->dev_id != dev_id)
		link = &(*link)->next;
	struct irqaction *action = *link;
	if (!action)
		return nullptr;
	*link = action->next;
	if (!desc->action) {
		desc->status &= ~IRQ_DISABLE_UNLAZY;
		irq_shutdown(desc);
	}
	if (WARN_ON_ONCE(desc->affinity_hint))
		desc->affinity_hint = nullptr;
	return action;
}

static struct irqaction *__free_irq(struct irq_desc *desc, void *dev_id)
{
	unsigned int irq = desc->irq_data.irq;
	mutex_guard m(&desc->request_mutex);
	struct irqaction *action;
	chip_bus_lock(desc);
	{
		raw_spin_guard_irqsave g(&desc->lock);
		action = unlink_action(desc, dev_id);
	}
	// Released before waiting: a thread finishing a oneshot run takes the
	// bus lock.
	chip_bus_sync_unlock(desc);
	if (!action) {
		WARN(1, "Trying to free already-free IRQ %d\n", irq);
		return nullptr;
	}
	unregister_handler_proc(irq, action);
	// The action is off the list, but a handler that started earlier may still be using it. The
	// threads are stopped after this wait, since a late hard handler could still wake one.
	synchronize_irq(irq);
	irq_stop_threads(action, true);
	// The request mutex is still held, so no new request can have added an action since the
	// unlinking.
	if (!desc->action) {
		chip_bus_lock(desc);
		{
			raw_spin_guard_irqsave g(&desc->lock);
			irq_domain_deactivate_irq(&desc->irq_data);
		}
		irq_release_resources(desc);
		chip_bus_sync_unlock(desc);
	}
	m.unlock();
	irq_chip_pm_put(&desc->irq_data);
	module_put(desc->owner);
	kfree(action->secondary);
	return action;
}

const void *free_irq(unsigned int irq, void *dev_id)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc || WARN_ON(irq_settings_is_per_cpu_devid(desc)))
		return nullptr;
	// Freeing waits for running handlers: not possible from one.
	if (WARN(in_interrupt(), "Trying to free IRQ %d from IRQ context!\n", irq))
		return nullptr;
	// The notifier's owner forgot to remove it: drop the core's reference
	// as removing would.
	if (WARN_ON(desc->affinity_notify))
		irq_set_affinity_notifier(irq, nullptr);
	struct irqaction *action = __free_irq(desc, dev_id);
	if (!action)
		return nullptr;
	// The record holds only a pointer to the requester's string, so the name can be returned after
	// the record is freed.
	const char *name = action->name;
	kfree(action);
	return name;
}

// ---------------------------------------------------------------------------
// Per-CPU device-identifier lines: one action, a cookie per CPU

static int setup_percpu_action(unsigned int irq, struct irq_desc *desc, struct irqaction *action)
{
	int ret = irq_chip_pm_get(&desc->irq_data);
	if (ret < 0)
		return ret;
	ret = __setup_irq(irq, desc, action);
	if (ret)
		irq_chip_pm_put(&desc->irq_data);
	return ret;
}

int setup_percpu_irq(unsigned int irq, struct irqaction *act)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc || !irq_settings_is_per_cpu_devid(desc))
		return -EINVAL;
	return setup_percpu_action(irq, desc, act);
}

int __request_percpu_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *devname,
			 void __percpu *dev_id)
{
	if (!dev_id)
		return -EINVAL;
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc || !irq_settings_can_request(desc) || !irq_settings_is_per_cpu_devid(desc))
		return -EINVAL;
	// Only a plain or a timer request is accepted. Asking to share is thus turned away, which
	// keeps the line to a single action.
	if (flags && flags != IRQF_TIMER)
		return -EINVAL;
	struct irqaction *action = (struct irqaction *)kzalloc(sizeof(*action), GFP_KERNEL);
	if (!action)
		return -ENOMEM;
	action->handler = handler;
	action->flags = (unsigned int)(flags | IRQF_PERCPU | IRQF_NO_SUSPEND);
	action->name = devname;
	action->percpu_dev_id = dev_id;
	int ret = setup_percpu_action(irq, desc, action);
	if (ret)
		kfree(action);
	return ret;
}

static struct irqaction *__free_percpu_irq(unsigned int irq, void __percpu *dev_id)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return nullptr;
	WARN(in_interrupt(), "Trying to free IRQ %d from IRQ context!\n", irq);
	struct irqaction *action;
	{
		raw_spin_guard_irqsave g(&desc->lock);
		action = desc->action;
		if (!action || action->percpu_dev_id != dev_id) {
			WARN(1, "Trying to free already-free IRQ %d\n", irq);
			return nullptr;
		}
		// A CPU that still has the line enabled could take an interrupt with no action left to
		// handle it. The free is therefore refused and the action stays installed with its
		// references; disable_percpu_irq has to run on those CPUs first.
		if (!cpumask_empty(desc->percpu_enabled)) {
			WARN(1, "percpu IRQ %d still enabled on CPU%d!\n", irq, cpumask_first(desc->percpu_enabled));
			return nullptr;
		}
		desc->action = nullptr;
		desc->istate &= ~IRQS_NMI;
	}
	unregister_handler_proc(irq, action);
	irq_chip_pm_put(&desc->irq_data);
	module_put(desc->owner);
	return action;
}

// The action taken off a per-CPU device-identifier line, or null.
static struct irqaction *take_percpu_action(unsigned int irq, void __percpu *dev_id)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc || !irq_settings_is_per_cpu_devid(desc))
		return nullptr;
	chip_bus_lock(desc);
	struct irqaction *action = __free_percpu_irq(irq, dev_id);
	chip_bus_sync_unlock(desc);
	return action;
}

// A refused free yields null, which kfree ignores, so the record is released only when it really
// came off the line.
void free_percpu_irq(unsigned int irq, void __percpu *dev_id) { kfree(take_percpu_action(irq, dev_id)); }

void remove_percpu_irq(unsigned int irq, struct irqaction *act)
{
	// The record belongs to whoever passed it to setup_percpu_irq, so unlike free_percpu_irq this
	// does not free it.
	take_percpu_action(irq, act->percpu_dev_id);
}

KERNEL_END
