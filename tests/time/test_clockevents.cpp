// Clock-event devices: conversion, the state machine, programming with the
// minimum-delta retry, registration and unbinding.
#include <gtest/gtest.h>
#include <cstring>
#include "fakes/fakes.h"
#include "morva/clockchips.h"
#include "morva/errno.h"
#include "morva/ktime.h"
#include "time/time_support.h"

namespace k = kernel;

namespace {

timetest::manual_counter ctr;
int calls[5];
int next_event_calls;
bool refuse;
// Registered devices stay on the kernel's lists: they outlive each test.
k::clock_event_device pool[16];
int pool_used;

int cb_shutdown(k::clock_event_device *) { return ++calls[0], 0; }
int cb_periodic(k::clock_event_device *) { return ++calls[1], 0; }
int cb_oneshot(k::clock_event_device *) { return ++calls[2], 0; }
int cb_stopped(k::clock_event_device *) { return ++calls[3], 0; }
int cb_next(unsigned long, k::clock_event_device *) { return ++next_event_calls, refuse ? -ETIME : 0; }

class ClockEvents : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		timetest::manual_setup(ctr, "ce-clock", 54000000, 56, 0);
		timetest::boot_on(ctr);
		ctr.count += 54000000; // a second after boot
	}
	void SetUp() override
	{
		memset(calls, 0, sizeof(calls));
		next_event_calls = 0;
		refuse = false;
		fakes::reset_warnings();
		timetest::reset_tick_devices();
		d = &pool[pool_used++];
		*d = {};
		d->name = "test";
		d->features = CE_FEAT_ONESHOT | CE_FEAT_PERIODIC;
		d->set_state_shutdown = cb_shutdown;
		d->set_state_periodic = cb_periodic;
		d->set_state_oneshot = cb_oneshot;
		d->set_state_oneshot_stopped = cb_stopped;
		d->set_next_event = cb_next;
		d->cpumask = k::cpumask_of(0);
		d->min_delta_ticks = 0xf;
		d->max_delta_ticks = 0xffffffff;
	}
	k::clock_event_device *d;
};

TEST_F(ClockEvents, DeltaConversionRounding)
{
	struct {
		k::u32 mult, shift;
		unsigned long latch;
		k::u64 want;
	} cases[] = {
		{231928234, 32, 0xf, 1000},             // 15 cycles at 54 MHz: 277 ns, raised to 1 us
		{231928234, 32, 54000, 1000000},        // 1 ms, rounded up
		{1u << 31, 31, 0xffffffff, 0xffffffff}, // 1 ns per cycle
		{1, 40, 0xffffffff, ~0ull},             // the shift overflows: saturated, then divided by 1
	};
	for (auto &c : cases) {
		d->mult = c.mult;
		d->shift = c.shift;
		EXPECT_EQ(k::clockevent_delta2ns(c.latch, d), c.want) << c.latch;
	}
}

TEST_F(ClockEvents, StateChangesCallOnlyWhatIsNeeded)
{
	// Another CPU's own device registered here: neither this CPU's tick nor
	// the broadcast layer takes it, so it stays detached.
	d->cpumask = k::cpumask_of(1);
	d->features |= CE_FEAT_PERCPU;
	k::clockevents_config_and_register(d, 54000000, 0xf, 0xffffffff);
	EXPECT_TRUE(k::clockevent_state_detached(d));
	EXPECT_EQ(d->min_delta_ns, 1000u);

	k::clockevents_switch_state(d, k::CE_PERIODIC);
	k::clockevents_switch_state(d, k::CE_PERIODIC);
	EXPECT_EQ(calls[1], 1) << "the same state twice calls once";

	// One-shot stopped only from one-shot: warns once, state kept.
	k::clockevents_switch_state(d, k::CE_ONESHOT_STOPPED);
	k::clockevents_switch_state(d, k::CE_ONESHOT_STOPPED);
	EXPECT_TRUE(k::clockevent_state_periodic(d));
	EXPECT_EQ(calls[3], 0);
	EXPECT_EQ(fakes::warn_count(), 1);
	EXPECT_NE(fakes::last_warn().text.find("Current state: 2"), std::string::npos);

	k::clockevents_switch_state(d, k::CE_ONESHOT);
	k::clockevents_switch_state(d, k::CE_ONESHOT_STOPPED);
	EXPECT_TRUE(k::clockevent_state_oneshot_stopped(d));
	k::clockevents_shutdown(d);
	EXPECT_EQ(d->next_event, KTIME_MAX);
	EXPECT_EQ(calls[0], 1);

	// A dummy device only records states; without the feature the switch
	// is refused.
	k::clock_event_device dummy = {};
	dummy.features = CE_FEAT_DUMMY;
	k::clockevents_switch_state(&dummy, k::CE_ONESHOT);
	EXPECT_TRUE(k::clockevent_state_oneshot(&dummy));
	d->features = CE_FEAT_ONESHOT;
	k::clockevents_switch_state(d, k::CE_PERIODIC);
	EXPECT_TRUE(k::clockevent_state_shutdown(d));
}

