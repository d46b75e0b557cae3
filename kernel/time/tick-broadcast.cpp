// Tick broadcast: one system-wide device that keeps running delivers the
// tick (periodic) or the next event (one-shot) to CPUs whose own device is a
// placeholder or stops in deep idle; per-CPU wake-up devices; the software
// broadcast device on an hrtimer.
#include "tick-internal.h"
#include "morva/bug.h"
#include "morva/cpumask.h"
#include "morva/errno.h"
#include "morva/guard.h"
#include "morva/hrtimer.h"
#include "morva/interrupt.h"
#include "morva/module.h"
#include "morva/panic.h"
#include "morva/percpu.h"
#include "morva/printk.h"
#include "morva/smp.h"
#include "morva/spinlock.h"
#include "morva/timekeeping.h"
#include "asm/irqflags.h"

// Devices enter through tick_install_broadcast_device, which keeps them as a CPU's wake-up device
// or as the shared one. tick_device_uses_broadcast and tick_broadcast_control decide which CPUs
// are in tick_broadcast_mask. In one-shot mode, a CPU entering deep idle joins
// tick_broadcast_oneshot_mask and pulls the shared device forward if its own event is earlier; the
// handler then finds the due CPUs, signals them and programs the next event. On exit the CPU takes
// its own device back. After tick_broadcast_init, the masks are changed under tick_broadcast_lock.
KERNEL_BEGIN

namespace {

struct tick_device tick_broadcast_device;
// CPUs that rely on the shared device, in either mode.
struct cpumask tick_broadcast_mask;
// CPUs that asked for broadcast through tick_broadcast_control. Without this bit, a working device
// drops out of tick_broadcast_mask when it is set up.
struct cpumask tick_broadcast_on;
// CPUs whose next event the shared device must cover now: those in deep idle and, just after the
// switch from periodic mode, those that have not set themselves up yet.
struct cpumask tick_broadcast_oneshot_mask;
// CPUs the one-shot handler has found due and is signalling, so that on idle exit they do not
// program an event that has already expired.
struct cpumask tick_broadcast_pending_mask;
// CPUs that left idle with their event already due; the next run of the one-shot handler serves
// them whether or not they are still in the one-shot mask.
struct cpumask tick_broadcast_force_mask;
// Scratch space shared by the handlers and the one-shot set-up, valid only while
// tick_broadcast_lock is held.
struct cpumask tmpmask;
// Once BROADCAST_FORCE sets this, BROADCAST_OFF has no effect.
int tick_broadcast_forced;
DEFINE_RAW_SPINLOCK(tick_broadcast_lock);

} // namespace

DEFINE_PER_CPU(struct clock_event_device *, tick_oneshot_wakeup_device);

