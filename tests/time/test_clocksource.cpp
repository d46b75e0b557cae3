// Clock sources: conversion factors and limits, selection with ratings and
// the override, the control-file texts, unbinding, MMIO counters and the
// jiffies count across its 32-bit wrap.
#include <gtest/gtest.h>
#include <string>
#include "board/board.h"
#include "fakes/time_neighbours_fake.h"
#include "morva/arm_arch_timer.h"
#include "morva/errno.h"
#include "morva/io.h"
#include "morva/jiffies.h"
#include "support/log_console.h"
#include "time/time_support.h"

namespace k = kernel;

namespace {

k::clocksource counter(int bits)
{
	k::clocksource cs{};
	cs.mask = CLOCKSOURCE_MASK(bits);
	cs.name = "c";
	return cs;
}

TEST(ClocksourceFactors, TheArchitectedCounterAt54MHz)
{
	k::clocksource cs = counter(56);
	k::__clocksource_update_freq_scale(&cs, 1, 54000000);
	EXPECT_EQ(cs.mult, 310689185u);
	EXPECT_EQ(cs.shift, 24u);
	EXPECT_EQ(cs.maxadj, 34175810u);
	EXPECT_EQ(cs.max_cycles, 53489754950ull);
	EXPECT_EQ(cs.max_idle_ns, 440795203123ull);
	EXPECT_EQ(cs.max_raw_delta, (7ull << 53) - 3) << "7/8 of the mask";
	EXPECT_EQ(cs.uncertainty_margin, 125000u) << "18 ns from the rate, raised to the floor";
}

// The rates the emulated boards' counters run at (CNTFRQ: 19.2 MHz on
// raspi2b, 62.5 MHz on virt): the same derivation must hold there.
TEST(ClocksourceFactors, PropertiesAtTheEmulatorsCounterRates)
{
	struct {
		k::u32 hz;
		int width; // 40 years of counting, at least 56 bits
	} rates[] = {{19200000, 56}, {62500000, 57}};
	for (auto &r : rates) {
		// The width holds 40 years of counting; one bit less would not
		// (or the 56-bit floor applies).
		double forty_years = (double)r.hz * 1261440000.0;
		EXPECT_GE((double)(1ull << (r.width - 1)) * 2, forty_years);
		EXPECT_TRUE(r.width == 56 || (double)(1ull << (r.width - 1)) < forty_years);
		k::clocksource cs = counter(r.width);
		k::__clocksource_update_freq_scale(&cs, 1, r.hz);
		// The factor converts within half a unit of 2^-shift per cycle.
		double ns_per_cycle = 1e9 / r.hz;
		EXPECT_NEAR((double)cs.mult / (double)(1ull << cs.shift), ns_per_cycle, 0.5 / (double)(1ull << cs.shift));
		// 600 s of cycles at the adjusted multiplier still fit 64 bits.
		EXPECT_LT(600.0 * r.hz * (double)(cs.mult + cs.maxadj), 18446744073709551616.0);
		// max_cycles is the largest delta whose product cannot overflow.
		k::u64 limit = ~0ull / (cs.mult + cs.maxadj);
		EXPECT_TRUE(cs.max_cycles == limit || cs.max_cycles == cs.mask);
		EXPECT_LE(cs.max_cycles, limit);
		EXPECT_EQ(cs.max_idle_ns, (cs.max_cycles * (cs.mult - cs.maxadj) >> cs.shift) / 2);
		// The scheduler clock's factors at that rate: resolution in ns.
		k::u32 smult, sshift;
		k::clocks_calc_mult_shift(&smult, &sshift, r.hz, 1000000000, 3600);
		EXPECT_EQ(smult >> sshift, (k::u32)ns_per_cycle);
		std::printf("%u Hz: mult %u shift %u max_idle_ns %llu; sched_clock mult %u shift %u\n", r.hz, cs.mult,
			    cs.shift, (unsigned long long)cs.max_idle_ns, smult, sshift);
	}
}

TEST(ClocksourceFactors, MultShiftTable)
{
	struct {
		k::u32 from, to, maxsec;
		k::u32 mult, shift;
	} cases[] = {
		{54000000, 1000000000, 3600, 38836148, 21},   // the scheduler clock's factors
		{1000000000, 54000000, 1, 231928234, 32},      // clock events: ns to 54 MHz cycles
		{1000000, 1000000000, 600, 1000u << 22, 22},
	};
	for (auto &c : cases) {
		k::u32 mult, shift;
		k::clocks_calc_mult_shift(&mult, &shift, c.from, c.to, c.maxsec);
		EXPECT_EQ(mult, c.mult) << c.from;
		EXPECT_EQ(shift, c.shift) << c.from;
		// The factor converts one second of input within 1 ppm.
		double got = (double)c.from * mult / (double)(1ull << shift);
		EXPECT_NEAR(got, (double)c.to, (double)c.to * 1e-6);
	}
}

TEST(ClocksourceFactors, A32BitCounterIsNeverClampedTo600Seconds)
{
	k::clocksource cs = counter(32);
	k::__clocksource_update_freq_scale(&cs, 1, 1000);
	// 2^32 ms: the factors stay valid for the whole ~49.7 days.
	EXPECT_GE((double)cs.max_cycles * cs.mult, 0.0);
	EXPECT_EQ(cs.max_cycles, CLOCKSOURCE_MASK(32));
}

TEST(Clocksource, SysfsNameParsing)
{
	char dst[32];
	struct {
		std::string in;
		ssize_t ret;
		const char *name;
	} cases[] = {
		{"jiffies\n", 8, "jiffies"},
		{"\n", 1, ""},
		{std::string(31, 'a'), 31, nullptr},
		{std::string(32, 'a'), -EINVAL, nullptr},
		{"", -EINVAL, nullptr},
	};
	for (auto &c : cases) {
		EXPECT_EQ(k::sysfs_get_uname(c.in.data(), dst, c.in.size()), c.ret) << c.in.size();
		if (c.name)
			EXPECT_STREQ(dst, c.name);
	}
}

class Selection : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		timetest::ensure_vdso_page();
		k::timekeeping_init();
		k::clocksource_done_booting();
	}
	void SetUp() override { timetest::set_tick_oneshot(false); }
	std::string current()
	{
		char buf[4096];
		ssize_t n = k::current_clocksource_show(buf);
		return std::string(buf, (size_t)n);
	}
	std::string available()
	{
		char buf[4096];
		ssize_t n = k::available_clocksource_show(buf);
		return std::string(buf, (size_t)n);
	}
	void set_override(const char *s) { ASSERT_GE(k::current_clocksource_store(s, strlen(s)), 0); }
};

