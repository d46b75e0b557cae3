// Tick devices: choosing each CPU's clock-event device, the periodic tick
// (real or emulated in one-shot mode), the do-timer duty that advances
// jiffies and wall time, the jiffies catch-up of tickless CPUs, and suspend
// and resume of the tick.
#include "tick-internal.h"
#include "morva/cpumask.h"
#include "morva/guard.h"
#include "morva/hrtimer.h"
#include "morva/interrupt.h"
#include "morva/jiffies.h"
#include "morva/module.h"
#include "morva/percpu.h"
#include "morva/seqlock.h"
#include "morva/smp.h"
#include "morva/spinlock.h"
#include "morva/timekeeping.h"
#include "morva/irq_context.h"
#include "morva/timer.h"
#include "asm/ptrace.h"
#include "time_services.h"
#include "timer_hooks.h"

// Chooses the clock-event device that drives each CPU's tick and runs the periodic tick on it. A
// newly registered device passes through the replacement check, the exchange and the set-up, which
// either starts a periodic tick or carries one-shot operation over from the old device. One CPU at
// a time holds the duty named in tick_do_timer_cpu and advances the shared time, while each
// ticking CPU does its own process accounting. Updates of running jiffies bookkeeping take
// jiffies_lock and then open a jiffies_seq write section, so lockless readers can retry.
KERNEL_BEGIN

DEFINE_PER_CPU(struct tick_device, tick_cpu_device);

// Either a CPU number or one of the negative DO_TIMER markers; the first CPU to get a tick device
// replaces the boot marker.
int tick_do_timer_cpu = DO_TIMER_BOOT;
ktime_t tick_next_period;
ktime_t last_jiffies_update;

namespace {

bool cpumask_is_only(const struct cpumask *mask, int cpu) { return cpumask_equal(mask, cpumask_of((unsigned int)cpu)); }

ktime_t read_next_period()
{
	ktime_t next;
	unsigned int seq;
	do {
		seq = read_seqcount_begin(&jiffies_seq);
		next = tick_next_period;
	} while (read_seqcount_retry(&jiffies_seq, seq));
	return next;
}

// The mode bits that are zero only in user mode.
constexpr unsigned long MODE_LOW_BITS = 0xf;

// Whether the interrupted context was user mode.
int user_mode_tick()
{
	// Without interrupt registers the tick counts as kernel time. In ARM terms, user mode 0x10
	// masks to 0 and supervisor mode 0x13 to 3.
	struct pt_regs *regs = get_irq_regs();
	return regs && (regs->ARM_cpsr & MODE_LOW_BITS) == 0;
}

void tick_periodic(int cpu) __no_thread_safety_analysis
{
	// Only the duty holder advances jiffies; if each CPU did, they would run too fast by a factor
	// of the CPU count.
	if (READ_ONCE(tick_do_timer_cpu) == cpu) {
		raw_spin_lock(&jiffies_lock);
		write_seqcount_begin(&jiffies_seq);
		tick_next_period = ktime_add(tick_next_period, TICK_PERIOD_NS);
		do_timer(1);
		write_seqcount_end(&jiffies_seq);
		raw_spin_unlock(&jiffies_lock);
		update_wall_time();
	}
	update_process_times(user_mode_tick());
	profile_tick_hook();
}

void tick_setup_device(struct tick_device *td, struct clock_event_device *newdev, int cpu,
		       const struct cpumask *cpumask)
{
	void (*handler)(struct clock_event_device *) = nullptr;
	ktime_t next_event = 0;

	// A first device starts in periodic mode. A later one inherits the handler and pending expiry,
	// so one-shot operation continues across the exchange.
	if (!td->evtdev) {
		if (READ_ONCE(tick_do_timer_cpu) == DO_TIMER_BOOT) {
			WRITE_ONCE(tick_do_timer_cpu, cpu);
			tick_next_period = ktime_get();
		}
		td->mode = TICKDEV_PERIODIC;
	} else {
		handler = td->evtdev->event_handler;
		next_event = td->evtdev->next_event;
		// Detach the handler, so that a late event from the old device cannot run the tick a
		// second time.
		td->evtdev->event_handler = clockevents_handle_noop;
	}
	td->evtdev = newdev;
	if (!cpumask_equal(newdev->cpumask, cpumask))
		irq_set_affinity((unsigned int)newdev->irq, cpumask);
	// The broadcast layer serves this CPU, so the device is recorded but not programmed here.
	if (tick_device_uses_broadcast(newdev, cpu))
		return;
	if (td->mode == TICKDEV_PERIODIC)
		tick_setup_periodic(newdev, 0);
	else
		tick_setup_oneshot(newdev, handler, next_event);
}

} // namespace