namespace {

bool only_cpu(const struct cpumask *m, int cpu) { return cpumask_equal(m, cpumask_of((unsigned int)cpu)); }

// Sets cpu in m; whether it was set already.
bool test_and_set(struct cpumask *m, int cpu)
{
	bool was = cpumask_test_cpu((unsigned int)cpu, m);
	cpumask_set_cpu((unsigned int)cpu, m);
	return was;
}

bool test_and_clear(struct cpumask *m, int cpu)
{
	bool was = cpumask_test_cpu((unsigned int)cpu, m);
	cpumask_clear_cpu((unsigned int)cpu, m);
	return was;
}

void err_broadcast(const struct cpumask *mask)
{
	printk_once(KERN_CRIT "Failed to broadcast timer tick. Some CPUs may be unresponsive.\n");
}

// No architecture timer-interrupt sender exists in this system yet, so a
// device without its own broadcast function gets err_broadcast.
void tick_device_setup_broadcast_func(struct clock_event_device *dev)
{
	if (!dev->broadcast) {
		pr_warn_once("%s depends on broadcast, but no broadcast function available\n", dev->name);
		dev->broadcast = err_broadcast;
	}
}

// Tries to make newdev the private wake-up device of cpu and returns false if it does not qualify.
// It must keep running in idle, be per-CPU and one-shot, serve this CPU alone, and beat the rating
// of the current one. A null newdev removes the current device.
bool tick_set_oneshot_wakeup_device(struct clock_event_device *newdev, int cpu)
{
	struct clock_event_device *curdev = per_cpu(tick_oneshot_wakeup_device, cpu);
	if (!newdev)
		goto set_device;
	if ((newdev->features & CE_FEAT_DUMMY) || (newdev->features & CE_FEAT_STOPS_IN_IDLE))
		return false;
	if (!(newdev->features & CE_FEAT_PERCPU) || !(newdev->features & CE_FEAT_ONESHOT))
		return false;
	if (!only_cpu(newdev->cpumask, cpu))
		return false;
	if (curdev && newdev->rating <= curdev->rating)
		return false;
	// Taken last, so that the refusals above have no module reference to give back.
	if (!try_module_get(newdev->owner))
		return false;
	newdev->event_handler = tick_oneshot_wakeup_handler;
set_device:
	clockevents_exchange_device(curdev, newdev);
	per_cpu(tick_oneshot_wakeup_device, cpu) = newdev;
	return true;
}

bool tick_check_broadcast_device(struct clock_event_device *curdev, struct clock_event_device *newdev)
{
	// A device that is a placeholder, tied to one CPU or stopped in idle cannot wake others from
	// deep idle.
	if ((newdev->features & CE_FEAT_DUMMY) || (newdev->features & CE_FEAT_PERCPU) ||
	    (newdev->features & CE_FEAT_STOPS_IN_IDLE))
		return false;
	// Once the system is in one-shot mode, a periodic-only device could not replace the current
	// one, whatever its rating.
	if (tick_broadcast_device.mode == TICKDEV_ONESHOT && !(newdev->features & CE_FEAT_ONESHOT))
		return false;
	// An equal rating keeps the current device.
	return !curdev || newdev->rating > curdev->rating;
}

// Signals the CPUs in mask and clears the current one from it. Returns true if the caller must run
// this CPU's own tick handler, which it does after dropping tick_broadcast_lock.
bool tick_do_broadcast(struct cpumask *mask)
{
	int cpu = smp_processor_id();
	bool local = false;
	if (cpumask_test_cpu((unsigned int)cpu, mask)) {
		struct clock_event_device *bc = tick_broadcast_device.evtdev;
		cpumask_clear_cpu((unsigned int)cpu, mask);
		// With the hrtimer device the local handler is not run from here, as that device already
		// runs inside this CPU's hrtimer interrupt.
		local = !(bc->features & CE_FEAT_HRTIMER);
	}
	if (!cpumask_empty(mask)) {
		// The first CPU's device lends its broadcast function for the whole mask, so one call
		// reaches them all.
		struct tick_device *td = tick_get_device((int)cpumask_first(mask));
		td->evtdev->broadcast(mask);
	}
	return local;
}

void tick_broadcast_set_event(struct clock_event_device *bc, int cpu, ktime_t expires)
{
	if (!clockevent_state_oneshot(bc))
		clockevents_switch_state(bc, CE_ONESHOT);
	// Forced, so that an expiry already in the past still leads to an event.
	clockevents_program_event(bc, expires, true);
	// Steers the interrupt to the CPU that needs the event, so that the interrupt itself wakes it
	// and no further signal is required.
	if ((bc->features & CE_FEAT_IRQ_FOLLOWS_CPU) && !only_cpu(bc->cpumask, cpu)) {
		bc->cpumask = cpumask_of((unsigned int)cpu);
		irq_set_affinity((unsigned int)bc->irq, bc->cpumask);
	}
}

// Installs the one-shot handler on the shared device. The first caller does the whole set-up; a
// later one finds the handler in place and only takes its own CPU out. from_periodic is true when
// other CPUs still depend on the periodic tick and have no next event of their own recorded.
void tick_broadcast_setup_oneshot(struct clock_event_device *bc, bool from_periodic) __no_thread_safety_analysis
{
	int cpu = smp_processor_id();
	if (!bc)
		return;
	if (bc->event_handler == tick_handle_oneshot_broadcast) {
		// Another CPU did the set-up: only this CPU's bits go.
		cpumask_clear_cpu((unsigned int)cpu, &tick_broadcast_oneshot_mask);
		cpumask_clear_cpu((unsigned int)cpu, &tick_broadcast_pending_mask);
		return;
	}
	bc->event_handler = tick_handle_oneshot_broadcast;
	bc->next_event = KTIME_MAX;
	ktime_t nexttick = 0;
	if (from_periodic) {
		// The other broadcast CPUs are still waiting for a periodic tick, so they are entered as
		// if idle, with the next tick as their event. This CPU is switching now and is left out.
		cpumask_copy(&tmpmask, &tick_broadcast_mask);
		cpumask_clear_cpu((unsigned int)cpu, &tmpmask);
		cpumask_or(&tick_broadcast_oneshot_mask, &tick_broadcast_oneshot_mask, &tmpmask);
		raw_spin_lock(&jiffies_lock);
		nexttick = tick_next_period;
		raw_spin_unlock(&jiffies_lock);
		unsigned int c;
		for_each_cpu(c, &tmpmask)
			tick_get_device((int)c)->evtdev->next_event = nexttick;
		// A device that emulates the periodic tick in one-shot state is already armed for the next
		// tick.
		if (clockevent_state_oneshot(bc))
			return;
	}
	// When not coming from periodic mode, nexttick is 0, so the handler runs as soon as possible
	// and works out the real next event.
	if (!cpumask_empty(&tick_broadcast_oneshot_mask))
		tick_broadcast_set_event(bc, cpu, nexttick);
}

void tick_broadcast_start_periodic(struct clock_event_device *bc)
{
	if (bc)
		tick_setup_periodic(bc, 1);
}

// ---------------------------------------------------------------------------
// The software broadcast device.

struct hrtimer bctimer;

int bc_shutdown(struct clock_event_device *evt)
{
	// Only tries to cancel: waiting for a running callback could deadlock, since shutdown happens
	// under tick_broadcast_lock and the callback's handler takes that lock.
	hrtimer_try_to_cancel(&bctimer);
	return 0;
}

int bc_set_next(ktime_t expires, struct clock_event_device *bc)
{
	hrtimer_start(&bctimer, expires, HRTIMER_MODE_ABS_PINNED_HARD);
	// Records the CPU whose hrtimer queue now holds the timer. That CPU must stay out of deep
	// idle, which hrtimer_bound_here checks.
	bc->bound_on = (int)bctimer.base->cpu_base->cpu;
	return 0;
}

struct clock_event_device ce_broadcast_hrtimer_init()
{
	struct clock_event_device d = {};
	d.name = "bc_hrtimer";
	d.set_state_shutdown = bc_shutdown;
	d.set_next_ktime = bc_set_next;
	d.features = CE_FEAT_ONESHOT | CE_FEAT_KTIME | CE_FEAT_HRTIMER;
	// The lowest rating lets a real device with a higher one take over, while this one cannot
	// displace a device already installed.
	d.rating = 0;
	d.bound_on = -1;
	d.min_delta_ns = 1;
	d.max_delta_ns = KTIME_MAX;
	d.min_delta_ticks = 1;
	d.max_delta_ticks = ~0ul;
	// One device tick equals one nanosecond, so no conversion is needed.
	d.mult = 1;
	d.shift = 0;
	return d;
}

} // namespace

