// Tickless idle on CPU 0 with a hand-moved clock and a one-shot device in
// low-resolution tickless mode: when the tick stops and for how long, the
// do-timer duty given up, re-stopping without touching the device, the
// catch-up and idle ticks at idle exit, interrupts while the tick is
// stopped, idle and I/O-wait time, the softirq warning, the tick timer's
// handler (duty pick-up, stall guard), "nohz=" and "skew_tick".
#include <gtest/gtest.h>
#include <string>
#include "board/board.h"
#include "fakes/fakes.h"
#include "fakes/tick_nohz_neighbours_fake.h"
#include "morva/clockchips.h"
#include "morva/cpumask.h"
#include "morva/init.h"
#include "morva/interrupt.h"
#include "morva/jiffies.h"
#include "morva/percpu.h"
#include "morva/sched.h"
#include "morva/tick.h"
#include "morva/timekeeping.h"
#include "morva/timer.h"
#include "asm/irqflags.h"
#include "support/log_console.h"
#include "time/time_support.h"
#include "../../kernel/sched/sched.h"
#include "../../kernel/time/tick-sched.h"

namespace k = kernel;

namespace {

constexpr k::s64 TICK = (k::s64)TICK_NSEC;

int programs;
int count_program(unsigned long, k::clock_event_device *)
{
	programs++;
	return 0;
}

// Registered devices stay on the kernel's lists: they outlive each test.
k::clock_event_device pool[32];
int pool_used;

const k::obs_kernel_param *boot_option(const char *name)
{
	for (const k::obs_kernel_param *p = k::setup_table_begin(); p < k::setup_table_end(); p++)
		if (std::string(p->str) == name)
			return p;
	return nullptr;
}

class TickSched : public ::testing::Test {
protected:
	static timetest::manual_monotonic &clock()
	{
		static timetest::manual_monotonic *m = new timetest::manual_monotonic;
		return *m;
	}
	void SetUp() override
	{
		now += 10000000000LL; // on the tick grid
		clock().set(now);
		k::__cpu_possible_mask.bits[0] = k::__cpu_present_mask.bits[0] = 0xf;
		k::__cpu_online_mask.bits[0] |= 1;
		k::__cpu_active_mask.bits[0] |= 1;
		fresh();
		fakes::reset_warnings();
		fakes::reset_idle_ticks();
	}
	void TearDown() override
	{
		cancel_tick_timer();
		k::timer_clear_idle();
		timetest::reset_tick_devices();
		k::tick_nohz_enabled = true;
	}
	static k::tick_sched *ts() { return k::tick_get_tick_sched(0); }
	static void cancel_tick_timer()
	{
		if (ts()->sched_timer.base)
			k::hrtimer_cancel(&ts()->sched_timer);
	}

