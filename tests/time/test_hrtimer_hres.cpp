// High-resolution mode on CPU 0: its tick device in one-shot mode with
// hrtimer_interrupt as handler, the device programmed for the first expiry,
// and the hang guard of an interrupt that cannot catch up.
#include <gtest/gtest.h>
#include "morva/clockchips.h"
#include "morva/hrtimer.h"
#include "morva/tick.h"
#include "support/log_console.h"
#include "time/time_support.h"

namespace k = kernel;

namespace {

int set_next(unsigned long, k::clock_event_device *) { return 0; }

k::clock_event_device dev;
k::s64 step;

timetest::manual_monotonic &clock()
{
	static timetest::manual_monotonic *m = new timetest::manual_monotonic;
	return *m;
}

// Always due again: each run takes `step` of time and re-arms half a step
// after the time it started at, which has passed by the time the device
// is programmed.
k::hrtimer_restart always_due(k::hrtimer *t)
{
	k::s64 started = k::ktime_get();
	clock().set(started + step);
	k::hrtimer_set_expires(t, started + step / 2);
	return k::HRTIMER_RESTART;
}

void interrupt()
{
	unsigned long flags = k::arch_local_irq_save();
	k::hrtimer_interrupt(&dev);
	k::arch_local_irq_restore(flags);
}

TEST(HrtimerHres, HangGuardDelaysTheNextEvent)
{
	clock().set(1000000000);
	timetest::reset_tick_devices();
	dev = {};
	dev.name = "hres-test";
	dev.features = CE_FEAT_ONESHOT;
	dev.rating = 300;
	dev.irq = -1;
	dev.cpumask = k::cpumask_of(0);
	dev.set_next_event = set_next;
	dev.mult = 1u << 31;
	dev.shift = 31;
	dev.min_delta_ns = dev.min_delta_ticks = 1000;
	dev.max_delta_ns = dev.max_delta_ticks = 0xffffffff;
	k::clockevents_register_device(&dev);
	ASSERT_EQ(k::tick_get_cpu_device(0), &dev);
	// What the switch to high resolution leaves.
	ASSERT_EQ(k::tick_init_highres(), 0);
	k::hrtimer_cpu_base *base = per_cpu_ptr(&k::hrtimer_bases, 0);
	base->hres_active = 1;
	EXPECT_EQ(dev.event_handler, k::hrtimer_interrupt);

	// An ordinary timer: the device is programmed for it, and its interrupt
	// runs it and stops the device.
	k::hrtimer plain;
	k::hrtimer_init(&plain, CLOCK_MONOTONIC, k::HRTIMER_MODE_ABS);
	plain.function = [](k::hrtimer *) { return k::HRTIMER_NORESTART; };
	k::hrtimer_start(&plain, 1000000000 + 5000000, k::HRTIMER_MODE_ABS);
	EXPECT_EQ(dev.next_event, 1000000000 + 5000000);
	EXPECT_EQ(base->expires_next, 1000000000 + 5000000);
	clock().set(1000000000 + 5000000);
	interrupt();
	EXPECT_FALSE(k::hrtimer_active(&plain));
	EXPECT_EQ(base->expires_next, KTIME_MAX);
	EXPECT_EQ(base->nr_retries, 0u);

	struct {
		k::s64 step;
		k::s64 delay; // the next event after the hang, from its end
	} cases[] = {
		{1000000, 3000000},    // three passes of 1 ms: 3 ms ahead
		{50000000, 100000000}, // 150 ms: capped at 100 ms
	};
	morva_test::LogConsole log;
	k::hrtimer t;
	k::hrtimer_init(&t, CLOCK_MONOTONIC, k::HRTIMER_MODE_ABS);
	t.function = always_due;
	for (auto &c : cases) {
		step = c.step;
		unsigned int retries = base->nr_retries, hangs = base->nr_hangs, events = base->nr_events;
		k::s64 entry = k::ktime_get();
		k::hrtimer_start(&t, entry, k::HRTIMER_MODE_ABS);
		interrupt();
		k::s64 end = k::ktime_get();
		EXPECT_EQ(end - entry, 3 * c.step) << "three passes";
		EXPECT_EQ(base->nr_retries, retries + 3) << c.step;
		EXPECT_EQ(base->nr_hangs, hangs + 1) << c.step;
		EXPECT_EQ(base->nr_events, events + 1) << c.step;
		EXPECT_TRUE(base->hang_detected);
		EXPECT_EQ(base->max_hang_time, (unsigned int)(3 * c.step));
		EXPECT_EQ(dev.next_event, end + c.delay) << c.step;
		k::hrtimer_cancel(&t);
		clock().set(end + c.delay);
	}
	EXPECT_NE(log.out.find("hrtimer: interrupt took 3000000 ns"), std::string::npos) << log.out;
	EXPECT_EQ(log.out.find("hrtimer: interrupt took 150000000 ns"), std::string::npos) << "printed once";
	base->hres_active = 0;
	timetest::reset_tick_devices();
}

} // namespace
