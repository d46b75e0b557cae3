// Grace-period sequence arithmetic: phases, snapshots and their wrap-aware
// comparisons, and the cookies built on them.
#include <gtest/gtest.h>
#include "../../kernel/rcu/rcu.h"

using namespace kernel;

namespace {

// These tests check the arithmetic of grace-period numbers, where beginning a period adds 1 and
// ending it moves on to the next multiple of 4. A snapshot names the value at which a full period
// will have passed, and the done checks compare a later number with it. Many inputs sit just below
// zero, so that the unsigned wrap falls inside the test.
TEST(RcuSeq, StartsAtMinus1200AndWrapsAfter300Periods)
{
	unsigned long s = RCU_GP_SEQ_INIT;
	EXPECT_EQ((long)s, -1200);
	unsigned long cookie = seq_snap(&s); // taken idle, before the wrap
	EXPECT_EQ(cookie, s + 4);
	for (int i = 0; i < 299; i++) {
		seq_begin(&s);
		seq_end(&s);
	}
	// 299 periods of 4 add 1196, and -1200 + 1196 = -4, one period before the wrap.
	EXPECT_EQ((long)s, -4);
	EXPECT_TRUE(seq_done(&s, cookie));
	unsigned long late = seq_snap(&s);
	EXPECT_EQ(late, 0ul);
	EXPECT_FALSE(seq_done(&s, late));
	EXPECT_FALSE(seq_done_exact(&s, late));
	seq_begin(&s); // the 300th period
	EXPECT_EQ((long)s, -3);
	EXPECT_FALSE(seq_done(&s, late));
	seq_end(&s);
	EXPECT_EQ(s, 0ul);
	EXPECT_TRUE(seq_done(&s, late));
	EXPECT_TRUE(seq_done(&s, cookie)); // still done from across the wrap
	EXPECT_TRUE(seq_done_exact(&s, cookie));
}

TEST(RcuSeq, SnapshotIsNextPeriodIdleAndOneAfterWhenRunning)
{
	// A running period may have begun too early to cover the caller, so the one after it is
	// needed: 401 gives 408, while idle 8 gives 12.
	struct {
		unsigned long v;
		bool running;
	} cases[] = { { 0, false }, { 8, false }, { 0ul - 4, false }, { (unsigned long)-1200, false },
		      { 0, true }, { 0ul - 4, true }, { 400, true } };
	for (auto &c : cases) {
		unsigned long s = c.v + (c.running ? 1 : 0);
		EXPECT_EQ(seq_snap(&s), c.v + (c.running ? 8 : 4)) << c.v << " running " << c.running;
		EXPECT_EQ(seq_state(seq_snap(&s)), 0ul);
	}
}

TEST(RcuSeq, DoneExactCountsOnlyTheTenValuesBelow)
{
	const unsigned long snap = 100;
	// For snapshot 100 the exact form reports only 90 to 99 as not done. At 89 the distance is 11,
	// so it reads as done where the plain form does not.
	struct {
		unsigned long s;
		bool done, exact;
	} cases[] = {
		{ 100, true, true }, { 101, true, true }, { 99, false, false }, { 90, false, false },
		{ 89, false, true }, // more than 10 behind: reads as done
		{ 0ul - 1000, false, true }, { 100 + (1ul << 31) - 1, true, true },
	};
	for (auto &c : cases) {
		EXPECT_EQ(seq_done_val(c.s, snap), c.done) << c.s;
		EXPECT_EQ(seq_done_exact_val(c.s, snap), c.exact) << c.s;
	}
	// The same across zero.
	EXPECT_FALSE(seq_done_exact_val(0ul - 8, 0));
	EXPECT_TRUE(seq_done_exact_val(0ul - 12, 0));
}

TEST(RcuSeq, PeriodComparisons)
{
	// Going from 5 to 8 ends the running period without starting another, while 5 to 9 does both.
	struct {
		unsigned long old, nw;
		bool completed, newgp;
	} cases[] = {
		{ 4, 4, false, false }, { 4, 5, false, true },  { 4, 8, true, true },   { 5, 8, true, false },
		{ 5, 9, true, true },   { 5, 5, false, false }, { 0ul - 4, 1, true, true },
	};
	for (auto &c : cases) {
		EXPECT_EQ(seq_completed_gp(c.old, c.nw), c.completed) << c.old << "->" << c.nw;
		EXPECT_EQ(seq_new_gp(c.old, c.nw), c.newgp) << c.old << "->" << c.nw;
	}
	// A request for snap 8 counts as started once the period ending there runs.
	EXPECT_FALSE(seq_started_val(4, 8));
	EXPECT_TRUE(seq_started_val(5, 8));
	EXPECT_TRUE(seq_started_val(8, 8));
	EXPECT_TRUE(seq_started_val(1, 0ul - 4 + 8));
}

TEST(RcuSeq, EndGivesNextIdleValue)
{
	for (unsigned long v : { 0ul, 4ul, 0ul - 4, 1200ul }) {
		unsigned long s = v;
		seq_begin(&s);
		EXPECT_EQ(seq_state(s), 1ul);
		EXPECT_EQ(seq_endval(s), v + 4);
		seq_end(&s);
		EXPECT_EQ(s, v + 4);
		// For 0ul - 4 the period counter is at its maximum, so the mask brings the expected value
		// back to 0.
		EXPECT_EQ(seq_ctr(s), (seq_ctr(v) + 1) & (~0ul >> SEQ_CTR_SHIFT));
	}
}

} // namespace
