// Tick devices on CPU 0: selection, the first device taking the do-timer
// duty, the periodic tick advancing jiffies, the jiffies catch-up of a
// tickless CPU, one-shot switching and programming; the broadcast layer's
// one-shot delivery with the force mask, and the software broadcast device.
#include <gtest/gtest.h>
#include <cstring>
#include "board/board.h"
#include "fakes/fakes.h"
#include "morva/clockchips.h"
#include "morva/errno.h"
#include "morva/jiffies.h"
#include "morva/tick.h"
#include "support/log_console.h"
#include "time/time_support.h"
#include "../../kernel/time/tick-sched.h"

namespace k = kernel;

namespace {

int events;
int programmed;
long long last_programmed;
void count_event(k::clock_event_device *) { events++; }
int next_event_cb(unsigned long delta, k::clock_event_device *dev)
{
	programmed++;
	return 0;
}

// Registered devices stay on the kernel's lists: they outlive each test.
k::clock_event_device pool[24];
int pool_used;

class Tick : public ::testing::Test {
protected:
	static timetest::manual_monotonic &clock()
	{
		static timetest::manual_monotonic *m = new timetest::manual_monotonic;
		return *m;
	}
	void SetUp() override
	{
		now += 10000000000LL;
		clock().set(now);
		timetest::reset_tick_devices();
		k::tick_do_timer_cpu = k::DO_TIMER_BOOT;
		events = programmed = 0;
		fakes::reset_warnings();
	}
	void TearDown() override { timetest::reset_tick_devices(); }
	k::clock_event_device *device(const char *name, int rating, unsigned int features, const k::cpumask *mask)
	{
		k::clock_event_device *d = &pool[pool_used++];
		*d = {};
		d->name = name;
		d->rating = rating;
		d->features = features;
		d->cpumask = mask;
		d->irq = -1;
		d->set_next_event = next_event_cb;
		d->mult = 1u << 31;
		d->shift = 31; // 1 ns per cycle
		d->min_delta_ns = d->min_delta_ticks = 1000;
		d->max_delta_ns = d->max_delta_ticks = 0xffffffff;
		return d;
	}
	static inline k::s64 now = 0;
};

TEST_F(Tick, ReplacementRules)
{
	k::cpumask two = *k::cpumask_of(0);
	k::cpumask_set_cpu(1, &two);
	struct {
		int cur_rating;
		const k::cpumask *cur_mask;
		unsigned int cur_features;
		int new_rating;
		const k::cpumask *new_mask;
		unsigned int new_features;
		bool oneshot_mode;
		bool want;
	} cases[] = {
		{400, &two, CE_FEAT_ONESHOT, 300, k::cpumask_of(0), CE_FEAT_ONESHOT, false, true},  // local beats shared
		{300, k::cpumask_of(0), CE_FEAT_ONESHOT, 400, &two, CE_FEAT_ONESHOT, false, false}, // local stays
		{300, &two, CE_FEAT_ONESHOT, 300, &two, CE_FEAT_ONESHOT, false, false},            // equal: refused
		{300, &two, CE_FEAT_ONESHOT, 301, &two, CE_FEAT_ONESHOT, false, true},
		{0, nullptr, 0, 100, &two, CE_FEAT_PERIODIC, true, false},                         // one-shot mode needs one-shot
		{0, nullptr, 0, 100, &two, CE_FEAT_PERIODIC, false, true},
		{300, &two, CE_FEAT_ONESHOT, 500, &two, CE_FEAT_PERIODIC, false, false},           // loses one-shot
		{0, nullptr, 0, 100, k::cpumask_of(1), CE_FEAT_ONESHOT, false, false},             // not for this CPU
	};
	for (auto &c : cases) {
		k::clock_event_device cur = {}, nd = {};
		cur.rating = c.cur_rating;
		cur.cpumask = c.cur_mask;
		cur.features = c.cur_features;
		nd.rating = c.new_rating;
		nd.cpumask = c.new_mask;
		nd.features = c.new_features;
		nd.irq = -1;
		timetest::set_tick_oneshot(c.oneshot_mode);
		EXPECT_EQ(k::tick_check_replacement(c.cur_mask ? &cur : nullptr, &nd), c.want)
			<< c.cur_rating << " -> " << c.new_rating;
	}
	timetest::set_tick_oneshot(false);
}

TEST_F(Tick, FirstDeviceTakesTheDutyAndTicksJiffies)
{
	k::clock_event_device *d = device("periodic", 300, CE_FEAT_PERIODIC | CE_FEAT_ONESHOT, k::cpumask_of(0));
	k::clockevents_register_device(d);
	EXPECT_EQ(k::tick_get_cpu_device(0), d);
	EXPECT_EQ(k::tick_do_timer_cpu, 0);
	EXPECT_EQ(k::tick_next_period, now);
	EXPECT_TRUE(k::clockevent_state_periodic(d));
	EXPECT_EQ(d->event_handler, k::tick_handle_periodic);

	k::u64 j0 = k::get_jiffies_64();
	board::machine m{board::config{.ncpus = 1}};
	// The registration marked this CPU for the one-shot switch; here it
	// stays periodic (the switch has tests of its own).
	k::tick_get_tick_sched(0)->check_clocks = 0;
	for (int i = 0; i < 3; i++) {
		unsigned long flags = k::arch_local_irq_save();
		d->event_handler(d);
		k::arch_local_irq_restore(flags);
	}
	EXPECT_EQ(k::get_jiffies_64(), j0 + 3) << "one jiffy per tick of the duty holder";
	EXPECT_EQ(k::tick_next_period, now + 3 * (k::s64)TICK_NSEC);

	// Another CPU's tick would not advance them.
	k::tick_do_timer_cpu = 1;
	unsigned long flags = k::arch_local_irq_save();
	d->event_handler(d);
	k::arch_local_irq_restore(flags);
	EXPECT_EQ(k::get_jiffies_64(), j0 + 3);
}

TEST_F(Tick, EmulatedPeriodicTickProgramsEachPeriod)
{
	k::tick_next_period = now + 5000000;
	k::clock_event_device *d = device("oneshot", 300, CE_FEAT_ONESHOT, k::cpumask_of(0));
	k::tick_do_timer_cpu = 1; // jiffies are not this CPU's duty here
	k::clockevents_register_device(d);
	EXPECT_TRUE(k::clockevent_state_oneshot(d));
	EXPECT_EQ(d->next_event, now + 5000000);
	board::machine m{board::config{.ncpus = 1}};
	k::tick_get_tick_sched(0)->check_clocks = 0; // stays emulated periodic
	clock().set(now + 5000000);
	unsigned long flags = k::arch_local_irq_save();
	d->event_handler(d);
	k::arch_local_irq_restore(flags);
	EXPECT_EQ(d->next_event, now + 15000000);
}

TEST_F(Tick, TicklessCatchUpIsOneDivision)
{
	k::s64 grid = (now / (k::s64)TICK_NSEC + 1) * (k::s64)TICK_NSEC;
	k::tick_next_period = grid + 3; // off the grid: the start rounds it up
	k::last_jiffies_update = 0;
	EXPECT_EQ(k::tick_init_jiffy_update(), grid + (k::s64)TICK_NSEC);
	k::s64 next = k::tick_next_period;
	EXPECT_EQ(next % (k::s64)TICK_NSEC, 0);

	k::u64 j0 = k::get_jiffies_64();
	clock().set(next + 35000000);
	k::tick_do_update_jiffies64(next + 35000000);
	EXPECT_EQ(k::get_jiffies_64(), j0 + 4) << "35 ms past the next period";
	EXPECT_EQ(k::last_jiffies_update, next + 40000000) << "four periods on from the start value";
	EXPECT_EQ(k::tick_next_period, k::last_jiffies_update + (k::s64)TICK_NSEC);
	EXPECT_EQ(k::tick_next_period % (k::s64)TICK_NSEC, 0);
	unsigned long basej;
	EXPECT_EQ(k::get_jiffies_update(&basej), k::last_jiffies_update);
	EXPECT_EQ(basej, (unsigned long)(j0 + 4));

	// Before the next period: nothing; at it: one.
	k::tick_do_update_jiffies64(k::tick_next_period - 1);
	EXPECT_EQ(k::get_jiffies_64(), j0 + 4);
	k::s64 at = k::tick_next_period;
	clock().set(at);
	k::tick_do_update_jiffies64(at);
	EXPECT_EQ(k::get_jiffies_64(), j0 + 5);
	now = at;
}

TEST_F(Tick, OneShotSwitchAndProgramming)
{
	morva_test::LogConsole log;
	k::clock_event_device *dummy = device("dummy_timer", 100, CE_FEAT_DUMMY | CE_FEAT_ONESHOT, k::cpumask_of(0));
	k::tick_get_device(0)->evtdev = dummy;
	EXPECT_EQ(k::tick_switch_to_oneshot(count_event), -EINVAL);
	EXPECT_NE(log.out.find("Clockevents: could not switch to one-shot mode: dummy_timer is not functional."),
		  std::string::npos)
		<< log.out;
	k::tick_get_device(0)->evtdev = nullptr;
	EXPECT_EQ(k::tick_switch_to_oneshot(count_event), -EINVAL);
	EXPECT_NE(log.out.find("one-shot mode: no tick device"), std::string::npos);

	k::clock_event_device *d = device("oneshot", 300, CE_FEAT_ONESHOT | CE_FEAT_PERIODIC, k::cpumask_of(0));
	k::clockevents_register_device(d);
	EXPECT_EQ(k::tick_switch_to_oneshot(count_event), 0);
	EXPECT_TRUE(k::tick_oneshot_mode_active());
	EXPECT_TRUE(k::clockevent_state_oneshot(d));
	EXPECT_EQ(d->event_handler, count_event);

	EXPECT_EQ(k::tick_program_event(now + 1000000, 0), 0);
	EXPECT_EQ(d->next_event, now + 1000000);
	EXPECT_EQ(k::tick_program_event(now - 1, 0), -ETIME) << "in the past, not forced";
	// No stop callback: the device stays one-shot with nothing programmed.
	EXPECT_EQ(k::tick_program_event(KTIME_MAX, 0), 0);
	EXPECT_TRUE(k::clockevent_state_oneshot(d));
	EXPECT_EQ(d->next_event, KTIME_MAX);
}

TEST_F(Tick, OneShotBroadcastWithTheForceMask)
{
	// CPU 0's device stops in deep idle; a broadcast device keeps running.
	k::clock_event_device *bc = device("bc", 200, CE_FEAT_ONESHOT, k::cpumask_of(0));
	k::clockevents_register_device(bc);
	k::clock_event_device *local =
		device("local", 300, CE_FEAT_ONESHOT | CE_FEAT_STOPS_IN_IDLE | CE_FEAT_PERCPU, k::cpumask_of(0));
	local->set_state_shutdown = [](k::clock_event_device *) { return 0; };
	k::clockevents_register_device(local);
	ASSERT_EQ(k::tick_get_cpu_device(0), local);
	ASSERT_EQ(k::tick_get_broadcast_device()->evtdev, bc) << "the replaced device went to the broadcast layer";
	EXPECT_TRUE(k::tick_is_oneshot_available());

	ASSERT_EQ(k::tick_switch_to_oneshot(count_event), 0);
	EXPECT_TRUE(k::tick_broadcast_oneshot_active());
	EXPECT_EQ(bc->event_handler, k::tick_handle_oneshot_broadcast);

	// Entering deep idle hands the next event to the broadcast device.
	ASSERT_EQ(k::tick_program_event(now + 2000000, 1), 0);
	EXPECT_EQ(k::tick_broadcast_oneshot_control(k::BROADCAST_ENTER), 0);
	EXPECT_TRUE(k::cpumask_test_cpu(0, k::tick_get_broadcast_oneshot_mask()));
	EXPECT_TRUE(k::clockevent_state_shutdown(local));
	EXPECT_EQ(bc->next_event, now + 2000000);

	// The broadcast fires: CPU 0 is due and handled on the spot.
	clock().set(now + 2000000);
	bc->event_handler(bc);
	EXPECT_EQ(events, 1);

	// Leaving idle with its next event ahead: reprogrammed, nothing forced.
	local->next_event = now + 3000000;
	EXPECT_EQ(k::tick_broadcast_oneshot_control(k::BROADCAST_EXIT), 0);
	EXPECT_TRUE(k::clockevent_state_oneshot(local));
	EXPECT_EQ(k::tick_check_broadcast_expired(), 0);

	// Leaving idle after its event passed: the force mask, reported until
	// the next broadcast run delivers the tick.
	EXPECT_EQ(k::tick_broadcast_oneshot_control(k::BROADCAST_ENTER), 0);
	EXPECT_EQ(bc->next_event, now + 3000000);
	clock().set(now + 3500000);
	EXPECT_EQ(k::tick_broadcast_oneshot_control(k::BROADCAST_EXIT), 0);
	EXPECT_EQ(k::tick_check_broadcast_expired(), 1);
	bc->event_handler(bc);
	EXPECT_EQ(events, 2);
	EXPECT_EQ(k::tick_check_broadcast_expired(), 0);
	EXPECT_EQ(k::tick_broadcast_oneshot_control(k::BROADCAST_ENTER), 0) << "no longer forced";
	EXPECT_EQ(k::tick_broadcast_oneshot_control(k::BROADCAST_EXIT), 0);
	now += 4000000;
}

TEST_F(Tick, SoftwareBroadcastDeviceIsInstalled)
{
	k::tick_setup_hrtimer_broadcast();
	EXPECT_STREQ(k::ce_broadcast_hrtimer.name, "bc_hrtimer");
	EXPECT_EQ(k::tick_get_broadcast_device()->evtdev, &k::ce_broadcast_hrtimer) << "no other broadcast device";
	EXPECT_EQ(k::ce_broadcast_hrtimer.features, CE_FEAT_ONESHOT | CE_FEAT_KTIME | CE_FEAT_HRTIMER);
}

} // namespace