TEST_F(Selection, HighestRatingWinsAndEqualRatingsKeepOrder)
{
	EXPECT_EQ(current(), "jiffies\n");
	timetest::manual_counter a, b, c;
	timetest::manual_setup(a, "first300", 1000000, 32, 0);
	timetest::manual_setup(b, "second300", 1000000, 32, 0);
	timetest::manual_setup(c, "low200", 1000000, 32, 0);
	a.cs.rating = b.cs.rating = 300;
	c.cs.rating = 200;

	morva_test::LogConsole log;
	k::clocksource_register_hz(&c.cs, 1000000);
	EXPECT_EQ(current(), "low200\n");
	k::clocksource_register_hz(&a.cs, 1000000);
	k::clocksource_register_hz(&b.cs, 1000000);
	EXPECT_EQ(current(), "first300\n");
	EXPECT_TRUE(log.has("clocksource: Switched to clocksource first300"));
	EXPECT_EQ(available(), "first300 second300 low200 jiffies \n");

	// Rating changes reorder and reselect.
	k::clocksource_change_rating(&c.cs, 400);
	EXPECT_EQ(current(), "low200\n");
	EXPECT_EQ(available(), "low200 first300 second300 jiffies \n");

	// Unbinding the current one switches away; a missing name is -ENODEV.
	EXPECT_EQ(k::unbind_clocksource_store("low200\n", 7), 7);
	EXPECT_EQ(current(), "first300\n");
	EXPECT_EQ(k::unbind_clocksource_store("nosuch", 6), -ENODEV);
	EXPECT_EQ(k::clocksource_unregister(&c.cs), 0) << "no longer listed";
	EXPECT_EQ(k::clocksource_unregister(&a.cs), 0);
	EXPECT_EQ(k::clocksource_unregister(&b.cs), 0);
	EXPECT_EQ(current(), "jiffies\n");
	// The only usable clock source cannot go.
	EXPECT_EQ(k::unbind_clocksource_store("jiffies", 7), -EBUSY);
}

TEST_F(Selection, OverrideAndOneShotTicks)
{
	timetest::manual_counter hres, plain;
	timetest::manual_setup(hres, "hres", 1000000, 32, 0);
	timetest::manual_setup(plain, "plain", 1000000, 32, 0);
	hres.cs.rating = 300;
	plain.cs.rating = 350;
	plain.cs.flags = 0; // not continuous: never valid for high resolution
	k::clocksource_register_hz(&hres.cs, 1000000);
	k::clocksource_register_hz(&plain.cs, 1000000);
	EXPECT_EQ(current(), "plain\n");

	set_override("jiffies\n");
	EXPECT_EQ(current(), "jiffies\n");

	timetest::set_tick_oneshot(true);
	set_override("\n");
	EXPECT_EQ(current(), "hres\n") << "one-shot ticks need a high-resolution capable clock";
	EXPECT_EQ(available(), "hres \n") << "only high-resolution capable ones while one-shot";

	morva_test::LogConsole log;
	set_override("plain");
	EXPECT_TRUE(log.has("clocksource: Override clocksource plain is not currently HRT compatible - deferring"));
	EXPECT_EQ(current(), "hres\n");

	set_override("\n");
	EXPECT_EQ(current(), "hres\n");
	timetest::set_tick_oneshot(false);
	set_override("\n");
	EXPECT_EQ(current(), "plain\n");
	k::clocksource_unregister(&plain.cs);
	k::clocksource_unregister(&hres.cs);
	EXPECT_EQ(current(), "jiffies\n");
}