struct clock_event_device ce_broadcast_hrtimer;

namespace {
enum hrtimer_restart bc_handler(struct hrtimer *t)
{
	ce_broadcast_hrtimer.event_handler(&ce_broadcast_hrtimer);
	// Not restarted here, because the event handler arms the timer again through bc_set_next when
	// another event is due.
	return HRTIMER_NORESTART;
}
} // namespace

void tick_setup_hrtimer_broadcast(void)
{
	hrtimer_init(&bctimer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS_HARD);
	bctimer.function = bc_handler;
	ce_broadcast_hrtimer = ce_broadcast_hrtimer_init();
	ce_broadcast_hrtimer.cpumask = cpu_possible_mask;
	clockevents_register_device(&ce_broadcast_hrtimer);
}

// ---------------------------------------------------------------------------

struct tick_device *tick_get_broadcast_device(void) { return &tick_broadcast_device; }
struct cpumask *tick_get_broadcast_mask(void) { return &tick_broadcast_mask; }
struct cpumask *tick_get_broadcast_oneshot_mask(void) { return &tick_broadcast_oneshot_mask; }
struct clock_event_device *tick_get_wakeup_device(int cpu) { return per_cpu(tick_oneshot_wakeup_device, cpu); }

// Runs when the wake-up device fires. Clearing next_event marks it as having nothing programmed.
void tick_oneshot_wakeup_handler(struct clock_event_device *wd)
{
	// The CPU's own tick handler, as a received broadcast runs it.
	wd->next_event = KTIME_MAX;
	tick_receive_broadcast();
}

