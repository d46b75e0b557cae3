// Clock-event devices: registration, nanosecond/cycle conversion, the state
// machine, programming with the bounded minimum-delta retry, exchange and
// unbinding.
#include "morva/clockchips.h"
#include "morva/clocksource.h"
#include "morva/errno.h"
#include "morva/ktime.h"
#include "morva/math64.h"
#include "morva/module.h"
#include "morva/mutex.h"
#include "morva/panic.h"
#include "morva/printk.h"
#include "morva/smp.h"
#include "morva/spinlock.h"
#include "morva/sprintf.h"
#include "morva/string.h"
#include "morva/tick.h"
#include "morva/timekeeping.h"
#include "asm/irqflags.h"
#include "asm/page.h"
#include "time_services.h"
#include "entry_range.h"

// Keeps the registered clock-event devices on a list, converts between nanoseconds and device
// cycles, and programs the next event. Registration links a device as detached and offers it to
// the tick layer; an exchange parks the outgoing device on a second list, from which it is offered
// again. Programming works on a device in one-shot state and turns an absolute expiry into a
// clamped cycle count. Unbinding takes clockevents_mutex first and clockevents_lock inside it, and
// a device still serving as a CPU's tick device is replaced on that CPU.
KERNEL_BEGIN

CXX_BEGIN
namespace {

LIST_HEAD(clockevent_devices);
// Devices displaced by an exchange wait here until clockevents_notify_released offers them to the
// tick layer again.
LIST_HEAD(clockevents_released);
DEFINE_RAW_SPINLOCK(clockevents_lock);
DEFINE_MUTEX(clockevents_mutex);

using ced_range = entry_range<struct clock_event_device, __builtin_offsetof(struct clock_event_device, list)>;
inline ced_range devices(bool reverse = false) { return {&clockevent_devices, reverse}; }

constexpr int MIN_DELTA_RETRIES = 10;
constexpr u64 MIN_DELTA_FLOOR_NS = 1000;

// Inverse of ns_to_cycles. With mult 300 and shift 10, a minimum of 1000 cycles is 1024000 / 300,
// rounded up to 3414 ns, which converts back to 1000 cycles; 3413 ns would give 999, below the
// minimum.
u64 cev_delta2ns(unsigned long latch, struct clock_event_device *evt, bool ismax)
{
	u64 clc = (u64)latch << evt->shift;

	if (WARN_ON(!evt->mult))
		evt->mult = 1;
	u64 rnd = (u64)evt->mult - 1;

	// Saturate when the shift overflowed.
	if ((clc >> evt->shift) != (u64)latch)
		clc = ~0ULL;
	// Round up a minimum always, a maximum only when one nanosecond is at
	// least one cycle: it must never end up beyond the hardware's range.
	else if ((~0ULL - clc > rnd) && (!ismax || evt->mult <= (1ULL << evt->shift)))
		clc += rnd;

	clc = div_u64(clc, evt->mult);
	return clc > MIN_DELTA_FLOOR_NS ? clc : MIN_DELTA_FLOOR_NS;
}

int __clockevents_switch_state(struct clock_event_device *dev, enum clock_event_state state)
{
	// A dummy device has no hardware to switch; returning 0 still lets clockevents_switch_state
	// record the new state.
	if (dev->features & CE_FEAT_DUMMY)
		return 0;

	switch (state) {
	case CE_DETACHED:
	case CE_SHUTDOWN:
		return dev->set_state_shutdown ? dev->set_state_shutdown(dev) : 0;
	case CE_PERIODIC:
		if (!(dev->features & CE_FEAT_PERIODIC))
			return -ENOSYS;
		return dev->set_state_periodic ? dev->set_state_periodic(dev) : 0;
	case CE_ONESHOT:
		if (!(dev->features & CE_FEAT_ONESHOT))
			return -ENOSYS;
		return dev->set_state_oneshot ? dev->set_state_oneshot(dev) : 0;
	// Reachable only from one-shot, and unlike the other states a missing callback is an error, so
	// the recorded state stays one-shot.
	case CE_ONESHOT_STOPPED:
		if (WARN_ONCE(!clockevent_state_oneshot(dev), "Current state: %d\n", (int)clockevent_get_state(dev)))
			return -EINVAL;
		return dev->set_state_oneshot_stopped ? dev->set_state_oneshot_stopped(dev) : -ENOSYS;
	}
	return -ENOSYS;
}

inline u64 ns_to_cycles(u64 delta, const struct clock_event_device *dev)
{
	// Truncates to whole cycles. clockevents_program_event clamps delta to max_delta_ns first,
	// which keeps the product within 64 bits.
	return (delta * dev->mult) >> dev->shift;
}

// Escalating retries for an event the hardware refused or that is already
// due: one minimum interval more each time, at most ten times.
int clockevents_program_min_delta(struct clock_event_device *dev)
{
	u64 delta = 0;
	// With min_delta_ns of 1000 the tries aim 1000, 2000 and so on up to 10000 ns ahead, each
	// measured from a fresh clock reading because time passes between tries.
	for (int i = 0; i < MIN_DELTA_RETRIES; i++) {
		delta += dev->min_delta_ns;
		dev->next_event = ktime_add_ns(ktime_get(), delta);
		if (clockevent_state_shutdown(dev))
			return 0;
		dev->retries++;
		unsigned long clc = (unsigned long)ns_to_cycles(delta, dev);
		if (dev->set_next_event(clc, dev) == 0)
			return 0;
	}
	return -ETIME;
}

void clockevents_config(struct clock_event_device *dev, u32 freq)
{
	if (!(dev->features & CE_FEAT_ONESHOT))
		return;
	// Long enough that max_delta_ticks still converts without overflow.
	u64 sec = dev->max_delta_ticks / freq;
	// A range shorter than one second divides to 0; one second is the least the factor calculation
	// is asked to cover.
	if (!sec)
		sec = 1;
	// Nanoseconds are the source unit and cycles the target. The factors must be set before the
	// two limits below, which are converted with them.
	clocks_calc_mult_shift(&dev->mult, &dev->shift, (u32)NSEC_PER_SEC, freq, (u32)sec);
	dev->min_delta_ns = cev_delta2ns(dev->min_delta_ticks, dev, false);
	dev->max_delta_ns = cev_delta2ns(dev->max_delta_ticks, dev, true);
}

void clockevents_notify_released(void)
{
	// The head is read afresh on each pass, so a device that gets released during
	// tick_check_new_device is handled too.
	while (!list_empty(&clockevents_released)) {
		struct clock_event_device *dev = list_entry(clockevents_released.next, struct clock_event_device, list);
		list_move(&dev->list, &clockevent_devices);
		tick_check_new_device(dev);
	}
}

// Removes a device that is detached; -EAGAIN when it is cpu's tick device
// (only that CPU can replace it), -EBUSY when something else uses it.
int __clockevents_try_unbind(struct clock_event_device *ced, int cpu)
{
	if (clockevent_state_detached(ced)) {
		list_del_init(&ced->list);
		return 0;
	}
	return ced == tick_get_cpu_device(cpu) ? -EAGAIN : -EBUSY;
}

// Picks a detached device to take over from ced. The best candidate so far holds a module
// reference, dropped when a better one is found; the winner keeps its reference when it is
// installed.
int clockevents_replace(struct clock_event_device *ced)
{
	struct clock_event_device *newdev = nullptr;
	for (struct clock_event_device *dev : devices()) {
		if (dev == ced || !clockevent_state_detached(dev))
			continue;
		if (!tick_check_replacement(newdev, dev))
			continue;
		if (!try_module_get(dev->owner))
			continue;
		if (newdev)
			module_put(newdev->owner);
		newdev = dev;
	}
	if (newdev) {
		tick_install_replacement(newdev);
		// Must follow the install: __clockevents_exchange_device moves an outgoing device to
		// clockevents_released, from where it would be offered again.
		list_del_init(&ced->list);
	}
	return newdev ? 0 : -EBUSY;
}

// The unbind step, run on the CPU whose tick device is to go.
int __clockevents_unbind(struct clock_event_device *ced, int cpu)
{
	raw_spin_guard g(&clockevents_lock);
	// Checked again under the lock, since unbind_device_store dropped it after its own check and
	// the device may have been detached meanwhile.
	int ret = __clockevents_try_unbind(ced, cpu);
	if (ret == -EAGAIN)
		ret = clockevents_replace(ced);
	return ret;
}

// Request and result of one cross-CPU unbind; it lives on the caller's stack, which is valid
// because the caller waits.
struct ce_unbind {
	struct clock_event_device *ce;
	int res;
};

void __clockevents_unbind_call(void *arg)
{
	struct ce_unbind *cu = (struct ce_unbind *)arg;
	cu->res = __clockevents_unbind(cu->ce, smp_processor_id());
}

// A tick device can only be exchanged by its own CPU: the step runs there
// and the caller waits for it.
int clockevents_unbind_on(struct clock_event_device *ced, int cpu)
{
	// -ENODEV is what the caller gets if the call never runs on that CPU.
	struct ce_unbind cu = {ced, -ENODEV};
	smp_call_function_single(cpu, __clockevents_unbind_call, &cu, 1);
	return cu.res;
}

} // namespace
CXX_END

