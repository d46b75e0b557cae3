// High-resolution timers in low-resolution mode on CPU 0: base selection,
// the expiry range, forwarding, the exact interval division, expiry from the
// tick and the softirq in expiry order, cancelling (also from a callback)
// and the next event with the clock offsets removed.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "fakes/fakes.h"
#include "morva/hrtimer.h"
#include "morva/timekeeping.h"
#include "time/time_support.h"

namespace k = kernel;

namespace {

std::vector<std::string> ran;
k::hrtimer timers[4];
const char *names[4] = {"a", "b", "c", "d"};

k::hrtimer_restart note(k::hrtimer *t)
{
	ran.push_back(names[t - timers]);
	return k::HRTIMER_NORESTART;
}

class Hrtimer : public ::testing::Test {
protected:
	static timetest::manual_monotonic &clock()
	{
		static timetest::manual_monotonic *m = new timetest::manual_monotonic;
		return *m;
	}
	void SetUp() override
	{
		now += 1000000000;
		clock().set(now);
		ran.clear();
		fakes::reset_warnings();
	}
	void TearDown() override
	{
		for (auto &t : timers)
			if (t.base)
				k::hrtimer_cancel(&t);
	}
	void tick_at(k::s64 t)
	{
		clock().set(t);
		k::hrtimer_run_queues();
	}
	void arm(int i, int clock_id, k::hrtimer_mode mode, k::s64 tim, k::u64 slack = 0)
	{
		k::hrtimer_init(&timers[i], clock_id, mode);
		timers[i].function = note;
		k::hrtimer_start_range_ns(&timers[i], tim, slack, mode);
	}
	static inline k::s64 now = 0;
};

TEST_F(Hrtimer, InitialisationPicksTheBase)
{
	struct {
		int clock_id;
		k::hrtimer_mode mode;
		unsigned int base;
		int warnings;
	} cases[] = {
		{CLOCK_REALTIME, k::HRTIMER_MODE_REL, k::HRTIMER_BASE_MONOTONIC, 0}, // relative: no clock steps
		{CLOCK_REALTIME, k::HRTIMER_MODE_ABS, k::HRTIMER_BASE_REALTIME, 0},
		{CLOCK_BOOTTIME, k::HRTIMER_MODE_ABS, k::HRTIMER_BASE_BOOTTIME, 0},
		{CLOCK_TAI, k::HRTIMER_MODE_ABS_SOFT, k::HRTIMER_BASE_TAI_SOFT, 0},
		{CLOCK_MONOTONIC, k::HRTIMER_MODE_REL_SOFT, k::HRTIMER_BASE_MONOTONIC_SOFT, 0},
		{5, k::HRTIMER_MODE_ABS, k::HRTIMER_BASE_MONOTONIC, 1}, // unknown: warned, monotonic
	};
	for (auto &c : cases) {
		fakes::reset_warnings();
		k::hrtimer t;
		k::hrtimer_init(&t, c.clock_id, c.mode);
		EXPECT_EQ(t.base->index, c.base) << c.clock_id << " mode " << c.mode;
		EXPECT_EQ(t.base->cpu_base, per_cpu_ptr(&k::hrtimer_bases, 0));
		EXPECT_EQ(t.is_soft, (c.mode & k::HRTIMER_MODE_SOFT) != 0);
		EXPECT_EQ(fakes::warn_count(), c.warnings);
		if (c.warnings)
			EXPECT_NE(fakes::last_warn().text.find("Invalid clockid 5. Using MONOTONIC"), std::string::npos);
		EXPECT_FALSE(k::hrtimer_active(&t));
	}
}

TEST_F(Hrtimer, StartSetsTheRangeAndSaturates)
{
	arm(0, CLOCK_MONOTONIC, k::HRTIMER_MODE_ABS, now + 500);
	EXPECT_EQ(k::hrtimer_get_softexpires(&timers[0]), now + 500);
	EXPECT_EQ(k::hrtimer_get_expires(&timers[0]), now + 500);
	arm(1, CLOCK_MONOTONIC, k::HRTIMER_MODE_REL, 1000, 300);
	EXPECT_EQ(k::hrtimer_get_softexpires(&timers[1]), now + 1000);
	EXPECT_EQ(k::hrtimer_get_expires(&timers[1]), now + 1300);
	arm(2, CLOCK_MONOTONIC, k::HRTIMER_MODE_REL, KTIME_MAX - 10);
	EXPECT_EQ(k::hrtimer_get_expires(&timers[2]), KTIME_MAX) << "relative sum overflows";
	arm(3, CLOCK_MONOTONIC, k::HRTIMER_MODE_ABS, now + 5, 1ull << 63);
	EXPECT_EQ(k::hrtimer_get_expires(&timers[3]), KTIME_MAX) << "a slack of 2^63 saturates";
	for (auto &t : timers)
		EXPECT_TRUE(k::hrtimer_is_queued(&t));
	EXPECT_EQ(k::hrtimer_get_remaining(&timers[1]), 1300);
}

TEST_F(Hrtimer, ForwardCountsWholeIntervals)
{
	constexpr k::s64 I = 30000000; // 30 ms, above the low-resolution 10 ms
	struct {
		k::s64 late;     // now - expires
		k::s64 interval;
		k::u64 overruns;
		k::s64 expires_after_now;
	} cases[] = {
		{-1, I, 0, 1},                 // not yet due: unchanged
		{0, I, 1, I},                  // exactly due
		{3 * I, I, 4, I},              // three intervals late: 4, one interval ahead
		{I / 2, I, 1, I / 2},
		{35000000, 1000000, 4, 5000000}, // 1 ms is raised to the 10 ms resolution
	};
	for (auto &c : cases) {
		k::hrtimer t;
		k::hrtimer_init(&t, CLOCK_MONOTONIC, k::HRTIMER_MODE_ABS);
		k::s64 e = now + 777;
		k::hrtimer_set_expires(&t, e);
		EXPECT_EQ(k::hrtimer_forward(&t, e + c.late, c.interval), c.overruns) << c.late;
		EXPECT_EQ(k::hrtimer_get_expires(&t) - (e + c.late), c.expires_after_now) << c.late;
		EXPECT_EQ(k::hrtimer_get_softexpires(&t), k::hrtimer_get_expires(&t));
	}

	// A queued timer is not forwarded: warned every time.
	arm(0, CLOCK_MONOTONIC, k::HRTIMER_MODE_ABS, now + 10);
	EXPECT_EQ(k::hrtimer_forward(&timers[0], now + 10 * I, I), 0u);
	EXPECT_EQ(k::hrtimer_forward(&timers[0], now + 10 * I, I), 0u);
	EXPECT_EQ(fakes::warn_count(), 2);
	EXPECT_EQ(k::hrtimer_get_expires(&timers[0]), now + 10);
}

TEST_F(Hrtimer, IntervalDivisionIsExact)
{
	// Intervals of 2^32 ns and more: shifting both operands down to a 32-bit
	// divisor would give 2 for the second case.
	struct {
		k::s64 kt, div, q;
	} cases[] = {
		{3 * 1000000000LL + 5, 1000000000LL, 3},
		{(1LL << 33) + 1, (1LL << 32) + 1, 1},
		{((1LL << 32) + 1) * 5 - 1, (1LL << 32) + 1, 4},
		{(1LL << 62) - 1, (1LL << 40) + 3, ((1LL << 62) - 1) / ((1LL << 40) + 3)},
		{-7000000000LL, 2000000000LL, -3},
	};
	for (auto &c : cases)
		EXPECT_EQ(k::__ktime_divns(c.kt, c.div), c.q) << c.kt << " / " << c.div;

	// Forwarding by such an interval lands one interval after now.
	k::hrtimer t;
	k::hrtimer_init(&t, CLOCK_MONOTONIC, k::HRTIMER_MODE_ABS);
	const k::s64 I = (1LL << 32) + 1;
	k::hrtimer_set_expires(&t, now);
	EXPECT_EQ(k::hrtimer_forward(&t, now + 2 * I - 1, I), 2u);
	EXPECT_EQ(k::hrtimer_get_expires(&t), now + 2 * I);
}

TEST_F(Hrtimer, TickRunsDueTimersInExpiryOrderAndSoftOnesInTheSoftirq)
{
	arm(0, CLOCK_MONOTONIC, k::HRTIMER_MODE_ABS, now + 300);
	arm(1, CLOCK_MONOTONIC, k::HRTIMER_MODE_ABS, now + 100, 1000); // soft expiry 100
	arm(2, CLOCK_MONOTONIC, k::HRTIMER_MODE_ABS_SOFT, now + 200);
	arm(3, CLOCK_MONOTONIC, k::HRTIMER_MODE_ABS, now + 5000);
	EXPECT_EQ(k::hrtimer_get_next_event(), (k::u64)(now + 200)) << "the soft c (200) before the hard a (300)";

	tick_at(now + 99);
	EXPECT_TRUE(ran.empty());
	tick_at(now + 400);
	// Queue order is by hard expiry (a 300, b 1100); b runs as its range
	// has begun. The soft base waits for the softirq.
	EXPECT_EQ(ran, (std::vector<std::string>{"a", "b"}));
	EXPECT_TRUE(per_cpu_ptr(&k::hrtimer_bases, 0)->softirq_activated);
	k::hrtimer_run_softirq();
	EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c"}));
	EXPECT_FALSE(per_cpu_ptr(&k::hrtimer_bases, 0)->softirq_activated);
	EXPECT_TRUE(k::hrtimer_is_queued(&timers[3]));
	EXPECT_EQ(k::hrtimer_get_next_event(), (k::u64)(now + 5000));
	EXPECT_EQ(k::hrtimer_try_to_cancel(&timers[3]), 1);
	EXPECT_EQ(k::hrtimer_try_to_cancel(&timers[3]), 0);
	EXPECT_EQ(k::hrtimer_get_next_event(), (k::u64)KTIME_MAX);
}

TEST_F(Hrtimer, RealTimeBaseExpiresOnWallClock)
{
	// The real-time base's expiry in monotonic terms has the offset removed.
	tick_at(now); // the bases take the current offsets
	k::ktime_t real = k::ktime_get_real();
	arm(0, CLOCK_REALTIME, k::HRTIMER_MODE_ABS, real + 2000);
	arm(1, CLOCK_MONOTONIC, k::HRTIMER_MODE_ABS, now + 3000);
	EXPECT_EQ(k::hrtimer_get_next_event(), (k::u64)(now + 2000));
	tick_at(now + 2500);
	EXPECT_EQ(ran, std::vector<std::string>{"a"});
}

int self_cancel_result;
int self_runs;
k::hrtimer_restart cancel_self(k::hrtimer *t)
{
	self_runs++;
	self_cancel_result = k::hrtimer_try_to_cancel(t);
	EXPECT_TRUE(k::hrtimer_active(t)) << "running counts as active";
	return k::HRTIMER_NORESTART;
}
k::hrtimer_restart cancel_self_sync(k::hrtimer *t)
{
	self_runs++;
	self_cancel_result = k::hrtimer_cancel(t);
	return k::HRTIMER_NORESTART;
}
k::hrtimer_restart restart_twice(k::hrtimer *t)
{
	if (++self_runs >= 3)
		return k::HRTIMER_NORESTART;
	k::hrtimer_forward_now(t, 10000000);
	return k::HRTIMER_RESTART;
}

TEST_F(Hrtimer, CallbacksActingOnTheirOwnTimer)
{
	struct {
		k::hrtimer_restart (*fn)(k::hrtimer *);
		int runs, result, warnings;
	} cases[] = {
		{cancel_self, 1, -1, 0},
		{cancel_self_sync, 1, 0, 1}, // would wait for itself: warned, not hung
		{restart_twice, 3, 0, 0},
	};
	for (auto &c : cases) {
		self_runs = 0;
		self_cancel_result = 0;
		fakes::reset_warnings();
		k::hrtimer t;
		k::hrtimer_init(&t, CLOCK_MONOTONIC, k::HRTIMER_MODE_ABS);
		t.function = c.fn;
		k::hrtimer_start(&t, now + 10, k::HRTIMER_MODE_ABS);
		for (int i = 1; i <= 4; i++)
			tick_at(now + i * 10000000LL);
		now += 4 * 10000000LL;
		EXPECT_EQ(self_runs, c.runs);
		EXPECT_EQ(self_cancel_result, c.result);
		EXPECT_EQ(fakes::warn_count(), c.warnings);
		EXPECT_FALSE(k::hrtimer_active(&t));
	}
}

} // namespace
