// The benchmark's way into the time readers: built with the kernel's ABI
// flags, called from bench_time.cpp with plain arguments only. The counter
// under both readers is a word that counts its own reads, so the figures
// are the readers' own cost, not a device access.
#include "morva/sched_clock.h"
#include "morva/timekeeping.h"
#include "time/time_support.h"

namespace {
volatile kernel::u64 ticks;
kernel::u64 read_ticks()
{
	kernel::u64 t = ticks + 1;
	ticks = t;
	return t;
}
kernel::u64 read_cs(kernel::clocksource *) { return read_ticks(); }
kernel::clocksource cs;
} // namespace

namespace bench {
void time_setup()
{
	kernel::sched_clock_register(read_ticks, 56, 54000000);
	cs = {};
	cs.read = read_cs;
	cs.mask = CLOCKSOURCE_MASK(56);
	cs.name = "bench";
	cs.flags = CLOCK_SOURCE_IS_CONTINUOUS;
	kernel::__clocksource_update_freq_scale(&cs, 1, 54000000);
	timetest::ensure_vdso_page();
	kernel::timekeeping_init();
	kernel::timekeeping_notify(&cs);
}
unsigned long long time_ktime_get() { return (unsigned long long)kernel::ktime_get(); }
unsigned long long time_sched_clock() { return kernel::sched_clock(); }
unsigned long long time_mono_fast() { return kernel::ktime_get_mono_fast_ns(); }
} // namespace bench