u64 clockevent_delta2ns(unsigned long latch, struct clock_event_device *evt) { return cev_delta2ns(latch, evt, false); }

void clockevents_switch_state(struct clock_event_device *dev, enum clock_event_state state)
{
	if (clockevent_get_state(dev) == state)
		return;
	// The state is recorded only after the device accepted it, so a failed switch leaves the old
	// state in place; callers get no error and must check the state if it matters.
	if (__clockevents_switch_state(dev, state))
		return;
	dev->state = state;
	if (clockevent_state_oneshot(dev)) {
		// A zero multiplier would turn every interval into 0 cycles.
		if (WARN_ON(!dev->mult))
			dev->mult = 1;
	}
}

void clockevents_shutdown(struct clock_event_device *dev)
{
	clockevents_switch_state(dev, CE_SHUTDOWN);
	// KTIME_MAX stands for no event pending.
	dev->next_event = KTIME_MAX;
}

int clockevents_tick_resume(struct clock_event_device *dev)
{
	return dev->tick_resume ? dev->tick_resume(dev) : 0;
}

// Programs an absolute expiry. Without force, an expiry already past returns -ETIME and a refusal
// by the device is passed on; with force, both fall back to the minimum-delta retries.
int clockevents_program_event(struct clock_event_device *dev, ktime_t expires, bool force)
{
	if (WARN_ON_ONCE(expires < 0))
		return -ETIME;

	dev->next_event = expires;
	if (clockevent_state_shutdown(dev))
		return 0;

	WARN_ONCE(!clockevent_state_oneshot(dev), "Current state: %d\n", (int)clockevent_get_state(dev));

	// Such a device takes the absolute time itself, so no delta, clamping or conversion applies.
	if (dev->features & CE_FEAT_KTIME)
		return dev->set_next_ktime(expires, dev);

	s64 delta = ktime_to_ns(ktime_sub(expires, ktime_get()));
	if (delta <= 0)
		return force ? clockevents_program_min_delta(dev) : -ETIME;

	// An expiry beyond the device's range fires early, at max_delta_ns, while next_event keeps the
	// real time. At the other end, 200 ns with a minimum of 1000 is programmed as 1000.
	if ((u64)delta > dev->max_delta_ns)
		delta = (s64)dev->max_delta_ns;
	if ((u64)delta < dev->min_delta_ns)
		delta = (s64)dev->min_delta_ns;

	unsigned long clc = (unsigned long)ns_to_cycles((u64)delta, dev);
	int rc = dev->set_next_event(clc, dev);
	return rc && force ? clockevents_program_min_delta(dev) : rc;
}

