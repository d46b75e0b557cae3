// Dynamic queue limits: growth on starvation, shrinking by slack after the
// hold time, the bounds, reset, and stall detection from the history.
#include <gtest/gtest.h>

#include "morva/dynamic_queue_limits.h"

namespace k = kernel;

namespace {

class Dql : public ::testing::Test {
protected:
	k::dql d = {};
	void SetUp() override
	{
		k::jiffies = 1000;
		k::dql_init(&d, 100);
	}
	void TearDown() override { k::jiffies = (unsigned long)(-300 * 100); }
};

TEST_F(Dql, StarvedQueueGrows)
{
	d.limit = 1000;
	k::dql_queued(&d, 1500); // 500 over the limit
	k::dql_completed(&d, 1500); // drained while over: starved
	EXPECT_EQ(d.limit, 1000u + 1500);
	EXPECT_EQ(d.limit_mark, d.limit + 1500);
	EXPECT_EQ(d.prev_over_limit, 0u); // the limit changed
	EXPECT_EQ(d.prev_num_queued, 1500u);
	// Over again, and the previous batch completes: grows by the overshoot.
	k::dql_queued(&d, 3000);
	k::dql_completed(&d, 2000); // 1000 still in progress, over = 4500-1500-2500 = 500
	unsigned before = d.limit;
	EXPECT_EQ(d.prev_over_limit, 500u);
	k::dql_completed(&d, 1000);
	EXPECT_EQ(d.limit, before + (4500 - 4500) + 500);
}

TEST_F(Dql, SlackShrinksAfterHoldTime)
{
	d.limit = 4000;
	// Busy through every interval: 3000 queued ahead, completions of 1000,
	// slack = limit - 2 * 1000 = 2000 ... keep the lowest at 500 by a
	// completion of 1750 once.
	k::dql_queued(&d, 3000);
	k::dql_completed(&d, 1000);
	k::dql_queued(&d, 2000);
	k::jiffies += 10;
	k::dql_completed(&d, 1750); // slack 4000 - 3500 = 500
	EXPECT_EQ(d.lowest_slack, 500u);
	EXPECT_EQ(d.limit, 4000u);
	k::dql_queued(&d, 2000);
	k::jiffies += 100; // past slack_start_time + hold_time
	k::dql_completed(&d, 1000);
	EXPECT_EQ(d.limit, 3500u);
	EXPECT_EQ(d.lowest_slack, ~0u);
}

TEST_F(Dql, BoundsAndReset)
{
	d.limit_max = 2000;
	d.limit = 1000;
	k::dql_queued(&d, 5000);
	k::dql_completed(&d, 5000);
	EXPECT_EQ(d.limit, 2000u);
	EXPECT_EQ(d.prev_over_limit, 0u);
	d.limit_min = 1500;
	d.limit = 1500;
	d.stall_cnt = 3;
	d.stall_max = 40;
	k::dql_reset(&d);
	EXPECT_EQ(d.limit, 1500u);
	EXPECT_EQ(d.num_queued, 0u);
	EXPECT_EQ(d.stall_cnt, 3u);
	EXPECT_EQ(d.stall_max, 40);
	EXPECT_EQ(d.lowest_slack, ~0u);
	// A limit pulled under the minimum by slack stays at the minimum.
	k::dql_queued(&d, 3000);
	k::dql_completed(&d, 100);
	k::dql_queued(&d, 100);
	k::jiffies += 200;
	k::dql_completed(&d, 100);
	EXPECT_GE(d.limit, 1500u);
	EXPECT_LE(d.limit, 2000u);
}

TEST_F(Dql, StallDetection)
{
	// Disabled: last_completion_time stays.
	unsigned long t0 = d.last_completion_time;
	k::dql_queued(&d, 100);
	k::jiffies += 50;
	k::dql_completed(&d, 100);
	EXPECT_EQ(d.last_completion_time, t0);

	d.stall_thrs = 10;
	k::dql_reset(&d);
	unsigned long start = k::jiffies;
	k::jiffies = start + 10;
	k::dql_queued(&d, 100); // the only data, 90 jiffies before the completion
	k::jiffies = start + 100;
	k::dql_completed(&d, 100);
	EXPECT_EQ(d.stall_cnt, 1u);
	EXPECT_EQ(d.stall_max, 90);
	EXPECT_EQ(d.last_completion_time, start + 100);

	// Completions within the threshold count nothing.
	k::jiffies += 5;
	k::dql_queued(&d, 10);
	k::jiffies += 4;
	k::dql_completed(&d, 10);
	EXPECT_EQ(d.stall_cnt, 1u);
	EXPECT_EQ(d.last_completion_time, (unsigned long)k::jiffies);
	// Data queued 5 jiffies before a completion 10 after the last one:
	// a stall of 5, the maximum stays 90.
	k::jiffies += 5;
	k::dql_queued(&d, 10);
	k::jiffies += 5;
	k::dql_completed(&d, 10);
	EXPECT_EQ(d.stall_cnt, 2u);
	EXPECT_EQ(d.stall_max, 90);
}

TEST_F(Dql, OverCompletionIsFatal)
{
	k::dql_queued(&d, 10);
	EXPECT_DEATH(k::dql_completed(&d, 11), "");
}

} // namespace