// Offers dev first as the wake-up device of cpu and then as the shared broadcast device. If
// neither accepts it, nothing changes.
void tick_install_broadcast_device(struct clock_event_device *dev, int cpu) __no_thread_safety_analysis
{
	raw_spin_guard_irqsave g(&tick_broadcast_lock);
	struct clock_event_device *cur = tick_broadcast_device.evtdev;
	if (tick_set_oneshot_wakeup_device(dev, cpu))
		return;
	if (!tick_check_broadcast_device(cur, dev))
		return;
	if (!try_module_get(dev->owner))
		return;
	__clockevents_exchange_device(cur, dev);
	tick_broadcast_device.evtdev = dev;
	if (!cpumask_empty(&tick_broadcast_mask))
		tick_broadcast_start_periodic(dev);
	// Dropped by hand because tick_broadcast_switch_to_oneshot takes the same lock.
	g.unlock();
	if (cur)
		module_put(cur->owner);
	if (!(dev->features & CE_FEAT_ONESHOT))
		return;
	// In one-shot mode the new device still needs the one-shot handler. Otherwise the notification
	// tells the CPUs that one-shot mode may have become possible.
	if (tick_broadcast_oneshot_active())
		tick_broadcast_switch_to_oneshot();
	else
		tick_clock_notify();
}

int tick_is_broadcast_device(struct clock_event_device *dev) { return dev && tick_broadcast_device.evtdev == dev; }

int tick_broadcast_update_freq(struct clock_event_device *dev, u32 freq)
{
	if (!tick_is_broadcast_device(dev))
		return -ENODEV;
	raw_spin_guard_irqsave g(&tick_broadcast_lock);
	return __clockevents_update_freq(dev, freq);
}

