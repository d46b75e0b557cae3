#include <gtest/gtest.h>
#include "morva/win_minmax.h"

using namespace kernel;

namespace {

struct Step {
	u32 t, meas, want;
};

void run(u32 (*fn)(minmax *, u32, u32, u32), u32 win, u32 t0, u32 v0, const std::vector<Step> &steps)
{
	minmax m;
	minmax_reset(&m, t0, v0);
	for (size_t i = 0; i < steps.size(); i++) {
		EXPECT_EQ(fn(&m, win, steps[i].t, steps[i].meas), steps[i].want) << "step " << i;
		EXPECT_EQ(minmax_get(&m), steps[i].want) << "step " << i;
	}
}

TEST(WinMinmax, RunningMinOverWindow)
{
	run(minmax_running_min, 100, 0, 100,
	    {
		    { 10, 50, 50 },   // new best: all three samples reset
		    { 20, 60, 50 },
		    { 40, 70, 50 },   // a quarter window on: second and third refreshed
		    { 70, 65, 50 },   // at or below the second: replaces second and third
		    { 115, 80, 65 },  // the best aged out: second promoted
		    { 120, 90, 65 },
		    { 180, 95, 90 },
		    { 300, 200, 200 }, // more than a window after the newest: reset to it
	    });
}

// After one promotion the new best can still be older than the window.
TEST(WinMinmax, BestAgesOutTwice)
{
	minmax m;
	minmax_reset(&m, 0, 10);
	EXPECT_EQ(minmax_running_min(&m, 100, 30, 20), 10u);
	EXPECT_EQ(minmax_running_min(&m, 100, 60, 30), 10u);
	EXPECT_EQ(minmax_running_min(&m, 100, 135, 40), 30u);
	EXPECT_EQ(m.s[0].t, 60u);
	EXPECT_EQ(m.s[1].t, 135u);
	EXPECT_EQ(m.s[2].t, 135u);
}

TEST(WinMinmax, RunningMaxMirrorsMin)
{
	run(minmax_running_max, 100, 0, 100,
	    {
		    { 10, 90, 100 },
		    { 40, 80, 100 },
		    { 110, 70, 80 },
		    { 120, 85, 85 }, // at or above the best: reset
		    { 400, 1, 1 },
	    });
}

TEST(WinMinmax, TimeMayWrap)
{
	run(minmax_running_min, 100, 0xfffffff0u, 10,
	    {
		    { 0x10, 20, 10 },  // 32 units later across the wrap
		    { 0x70, 30, 20 },  // 128 after the best: it ages out
		    { 0x80, 5, 5 },
	    });
}

} // namespace
