/*
 * Checks event proportions that decay over time: a new period shifts the global count right once
 * per elapsed period, while a participant's count catches up only later, for instance when its
 * fraction is read. The fixture holds one global count and two participants measured against it.
 * Tests fill the counters directly or through the add functions, then compare exact sums, so each
 * expected value follows from shifts and integer division.
 */
#include <gtest/gtest.h>
#include "morva/flex_proportions.h"

using namespace kernel;

namespace {

struct Fprop : ::testing::Test {
	fprop_global p{};
	fprop_local_percpu a{}, b{};
	void SetUp() override
	{
		ASSERT_EQ(fprop_global_init(&p, GFP_KERNEL), 0);
		ASSERT_EQ(fprop_local_init_percpu(&a, GFP_KERNEL), 0);
		ASSERT_EQ(fprop_local_init_percpu(&b, GFP_KERNEL), 0);
	}
	void TearDown() override
	{
		fprop_local_destroy_percpu(&b);
		fprop_local_destroy_percpu(&a);
		fprop_global_destroy(&p);
	}
	// Not a passive read: it first ages the participant to the global period. The 99s make a
	// result that was not written show up.
	std::pair<unsigned long, unsigned long> frac(fprop_local_percpu *pl)
	{
		unsigned long n = 99, d = 99;
		fprop_fraction_percpu(&p, pl, &n, &d);
		return { n, d };
	}
};

TEST_F(Fprop, NewPeriodHalvesTheGlobalCount)
{
	EXPECT_EQ(percpu_counter_sum(&p.events), 1);
	EXPECT_FALSE(fprop_new_period(&p, 1)); // only the initial 1: nothing to age
	EXPECT_EQ(p.period, 0u);
	EXPECT_EQ(percpu_counter_sum(&p.events), 1);

	percpu_counter_set(&p.events, 100);
	EXPECT_TRUE(fprop_new_period(&p, 1));
	EXPECT_EQ(percpu_counter_sum(&p.events), 50);
	EXPECT_EQ(p.period, 1u);
	EXPECT_TRUE(fprop_new_period(&p, 2));
	EXPECT_EQ(percpu_counter_sum(&p.events), 12); // 50 >> 2
	EXPECT_EQ(p.period, 3u);
	EXPECT_TRUE(fprop_new_period(&p, 64)); // everything goes
	EXPECT_EQ(percpu_counter_sum(&p.events), 0);
	// 1 + 2 + 64: the period advances by the full step even when the count drops to 0.
	EXPECT_EQ(p.period, 67u);
}

TEST_F(Fprop, ParticipantsAgeWhenTouched)
{
	__fprop_add_percpu(&p, &a, 80);
	__fprop_add_percpu(&p, &b, 80);
	// Each add also goes into the global count: 1 + 80 + 80.
	EXPECT_EQ(percpu_counter_sum(&p.events), 161);
	ASSERT_TRUE(fprop_new_period(&p, 3));
	EXPECT_EQ(percpu_counter_sum(&p.events), 20); // 161 >> 3
	// Three periods behind: 80 becomes 10 on the next read.
	auto [n, d] = frac(&a);
	EXPECT_EQ(a.period, 3u);
	EXPECT_EQ(percpu_counter_sum(&a.events), 10);
	EXPECT_EQ(n, 10u);
	EXPECT_EQ(d, 20u);

	// 32 or more periods behind: reset to 0.
	ASSERT_TRUE(fprop_new_period(&p, 32));
	// Called only for its ageing; b was never touched since period 0.
	frac(&b);
	EXPECT_EQ(percpu_counter_sum(&b.events), 0);
	EXPECT_EQ(b.period, 35u);
}

TEST_F(Fprop, FractionBounds)
{
	// Both counts 0: 0 / 1.
	percpu_counter_set(&p.events, 0);
	EXPECT_EQ(frac(&a), std::make_pair(0ul, 1ul));
	// A participant above the global count: num / num.
	percpu_counter_set(&a.events, 500);
	percpu_counter_set(&p.events, 200);
	EXPECT_EQ(frac(&a), std::make_pair(500ul, 500ul));
	// A negative count is reported as 0, not as a negative share.
	percpu_counter_set(&a.events, -5);
	EXPECT_EQ(frac(&a), std::make_pair(0ul, 200ul));
}

// The cap is max_frac / 1024. Adding x raises both counts, so x may grow while (40 + x) / (100 +
// x) is below the cap: for 512, x = 20 gives 60 / 120, exactly half.
TEST_F(Fprop, AddMaxCapsTheShare)
{
	struct {
		int max_frac;
		long nr;
		long added;
	} cases[] = {
		{ 512, 50, 20 },    // tmp = 100*512 - 40*1024 = 10240; ceil(10240 / 512)
		{ 512, 10, 10 },    // 10*512 < 10240: all of it
		{ 300, 50, 0 },     // 40 / 100 is above 300 / 1024 already
		{ 1024, 50, 50 },   // no cap
		{ -1, 50, 50 },     // negative: never limits
		{ 1023, 1000, 1000 },   // tmp = 100*1023 - 40*1024 = 61340, room 1 each
		{ 1023, 70000, 61340 },
	};
	for (auto &c : cases) {
		// Both counts are set again for each case, so earlier additions do not carry over.
		percpu_counter_set(&a.events, 40);
		percpu_counter_set(&p.events, 100);
		__fprop_add_percpu_max(&p, &a, c.max_frac, c.nr);
		EXPECT_EQ(percpu_counter_sum(&a.events), 40 + c.added) << c.max_frac << " " << c.nr;
		EXPECT_EQ(percpu_counter_sum(&p.events), 100 + c.added) << c.max_frac << " " << c.nr;
	}
}

} // namespace