	// No tick device and a fresh record; the next device starts the duty.
	void fresh()
	{
		cancel_tick_timer();
		timetest::reset_tick_devices();
		*ts() = {};
		k::tick_do_timer_cpu = k::DO_TIMER_BOOT;
		k::last_jiffies_update = 0;
		dev = nullptr;
	}
	// A one-shot device for CPU 0, switched to low-resolution tickless
	// mode by the check the tick makes.
	// A one-shot device for CPU 0, registered as its tick device.
	void register_device(unsigned int features)
	{
		dev = &pool[pool_used++];
		*dev = {};
		dev->name = "oneshot";
		dev->rating = 300;
		dev->features = features;
		dev->cpumask = k::cpumask_of(0);
		dev->irq = -1;
		dev->set_next_event = count_program;
		dev->set_state_periodic = [](k::clock_event_device *) { return 0; };
		dev->set_state_oneshot_stopped = [](k::clock_event_device *) { return 0; };
		dev->mult = 1u << 31;
		dev->shift = 31; // 1 ns per cycle
		dev->min_delta_ns = dev->min_delta_ticks = 1000;
		dev->max_delta_ns = dev->max_delta_ticks = 0xffffffff;
		k::clockevents_register_device(dev);
	}
	// The device switched to low-resolution tickless mode by the check
	// the tick makes.
	void go_tickless()
	{
		register_device(CE_FEAT_ONESHOT);
		ASSERT_EQ(k::tick_check_oneshot_change(1), 0) << "low resolution: switched here";
		ASSERT_EQ(dev->event_handler, k::tick_nohz_lowres_handler);
		ASSERT_TRUE(ts()->flags & k::TS_NOHZ);
		ASSERT_FALSE(ts()->flags & k::TS_HIGHRES);
		// The start value counts its own grid point as the first tick:
		// from here on as after it (the next period one tick ahead).
		ASSERT_EQ(k::last_jiffies_update, now);
		k::tick_next_period = now + TICK;
		programs = 0;
	}
	// The idle loop's steps around one wait, interrupts off as there.
	static void stop_tick()
	{
		unsigned long f = k::arch_local_irq_save();
		k::tick_nohz_idle_stop_tick();
		k::arch_local_irq_restore(f);
	}
	static void tick_interrupt_hooks(k::s64 at)
	{
		clock().set(at);
		unsigned long f = k::arch_local_irq_save();
		k::tick_irq_enter();
		k::tick_nohz_irq_exit();
		k::arch_local_irq_restore(f);
	}
	// The device's own interrupt, not from an interrupt frame.
	void fire_device(k::s64 at)
	{
		clock().set(at);
		unsigned long f = k::arch_local_irq_save();
		dev->event_handler(dev);
		k::arch_local_irq_restore(f);
	}
	static inline k::s64 now = 0;
	k::clock_event_device *dev = nullptr;
};

TEST_F(TickSched, NoIdleTimeBeforeAnyCpuIsTickless)
{
	unsigned long was = k::tick_nohz_active;
	k::tick_nohz_active = 0;
	k::u64 last = 0;
	EXPECT_EQ(k::get_cpu_idle_time_us(0, &last), ~0ull);
	EXPECT_EQ(k::get_cpu_iowait_time_us(0, nullptr), ~0ull);
	EXPECT_EQ(last, 0u) << "not updated either";
	k::tick_nohz_active = was;
}

TEST_F(TickSched, TickTimerStartsOnTheGridAndRunsFromTheDevice)
{
	go_tickless();
	EXPECT_EQ(k::tick_nohz_active & 1, 1u);
	EXPECT_EQ(k::hrtimer_get_expires(&ts()->sched_timer), now + TICK);
	EXPECT_EQ(dev->next_event, now + TICK);
	EXPECT_EQ(k::tick_do_timer_cpu, 0);

	// Each tick advances jiffies and programs the next one.
	k::u64 j0 = k::get_jiffies_64();
	for (int i = 1; i <= 3; i++) {
		fire_device(now + i * TICK);
		EXPECT_EQ(dev->next_event, now + (i + 1) * TICK) << i;
	}
	EXPECT_EQ(k::get_jiffies_64(), j0 + 3);
	now += 3 * TICK;
}

TEST_F(TickSched, TimerDueWithinOnePeriodKeepsTheTick)
{
	go_tickless();
	k::timer_list t;
	k::timer_setup(&t, [](k::timer_list *) {}, 0);
	k::mod_timer(&t, k::jiffies); // runs at the next bucket: one period ahead
	k::tick_nohz_idle_enter();
	stop_tick();
	EXPECT_FALSE(k::tick_nohz_tick_stopped());
	EXPECT_EQ(ts()->timer_expires, 0u);
	EXPECT_EQ(ts()->timer_expires_base, 0u) << "the cached computation is dropped";
	EXPECT_EQ(ts()->idle_calls, 1u);
	EXPECT_EQ(ts()->idle_sleeps, 0u);
	EXPECT_EQ(k::tick_do_timer_cpu, 0);
	EXPECT_EQ(programs, 0);
	k::tick_nohz_idle_exit();
	k::timer_delete_sync(&t);

	// Two periods ahead: the tick stops until then.
	k::mod_timer(&t, k::jiffies + 1);
	k::tick_nohz_idle_enter();
	stop_tick();
	EXPECT_TRUE(k::tick_nohz_tick_stopped());
	EXPECT_EQ(ts()->next_tick, now + 2 * TICK);
	EXPECT_EQ(dev->next_event, now + 2 * TICK);
	k::tick_nohz_idle_exit();
	k::timer_delete_sync(&t);
}

TEST_F(TickSched, DutyHolderSleepsOnlyAsLongAsTheClockAllows)
{
	const k::s64 limited = now + (k::s64)k::timekeeping_max_deferment();
	ASSERT_LT(limited, KTIME_MAX);
	struct {
		int holder;
		bool last_flag;
		k::s64 want_expires;
		int want_holder;
		bool want_last_flag;
	} cases[] = {
		{0, false, limited, k::DO_TIMER_NONE, true},            // gives up the duty
		{1, true, KTIME_MAX, 1, false},                         // another CPU has it
		{k::DO_TIMER_NONE, true, limited, k::DO_TIMER_NONE, true}, // the last holder
		{k::DO_TIMER_NONE, false, KTIME_MAX, k::DO_TIMER_NONE, false},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.holder);
		fresh();
		go_tickless();
		k::tick_do_timer_cpu = c.holder;
		if (c.last_flag)
			ts()->flags |= k::TS_DO_TIMER_LAST;
		k::tick_nohz_idle_enter();
		stop_tick();
		EXPECT_TRUE(k::tick_nohz_tick_stopped());
		EXPECT_EQ(ts()->next_tick, c.want_expires);
		EXPECT_EQ(ts()->idle_expires, c.want_expires);
		EXPECT_EQ(dev->next_event, c.want_expires);
		EXPECT_EQ(k::clockevent_state_oneshot_stopped(dev), c.want_expires == KTIME_MAX);
		EXPECT_EQ(k::tick_do_timer_cpu, c.want_holder);
		EXPECT_EQ(!!(ts()->flags & k::TS_DO_TIMER_LAST), c.want_last_flag);
		EXPECT_EQ(ts()->idle_calls, 1u);
		EXPECT_EQ(ts()->idle_sleeps, 1u);
		EXPECT_EQ(ts()->idle_jiffies, k::jiffies);

		// Stopping again with the same expiry leaves the device alone.
		int before = programs;
		stop_tick();
		EXPECT_EQ(programs, before);
		EXPECT_EQ(ts()->idle_sleeps, 2u);
		k::tick_nohz_idle_exit();
		EXPECT_FALSE(k::tick_nohz_tick_stopped());
		EXPECT_EQ(dev->next_event, now + TICK) << "restarted on the grid";
	}
	EXPECT_EQ(fakes::warn_count(), 0);
}