// Called when dev becomes the tick device of cpu. Returns nonzero if the shared device will
// deliver its periodic tick, and 0 if dev must do so itself.
int tick_device_uses_broadcast(struct clock_event_device *dev, int cpu)
{
	raw_spin_guard_irqsave g(&tick_broadcast_lock);
	struct clock_event_device *bc = tick_broadcast_device.evtdev;

	if (dev->features & CE_FEAT_DUMMY) {
		// A placeholder: the broadcast device gives this CPU its tick.
		dev->event_handler = tick_handle_periodic;
		tick_device_setup_broadcast_func(dev);
		cpumask_set_cpu((unsigned int)cpu, &tick_broadcast_mask);
		if (tick_broadcast_device.mode == TICKDEV_PERIODIC)
			tick_broadcast_start_periodic(bc);
		else
			tick_broadcast_setup_oneshot(bc, false);
		return 1;
	}
	if (!(dev->features & CE_FEAT_STOPS_IN_IDLE))
		cpumask_clear_cpu((unsigned int)cpu, &tick_broadcast_mask);
	else
		tick_device_setup_broadcast_func(dev);
	if (!cpumask_test_cpu((unsigned int)cpu, &tick_broadcast_on))
		cpumask_clear_cpu((unsigned int)cpu, &tick_broadcast_mask);

	// A CPU that is setting up its device is running and not idle, so stale idle bits are dropped.
	if (tick_broadcast_device.mode == TICKDEV_ONESHOT) {
		cpumask_clear_cpu((unsigned int)cpu, &tick_broadcast_oneshot_mask);
		cpumask_clear_cpu((unsigned int)cpu, &tick_broadcast_pending_mask);
		return 0;
	}
	if (cpumask_empty(&tick_broadcast_mask) && bc)
		clockevents_shutdown(bc);
	// The hrtimer device has no periodic mode, so the CPU must keep its own tick.
	if (!bc || (bc->features & CE_FEAT_HRTIMER))
		return 0;
	return cpumask_test_cpu((unsigned int)cpu, &tick_broadcast_mask);
}

// Runs the tick handler of the current CPU on behalf of a broadcast. Returns -ENODEV without a
// device and -EINVAL without a handler.
int tick_receive_broadcast(void)
{
	struct clock_event_device *evt = this_cpu_ptr(&tick_cpu_device)->evtdev;
	if (!evt)
		return -ENODEV;
	if (!evt->event_handler)
		return -EINVAL;
	evt->event_handler(evt);
	return 0;
}

void tick_handle_periodic_broadcast(struct clock_event_device *dev)
{
	bool bc_local;
	{
		raw_spin_guard g(&tick_broadcast_lock);
		if (clockevent_state_shutdown(tick_broadcast_device.evtdev))
			return;
		cpumask_and(&tmpmask, cpu_online_mask, &tick_broadcast_mask);
		bc_local = tick_do_broadcast(&tmpmask);
		// A shared device without a periodic mode is moved on by one period from the last expiry,
		// not from now, so that late handling does not add drift.
		if (clockevent_state_oneshot(dev))
			clockevents_program_event(dev, ktime_add(dev->next_event, TICK_PERIOD_NS), true);
	}
	// Run after the lock is dropped, because the local handler may switch to one-shot mode and
	// take tick_broadcast_lock itself.
	if (bc_local) {
		struct clock_event_device *local = this_cpu_ptr(&tick_cpu_device)->evtdev;
		local->event_handler(local);
	}
}

// Turns broadcast on or off for the current CPU. It does nothing unless the CPU has a working
// device that stops in idle.
void tick_broadcast_control(enum tick_broadcast_mode mode)
{
	raw_spin_guard_irqsave g(&tick_broadcast_lock);
	int cpu = smp_processor_id();
	struct tick_device *td = this_cpu_ptr(&tick_cpu_device);
	struct clock_event_device *dev = td->evtdev;
	if (!dev || !(dev->features & CE_FEAT_STOPS_IN_IDLE) || (dev->features & CE_FEAT_DUMMY))
		return;
	struct clock_event_device *bc = tick_broadcast_device.evtdev;
	// Taken before the mask changes, so that the end of the function can tell whether the shared
	// device has to start or stop.
	bool bc_stopped = cpumask_empty(&tick_broadcast_mask);

	switch (mode) {
	case BROADCAST_FORCE:
		tick_broadcast_forced = 1;
		fallthrough;
	case BROADCAST_ON:
		cpumask_set_cpu((unsigned int)cpu, &tick_broadcast_on);
		if (!test_and_set(&tick_broadcast_mask, cpu)) {
			// The local device stops only if the shared one really delivers periodic ticks;
			// otherwise the CPU would be left without any.
			if (bc && !(bc->features & CE_FEAT_HRTIMER) && tick_broadcast_device.mode == TICKDEV_PERIODIC)
				clockevents_shutdown(dev);
		}
		break;
	case BROADCAST_OFF:
		if (tick_broadcast_forced)
			break;
		cpumask_clear_cpu((unsigned int)cpu, &tick_broadcast_on);
		// The shared device no longer ticks for this CPU, so its own device takes over again.
		if (test_and_clear(&tick_broadcast_mask, cpu) && tick_broadcast_device.mode == TICKDEV_PERIODIC)
			tick_setup_periodic(dev, 0);
		break;
	}
	if (bc) {
		if (cpumask_empty(&tick_broadcast_mask)) {
			if (!bc_stopped)
				clockevents_shutdown(bc);
		} else if (bc_stopped) {
			if (tick_broadcast_device.mode == TICKDEV_PERIODIC)
				tick_broadcast_start_periodic(bc);
			else
				tick_broadcast_setup_oneshot(bc, false);
		}
	}
}