void clockevents_register_device(struct clock_event_device *dev)
{
	dev->state = CE_DETACHED;

	// A device without a mask is taken to belong to the registering CPU, which is unambiguous only
	// when a single CPU is possible.
	if (!dev->cpumask) {
		WARN_ON(cpumask_weight(cpu_possible_mask) > 1);
		dev->cpumask = cpumask_of(smp_processor_id());
	}
	if (dev->cpumask == cpu_all_mask) {
		WARN(1, "%s cpumask == cpu_all_mask, using cpu_possible_mask instead\n", dev->name);
		dev->cpumask = cpu_possible_mask;
	}

	raw_spin_guard_irqsave g(&clockevents_lock);
	list_add(&dev->list, &clockevent_devices);
	tick_check_new_device(dev);
	// If the new device displaced another, the old one is on the released list now and gets its
	// chance elsewhere.
	clockevents_notify_released();
}

void clockevents_config_and_register(struct clock_event_device *dev, u32 freq, unsigned long min_delta,
				     unsigned long max_delta)
{
	// The tick limits come first because clockevents_config derives the nanosecond limits from
	// them.
	dev->min_delta_ticks = min_delta;
	dev->max_delta_ticks = max_delta;
	clockevents_config(dev, freq);
	clockevents_register_device(dev);
}