TEST_F(TickSched, FiveSecondSleepCatchesUpInOneStep)
{
	go_tickless();
	fire_device(now + TICK); // the sleep begins right after a tick
	now += TICK;
	clock().set(now + 1000);
	k::u64 j0 = k::get_jiffies_64();
	k::tick_do_timer_cpu = 1;
	k::tick_nohz_idle_enter();
	stop_tick();
	ASSERT_TRUE(k::tick_nohz_tick_stopped());
	EXPECT_EQ(ts()->last_tick, now + TICK) << "the tick timer's expiry when stopped";

	clock().set(now + 5000000000LL);
	k::tick_nohz_idle_exit();
	EXPECT_EQ(k::get_jiffies_64(), j0 + 500);
	EXPECT_EQ(fakes::idle_ticks_accounted(), 500u);
	EXPECT_EQ(ts()->idle_exittime, now + 5000000000LL);
	EXPECT_EQ(k::hrtimer_get_expires(&ts()->sched_timer), now + 5000000000LL + TICK);
	EXPECT_EQ(dev->next_event, now + 5000000000LL + TICK);
	EXPECT_EQ(ts()->next_tick, 0);
	now += 5000000000LL + TICK;
}

TEST_F(TickSched, InterruptWhileStoppedClosesTheIntervalAndCatchesUp)
{
	go_tickless();
	k::tick_do_timer_cpu = 1;
	k::tick_nohz_idle_enter();
	EXPECT_TRUE(ts()->flags & k::TS_IDLE_ACTIVE);
	EXPECT_EQ(ts()->idle_entrytime, now);
	stop_tick();
	k::u64 j0 = k::get_jiffies_64();

	tick_interrupt_hooks(now + 25000000);
	EXPECT_EQ(k::get_jiffies_64(), j0 + 2);
	EXPECT_EQ(ts()->idle_waketime, now + 25000000);
	EXPECT_EQ(ts()->idle_sleeptime, 25000000);
	EXPECT_TRUE(k::tick_nohz_tick_stopped()) << "an interrupt does not restart it";
	EXPECT_TRUE(ts()->flags & k::TS_IDLE_ACTIVE) << "reopened at the exit";
	EXPECT_EQ(ts()->idle_entrytime, now + 25000000);

	// The open interval counts for the reader; then I/O waiters move the
	// next interval to I/O-wait time.
	clock().set(now + 30000000);
	k::u64 at = 0;
	EXPECT_EQ(k::get_cpu_idle_time_us(0, &at), 30000u);
	EXPECT_EQ(at, (k::u64)(now + 30000000) / 1000);
	EXPECT_EQ(k::get_cpu_iowait_time_us(0, nullptr), 0u);
	k::atomic_inc(&k::cpu_rq(0)->nr_iowait);
	EXPECT_EQ(k::get_cpu_idle_time_us(0, nullptr), 25000u) << "the open interval is I/O wait now";
	EXPECT_EQ(k::get_cpu_iowait_time_us(0, nullptr), 5000u);
	tick_interrupt_hooks(now + 32000000);
	k::atomic_dec(&k::cpu_rq(0)->nr_iowait);
	EXPECT_EQ(ts()->iowait_sleeptime, 7000000);
	EXPECT_EQ(ts()->idle_sleeptime, 25000000);

	clock().set(now + 40000000);
	k::tick_nohz_idle_exit();
	EXPECT_FALSE(ts()->flags & (k::TS_IDLE_ACTIVE | k::TS_INIDLE | k::TS_STOPPED));
	EXPECT_EQ(ts()->idle_sleeptime, 33000000);
	EXPECT_EQ(k::get_jiffies_64(), j0 + 4);
	EXPECT_EQ(fakes::idle_ticks_accounted(), 4u);
	now += 5 * TICK;
}