void tick_suspend_broadcast(void)
{
	raw_spin_guard_irqsave g(&tick_broadcast_lock);
	if (tick_broadcast_device.evtdev)
		clockevents_shutdown(tick_broadcast_device.evtdev);
}

bool tick_resume_check_broadcast(void)
{
	// In one-shot mode no CPU leaves its tick to the shared device after resume, whatever the mask
	// says.
	if (tick_broadcast_device.mode == TICKDEV_ONESHOT)
		return false;
	return cpumask_test_cpu((unsigned int)smp_processor_id(), &tick_broadcast_mask);
}

void tick_resume_broadcast(void)
{
	raw_spin_guard_irqsave g(&tick_broadcast_lock);
	struct clock_event_device *bc = tick_broadcast_device.evtdev;
	if (!bc)
		return;
	clockevents_tick_resume(bc);
	if (tick_broadcast_device.mode == TICKDEV_PERIODIC) {
		if (!cpumask_empty(&tick_broadcast_mask))
			tick_broadcast_start_periodic(bc);
	} else if (!cpumask_empty(&tick_broadcast_mask)) {
		clockevents_switch_state(bc, CE_ONESHOT);
	}
}

// ---------------------------------------------------------------------------
// One-shot broadcast.

void tick_handle_oneshot_broadcast(struct clock_event_device *dev)
{
	bool bc_local;
	{
		raw_spin_guard g(&tick_broadcast_lock);
		dev->next_event = KTIME_MAX;
		ktime_t next_event = KTIME_MAX, now = ktime_get();
		int next_cpu = 0;
		cpumask_clear(&tmpmask);
		unsigned int cpu;
		for_each_cpu(cpu, &tick_broadcast_oneshot_mask) {
			struct tick_device *td = tick_get_device((int)cpu);
			if (td->evtdev->next_event <= now) {
				cpumask_set_cpu(cpu, &tmpmask);
				cpumask_set_cpu(cpu, &tick_broadcast_pending_mask);
			} else if (td->evtdev->next_event < next_event) {
				next_event = td->evtdev->next_event;
				next_cpu = (int)cpu;
			}
		}
		// This CPU needs no pending mark, since its event is delivered directly from here.
		cpumask_clear_cpu((unsigned int)smp_processor_id(), &tick_broadcast_pending_mask);
		// Forced CPUs have left the one-shot mask, so the loop above did not see them.
		cpumask_or(&tmpmask, &tmpmask, &tick_broadcast_force_mask);
		cpumask_clear(&tick_broadcast_force_mask);
		struct cpumask offline;
		cpumask_andnot(&offline, &tmpmask, cpu_online_mask);
		if (WARN_ON_ONCE(!cpumask_empty(&offline)))
			cpumask_and(&tmpmask, &tmpmask, cpu_online_mask);
		bc_local = tick_do_broadcast(&tmpmask);
		// With KTIME_MAX no idle CPU has a later event, and the device stays unarmed until one
		// enters idle.
		if (next_event != KTIME_MAX)
			tick_broadcast_set_event(dev, next_cpu, next_event);
	}
	if (bc_local) {
		struct clock_event_device *local = this_cpu_ptr(&tick_cpu_device)->evtdev;
		local->event_handler(local);
	}
}