TEST_F(Selection, RegistrationFixesInvalidIdsAndModes)
{
	timetest::manual_counter m;
	timetest::manual_setup(m, "oddmode", 1000000, 32, 0);
	m.cs.rating = 0;
	m.cs.vdso_clock_mode = (k::vdso_clock_mode)7;
	m.cs.id = (k::clocksource_ids)9;
	morva_test::LogConsole log;
	k::clocksource_register_hz(&m.cs, 1000000);
	EXPECT_TRUE(log.has("clocksource: clocksource oddmode registered with invalid VDSO mode 7. Disabling VDSO support."));
	EXPECT_EQ(m.cs.vdso_clock_mode, k::VDSO_CLOCKMODE_NONE);
	EXPECT_EQ(m.cs.id, k::CSID_GENERIC);
	k::clocksource_unregister(&m.cs);
}

TEST(ClocksourceMmio, WidthsAndDownCounters)
{
	board::machine mach;
	k::u32 reg = 0;
	board::mmio_add(0x3f003000, 0x1000,
			{[&](k::u64 off, unsigned) -> k::u64 { return off == 0 ? reg : 0; }, [](k::u64, k::u64, unsigned) {}},
			"counter");
	void __iomem *base = k::hosted_ioremap(0x3f003000, 0x1000);
	EXPECT_EQ(k::clocksource_mmio_init(base, "w15", 1000000, 100, 15, k::clocksource_mmio_readl_up), -EINVAL);
	EXPECT_EQ(k::clocksource_mmio_init(base, "w65", 1000000, 100, 65, k::clocksource_mmio_readl_up), -EINVAL);

	k::clocksource probe{};
	probe.mask = CLOCKSOURCE_MASK(32);
	// The readers find their register from the embedded record: build one
	// the way the initialiser does.
	struct rec {
		void __iomem *reg;
		k::clocksource cs;
	} r{base, probe};
	struct {
		k::u32 value;
		int bits;
		k::u64 (*read)(k::clocksource *);
		k::u64 want;
	} cases[] = {
		{0xfffffffe, 32, k::clocksource_mmio_readl_down, 1},
		{0x12345678, 32, k::clocksource_mmio_readl_up, 0x12345678},
		{0x0000fffe, 16, k::clocksource_mmio_readw_down, 1},
		{0x00001234, 16, k::clocksource_mmio_readw_up, 0x1234},
	};
	reg = 0x55aa;
	EXPECT_EQ(k::readl(base), 0x55aau) << "the register model answers";
	for (auto &c : cases) {
		reg = c.value;
		r.cs.mask = CLOCKSOURCE_MASK(c.bits);
		EXPECT_EQ(c.read(&r.cs), c.want) << std::hex << c.value;
	}
	EXPECT_EQ(CLOCKSOURCE_MASK(64), ~0ull);
	k::hosted_iounmap(base);
}

TEST(Jiffies, WrapSafeComparisonsAcrossTheWrap)
{
	k::u64 saved = k::jiffies_64;
	EXPECT_EQ(k::jiffies_64, (k::u64)INITIAL_JIFFIES) << "five minutes before the 32-bit wrap";
	unsigned long before = k::jiffies;
	unsigned long deadline = before + 300 * HZ + 50; // past the wrap
	EXPECT_LT(deadline, before) << "the deadline's value wrapped";
	EXPECT_TRUE(k::time_after(deadline, before));
	k::do_timer(300 * HZ);
	EXPECT_EQ(k::get_jiffies_64(), (k::u64)INITIAL_JIFFIES + 300 * HZ);
	EXPECT_EQ(k::jiffies, 0ul) << "jiffies is the low word of jiffies_64";
	EXPECT_EQ(k::jiffies_64 >> 32, 1ull);
	EXPECT_TRUE(k::time_before(k::jiffies, deadline));
	EXPECT_TRUE(k::time_is_after_jiffies(deadline));
	k::do_timer(50);
	EXPECT_TRUE(k::time_after_eq(k::jiffies, deadline));
	EXPECT_TRUE(k::time_is_before_eq_jiffies(deadline));
	EXPECT_TRUE(k::time_in_range(k::jiffies - 1, before, deadline));
	EXPECT_GE(fakes::global_load_updates(), 2);
	k::jiffies_64 = saved;
}

} // namespace