TEST_F(TickSched, PendingSoftirqKeepsTheTickWithTenMessagesAtMost)
{
	go_tickless();
	k::tick_do_timer_cpu = 1;
	morva_test::LogConsole log;
	k::tick_nohz_idle_enter();
	unsigned long f = k::arch_local_irq_save();
	k::raise_softirq_irqoff(k::NET_RX_SOFTIRQ);
	for (int i = 0; i < 10; i++) {
		k::tick_nohz_idle_stop_tick();
		EXPECT_FALSE(k::tick_nohz_tick_stopped()) << i;
	}
	EXPECT_EQ(ts()->idle_calls, 0u);
	// The eleventh attempt no longer reports and stops the tick.
	k::tick_nohz_idle_stop_tick();
	EXPECT_TRUE(k::tick_nohz_tick_stopped());
	__this_cpu_write(k::irq_stat.__softirq_pending, 0);

	// A CPU on its way down may leave the timer softirq pending: no
	// message, but the timer's own next tick keeps the tick.
	k::arch_local_irq_restore(f);
	k::tick_nohz_idle_exit();
	k::__cpu_active_mask.bits[0] &= ~1ul;
	k::tick_nohz_idle_enter();
	f = k::arch_local_irq_save();
	k::raise_softirq_irqoff(k::TIMER_SOFTIRQ);
	k::tick_nohz_idle_stop_tick();
	EXPECT_FALSE(k::tick_nohz_tick_stopped());
	EXPECT_EQ(ts()->idle_calls, 2u);
	__this_cpu_write(k::irq_stat.__softirq_pending, 0);
	k::arch_local_irq_restore(f);
	k::tick_nohz_idle_exit();
	k::__cpu_active_mask.bits[0] |= 1;

	size_t n = 0;
	for (size_t at = 0; (at = log.out.find("NOHZ tick-stop error: local softirq work is pending, handler #08!!!", at)) !=
			    std::string::npos;
	     at++)
		n++;
	EXPECT_EQ(n, 10u) << log.out;
}