void tick_broadcast_switch_to_oneshot(void)
{
	raw_spin_guard_irqsave g(&tick_broadcast_lock);
	// Read before the mode changes: only the first switch has to carry over CPUs from the periodic
	// tick.
	bool from_periodic = tick_broadcast_device.mode == TICKDEV_PERIODIC;
	tick_broadcast_device.mode = TICKDEV_ONESHOT;
	if (tick_broadcast_device.evtdev)
		tick_broadcast_setup_oneshot(tick_broadcast_device.evtdev, from_periodic);
}

int tick_broadcast_oneshot_active(void) { return tick_broadcast_device.mode == TICKDEV_ONESHOT; }

bool tick_broadcast_oneshot_available(void)
{
	struct clock_event_device *bc = tick_broadcast_device.evtdev;
	return bc && (bc->features & CE_FEAT_ONESHOT);
}

// True if this CPU left idle with its event already due, so that the broadcast handler still has
// to deliver it.
int tick_check_broadcast_expired(void)
{
	return cpumask_test_cpu((unsigned int)smp_processor_id(), &tick_broadcast_force_mask);
}

void tick_check_oneshot_broadcast_this_cpu(void)
{
	int cpu = smp_processor_id();
	// Idle entry may have shut the local device down, so it is brought back to one-shot state
	// before anything programs it.
	if (cpumask_test_cpu((unsigned int)cpu, &tick_broadcast_oneshot_mask)) {
		struct tick_device *td = this_cpu_ptr(&tick_cpu_device);
		if (td->mode == TICKDEV_ONESHOT)
			clockevents_switch_state(td->evtdev, CE_ONESHOT);
	}
}

