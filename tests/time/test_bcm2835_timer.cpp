// The BCM2835 system timer driver against the board's register model.
#include <gtest/gtest.h>
#include "board/board.h"
#include "fakes/time_neighbours_fake.h"
#include "morva/bcm2835_timer.h"
#include "morva/clockchips.h"
#include "morva/errno.h"
#include "morva/interrupt.h"
#include "morva/irqdesc.h"
#include "morva/sched_clock.h"
#include "support/log_console.h"
#include "time/time_support.h"

namespace k = kernel;

namespace {

constexpr int IRQ = 35; // the ARMCTRL number of channel 3 on raspi2b
int events;
void count_event(k::clock_event_device *) { events++; }

k::clock_event_device *registered_device()
{
	return timetest::tick_user("timer");
}

// One machine for the program: a failed set-up that got as far as the
// clock source keeps reading the counter through its mapping.
class Bcm2835Timer : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		mach = new board::machine();
		hw = board::bcm2835_systimer_attach();
		base = k::hosted_ioremap(board::bcm2835_systimer_base, 0x1000);
		timetest::manual_setup(ctr, "bcm-test-clock", 54000000, 56, 0);
		timetest::boot_on(ctr);
	}
	static void TearDownTestSuite() { delete mach; }
	static board::machine *mach;
	static board::bcm2835_systimer *hw;
	static void __iomem *base;
	static timetest::manual_counter ctr;
};
board::machine *Bcm2835Timer::mach;
board::bcm2835_systimer *Bcm2835Timer::hw;
void __iomem *Bcm2835Timer::base;
timetest::manual_counter Bcm2835Timer::ctr;

TEST_F(Bcm2835Timer, SetupFailures)
{
	morva_test::LogConsole log;
	struct {
		k::bcm2835_timer_desc desc;
		int ret;
		const char *msg;
	} cases[] = {
		{{nullptr, "timer", 0, 1000000, IRQ}, -ENXIO, "Can't remap registers"},
		{{base, "timer", -EINVAL, 0, IRQ}, -EINVAL, "Can't read clock-frequency"},
		{{base, "timer", 0, 1000000, 0}, -EINVAL, "Can't parse IRQ"},
	};
	for (auto &c : cases) {
		log.out.clear();
		EXPECT_EQ(k::bcm2835_timer_setup(&c.desc), c.ret) << c.msg;
		EXPECT_TRUE(log.has(c.msg)) << log.out;
	}
	// A line another device holds unshared.
	log.out.clear();
	fakes::irq_line(IRQ, false);
	int owner;
	ASSERT_EQ(k::request_irq(IRQ, [](int, void *) { return k::IRQ_HANDLED; }, 0, "other", &owner), 0);
	k::bcm2835_timer_desc d = {base, "timer", 0, 1000000, IRQ};
	EXPECT_EQ(k::bcm2835_timer_setup(&d), -EBUSY);
	EXPECT_TRUE(log.has("genirq: Flags mismatch irq 35.")) << log.out;
	EXPECT_TRUE(log.has("Can't set up timer IRQ"));
	EXPECT_STREQ((const char *)k::free_irq(IRQ, &owner), "other");
	EXPECT_EQ(fakes::irq_action(IRQ), nullptr);
}

TEST_F(Bcm2835Timer, OneShotEventsOnTheRegisterModel)
{
	timetest::reset_tick_devices();
	fakes::reset_irqs();
	fakes::irq_line(IRQ, false);
	morva_test::LogConsole log;
	board::bcm2835_systimer_set_count(hw, 0xfffff000); // just below the low word's wrap
	k::bcm2835_timer_desc d = {base, "timer", 0, 1000000, IRQ};
	ASSERT_EQ(k::bcm2835_timer_setup(&d), 0);
	EXPECT_TRUE(log.has("bcm2835: system timer (irq = 35)"));
	EXPECT_TRUE(log.has("sched_clock: 32 bits at 1000kHz, resolution 1000ns"));

	const k::irqaction *act = fakes::irq_action(IRQ);
	ASSERT_NE(act, nullptr);
	EXPECT_EQ(act->next, nullptr);
	EXPECT_EQ(act->flags & (k::IRQF_TIMER | k::IRQF_SHARED), k::IRQF_TIMER | k::IRQF_SHARED);
	k::irq_desc *line = k::irq_to_desc(IRQ);
	EXPECT_TRUE(k::irqd_is_started(&line->irq_data));
	k::clock_event_device *ce = registered_device();
	ASSERT_NE(ce, nullptr);
	EXPECT_EQ(ce->rating, 300);
	EXPECT_EQ(ce->max_delta_ticks, 0x7ffffffful);
	EXPECT_EQ(ce->cpumask, k::cpumask_of(0));
	ce->event_handler = count_event;

	// The counter moves 5 us between the driver's two reads: a compare
	// closer than that is already behind it.
	board::bcm2835_systimer_set_read_step(hw, 5);
	struct {
		unsigned long delta;
		int ret;
	} cases[] = {{0, -ETIME}, {3, -ETIME}, {5, -ETIME}, {6, 0}, {0x1000 + 100, 0}};
	for (auto &c : cases)
		EXPECT_EQ(ce->set_next_event(c.delta, ce), c.ret) << c.delta;
	board::bcm2835_systimer_set_read_step(hw, 0);

	// The last compare lies past the low word's wrap: not matched yet, so
	// the shared line is not ours.
	EXPECT_EQ(board::bcm2835_systimer_status(hw) & 8, 0u);
	EXPECT_EQ(fakes::irq_raise(IRQ), 0);
	EXPECT_EQ(events, 0);
	EXPECT_EQ(line->irqs_unhandled, 1u) << "an unclaimed delivery";
	board::advance_ns((0x1000 + 200) * 1000ull);
	EXPECT_EQ(board::bcm2835_systimer_status(hw) & 8, 8u);
	EXPECT_EQ(fakes::irq_raise(IRQ), 0);
	EXPECT_EQ(events, 1);
	EXPECT_EQ(line->irqs_unhandled, 1u) << "claimed";
	EXPECT_EQ(board::bcm2835_systimer_status(hw) & 8, 0u) << "the handler clears the match";
}

} // namespace