int __clockevents_update_freq(struct clock_event_device *dev, u32 freq)
{
	clockevents_config(dev, freq);
	// A pending one-shot count was computed with the old factors, so the same expiry is programmed
	// again.
	if (clockevent_state_oneshot(dev))
		return clockevents_program_event(dev, dev->next_event, false);
	// Calls the inner switch directly, as clockevents_switch_state would return early for a state
	// that has not changed.
	if (clockevent_state_periodic(dev))
		return __clockevents_switch_state(dev, CE_PERIODIC);
	return 0;
}

int clockevents_update_freq(struct clock_event_device *dev, u32 freq)
{
	unsigned long flags = arch_local_irq_save();
	int ret = tick_broadcast_update_freq(dev, freq);
	// -ENODEV from the broadcast layer hands the device over to the ordinary update.
	if (ret == -ENODEV)
		ret = __clockevents_update_freq(dev, freq);
	arch_local_irq_restore(flags);
	return ret;
}

void clockevents_handle_noop(struct clock_event_device *dev) {}

// Detaches old and leaves n shut down, ready for its user to choose a mode; either may be null. n
// must come in detached.
void __clockevents_exchange_device(struct clock_event_device *old, struct clock_event_device *n)
{
	if (old) {
		clockevents_switch_state(old, CE_DETACHED);
		list_move(&old->list, &clockevents_released);
	}
	if (n) {
		WARN_ON(!clockevent_state_detached(n));
		clockevents_shutdown(n);
	}
}

void clockevents_exchange_device(struct clock_event_device *old, struct clock_event_device *n)
{
	__clockevents_exchange_device(old, n);
	// The module reference goes last, after old's shutdown callback has run.
	if (old)
		module_put(old->owner);
}

int clockevents_unbind_device(struct clock_event_device *ced, int cpu)
{
	mutex_guard g(&clockevents_mutex);
	return clockevents_unbind_on(ced, cpu);
}

void clockevents_suspend(void)
{
	// Walks in the opposite order to clockevents_resume, and skips detached devices, which nobody
	// is using.
	for (struct clock_event_device *dev : devices(true))
		if (dev->suspend && !clockevent_state_detached(dev))
			dev->suspend(dev);
}

void clockevents_resume(void)
{
	for (struct clock_event_device *dev : devices())
		if (dev->resume && !clockevent_state_detached(dev))
			dev->resume(dev);
}

ssize_t current_device_show(int cpu, char *buf)
{
	raw_spin_guard_irq g(&clockevents_lock);
	struct clock_event_device *cd = tick_get_cpu_device(cpu);
	return cd ? snprintf(buf, PAGE_SIZE, "%s\n", cd->name) : 0;
}

ssize_t unbind_device_store(int cpu, const char *buf, size_t count)
{
	// sysfs_get_uname is not told the buffer size; 32 matches the CS_NAME_LEN limit it enforces.
	char name[32];
	ssize_t ret = sysfs_get_uname(buf, name, count);
	if (ret < 0)
		return ret;

	ret = -ENODEV;
	mutex_guard g(&clockevents_mutex);
	struct clock_event_device *ce = nullptr;
	{
		raw_spin_guard_irq lg(&clockevents_lock);
		for (struct clock_event_device *iter : devices()) {
			if (!strcmp(iter->name, name)) {
				ret = __clockevents_try_unbind(iter, cpu);
				ce = iter;
				break;
			}
		}
	}
	// The spin lock is released by now, as the remote step takes it itself; the mutex stays held
	// to keep other unbinds out. -EAGAIN comes only from a match, so ce is set.
	if (ret == -EAGAIN)
		ret = clockevents_unbind_on(ce, cpu);
	return ret ? ret : (ssize_t)count;
}

KERNEL_END
