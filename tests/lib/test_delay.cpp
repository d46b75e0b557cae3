// Delay loops: the loop arithmetic, timer registration rules and the timer
// forms against a fake free-running counter.
#include <gtest/gtest.h>
#include <string>
#include "morva/delay.h"
#include "morva/errno.h"
#include "arch/logcap.h"

using namespace kernel;

namespace {

// Fake counter: every read advances it by one tick.
unsigned long ticks, reads;
unsigned long read_fake()
{
	reads++;
	return ticks++;
}

bool logged(const char *text)
{
	for (auto &l : logcap::lines())
		if (l.find(text) != std::string::npos)
			return true;
	return false;
}

TEST(Delay, LoopArithmetic)
{
	EXPECT_EQ(__loop_xloops_to_loops(0, 123456), 0ul);
	// 1 us at lpj 500000: product 0x18_fffd3780: 2 * 0x18 + 1.
	EXPECT_EQ(__loop_xloops_to_loops(UDELAY_MULT, 500000), 49ul);
	// Product 3 * 2^31 = 0x1_80000000: 2 * 1 + 1.
	EXPECT_EQ(__loop_xloops_to_loops(1ul << 31, 3), 3ul);
	EXPECT_EQ(__loop_xloops_to_loops(1ul << 31, 4), 4ul) << "no low word, no extra loop";
	EXPECT_EQ(__loop_xloops_to_loops(1, 1), 1ul);
	loops_per_jiffy = 1000;
	__loop_udelay(10); // runs, terminates
	__loop_const_udelay(0);
	__loop_delay(1);
}

TEST(Delay, TimerRegistrationAndTimerForms)
{
	unsigned long v;
	EXPECT_EQ(read_current_timer(&v), -ENXIO);
	EXPECT_EQ(arm_delay_ops.udelay, __loop_udelay);

	logcap::reset();
	struct delay_timer coarse = {read_fake, 999000};
	register_current_timer_delay(&coarse);
	EXPECT_TRUE(logged("which has insufficient resolution of 1001ns"));
	EXPECT_EQ(arm_delay_ops.udelay, __loop_udelay);

	struct delay_timer mhz = {read_fake, 1000000};
	logcap::reset();
	register_current_timer_delay(&mhz);
	EXPECT_TRUE(logged("Switching to timer-based delay loop, resolution 1000ns"));
	EXPECT_EQ(arm_delay_ops.ticks_per_jiffy, 10000ul);

	struct delay_timer fine = {read_fake, 54000000};
	logcap::reset();
	register_current_timer_delay(&fine);
	EXPECT_TRUE(logged("Switching to timer-based delay loop, resolution 18ns"));
	EXPECT_EQ(arm_delay_ops.ticks_per_jiffy, 540000ul);
	EXPECT_EQ(lpj_fine, 540000ul);

	logcap::reset();
	register_current_timer_delay(&fine); // equal resolution
	EXPECT_TRUE(logged("Ignoring duplicate/late registration of read_current_timer delay"));

	EXPECT_EQ(read_current_timer(&v), 0);

	// 1 us at 54 MHz: 53 ticks (rounded down); 1000 us: 53999.
	ticks = 0;
	reads = 0;
	udelay(1);
	EXPECT_EQ(reads, 54ul) << "start read + reads until 53 ticks passed";
	ticks = 0xffffffa0; // the count wraps during the wait
	reads = 0;
	__udelay(1000);
	EXPECT_EQ(reads, 54000ul);
	reads = 0;
	__const_udelay(0);
	EXPECT_EQ(reads, 2ul) << "xloops 0 returns at once";

	EXPECT_EQ(calibrate_delay_is_known(), 540000ul);
	struct delay_timer finer = {read_fake, 100000000};
	logcap::reset();
	register_current_timer_delay(&finer);
	EXPECT_TRUE(logged("Ignoring duplicate/late registration")) << "after calibration";
	EXPECT_EQ(arm_delay_ops.ticks_per_jiffy, 540000ul);
}

} // namespace