TEST_F(TickSched, HandlerTakesAFreeDutyAndGuardsAgainstAStalledHolder)
{
	go_tickless();
	k::u64 j0 = k::get_jiffies_64();
	k::tick_do_timer_cpu = k::DO_TIMER_NONE;
	fire_device(now + TICK);
	EXPECT_EQ(k::tick_do_timer_cpu, 0);
	EXPECT_EQ(k::get_jiffies_64(), j0 + 1);

	// Another CPU holds the duty and stops advancing jiffies: the fifth of
	// this CPU's ticks that sees them unchanged advances them itself.
	k::tick_do_timer_cpu = 2;
	for (int i = 2; i <= 6; i++) {
		EXPECT_EQ(k::get_jiffies_64(), j0 + 1) << i;
		fire_device(now + i * TICK);
	}
	EXPECT_EQ(k::get_jiffies_64(), j0 + 6);
	EXPECT_EQ(ts()->stalled_jiffies, 0u);

	// A tick that arrives while the tick is stopped is not re-armed.
	k::tick_nohz_idle_enter();
	stop_tick();
	ASSERT_TRUE(k::tick_nohz_tick_stopped());
	fire_device(now + 7 * TICK);
	EXPECT_EQ(dev->next_event, KTIME_MAX);
	EXPECT_TRUE(k::tick_nohz_idle_got_tick());
	EXPECT_FALSE(k::tick_nohz_idle_got_tick()) << "consumed";
	k::tick_nohz_idle_exit();
	now += 8 * TICK;
}

TEST_F(TickSched, NohzOffKeepsTheTickAndHighResolutionStillSwitches)
{
	const k::obs_kernel_param *nohz = boot_option("nohz=");
	ASSERT_NE(nohz, nullptr);
	struct {
		const char *value;
		int handled;
		bool enabled;
	} cases[] = {{"off", 1, false}, {"maybe", 0, false}, {"on", 1, true}, {"0", 1, false}};
	for (auto &c : cases) {
		char buf[8];
		strcpy(buf, c.value);
		EXPECT_EQ(nohz->setup_func(buf), c.handled) << c.value;
		EXPECT_EQ(k::tick_nohz_enabled, c.enabled) << c.value;
	}

	register_device(CE_FEAT_ONESHOT | CE_FEAT_PERIODIC);
	// Tickless is off: the low-resolution switch does not happen.
	EXPECT_EQ(k::tick_check_oneshot_change(1), 0);
	EXPECT_EQ(dev->event_handler, k::tick_handle_periodic);
	EXPECT_FALSE(ts()->flags & k::TS_NOHZ);
	// High resolution is still wanted and switches the device.
	k::tick_oneshot_notify();
	EXPECT_EQ(k::tick_check_oneshot_change(0), 1);
	ASSERT_EQ(k::tick_init_highres(), 0);
	k::tick_setup_sched_timer(true);
	EXPECT_EQ(ts()->flags & (k::TS_HIGHRES | k::TS_NOHZ), k::TS_HIGHRES);
	EXPECT_TRUE(k::hrtimer_is_queued(&ts()->sched_timer));

	k::tick_nohz_idle_enter();
	stop_tick();
	EXPECT_FALSE(k::tick_nohz_tick_stopped());
	EXPECT_EQ(ts()->idle_calls, 0u);
	k::tick_nohz_idle_exit();
	EXPECT_TRUE(k::hrtimer_is_queued(&ts()->sched_timer));
}

TEST_F(TickSched, SkewTickSpreadsTheCpusOverHalfAPeriod)
{
	const k::obs_kernel_param *skew = boot_option("skew_tick");
	ASSERT_NE(skew, nullptr);
	char one[] = "1";
	EXPECT_EQ(skew->setup_func(one), 0);
	EXPECT_EQ(k::sched_skew_tick, 1);

	board::machine m;
	k::__cpu_online_mask.bits[0] = k::__cpu_active_mask.bits[0] = 0xf;
	k::tick_init_jiffy_update();
	const k::s64 base = k::last_jiffies_update;
	for (int cpu = 0; cpu < 4; cpu++) {
		auto setup = [] { k::tick_setup_sched_timer(true); };
		if (cpu == 0)
			setup();
		else
			board::run_on(cpu, setup);
		k::tick_sched *t = k::tick_get_tick_sched(cpu);
		EXPECT_EQ((k::hrtimer_get_expires(&t->sched_timer) - base) % TICK, cpu * 1250000) << cpu;
		k::hrtimer_cancel(&t->sched_timer);
		*t = {};
	}
	k::sched_skew_tick = 0;
	k::__cpu_online_mask.bits[0] = k::__cpu_active_mask.bits[0] = 1;
}

} // namespace
