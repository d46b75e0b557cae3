// The timer wheel on one CPU: bucket placement, expiry at bucket boundaries,
// the arming and deleting calls and their results, callbacks that act on
// their own timer, the next-event query and the rounding helpers. Time moves
// by setting jiffies; the TIMER softirq's action runs by hand.
#include <gtest/gtest.h>
#include <future>
#include <vector>
#include "board/board.h"
#include "fakes/fakes.h"
#include "morva/hrtimer.h"
#include "morva/jiffies.h"
#include "morva/timer.h"

namespace k = kernel;

namespace {

// Moves jiffies to j (forward only) and runs the TIMER softirq's action.
void jiffies_to(unsigned long j)
{
	k::jiffies_64 += (unsigned long)(j - k::jiffies);
	k::run_timer_softirq();
}

unsigned long fired_at[8];
int fired_count[8];
k::timer_list timers[8];

void record(k::timer_list *t)
{
	long i = t - timers;
	fired_at[i] = k::jiffies;
	fired_count[i]++;
}

class TimerWheel : public ::testing::Test {
protected:
	void SetUp() override
	{
		// A fresh stretch of the wheel: the base clock at a multiple of 2^27,
		// so bucket numbers are those of a wheel started at 0.
		unsigned long next = (k::jiffies | ((1ul << 27) - 1)) + 1;
		jiffies_to(next);
		J = k::jiffies;
		ASSERT_EQ(J & ((1ul << 27) - 1), 0u);
		for (int i = 0; i < 8; i++) {
			k::timer_setup(&timers[i], record, 0);
			fired_at[i] = 0;
			fired_count[i] = 0;
		}
		fakes::reset_warnings();
	}
	void TearDown() override
	{
		for (auto &t : timers)
			k::timer_delete_sync(&t);
	}
	static unsigned int bucket(const k::timer_list *t) { return t->flags >> k::TIMER_ARRAYSHIFT; }
	unsigned long J;
};

TEST_F(TimerWheel, PlacesEachDistanceOnItsLevel)
{
	struct {
		unsigned long distance;
		unsigned int bucket;
	} cases[] = {
		{0, 1},           // level 0 rounds up: the bucket after now
		{62, 63},         // the last distance of level 0
		{63, 64 + 8},     // level 1: expiry 63 -> boundary 64
		{503, 64 + 63},   // the last of level 1
		{504, 128 + 8},   // level 2: boundary 512
		{4032, 192 + 8},  // level 3: boundary 4096
		{16515072, 448 + 8},
		{0x7DFFFFF, 448 + 63},  // just below the cut-off
		{0xFFFFFFF, 448 + 63},  // clamped to 0x7C00000 (unclamped it would be bucket 448)
		{(unsigned long)-5, 0}, // in the past: the level-0 bucket being processed
	};
	for (auto &c : cases) {
		k::mod_timer(&timers[0], J + c.distance);
		EXPECT_EQ(bucket(&timers[0]), c.bucket) << c.distance;
		EXPECT_EQ(timers[0].expires, J + c.distance) << "the stored expiry is not clamped";
	}
}

TEST_F(TimerWheel, FiresAtTheFirstBucketBoundaryAfterItsExpiry)
{
	// distance -> jiffies after J at which it runs
	struct {
		unsigned long distance, runs_at;
	} cases[] = {{0, 1}, {1, 2}, {5, 6}, {62, 63}, {63, 64}, {100, 104}, {504, 512}, {4000, 4032}};
	for (unsigned i = 0; i < 8; i++)
		k::mod_timer(&timers[i], J + cases[i].distance);
	for (unsigned long j = J + 1; j <= J + 4032; j++)
		jiffies_to(j);
	for (unsigned i = 0; i < 8; i++) {
		EXPECT_EQ(fired_count[i], 1) << cases[i].distance;
		EXPECT_EQ(fired_at[i] - J, cases[i].runs_at) << cases[i].distance;
	}
}

TEST_F(TimerWheel, PastExpiryRunsAtTheNextPassAndJumpsCatchUp)
{
	k::mod_timer(&timers[0], J - 3);
	k::mod_timer(&timers[1], J + 10);
	k::mod_timer(&timers[2], J + 600);
	k::run_timer_softirq();
	EXPECT_EQ(fired_count[0], 1) << "the bucket being processed now runs at the next pass";
	EXPECT_EQ(fired_at[0], J);
	jiffies_to(J + 35); // one jump: the due timer runs in this pass
	EXPECT_EQ(fired_count[1], 1);
	EXPECT_EQ(fired_count[2], 0);
	EXPECT_EQ(fired_at[1], J + 35);
}

TEST_F(TimerWheel, ModifyCallsAndTheirResults)
{
	k::timer_list *t = &timers[0];
	// mod_timer_pending on an inactive timer arms nothing.
	EXPECT_EQ(k::mod_timer_pending(t, J + 10), 0);
	EXPECT_FALSE(k::timer_pending(t));
	EXPECT_EQ(k::mod_timer(t, J + 100), 0);
	EXPECT_TRUE(k::timer_pending(t));
	EXPECT_EQ(k::mod_timer_pending(t, J + 101), 1);
	EXPECT_EQ(t->expires, J + 101);

	// Same bucket (level 1, boundary 104): only the expiry changes.
	unsigned int b = bucket(t);
	EXPECT_EQ(k::mod_timer(t, J + 102), 1);
	EXPECT_EQ(bucket(t), b);
	EXPECT_EQ(t->expires, J + 102);

	// timer_reduce moves only earlier.
	EXPECT_EQ(k::timer_reduce(t, J + 300), 1);
	EXPECT_EQ(t->expires, J + 102);
	EXPECT_EQ(k::timer_reduce(t, J + 20), 1);
	EXPECT_EQ(t->expires, J + 20);
	EXPECT_EQ(bucket(t), 21u);

	// Delete: 1 while pending, then 0.
	EXPECT_EQ(k::timer_delete(t), 1);
	EXPECT_FALSE(k::timer_pending(t));
	EXPECT_EQ(k::timer_delete(t), 0);
	EXPECT_EQ(k::try_to_del_timer_sync(t), 0);

	// A deleted timer never runs.
	jiffies_to(J + 200);
	EXPECT_EQ(fired_count[0], 0);
}

TEST_F(TimerWheel, UnchangedExpiryTakesNoLock)
{
	k::timer_list *t = &timers[0];
	k::mod_timer(t, J + 50);
	// Both bases of this CPU held by another context: the re-arm with the
	// same expiry must not wait for them.
	unsigned long flags = k::arch_local_irq_save();
	k::timer_lock_remote_bases(0);
	auto rearm = std::async(std::launch::async, [t, this] { return k::mod_timer(t, J + 50); });
	bool done = rearm.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
	k::timer_unlock_remote_bases(0);
	k::arch_local_irq_restore(flags);
	EXPECT_TRUE(done) << "mod_timer with an unchanged expiry waited for the base lock";
	EXPECT_EQ(rearm.get(), 1);
}

TEST_F(TimerWheel, AddingAPendingTimerWarnsAndLeavesIt)
{
	k::timer_list *t = &timers[0];
	t->expires = J + 5;
	k::add_timer(t);
	t->expires = J + 500;
	k::add_timer(t); // warns once, ignored
	EXPECT_EQ(fakes::warn_count(), 1);
	EXPECT_EQ(bucket(t), 6u);
	jiffies_to(J + 6);
	EXPECT_EQ(fired_count[0], 1);
}

TEST_F(TimerWheel, InitialisationKeepsOnlyTheAllowedFlags)
{
	k::timer_list t;
	k::timer_setup(&t, record, k::TIMER_PINNED | k::TIMER_MIGRATING | 0x7);
	EXPECT_EQ(t.flags, k::TIMER_PINNED) << "CPU 0, the invalid bits dropped";
	EXPECT_EQ(fakes::warn_count(), 1);
	EXPECT_FALSE(k::timer_pending(&t));
}

k::timer_list *self_timer;
int self_result;
int self_runs;

void try_delete_self(k::timer_list *t)
{
	self_runs++;
	self_result = k::try_to_del_timer_sync(t);
}

void rearm_self(k::timer_list *t)
{
	if (++self_runs < 3)
		k::mod_timer(t, k::jiffies + 1);
}

void delete_self_sync(k::timer_list *t)
{
	self_runs++;
	self_result = k::timer_delete_sync(t);
}

TEST_F(TimerWheel, CallbacksActingOnTheirOwnTimer)
{
	struct {
		void (*fn)(k::timer_list *);
		int runs;
		int result;
		int warnings;
	} cases[] = {
		{try_delete_self, 1, -1, 0},  // the callback is running: -1, no wait
		{rearm_self, 3, 0, 0},        // re-armed twice from its own callback
		{delete_self_sync, 1, 0, 1},  // would wait for itself: warned, not hung
	};
	for (auto &c : cases) {
		k::timer_list t;
		k::timer_setup(&t, c.fn, 0);
		self_timer = &t;
		self_runs = 0;
		self_result = 0;
		fakes::reset_warnings();
		unsigned long start = k::jiffies;
		k::mod_timer(&t, start);
		for (unsigned long j = start + 1; j <= start + 8; j++)
			jiffies_to(j);
		EXPECT_EQ(self_runs, c.runs);
		EXPECT_EQ(self_result, c.result);
		EXPECT_EQ(fakes::warn_count(), c.warnings);
		EXPECT_FALSE(k::timer_pending(&t));
		k::timer_delete_sync(&t);
	}
}

TEST_F(TimerWheel, ShutDownTimersIgnoreArming)
{
	k::timer_list *t = &timers[0];
	k::mod_timer(t, J + 10);
	EXPECT_EQ(k::timer_shutdown_sync(t), 1);
	EXPECT_EQ(t->function, nullptr);
	EXPECT_EQ(k::mod_timer(t, J + 20), 0);
	EXPECT_FALSE(k::timer_pending(t));
	t->expires = J + 30;
	k::add_timer(t);
	EXPECT_FALSE(k::timer_pending(t));
	EXPECT_EQ(fakes::warn_count(), 0) << "arming a shut-down timer is silent";
	k::timer_setup(t, record, 0);
}

TEST_F(TimerWheel, PinnedAndDeferrableTimersUseTheirBases)
{
	// Same expiry on the three bases: each runs once, in the same pass.
	k::timer_setup(&timers[0], record, k::TIMER_PINNED);
	k::timer_setup(&timers[1], record, 0);
	k::timer_setup(&timers[2], record, k::TIMER_DEFERRABLE);
	timers[3] = {};
	k::timer_setup(&timers[3], record, 0);
	for (int i = 0; i < 3; i++)
		k::mod_timer(&timers[i], J + 7);
	timers[3].expires = J + 7;
	k::add_timer_on(&timers[3], 0);
	EXPECT_TRUE(timers[3].flags & k::TIMER_PINNED);
	jiffies_to(J + 7);
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(fired_count[i], 0) << i;
	jiffies_to(J + 8);
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(fired_count[i], 1) << i;
}

class TimerNextEvent : public TimerWheel {
protected:
	board::machine m{board::config{.ncpus = 1}};
};

TEST_F(TimerNextEvent, FollowsTheEarliestBucketAndItsRemoval)
{
	constexpr k::u64 basem = 1000000000ull;
	EXPECT_EQ(k::hrtimer_get_next_event(), (k::u64)KTIME_MAX);
	EXPECT_EQ(k::get_next_timer_interrupt(J, basem), (k::u64)KTIME_MAX) << "empty wheel, no hrtimers";

	k::mod_timer(&timers[0], J + 10);
	k::mod_timer(&timers[1], J + 100);
	k::timer_setup(&timers[2], record, k::TIMER_DEFERRABLE);
	k::mod_timer(&timers[2], J + 3); // deferrable timers never wake the CPU
	EXPECT_EQ(k::get_next_timer_interrupt(J, basem), basem + 11 * TICK_NSEC);

	// The only timer of its bucket goes: the next query recomputes.
	EXPECT_EQ(k::timer_delete(&timers[0]), 1);
	EXPECT_EQ(k::get_next_timer_interrupt(J, basem), basem + 104 * TICK_NSEC);

	// A pinned timer due now: the next jiffy at the latest.
	k::timer_setup(&timers[3], record, k::TIMER_PINNED);
	k::mod_timer(&timers[3], J);
	EXPECT_EQ(k::get_next_timer_interrupt(J, basem), basem + TICK_NSEC);
}

TEST_F(TimerNextEvent, IdleMarkingNeedsMoreThanOneJiffy)
{
	constexpr k::u64 basem = 5000000000ull;
	k::mod_timer(&timers[0], J); // runs at J + 1
	bool idle = false;
	EXPECT_EQ(k::timer_base_try_to_set_idle(J, basem, &idle), basem + TICK_NSEC);
	EXPECT_FALSE(idle);
	EXPECT_FALSE(k::timer_base_is_idle());

	k::timer_delete(&timers[0]);
	k::mod_timer(&timers[0], J + 50);
	EXPECT_EQ(k::timer_base_try_to_set_idle(J, basem, &idle), basem + 51 * TICK_NSEC);
	EXPECT_TRUE(idle);
	EXPECT_TRUE(k::timer_base_is_idle());
	EXPECT_EQ(k::timer_base_try_to_set_idle(J, basem, &idle), (k::u64)KTIME_MAX) << "already idle";
	k::timer_clear_idle();
	EXPECT_FALSE(k::timer_base_is_idle());
}

TEST_F(TimerWheel, RoundingToWholeSeconds)
{
	// J is a multiple of 2^27; R the next multiple of 100 with room below.
	unsigned long R = J + (100 - J % 100) % 100 + 100;
	jiffies_to(R + 50);
	struct {
		unsigned long (*fn)(unsigned long, int);
		unsigned long j;
		int cpu;
		unsigned long want;
	} cases[] = {
		{k::__round_jiffies, R + 124, 0, R + 100},   // 24 past: down, still ahead
		{k::__round_jiffies, R + 125, 0, R + 200},   // 25 past: up
		{k::__round_jiffies, R + 60, 0, R + 100},    // up
		{k::__round_jiffies, R + 10, 0, R + 10},     // down would be in the past: unchanged
		{k::__round_jiffies, R + 115, 3, R + 91},    // skew 9: 124 -> 100, minus the skew
		{k::__round_jiffies_up, R + 200, 0, R + 300}, // a whole second goes to the next
		{k::__round_jiffies_up, R + 101, 0, R + 200},
	};
	for (auto &c : cases)
		EXPECT_EQ(c.fn(c.j, c.cpu) - R, c.want - R) << c.j - R << " cpu " << c.cpu;
	EXPECT_EQ(k::round_jiffies(R + 124), R + 100);
	EXPECT_EQ(k::round_jiffies_up(R + 200), R + 300);
	EXPECT_EQ(k::round_jiffies_relative(74), 50ul) << "R + 124 -> R + 100, returned relative";
	EXPECT_EQ(k::round_jiffies_up_relative(1), 50ul) << "R + 51 -> R + 100";
	EXPECT_EQ(k::__round_jiffies_relative(10, 0), 50ul) << "R + 60 -> R + 100";
}

} // namespace
