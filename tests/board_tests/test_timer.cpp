// Virtual time and the architected timers as interrupt sources.
#include <gtest/gtest.h>
#include <mutex>
#include <vector>

#include "board/board.h"
#include "asm/irqflags.h"
#include "morva/smp.h"

namespace {

using board::u32;
using board::u64;

constexpr u32 CTL_ENABLE = 1, CTL_IMASK = 2, CTL_ISTATUS = 4;
constexpr unsigned PPI_PHYS = 30, PPI_VIRT = 27;

struct fire {
	int cpu;
	unsigned ppi;
	u64 ns;
};

class BoardTimer : public ::testing::Test {
protected:
	board::machine m;
	std::mutex lk;
	std::vector<fire> fires;

	void SetUp() override
	{
		board::gic_attach();
		board::mmio_write32(0xff841000, 1);  // distributor on
		for (int cpu = 0; cpu < 4; cpu++)
			board::run_on(cpu, [] {
				board::mmio_write32(0xff842004, 0xf0);  // priority mask
				board::mmio_write32(0xff842000, 1);
				board::mmio_write32(0xff841100, 1u << PPI_PHYS | 1u << PPI_VIRT);
			});
		// The handler stops its timer, as a one-shot clock event would.
		for (unsigned ppi : {PPI_PHYS, PPI_VIRT})
			board::set_irq_handler(ppi, [this](unsigned h) {
				{
					std::lock_guard<std::mutex> g(lk);
					fires.push_back({board::this_cpu(), h, board::clock_ns()});
				}
				kernel::hosted_cp15_write(h == PPI_PHYS ? board::CNTP_CTL : board::CNTV_CTL, 0);
			});
	}
};

TEST_F(BoardTimer, FiresOnceAtTheCompareValue)
{
	const u64 hz = board::counter_hz();
	u64 cval = board::counter_read() + hz / 1000 * 5 + 7;  // 5 ms and a few ticks
	kernel::hosted_cp15_write64(board::CNTP_CVAL, cval);
	kernel::hosted_cp15_write(board::CNTP_CTL, CTL_ENABLE);
	EXPECT_EQ(kernel::hosted_cp15_read(board::CNTP_CTL) & CTL_ISTATUS, 0u);
	board::advance_ns(10'000'000);
	ASSERT_EQ(fires.size(), 1u);
	EXPECT_EQ(fires[0].cpu, 0);
	EXPECT_EQ(fires[0].ns, board::counter_to_ns(cval));
	// The count is reached at that instant, not a nanosecond earlier.
	EXPECT_GE(fires[0].ns * hz / 1'000'000'000, cval);
	EXPECT_LT((fires[0].ns - 1) * hz / 1'000'000'000, cval);
	EXPECT_EQ(board::clock_ns(), 10'000'000u);
	EXPECT_EQ(kernel::hosted_cp15_read64(board::CNTPCT), 10'000'000 * hz / 1'000'000'000);
}

TEST_F(BoardTimer, PerCpuTimersFireInTimeOrder)
{
	const u64 ms = board::counter_hz() / 1000;
	// CPU 3 at 1 ms, CPU 0 at 2 ms (virtual timer behind an offset), CPU 1
	// at 3 ms through the down-counting form.
	board::run_on(3, [&] {
		kernel::hosted_cp15_write64(board::CNTP_CVAL, ms);
		kernel::hosted_cp15_write(board::CNTP_CTL, CTL_ENABLE);
	});
	kernel::hosted_cp15_write64(board::CNTVOFF, 100 * ms);
	EXPECT_EQ(kernel::hosted_cp15_read64(board::CNTVCT), u64(-100 * ms));
	kernel::hosted_cp15_write64(board::CNTV_CVAL, u64(-98 * ms));
	kernel::hosted_cp15_write(board::CNTV_CTL, CTL_ENABLE);
	board::run_on(1, [&] {
		kernel::hosted_cp15_write(board::CNTP_TVAL, u32(3 * ms));
		kernel::hosted_cp15_write(board::CNTP_CTL, CTL_ENABLE);
	});
	board::advance_ns(2'500'000);
	ASSERT_EQ(fires.size(), 2u);
	board::advance_ns(1'000'000);
	ASSERT_EQ(fires.size(), 3u);
	EXPECT_EQ(fires[0].cpu, 3);
	EXPECT_EQ(fires[0].ns, 1'000'000u);
	EXPECT_EQ(fires[1].cpu, 0);
	EXPECT_EQ(fires[1].ppi, PPI_VIRT);
	EXPECT_EQ(fires[1].ns, 2'000'000u);
	EXPECT_EQ(fires[2].cpu, 1);
	EXPECT_EQ(fires[2].ns, 3'000'000u);
}

TEST_F(BoardTimer, MaskedTimerShowsStatusWithoutInterrupt)
{
	kernel::hosted_cp15_write(board::CNTP_TVAL, 100);
	kernel::hosted_cp15_write(board::CNTP_CTL, CTL_ENABLE | CTL_IMASK);
	board::advance_ns(1'000'000);
	EXPECT_TRUE(fires.empty());
	EXPECT_EQ(kernel::hosted_cp15_read(board::CNTP_CTL), CTL_ENABLE | CTL_IMASK | CTL_ISTATUS);
	// TVAL counts down past zero: it reads negative once the compare is due.
	EXPECT_LT(board::s32(kernel::hosted_cp15_read(board::CNTP_TVAL)), 0);
	// Unmasking an expired timer raises the interrupt at once.
	kernel::hosted_cp15_write(board::CNTP_CTL, CTL_ENABLE);
	ASSERT_EQ(fires.size(), 1u);
	EXPECT_EQ(fires[0].ns, 1'000'000u);
}

TEST_F(BoardTimer, MaskedCpuTakesTimerWhenItUnmasks)
{
	kernel::hosted_cp15_write(board::CNTP_TVAL, 1000);
	kernel::hosted_cp15_write(board::CNTP_CTL, CTL_ENABLE);
	kernel::arch_local_irq_disable();
	board::advance_ns(1'000'000);
	EXPECT_TRUE(fires.empty());
	board::advance_ns(1'000'000);
	kernel::arch_local_irq_enable();
	ASSERT_EQ(fires.size(), 1u);
	EXPECT_EQ(fires[0].ns, 2'000'000u);  // late, when the CPU let it in
}

TEST(BoardTimerLocal, Bcm2836RoutesCoreTimer)
{
	board::config cfg;
	cfg.counter_hz = 19200000;
	board::machine m(cfg);
	board::bcm2836_attach();
	int n = 0;
	u64 at = 0;
	board::set_irq_handler(1, [&](unsigned) {  // CNTPNSIRQ source bit
		n++;
		at = board::clock_ns();
		kernel::hosted_cp15_write(board::CNTP_CTL, 0);
	});
	board::mmio_write32(board::bcm2836_local_base + 0x40, 1u << 1);  // core 0 timer IRQ control
	kernel::hosted_cp15_write(board::CNTP_TVAL, 19200);  // 1 ms
	kernel::hosted_cp15_write(board::CNTP_CTL, CTL_ENABLE);
	board::advance_ns(5'000'000);
	EXPECT_EQ(n, 1);
	EXPECT_EQ(at, 1'000'000u);
}

TEST(BoardClock, FreeRunningFollowsHostTime)
{
	board::machine m;
	board::set_free_running(true);
	u64 a = board::clock_ns();
	while (board::clock_ns() == a) {
	}
	EXPECT_GT(board::clock_ns(), a);
	board::set_free_running(false);
	u64 b = board::clock_ns();
	board::advance_ns(5);
	EXPECT_EQ(board::clock_ns(), b + 5);
}

} // namespace