TEST_F(ClockEvents, ProgrammingAndTheMinimumDeltaRetry)
{
	k::clockevents_config_and_register(d, 54000000, 0xf, 0xffffffff);
	k::clockevents_switch_state(d, k::CE_ONESHOT);
	k::ktime_t now = k::ktime_get();

	EXPECT_EQ(k::clockevents_program_event(d, now + 1000000, false), 0);
	EXPECT_EQ(next_event_calls, 1);
	EXPECT_EQ(k::clockevents_program_event(d, now, false), -ETIME) << "due now counts as passed";
	EXPECT_EQ(next_event_calls, 1);

	// A device that always refuses: exactly ten forced attempts.
	refuse = true;
	unsigned long retries = d->retries;
	EXPECT_EQ(k::clockevents_program_event(d, now + 1000000, true), -ETIME);
	EXPECT_EQ(d->retries - retries, 10ul);
	EXPECT_EQ(d->next_event, now + 10 * (k::s64)d->min_delta_ns) << "the last attempt asked for ten minimums";

	// Shut down: nothing is programmed, nothing counted.
	k::clockevents_shutdown(d);
	retries = d->retries;
	EXPECT_EQ(k::clockevents_program_event(d, now + 5, true), 0) << "shut down: nothing to program";
	EXPECT_EQ(d->next_event, now + 5);
	EXPECT_EQ(d->retries, retries);
	EXPECT_EQ(k::clockevents_program_event(d, -1, false), -ETIME);
}

TEST_F(ClockEvents, RegistrationMasksAndUnbinding)
{
	k::cpumask saved = k::__cpu_possible_mask;
	k::__cpu_possible_mask.bits[0] = 0x3;
	timetest::reset_tick_devices();

	// Registered first: the tick device of CPU 0 until a better one comes.
	k::clock_event_device *spare = &pool[pool_used++];
	*spare = *d;
	spare->name = "spare";
	spare->rating = 50;
	spare->irq = -1;
	spare->cpumask = cpu_possible_mask;
	k::clockevents_config_and_register(spare, 54000000, 0xf, 0xffffffff);
	EXPECT_EQ(k::tick_get_cpu_device(0), spare);

	// The higher rating replaces it; the released one is offered again and
	// the broadcast layer takes it.
	d->rating = 100;
	d->irq = -1;
	d->cpumask = cpu_all_mask;
	k::clockevents_config_and_register(d, 54000000, 0xf, 0xffffffff);
	EXPECT_EQ(d->cpumask, cpu_possible_mask);
	EXPECT_NE(fakes::last_warn().text.find("test cpumask == cpu_all_mask, using cpu_possible_mask instead"),
		  std::string::npos);
	EXPECT_EQ(k::tick_get_cpu_device(0), d);
	EXPECT_EQ(k::tick_get_broadcast_device()->evtdev, spare);

	// Below both users: detached.
	k::clock_event_device *low = &pool[pool_used++];
	*low = *spare;
	low->name = "low";
	low->rating = 10;
	k::clockevents_config_and_register(low, 54000000, 0xf, 0xffffffff);
	EXPECT_TRUE(k::clockevent_state_detached(low));

	EXPECT_EQ(k::unbind_device_store(0, "0123456789abcdef0123456789abcdef", 32), -EINVAL);
	EXPECT_EQ(k::unbind_device_store(0, "nosuch\n", 7), -ENODEV);

	// The broadcast device is busy; the own CPU's tick device is replaced
	// by the best detached one.
	EXPECT_EQ(k::unbind_device_store(0, "spare\n", 6), -EBUSY);
	EXPECT_EQ(k::unbind_device_store(0, "test\n", 5), 5);
	EXPECT_EQ(k::tick_get_cpu_device(0), low);

	// A detached device simply goes.
	k::clock_event_device *extra = &pool[pool_used++];
	*extra = *spare;
	extra->name = "extra";
	extra->rating = 5;
	k::clockevents_config_and_register(extra, 54000000, 0xf, 0xffffffff);
	EXPECT_TRUE(k::clockevent_state_detached(extra));
	EXPECT_EQ(k::unbind_device_store(0, "extra", 5), 5);
	EXPECT_EQ(k::unbind_device_store(0, "extra", 5), -ENODEV);
	timetest::reset_tick_devices();
	k::__cpu_possible_mask = saved;
}

} // namespace