namespace {

// True if the software device is armed on this CPU. Its hrtimer depends on this CPU's own event
// device, which would stop in deep idle and leave every waiting CPU asleep.
bool hrtimer_bound_here(struct clock_event_device *bc, int cpu)
{
	return (bc->features & CE_FEAT_HRTIMER) && bc->next_event != KTIME_MAX && bc->bound_on == cpu;
}

// On entry, hands the CPU's next event to the shared device; on exit, takes it back. -EBUSY tells
// the caller that the CPU must not enter deep idle.
int ___tick_broadcast_oneshot_control(enum tick_broadcast_state state, struct tick_device *td, int cpu)
{
	struct clock_event_device *dev = td->evtdev;
	struct clock_event_device *bc = tick_broadcast_device.evtdev;
	if (!bc)
		return -EBUSY;

	raw_spin_guard g(&tick_broadcast_lock);
	if (state == BROADCAST_ENTER) {
		if (hrtimer_bound_here(bc, cpu))
			return -EBUSY;
		// A periodic shared device already covers the CPU, but the hrtimer device cannot tick
		// periodically.
		if (tick_broadcast_device.mode == TICKDEV_PERIODIC)
			return (bc->features & CE_FEAT_HRTIMER) ? -EBUSY : 0;
		if (test_and_set(&tick_broadcast_oneshot_mask, cpu))
			return 0;
		WARN_ON_ONCE(cpumask_test_cpu((unsigned int)cpu, &tick_broadcast_pending_mask));
		// With the hrtimer device the local device must stay on if this CPU's event comes first,
		// because the hrtimer is then about to be armed on this very CPU.
		bool keep = (bc->features & CE_FEAT_HRTIMER) &&
			    (hrtimer_bound_here(bc, cpu) || dev->next_event < bc->next_event);
		if (!keep)
			clockevents_switch_state(dev, CE_SHUTDOWN);
		// An earlier exit left an expired event for the handler, which is about to signal this
		// CPU, so deep idle would end at once.
		if (cpumask_test_cpu((unsigned int)cpu, &tick_broadcast_force_mask))
			return -EBUSY;
		if (dev->next_event < bc->next_event) {
			tick_broadcast_set_event(bc, cpu, dev->next_event);
			// Arming the hrtimer may have bound it here; the CPU then has to stay awake and leaves
			// the mask again.
			if (hrtimer_bound_here(bc, cpu)) {
				cpumask_clear_cpu((unsigned int)cpu, &tick_broadcast_oneshot_mask);
				return -EBUSY;
			}
		}
		return 0;
	}

	if (test_and_clear(&tick_broadcast_oneshot_mask, cpu)) {
		clockevents_switch_state(dev, CE_ONESHOT);
		// The broadcast handler chose this CPU and delivers its tick.
		if (test_and_clear(&tick_broadcast_pending_mask, cpu))
			return 0;
		if (dev->next_event == KTIME_MAX)
			return 0;
		// Programming an expired event would push it slightly into the future, and the CPU could
		// re-enter idle before it fires. The force bit leaves delivery to the broadcast handler
		// instead.
		if (ktime_get() >= dev->next_event) {
			cpumask_set_cpu((unsigned int)cpu, &tick_broadcast_force_mask);
			return 0;
		}
		tick_program_event(dev->next_event, 1);
	}
	return 0;
}

// Uses the private wake-up device instead of the shared one. Returns 0 if that handled the change
// and -ENODEV if the shared path must do it.
int tick_oneshot_wakeup_control(enum tick_broadcast_state state, struct tick_device *td, int cpu)
{
	struct clock_event_device *wd = per_cpu(tick_oneshot_wakeup_device, cpu);
	if (!wd || td->mode != TICKDEV_ONESHOT)
		return -ENODEV;
	struct clock_event_device *dev = td->evtdev;
	if (state == BROADCAST_ENTER) {
		// The local device is stopped and its next event moves to the wake-up device, so only one
		// of them fires for it.
		clockevents_switch_state(dev, CE_ONESHOT_STOPPED);
		clockevents_switch_state(wd, CE_ONESHOT);
		clockevents_program_event(wd, dev->next_event, true);
		return 0;
	}
	// On exit the broadcast steps follow unless the wake-up device ran.
	return clockevent_state_oneshot(wd) ? 0 : -ENODEV;
}

} // namespace

int __tick_broadcast_oneshot_control(enum tick_broadcast_state state)
{
	struct tick_device *td = this_cpu_ptr(&tick_cpu_device);
	int cpu = smp_processor_id();
	if (state != BROADCAST_ENTER && state != BROADCAST_EXIT)
		return 0;
	// The private device goes first, as it needs neither the global lock nor another CPU.
	if (!tick_oneshot_wakeup_control(state, td, cpu))
		return 0;
	return ___tick_broadcast_oneshot_control(state, td, cpu);
}

int tick_broadcast_oneshot_control(enum tick_broadcast_state state)
{
	struct clock_event_device *dev = this_cpu_ptr(&tick_cpu_device)->evtdev;
	// A device that keeps running in idle can wake the CPU itself and needs no broadcast.
	if (!dev || !(dev->features & CE_FEAT_STOPS_IN_IDLE))
		return 0;
	return __tick_broadcast_oneshot_control(state);
}

// Must run before the first device is installed, since it would wipe the CPUs already recorded.
void tick_broadcast_init(void)
{
	cpumask_clear(&tick_broadcast_mask);
	cpumask_clear(&tick_broadcast_on);
	cpumask_clear(&tmpmask);
	cpumask_clear(&tick_broadcast_oneshot_mask);
	cpumask_clear(&tick_broadcast_pending_mask);
	cpumask_clear(&tick_broadcast_force_mask);
}

KERNEL_END