struct tick_device *tick_get_device(int cpu) { return per_cpu_ptr(&tick_cpu_device, cpu); }

struct clock_event_device *tick_get_cpu_device(int cpu) { return tick_get_device(cpu)->evtdev; }

int tick_is_oneshot_available(void)
{
	struct clock_event_device *dev = this_cpu_ptr(&tick_cpu_device)->evtdev;
	if (!dev || !(dev->features & CE_FEAT_ONESHOT))
		return 0;
	// A device that stops in idle can serve one-shot mode only if a broadcast device can wake the
	// CPU in its place.
	if (!(dev->features & CE_FEAT_STOPS_IN_IDLE))
		return 1;
	return tick_broadcast_oneshot_available();
}

void tick_handle_periodic(struct clock_event_device *dev)
{
	int cpu = smp_processor_id();
	// Taken before the tick runs, because the work below may reprogram the device; the periods are
	// counted from the expiry, not from the handling time, so delays do not add up.
	ktime_t next = dev->next_event;

	tick_periodic(cpu);
	// The tick may have led to a switch to one-shot mode, which installs another handler;
	// programming a period here would overwrite that handler's event.
	if (dev->event_handler != tick_handle_periodic)
		return;
	// A device in real periodic mode fires again by itself.
	if (!clockevent_state_oneshot(dev))
		return;
	// Emulated periodic mode: program the following period.
	for (;;) {
		next = ktime_add(next, TICK_PERIOD_NS);
		if (!clockevents_program_event(dev, next, false))
			return;
		// The period passed already: with a clock source good enough to
		// notice, the missed tick runs here.
		if (timekeeping_valid_for_hres())
			tick_periodic(cpu);
	}
}

void tick_set_periodic_handler(struct clock_event_device *dev, int broadcast)
{
	dev->event_handler = broadcast ? tick_handle_periodic_broadcast : tick_handle_periodic;
}

void tick_setup_periodic(struct clock_event_device *dev, int broadcast)
{
	tick_set_periodic_handler(dev, broadcast);
	if (dev->features & CE_FEAT_DUMMY)
		return;
	if ((dev->features & CE_FEAT_PERIODIC) && !tick_broadcast_oneshot_active()) {
		clockevents_switch_state(dev, CE_PERIODIC);
		return;
	}
	// Emulate the period with single events, starting at the shared next period. A nonzero result
	// means the time has passed, so with a 10 ms period, a next period of 110 ms and a clock at
	// 125 ms, it tries 110, 120 and then 130.
	ktime_t next = read_next_period();
	clockevents_switch_state(dev, CE_ONESHOT);
	for (;;) {
		if (!clockevents_program_event(dev, next, false))
			return;
		next = ktime_add(next, TICK_PERIOD_NS);
	}
}

bool tick_check_replacement(struct clock_event_device *curdev, struct clock_event_device *newdev)
{
	int cpu = smp_processor_id();
	if (!cpumask_test_cpu((unsigned int)cpu, newdev->cpumask))
		return false;
	// A device shared with other CPUs is acceptable only if its interrupt can be steered here, and
	// it never displaces a CPU-local one.
	if (!cpumask_is_only(newdev->cpumask, cpu)) {
		if (newdev->irq >= 0 && !irq_can_set_affinity((unsigned int)newdev->irq))
			return false;
		if (curdev && cpumask_is_only(curdev->cpumask, cpu))
			return false;
	}
	// Losing one-shot ability would break a CPU already running in that mode, so rating does not
	// matter here.
	if (!(newdev->features & CE_FEAT_ONESHOT)) {
		if (curdev && (curdev->features & CE_FEAT_ONESHOT))
			return false;
		if (tick_oneshot_mode_active())
			return false;
	}
	if (!curdev)
		return true;
	// A CPU-local device is preferred to a shared one even at a lower rating.
	return newdev->rating > curdev->rating || !cpumask_equal(curdev->cpumask, newdev->cpumask);
}

void tick_check_new_device(struct clock_event_device *newdev)
{
	int cpu = smp_processor_id();
	struct tick_device *td = tick_get_device(cpu);
	struct clock_event_device *curdev = td->evtdev;

	if (!tick_check_replacement(curdev, newdev)) {
		tick_install_broadcast_device(newdev, cpu);
		return;
	}
	// Pin the module that owns the device before using it; on failure the current device stays in
	// place.
	if (!try_module_get(newdev->owner))
		return;
	// A broadcast device serving as this CPU's tick is not given back.
	if (tick_is_broadcast_device(curdev)) {
		clockevents_shutdown(curdev);
		// The exchange then sees no old device, but td->evtdev still names it, so
		// tick_setup_device takes over its handler and expiry.
		curdev = nullptr;
	}
	clockevents_exchange_device(curdev, newdev);
	tick_setup_device(td, newdev, cpu, cpumask_of((unsigned int)cpu));
	// Marks this CPU's check_clocks bit, which tick_check_oneshot_change later tests to consider
	// leaving periodic mode.
	if (newdev->features & CE_FEAT_ONESHOT)
		tick_oneshot_notify();
}

