// The scheduler clock: zero before a counter registers, the registration
// rules and banner, continuity, the epoch refresh across counter wrap, and
// suspend. The steps build on each other, so they run as one sequence.
#include <gtest/gtest.h>
#include "fakes/time_neighbours_fake.h"
#include "morva/hrtimer.h"
#include "morva/timekeeping.h"
#include "time/time_support.h"
#include "morva/clocksource.h"
#include "morva/sched_clock.h"
#include <string>
#include "support/log_console.h"

namespace k = kernel;

namespace {

k::u64 fast_count, slow_count, other_count;
k::u64 read_fast() { return fast_count; }
k::u64 read_slow() { return slow_count; }
k::u64 read_other() { return other_count; }

TEST(SchedClock, RegistrationSequence)
{
	// Before any counter: 0 (the jiffies reader only counts once the
	// generic initialisation registers it).
	EXPECT_EQ(k::sched_clock(), 0ull);

	morva_test::LogConsole log;
	// The wrap interval in the banner is the conversion's safe idle time.
	k::u64 wrap = k::clocks_calc_max_nsecs(38836148, 21, 0, CLOCKSOURCE_MASK(56), nullptr);
	std::string fast_banner =
		"sched_clock: 56 bits at 54MHz, resolution 18ns, wraps every " + std::to_string(wrap) + "ns";
	struct {
		k::u64 (*read)();
		int bits;
		unsigned long rate;
		std::string banner; // empty: ignored
	} steps[] = {
		{read_slow, 32, 3999, "sched_clock: 32 bits at 3999 Hz, resolution 250062ns"},
		{read_slow, 32, 4000, "sched_clock: 32 bits at 4kHz, resolution 250000ns"},
		{read_fast, 56, 54000000, fast_banner},
		{read_slow, 32, 1000000, ""},
	};
	for (auto &s : steps) {
		log.out.clear();
		k::u64 before = k::sched_clock();
		k::sched_clock_register(s.read, s.bits, s.rate);
		EXPECT_GE(k::sched_clock(), before) << "the clock continues across registration";
		if (!s.banner.empty())
			EXPECT_TRUE(log.has(s.banner)) << log.out;
		else
			EXPECT_EQ(log.out, "") << "a slower counter never replaces a faster one";
	}
	unsigned int seq;
	k::clock_read_data *rd = k::sched_clock_read_begin(&seq);
	EXPECT_EQ(rd->mult, 38836148u);
	EXPECT_EQ(rd->shift, 21u);
	EXPECT_FALSE(k::sched_clock_read_retry(seq));

	// 54 MHz: one second of cycles is one second.
	k::u64 t0 = k::sched_clock();
	fast_count += 54000000;
	EXPECT_NEAR((double)(k::sched_clock() - t0), 1e9, 1e9 * 1e-6);

	// An equal rate replaces the counter, seamlessly.
	other_count = 777;
	k::u64 t1 = k::sched_clock();
	k::sched_clock_register(read_other, 56, 54000000);
	EXPECT_EQ(k::sched_clock(), t1);
	other_count += 54;
	EXPECT_EQ(k::sched_clock(), t1 + ((54ull * 38836148) >> 21));

	// The refresh timer starts with the generic initialisation and keeps
	// the epoch ahead of the counter's wrap.
	// The refresh timer is a real hrtimer: on a monotonic clock that stands still.
	static timetest::manual_counter mono;
	timetest::manual_setup(mono, "sc-mono", 1000000000, 64, 0);
	timetest::boot_on(mono);
	k::ktime_t started = k::ktime_get();
	k::generic_sched_clock_init();
	k::hrtimer *timer = timetest::first_hrtimer();
	ASSERT_NE(timer, nullptr);
	EXPECT_EQ(k::hrtimer_get_expires(timer) - started, (long long)wrap);
	k::sched_clock_register(read_other, 32, 100000000); // a narrow, faster counter
	k::u64 last = k::sched_clock();
	for (int i = 0; i < 8; i++) {
		other_count = (other_count + 0x30000000) & 0xffffffff; // wraps every few steps
		timetest::fire_hrtimer(timer);
		k::u64 now = k::sched_clock();
		EXPECT_NEAR((double)(now - last), 0x30000000 * 10.0, 2.0) << i;
		last = now;
	}

	// Suspended: the clock stands still; resumed: it continues from there,
	// the counter's progress in between discarded.
	EXPECT_EQ(k::sched_clock_suspend(), 0);
	k::u64 frozen = k::sched_clock();
	other_count += 100000;
	EXPECT_EQ(k::sched_clock(), frozen);
	EXPECT_FALSE(k::hrtimer_active(timer));
	k::sched_clock_resume();
	EXPECT_EQ(k::sched_clock(), frozen);
	other_count += 10;
	EXPECT_EQ(k::sched_clock(), frozen + 100);
	EXPECT_TRUE(k::hrtimer_active(timer));
}

TEST(SchedClock, JiffiesReaderCountsFromBoot)
{
	// Jiffies start 30,000 ticks before the 32-bit wrap: the reader gives
	// ticks since boot.
	EXPECT_EQ(k::jiffy_sched_clock_read(), 0ull);
}

} // namespace
