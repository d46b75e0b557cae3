// Shared by the time tests: a counter the test moves by hand, installed as
// the timekeeper's clock source, and the vDSO page the timekeeper writes.
#pragma once
#include <cstring>
#include "morva/clocksource.h"
#include "morva/container_of.h"
#include "morva/gfp.h"
#include "morva/hrtimer.h"
#include "morva/percpu.h"
#include "morva/mm.h"
#include "morva/timekeeping.h"
#include "morva/vdso/datapage.h"
#include "../../kernel/time/timekeeping_internal.h"
#include "../../kernel/time/tick-internal.h"

namespace timetest {

struct manual_counter {
	kernel::clocksource cs{};
	kernel::u64 count = 0;
};

inline kernel::u64 manual_read(kernel::clocksource *cs) { return container_of(cs, manual_counter, cs)->count; }

// Conversion factors computed as registration would, without listing it.
inline void manual_setup(manual_counter &m, const char *name, kernel::u32 hz, int bits, kernel::u64 start,
			 int mode = kernel::VDSO_CLOCKMODE_NONE)
{
	m.cs = {};
	m.cs.read = manual_read;
	m.cs.mask = CLOCKSOURCE_MASK(bits);
	m.cs.name = name;
	m.cs.rating = 100;
	m.cs.flags = CLOCK_SOURCE_IS_CONTINUOUS | CLOCK_SOURCE_VALID_FOR_HRES;
	m.cs.vdso_clock_mode = (kernel::vdso_clock_mode)mode;
	kernel::__clocksource_update_freq_scale(&m.cs, 1, hz);
	m.count = start;
}

inline void ensure_vdso_page()
{
	if (!kernel::vdso_data)
		kernel::vdso_data = (struct kernel::vdso_data *)kernel::get_zeroed_page(GFP_KERNEL);
}

// Boots timekeeping on the jiffies clock and switches it to m.
inline void boot_on(manual_counter &m)
{
	ensure_vdso_page();
	kernel::timekeeping_init();
	kernel::timekeeping_notify(&m.cs);
}

// Monotonic time moved by hand: a 1 GHz counter installed as the clock
// source, set so that ktime_get() reads the value asked for (not before
// the time already reached).
class manual_monotonic {
public:
	manual_monotonic()
	{
		manual_setup(ctr_, "manual-ns", 1000000000, 64, 0);
		boot_on(ctr_);
	}
	void set(kernel::s64 ns)
	{
		const kernel::tk_read_base &m = kernel::timekeeper_live()->tkr_mono;
		kernel::s64 at_last = m.base + (kernel::s64)(m.xtime_nsec >> m.shift);
		ctr_.count = m.cycle_last + (kernel::u64)(ns - at_last);
	}

private:
	manual_counter ctr_;
};

inline const kernel::timekeeper &tk() { return *kernel::timekeeper_live(); }

// The first timer queued on a CPU's clock base (hard monotonic by default).
inline kernel::hrtimer *first_hrtimer(unsigned int cpu = 0, unsigned int base = kernel::HRTIMER_BASE_MONOTONIC)
{
	kernel::timerqueue_node *n = kernel::timerqueue_getnext(&per_cpu_ptr(&kernel::hrtimer_bases, cpu)->clock_base[base].active);
	return n ? container_of(n, kernel::hrtimer, node) : nullptr;
}

// Expires t as its interrupt would: off its queue, its function called,
// queued again at its new expiry when it asks to be restarted.
inline void fire_hrtimer(kernel::hrtimer *t)
{
	kernel::hrtimer_try_to_cancel(t);
	if (t->function(t) == kernel::HRTIMER_RESTART)
		kernel::hrtimer_start_expires(t, kernel::HRTIMER_MODE_ABS_HARD);
}

// The tick layer as a fresh boot has it: no CPU or broadcast device, all
// periodic, empty broadcast masks. Devices registered before are left
// where they are (detached from the tick's point of view).
inline void reset_tick_devices()
{
	for (int cpu = 0; cpu < 4; cpu++)
		*kernel::tick_get_device(cpu) = {};
	*kernel::tick_get_broadcast_device() = {};
	kernel::tick_broadcast_init();
}

// This CPU's tick device mode, as the switch to one-shot sets it.
inline void set_tick_oneshot(bool on)
{
	kernel::tick_get_device(kernel::smp_processor_id())->mode = on ? kernel::TICKDEV_ONESHOT : kernel::TICKDEV_PERIODIC;
}

// A registered device by name: a CPU's tick device or the broadcast device.
inline kernel::clock_event_device *tick_user(const char *name)
{
	for (int cpu = 0; cpu < 4; cpu++)
		if (auto *d = kernel::tick_get_cpu_device(cpu); d && !strcmp(d->name, name))
			return d;
	auto *bc = kernel::tick_get_broadcast_device()->evtdev;
	return bc && !strcmp(bc->name, name) ? bc : nullptr;
}

} // namespace timetest
