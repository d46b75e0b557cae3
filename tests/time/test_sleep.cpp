// Timed sleeps on the board: schedule_timeout and its results, msleep and
// msleep_interruptible on the timer wheel, the hrtimer sleeps and
// usleep_range_state. A task sleeps on CPU 1 while the test moves jiffies
// (and the wheel's expiry with them) or the monotonic clock (and runs CPU 1's
// hrtimer queues as its tick would).
#include <gtest/gtest.h>
#include <atomic>
#include "locking/lock_helpers.h"
#include "morva/delay.h"
#include "morva/errno.h"
#include "morva/hrtimer.h"
#include "morva/timer.h"
#include "support/log_console.h"
#include "support/timers.h"
#include "time/time_support.h"

namespace k = kernel;
using locktest::join;
using locktest::spawn;
using locktest::spawned;

namespace {

class Sleep : public ::testing::Test {
protected:
	board::machine m{board::config{.ncpus = 2}};
};

TEST_F(Sleep, ScheduleTimeoutReturnsWhatIsLeft)
{
	struct {
		long timeout;
		unsigned long woken_after; // jiffies moved before an early wake-up (0: none)
		long want;
	} cases[] = {
		{5, 2, 3}, // woken early: the rest
		{5, 0, 0}, // ran out
		{0, 0, 0}, // a timer for now: back at the next jiffy
	};
	for (auto &c : cases) {
		std::atomic<long> ret{-1};
		spawned t;
		spawn(t, 1, [&] {
			k::set_current_state(k::TASK_UNINTERRUPTIBLE);
			ret = k::schedule_timeout(c.timeout);
		});
		morva_test::wait_asleep(t.ts);
		if (c.woken_after) {
			morva_test::advance_jiffies(c.woken_after);
			EXPECT_TRUE(morva_test::asleep(t.ts));
			k::wake_up_process(t.ts);
		} else {
			// Not before the first jiffy after its expiry.
			morva_test::advance_jiffies((unsigned long)c.timeout);
			EXPECT_TRUE(morva_test::asleep(t.ts)) << c.timeout;
			morva_test::advance_jiffies(1);
		}
		join(t);
		EXPECT_EQ(ret.load(), c.want) << c.timeout;
	}
}

TEST_F(Sleep, ScheduleTimeoutWithoutTimerAndWithABadValue)
{
	std::atomic<long> ret{-1};
	spawned t;
	spawn(t, 1, [&] {
		k::set_current_state(k::TASK_INTERRUPTIBLE);
		ret = k::schedule_timeout(k::MAX_SCHEDULE_TIMEOUT);
	});
	morva_test::wait_asleep(t.ts);
	morva_test::advance_jiffies(1000);
	EXPECT_TRUE(morva_test::asleep(t.ts)) << "no timer was armed";
	k::wake_up_process(t.ts);
	join(t);
	EXPECT_EQ(ret.load(), 0x7fffffffL);

	morva_test::LogConsole log;
	k::set_current_state(k::TASK_UNINTERRUPTIBLE);
	EXPECT_EQ(k::schedule_timeout(-1), 0);
	EXPECT_EQ(k::get_current()->__state, k::TASK_RUNNING);
	EXPECT_NE(log.out.find("schedule_timeout: wrong timeout value ffffffff"), std::string::npos) << log.out;
}

TEST_F(Sleep, MsleepRoundsUpAndSleepsPastIt)
{
	// msleep(25) is 3 jiffies, run at the first bucket boundary after them:
	// asleep for at least 30 ms.
	std::atomic<unsigned long> slept{0};
	spawned t;
	spawn(t, 1, [&] {
		unsigned long n = morva_test::sleeps(k::get_current());
		k::msleep(25);
		slept = morva_test::sleeps(k::get_current()) - n;
	});
	morva_test::wait_asleep(t.ts);
	morva_test::advance_jiffies(3);
	EXPECT_TRUE(morva_test::asleep(t.ts));
	morva_test::advance_jiffies(1);
	join(t);
	EXPECT_EQ(slept.load(), 1u) << "one sleep, no early wake-up";

	unsigned long before = morva_test::sleeps(k::get_current());
	k::msleep(0);
	EXPECT_EQ(morva_test::sleeps(k::get_current()), before) << "msleep(0) does not sleep";
}

TEST_F(Sleep, MsleepInterruptibleStopsAtASignal)
{
	// Already pending: the whole time back at once.
	std::atomic<unsigned long> left{1};
	spawned t;
	spawn(t, 1, [&] {
		morva_test::send_signal(k::get_current(), SIGUSR1);
		unsigned long n = morva_test::sleeps(k::get_current());
		left = k::msleep_interruptible(100);
		if (morva_test::sleeps(k::get_current()) != n)
			left = ~0ul;
		morva_test::clear_signals(k::get_current());
	});
	join(t);
	EXPECT_EQ(left.load(), 100u);

	// Signalled after 30 ms of its 100: 70 left.
	spawn(t, 1, [&] {
		left = k::msleep_interruptible(100);
		morva_test::clear_signals(k::get_current());
	});
	morva_test::wait_asleep(t.ts);
	morva_test::advance_jiffies(3);
	morva_test::send_signal(t.ts, SIGUSR1);
	join(t);
	EXPECT_EQ(left.load(), 70u);

	// Uninterruptible msleep ignores the signal.
	spawn(t, 1, [&] {
		k::msleep(20);
		left = 0;
	});
	morva_test::wait_asleep(t.ts);
	left = 5;
	morva_test::send_signal(t.ts, SIGUSR1);
	morva_test::wait_asleep(t.ts);
	EXPECT_EQ(left.load(), 5u);
	morva_test::advance_jiffies(3);
	join(t);
	EXPECT_EQ(left.load(), 0u);
}

class HrSleep : public Sleep {
protected:
	// One clock for the whole program: timekeeping keeps pointing at it.
	static timetest::manual_monotonic &clock()
	{
		static timetest::manual_monotonic *m = new timetest::manual_monotonic;
		return *m;
	}
	timetest::manual_monotonic &mono = clock();
	// What CPU 1's tick would do for its hrtimers after the clock moved.
	void tick_cpu1(k::s64 ns)
	{
		mono.set(ns);
		board::run_on(1, [] { k::hrtimer_run_queues(); });
	}
};

TEST_F(HrSleep, ScheduleHrtimeoutForms)
{
	// A zero expiry does not sleep; a null one sleeps until woken.
	k::ktime_t zero = 0;
	k::set_current_state(k::TASK_UNINTERRUPTIBLE);
	EXPECT_EQ(k::schedule_hrtimeout_range(&zero, 0, k::HRTIMER_MODE_REL), 0);
	EXPECT_EQ(k::get_current()->__state, k::TASK_RUNNING);

	std::atomic<int> ret{1};
	spawned t;
	spawn(t, 1, [&] {
		k::set_current_state(k::TASK_INTERRUPTIBLE);
		ret = k::schedule_hrtimeout(nullptr, k::HRTIMER_MODE_ABS);
	});
	morva_test::wait_asleep(t.ts);
	k::wake_up_process(t.ts);
	join(t);
	EXPECT_EQ(ret.load(), -EINTR);

	// Runs out: 0; the timer never outlives the call.
	mono.set(1000000000);
	spawn(t, 1, [&] {
		k::ktime_t exp = 1000000000 + 500000;
		k::set_current_state(k::TASK_UNINTERRUPTIBLE);
		ret = k::schedule_hrtimeout_range(&exp, 100000, k::HRTIMER_MODE_ABS);
	});
	morva_test::wait_asleep(t.ts);
	tick_cpu1(1000000000 + 400000);
	EXPECT_TRUE(morva_test::asleep(t.ts));
	tick_cpu1(1000000000 + 500000); // the soft expiry: the range starts
	join(t);
	EXPECT_EQ(ret.load(), 0);
	EXPECT_EQ(timetest::first_hrtimer(1), nullptr);
}

TEST_F(HrSleep, UsleepRangeSleepsAgainAfterAnEarlyWakeUp)
{
	mono.set(2000000000);
	spawned t;
	spawn(t, 1, [] { k::usleep_range_state(100, 200, k::TASK_UNINTERRUPTIBLE); });
	morva_test::wait_asleep(t.ts);
	unsigned long n = morva_test::sleeps(t.ts);
	k::wake_up_process(t.ts); // early: back to sleep until 100 us
	board::wait_until([&] { return morva_test::sleeps(t.ts) > n && morva_test::asleep(t.ts); });
	tick_cpu1(2000000000 + 99000);
	EXPECT_TRUE(morva_test::asleep(t.ts));
	k::hrtimer *sleeper = timetest::first_hrtimer(1);
	ASSERT_NE(sleeper, nullptr);
	EXPECT_EQ(k::hrtimer_get_softexpires(sleeper), 2000000000 + 100000);
	EXPECT_EQ(k::hrtimer_get_expires(sleeper), 2000000000 + 200000) << "the slack is max - min";
	tick_cpu1(2000000000 + 100000);
	join(t);
}

} // namespace