void tick_install_replacement(struct clock_event_device *newdev)
{
	int cpu = smp_processor_id();
	struct tick_device *td = tick_get_device(cpu);
	clockevents_exchange_device(td->evtdev, newdev);
	tick_setup_device(td, newdev, cpu, cpumask_of((unsigned int)cpu));
	if (newdev->features & CE_FEAT_ONESHOT)
		tick_oneshot_notify();
}

void tick_suspend_local(void)
{
	struct tick_device *td = this_cpu_ptr(&tick_cpu_device);
	if (td->evtdev)
		clockevents_shutdown(td->evtdev);
}

void tick_resume_local(void)
{
	struct tick_device *td = this_cpu_ptr(&tick_cpu_device);
	if (td->evtdev) {
		clockevents_tick_resume(td->evtdev);
		// When the broadcast layer keeps serving this CPU, its own device must not be restarted.
		if (!tick_resume_check_broadcast()) {
			if (td->mode == TICKDEV_PERIODIC)
				tick_setup_periodic(td->evtdev, 0);
			else
				tick_resume_oneshot();
		}
	}
	hrtimers_resume_local();
}

void tick_suspend(void)
{
	tick_suspend_local();
	tick_suspend_broadcast();
}

void tick_resume(void)
{
	// Reverse order of tick_suspend: the broadcast state is back before the local resume asks
	// about it.
	tick_resume_broadcast();
	tick_resume_local();
}

void tick_init(void) { tick_broadcast_init(); }

// ---------------------------------------------------------------------------
// Jiffies for tickless CPUs.

void tick_do_update_jiffies64(ktime_t now) __no_thread_safety_analysis
{
	// Quick check without the lock; the 64-bit value is read in a
	// sequence section on this 32-bit CPU.
	if (now < read_next_period())
		return;
	raw_spin_lock(&jiffies_lock);
	// Check again under the lock, as another CPU may have done this update since the quick check.
	if (now < tick_next_period) {
		raw_spin_unlock(&jiffies_lock);
		return;
	}
	write_seqcount_begin(&jiffies_seq);
	// With a 10 ms period, a last update at 100, a next period at 110 and now at 135, delta is 25
	// and ticks is 1 + 2 = 3; the last update becomes 130 and the next period 140.
	ktime_t delta = ktime_sub(now, tick_next_period);
	unsigned long ticks = 1;
	if (delta >= TICK_PERIOD_NS) {
		// One division, not a loop, after a long sleep.
		s64 incr = TICK_PERIOD_NS;
		ticks += (unsigned long)(delta / incr);
		last_jiffies_update = ktime_add_ns(last_jiffies_update, (u64)incr * ticks);
	} else {
		last_jiffies_update = ktime_add(last_jiffies_update, TICK_PERIOD_NS);
	}
	jiffies_64 += ticks;
	tick_next_period = ktime_add(last_jiffies_update, TICK_PERIOD_NS);
	write_seqcount_end(&jiffies_seq);
	if (time_service_linked(calc_global_load))
		calc_global_load();
	raw_spin_unlock(&jiffies_lock);
	update_wall_time();
}

// Returns the time of the last update and stores the matching jiffies value; the retry loop keeps
// the two from coming from different updates.
ktime_t get_jiffies_update(unsigned long *basej)
{
	ktime_t period;
	unsigned long basejiff;
	unsigned int seq;
	do {
		seq = read_seqcount_begin(&jiffies_seq);
		basejiff = jiffies;
		period = last_jiffies_update;
	} while (read_seqcount_retry(&jiffies_seq, seq));
	*basej = basejiff;
	return period;
}

ktime_t tick_init_jiffy_update(void)
{
	raw_spin_guard g(&jiffies_lock);
	write_seqcount_begin(&jiffies_seq);
	// Zero means that no CPU has started this bookkeeping. The first caller rounds the next period
	// up to a whole multiple, 25 ms to 30 ms with a 10 ms period; later callers just read the
	// current value.
	if (last_jiffies_update == 0) {
		s64 rem = tick_next_period % TICK_PERIOD_NS;
		if (rem)
			tick_next_period += TICK_PERIOD_NS - rem;
		last_jiffies_update = tick_next_period;
	}
	ktime_t period = last_jiffies_update;
	write_seqcount_end(&jiffies_seq);
	return period;
}

KERNEL_END
