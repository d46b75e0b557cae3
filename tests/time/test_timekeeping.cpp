// Timekeeping core against a hand-moved counter: conversion and wrap,
// accumulation, setting and stepping the wall clock, leap seconds, the fast
// readers, suspend accounting and the vDSO page.
#include <gtest/gtest.h>
#include "fakes/time_neighbours_fake.h"
#include "support/workqueue_drive.h"
#include "morva/errno.h"
#include "morva/jiffies.h"
#include "morva/sched_clock.h"
#include "morva/timex.h"
#include "morva/hrtimer.h"
#include "morva/ktime.h"
#include "morva/notifier.h"
#include "morva/timekeeping.h"
#include <vector>
#include "arch/logcap.h"
#include "time/time_support.h"

namespace k = kernel;
using timetest::tk;

namespace {

constexpr k::u32 HZ54 = 54000000;
timetest::manual_counter ctr;

// First: the histogram only grows, and the suspend tests below add to it.
TEST(SleepTime, HistogramBinsAndText)
{
	struct {
		k::time64_t sec;
		long nsec;
	} sleeps[] = {{0, 500000000}, {3, 0}, {1LL << 31, 0}, {1LL << 32, 0}, {3, 1}};
	for (auto &s : sleeps) {
		k::timespec64 t = {s.sec, s.nsec};
		k::tk_debug_account_sleep_time(&t);
	}
	char buf[4096];
	k::size_t n = k::tk_debug_sleep_time_show(buf, sizeof(buf));
	std::string text(buf, n);
	EXPECT_EQ(text, "      time (secs)        count\n"
			"------------------------------\n"
			"         0 - 1             2\n"
			"         2 - 4             2\n"
			"1073741824 - 2147483648    1\n");
}

class Timekeeping : public ::testing::Test {
protected:
	void SetUp() override
	{
		// 56 bits, starting 3 s' worth of cycles below the wrap.
		timetest::manual_setup(ctr, "manual56", HZ54, 56, CLOCKSOURCE_MASK(56) - 3ull * HZ54);
		timetest::boot_on(ctr);
	}
	// Moves the counter and lets the tick accumulate.
	void tick(k::u64 cycles)
	{
		ctr.count = (ctr.count + cycles) & ctr.cs.mask;
		k::update_wall_time();
	}
};

TEST_F(Timekeeping, ReadsConvertExactlyAcrossTheCounterWrap)
{
	k::ktime_t t0 = k::ktime_get();
	k::u64 c0 = ctr.count;
	struct {
		k::u64 cycles;
	} steps[] = {{1}, {53}, {HZ54 / 2}, {HZ54}, {2ull * HZ54}, {3ull * HZ54 + 12345}};
	for (auto &s : steps) {
		ctr.count = (c0 + s.cycles) & ctr.cs.mask;
		// Physical truth: cycles at 54 MHz, within the multiplier's
		// rounding (half a unit of 2^-shift ns per cycle) and a truncation.
		double want = (double)s.cycles * 1e9 / HZ54;
		double bound = (double)s.cycles / (double)(2ull << ctr.cs.shift) + 1.0;
		EXPECT_NEAR((double)(k::ktime_get() - t0), want, bound) << s.cycles;
		// And exactly the conversion of the unwrapped delta.
		const auto &m = tk().tkr_mono;
		k::u64 d = s.cycles + (c0 - m.cycle_last);
		EXPECT_EQ(k::ktime_get(), m.base + (k::s64)((d * m.mult + m.xtime_nsec) >> m.shift));
	}
	EXPECT_LT(ctr.count, c0) << "the last steps crossed the wrap";
}

TEST_F(Timekeeping, ReadBehindCycleLastReturnsTheLastAccumulation)
{
	tick(5ull * HZ54 / 100);
	k::u64 last = tk().tkr_mono.cycle_last;
	ctr.count = last;
	k::ktime_t at_last = k::ktime_get();
	for (k::u64 behind : {1ull, 100ull, 54000ull}) {
		ctr.count = (last - behind) & ctr.cs.mask;
		EXPECT_EQ(k::ktime_get(), at_last) << behind;
	}
}

TEST_F(Timekeeping, TickAccumulatesPowersOfTwoInLogSteps)
{
	k::u64 interval = tk().cycle_interval;
	// Less than one interval: nothing moves.
	k::u64 last = tk().tkr_mono.cycle_last;
	tick(interval - 1);
	EXPECT_EQ(tk().tkr_mono.cycle_last, last);

	// Chunks grow up to 2^7 intervals: the NTP tick length (10^7 << 32)
	// leaves 7 bits of headroom in the 64-bit error term.
	for (int kbits : {1, 4, 7, 10}) {
		k::u64 before_last = tk().tkr_mono.cycle_last;
		unsigned long before = k::timekeeping_accumulation_steps;
		ctr.count = (before_last + (interval << kbits)) & ctr.cs.mask;
		k::update_wall_time();
		unsigned long steps = k::timekeeping_accumulation_steps - before;
		unsigned long bound = kbits <= 7 ? (unsigned long)kbits + 1 : (1ul << (kbits - 7)) + 7;
		EXPECT_LE(steps, bound) << kbits;
		EXPECT_EQ((tk().tkr_mono.cycle_last - before_last) & ctr.cs.mask, interval << kbits) << kbits;
	}
}

TEST_F(Timekeeping, SettingTheWallClockAtTheLimits)
{
	struct {
		k::time64_t sec;
		long nsec;
		int ret;
	} cases[] = {
		{8277292036LL, 0, -EINVAL},
		{8277292035LL, 999999999, 0},
		{1000, -1, -EINVAL},
		{1000, 1000000000, -EINVAL},
		{-1, 0, -EINVAL},
		{1700000000, 5, 0},
	};
	for (auto &c : cases) {
		k::timespec64 ts = {c.sec, c.nsec};
		int calls = fakes::clock_was_set_calls();
		unsigned int seq = tk().clock_was_set_seq;
		ASSERT_EQ(k::do_settimeofday64(&ts), c.ret) << c.sec;
		if (c.ret)
			continue;
		EXPECT_EQ(fakes::clock_was_set_calls(), calls + 1);
		EXPECT_NE(tk().clock_was_set_seq, seq) << "the timer bases refresh their offsets";
		k::timespec64 now;
		k::ktime_get_real_ts64(&now);
		EXPECT_EQ(now.tv_sec, c.sec);
		EXPECT_EQ(now.tv_nsec, c.nsec);
	}
}

TEST_F(Timekeeping, RejectedStepsChangeNothing)
{
	k::timespec64 boot = {1700000000, 0};
	ASSERT_EQ(k::do_settimeofday64(&boot), 0);
	tick(2ull * HZ54);
	k::time_status &= ~STA_UNSYNC; // as a synchronised daemon leaves it

	k::timespec64 real0, mono0;
	k::ktime_get_real_ts64(&real0);
	k::ktime_get_ts64(&mono0);
	unsigned int seq = tk().clock_was_set_seq;
	int calls = fakes::clock_was_set_calls();

	// A realtime below the time since boot would put boot before 1970.
	k::timespec64 early = {mono0.tv_sec - 1, 0};
	EXPECT_EQ(k::do_settimeofday64(&early), -EINVAL);
	// An injected offset that goes back as far, or out of range.
	k::timespec64 back = {mono0.tv_sec - real0.tv_sec - 1, 0};
	EXPECT_EQ(k::timekeeping_inject_offset(&back), -EINVAL);
	k::timespec64 far = {8277292036LL, 0};
	EXPECT_EQ(k::timekeeping_inject_offset(&far), -EINVAL);
	k::timespec64 badns = {0, 1000000000};
	EXPECT_EQ(k::timekeeping_inject_offset(&badns), -EINVAL);

	k::timespec64 real1;
	k::ktime_get_real_ts64(&real1);
	EXPECT_EQ(real1.tv_sec, real0.tv_sec);
	EXPECT_EQ(real1.tv_nsec, real0.tv_nsec);
	EXPECT_EQ(tk().clock_was_set_seq, seq);
	EXPECT_EQ(fakes::clock_was_set_calls(), calls);
	EXPECT_FALSE(k::time_status & STA_UNSYNC) << "a refused step must not reset NTP";
}

TEST_F(Timekeeping, InjectedOffsetMovesRealtimeNotMonotonic)
{
	k::timespec64 set = {1700000000, 0};
	ASSERT_EQ(k::do_settimeofday64(&set), 0);
	k::ktime_t mono0 = k::ktime_get(), real0 = k::ktime_get_real();
	k::timespec64 off = {5, 250000000};
	ASSERT_EQ(k::timekeeping_inject_offset(&off), 0);
	EXPECT_EQ(k::ktime_get(), mono0);
	EXPECT_EQ(k::ktime_get_real(), real0 + 5250000000LL);
	EXPECT_EQ(k::ktime_get_clocktai() - k::ktime_get_real(), (k::s64)tk().tai_offset * 1000000000LL);
	k::timespec64 boot;
	k::getboottime64(&boot);
	EXPECT_EQ(k::timespec64_to_ns(&boot), k::ktime_get_real() - k::ktime_get_boottime());
}

TEST_F(Timekeeping, LeapSecondInsertionHoldsTheSecondTwice)
{
	// Two seconds before midnight UTC: the next second boundary arms the
	// leap for midnight.
	k::timespec64 set = {86400LL * 20000 - 2, 0};
	ASSERT_EQ(k::do_settimeofday64(&set), 0);
	k::time_status = STA_INS; // also synchronised
	int tai0 = tk().tai_offset;
	int queued = morva_test::work_queued();

	tick(HZ54 / 2);
	tick(HZ54 / 2 + HZ54 / 100);
	EXPECT_EQ(k::time_state, TIME_INS);
	EXPECT_NE(tk().next_leap_ktime, KTIME_MAX);

	// Just past midnight, before the tick applies it: offsets report the
	// inserted second.
	k::u64 due = (k::u64)(tk().next_leap_ktime - k::ktime_get());
	// One interval more, so that the tick's whole intervals reach it.
	ctr.count = (ctr.count + due * HZ54 / 1000000000 + tk().cycle_interval) & ctr.cs.mask;
	unsigned int cws = ~0u;
	k::ktime_t offs_real, offs_boot, offs_tai;
	k::ktime_get_update_offsets_now(&cws, &offs_real, &offs_boot, &offs_tai);
	EXPECT_EQ(offs_real, tk().offs_real - 1000000000LL);

	k::update_wall_time();
	EXPECT_EQ(k::time_state, TIME_OOP);
	EXPECT_EQ(tk().tai_offset, tai0 + 1);
	// The leap is announced from a work item: clock_was_set runs there.
	EXPECT_EQ(morva_test::work_queued(), queued + 1);
	int calls = fakes::clock_was_set_calls();
	morva_test::run_work();
	EXPECT_EQ(fakes::clock_was_set_calls(), calls + 1);
	k::timespec64 now;
	k::ktime_get_real_ts64(&now);
	EXPECT_EQ(now.tv_sec, set.tv_sec + 1) << "23:59:60 reads as 23:59:59 again";
	k::time_status = STA_UNSYNC;
	tick(HZ54 + HZ54 / 100);
	k::ktime_get_real_ts64(&now);
	EXPECT_EQ(now.tv_sec, set.tv_sec + 2);
	EXPECT_EQ(k::time_state, TIME_WAIT);
	k::time_state = TIME_OK;
}

TEST_F(Timekeeping, VdsoPageFollowsEveryUpdate)
{
	struct k::vdso_data *vd = k::vdso_data;
	k::u32 seq0 = vd[CS_HRES_COARSE].seq, raw0 = vd[CS_RAW].seq;
	tick(HZ54 / 100);
	EXPECT_EQ(vd[CS_HRES_COARSE].seq, seq0 + 2);
	EXPECT_EQ(vd[CS_RAW].seq, raw0 + 2);
	EXPECT_EQ(vd[CS_HRES_COARSE].seq % 2, 0u);

	// Mode 0: coarse bases follow, the counter-based ones do not.
	EXPECT_EQ(vd[CS_HRES_COARSE].clock_mode, 0);
	k::u64 s, ns;
	EXPECT_FALSE(k::vdso_read_hres(vd, CLOCK_MONOTONIC, ctr.count, &s, &ns));
	ASSERT_TRUE(k::vdso_read_coarse(vd, CLOCK_REALTIME_COARSE, &s, &ns));
	k::timespec64 coarse;
	k::ktime_get_coarse_real_ts64(&coarse);
	EXPECT_EQ((k::time64_t)s, coarse.tv_sec);
	EXPECT_EQ((long)ns, coarse.tv_nsec);
	EXPECT_EQ(vd[CS_HRES_COARSE].hrtimer_res, k::hrtimer_resolution);

	// A counter user space may read: the reader's time equals the kernel's.
	timetest::manual_counter user;
	timetest::manual_setup(user, "user56", HZ54, 56, 1000, k::VDSO_CLOCKMODE_ARCHTIMER);
	ASSERT_EQ(k::timekeeping_notify(&user.cs), 0);
	user.count += 12345678;
	struct {
		unsigned int clk;
		unsigned int rec;
		k::ktime_t (*kernel_time)();
	} clocks[] = {
		{CLOCK_REALTIME, CS_HRES_COARSE, k::ktime_get_real},
		{CLOCK_MONOTONIC, CS_HRES_COARSE, k::ktime_get},
		{CLOCK_BOOTTIME, CS_HRES_COARSE, k::ktime_get_boottime},
		{CLOCK_TAI, CS_HRES_COARSE, k::ktime_get_clocktai},
		{CLOCK_MONOTONIC_RAW, CS_RAW, k::ktime_get_raw},
	};
	for (auto &c : clocks) {
		ASSERT_TRUE(k::vdso_read_hres(&vd[c.rec], c.clk, user.count, &s, &ns)) << c.clk;
		EXPECT_EQ((k::s64)(s * 1000000000ull + ns), c.kernel_time()) << c.clk;
	}
	ASSERT_EQ(k::timekeeping_notify(&ctr.cs), 0);
}

TEST_F(Timekeeping, SleepTimeIsInjectedOnlyWhenValid)
{
	// A counter that keeps running in suspend measures the sleep.
	timetest::manual_counter nonstop;
	timetest::manual_setup(nonstop, "nonstop", 1000000, 64, 0);
	nonstop.cs.flags |= CLOCK_SOURCE_SUSPEND_NONSTOP;
	nonstop.cs.rating = 5;
	ASSERT_EQ(k::clocksource_register_hz(&nonstop.cs, 1000000), 0);

	logcap::reset();
	struct {
		k::u64 slept_us;
		bool injected;
	} cases[] = {
		{3000000, true},                             // 3 s
		{9223372036ull * 1000000 + 5, false},        // past the ktime_t range
	};
	for (auto &c : cases) {
		k::ktime_t boot_offs = tk().offs_boot;
		k::ktime_t real0 = k::ktime_get_real(), mono0 = k::ktime_get();
		ASSERT_EQ(k::timekeeping_suspend(), 0);
		// Fast readers stand still while suspended.
		k::u64 f0 = k::ktime_get_mono_fast_ns();
		ctr.count += 1000;
		EXPECT_EQ(k::ktime_get_mono_fast_ns(), f0);
		nonstop.count += c.slept_us;
		int resumes = fakes::timerfd_resumes();
		k::timekeeping_resume();
		EXPECT_EQ(fakes::timerfd_resumes(), resumes + 1);
		k::s64 slept = tk().offs_boot - boot_offs;
		if (c.injected) {
			EXPECT_EQ(slept, (k::s64)c.slept_us * 1000);
			EXPECT_NEAR((double)(k::ktime_get_real() - real0), (double)c.slept_us * 1000, 1e5);
		} else {
			EXPECT_EQ(slept, 0);
			bool logged = false;
			for (auto &l : logcap::lines())
				logged |= l.find("__timekeeping_inject_sleeptime: Invalid sleep delta value!") != std::string::npos;
			EXPECT_TRUE(logged);
		}
		EXPECT_LT(k::ktime_get() - mono0, 100000) << "monotonic time does not count the sleep";
	}
	ASSERT_EQ(k::clocksource_unregister(&nonstop.cs), 0);
}

TEST_F(Timekeeping, PvclockChainHearsEveryUpdate)
{
	struct listener {
		k::notifier_block nb;
		std::vector<unsigned long> was_set;
		const void *data = nullptr;
	};
	static listener l;
	l = {};
	l.nb.notifier_call = [](k::notifier_block *nb, unsigned long val, void *data) -> int {
		listener *me = container_of(nb, listener, nb);
		me->was_set.push_back(val);
		me->data = data;
		return k::NOTIFY_OK;
	};
	ASSERT_EQ(k::pvclock_gtod_register_notifier(&l.nb), 0);
	EXPECT_EQ(l.was_set, (std::vector<unsigned long>{1})) << "told at once";
	EXPECT_EQ(l.data, &tk());

	tick(tk().cycle_interval);
	k::timespec64 set = {1700000000, 0};
	ASSERT_EQ(k::do_settimeofday64(&set), 0);
	EXPECT_EQ(l.was_set, (std::vector<unsigned long>{1, 0, 1})) << "a tick, then a step";

	ASSERT_EQ(k::pvclock_gtod_unregister_notifier(&l.nb), 0);
	tick(tk().cycle_interval);
	EXPECT_EQ(l.was_set.size(), 3u);
}

} // namespace
