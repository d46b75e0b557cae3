// The GICv2 model: IPIs between simulated CPUs, priorities, level inputs.
#include <gtest/gtest.h>
#include <atomic>
#include <mutex>
#include <vector>

#include "board/board.h"
#include "asm/irqflags.h"
#include "morva/smp.h"

namespace {

constexpr board::u32 GICD_CTLR = 0x000, GICD_ISENABLER = 0x100, GICD_ICENABLER = 0x180,
		     GICD_IPRIORITYR = 0x400, GICD_ITARGETSR = 0x800, GICD_ICFGR = 0xc00,
		     GICD_SGIR = 0xf00, GICD_TYPER = 0x004;
constexpr board::u32 GICC_CTLR = 0x00, GICC_PMR = 0x04, GICC_IAR = 0x0c, GICC_EOIR = 0x10,
		     GICC_RPR = 0x14, GICC_IIDR = 0xfc, GICC_DIR = 0x1000;

struct hit {
	unsigned hwirq;
	int cpu;
	bool masked;
};

class BoardGic : public ::testing::Test {
protected:
	board::machine m;
	void *dist = nullptr, *cpuif = nullptr;
	std::mutex lk;
	std::vector<hit> hits;

	void SetUp() override
	{
		board::gic_attach();
		dist = kernel::hosted_ioremap(0xff841000, 0x1000);
		cpuif = kernel::hosted_ioremap(0xff842000, 0x2000);
		ASSERT_NE(dist, nullptr);
		kernel::hosted_writel(1, reg(dist, GICD_CTLR));
		// The CPU interface is banked: each CPU opens its own.
		for (int cpu = 0; cpu < 4; cpu++)
			board::run_on(cpu, [this] {
				kernel::hosted_writel(0xf0, reg(cpuif, GICC_PMR));
				kernel::hosted_writel(1, reg(cpuif, GICC_CTLR));
			});
	}

	static void *reg(void *base, board::u32 off) { return static_cast<char *>(base) + off; }

	void record(unsigned hwirq)
	{
		std::lock_guard<std::mutex> g(lk);
		hits.push_back({hwirq, kernel::smp_processor_id(), board::irqs_masked()});
	}

	void handle(unsigned hwirq)
	{
		board::set_irq_handler(hwirq, [this](unsigned h) { record(h); });
	}

	size_t nhits()
	{
		std::lock_guard<std::mutex> g(lk);
		return hits.size();
	}
};

TEST_F(BoardGic, IpiFromCpu0ReachesCpu2)
{
	handle(1);
	EXPECT_EQ(kernel::hosted_readl(reg(dist, GICD_TYPER)), (256u / 32 - 1) | 3u << 5);
	kernel::hosted_writel(1u << (16 + 2) | 1, reg(dist, GICD_SGIR));
	board::settle();
	ASSERT_EQ(nhits(), 1u);
	EXPECT_EQ(hits[0].hwirq, 1u);
	EXPECT_EQ(hits[0].cpu, 2);
	EXPECT_TRUE(hits[0].masked);
	EXPECT_EQ(board::irq_entries(0), 0u);
}

TEST_F(BoardGic, MaskedCpuReceivesIpiOnlyAfterUnmasking)
{
	handle(3);
	board::barrier masked(2), sent(2);
	size_t while_masked = 99, after = 0;
	board::task *t = board::task_start(2, [&] {
		unsigned long f = kernel::arch_local_irq_save();
		masked.wait();
		sent.wait();
		board::poll();
		while_masked = nhits();
		kernel::arch_local_irq_restore(f);
		after = nhits();
	});
	masked.wait();
	kernel::hosted_writel(1u << (16 + 2) | 3, reg(dist, GICD_SGIR));
	board::settle();
	EXPECT_EQ(nhits(), 0u);
	sent.wait();
	board::task_join(t);
	EXPECT_EQ(while_masked, 0u);
	EXPECT_EQ(after, 1u);
	ASSERT_EQ(nhits(), 1u);
	EXPECT_EQ(hits[0].cpu, 2);
}

TEST_F(BoardGic, SgiFiltersAndSourceCpu)
{
	std::atomic<int> per_cpu[4] = {};
	std::atomic<unsigned> src_seen{~0u};
	// Acknowledge by hand to see the source CPU field of the IAR.
	board::set_root_dispatch([&](board::regs *) {
		board::u32 iar = kernel::hosted_readl(reg(cpuif, GICC_IAR));
		if ((iar & 0x3ff) == 1023)
			return;
		per_cpu[board::this_cpu()]++;
		src_seen = iar >> 10 & 7;
		kernel::hosted_writel(iar, reg(cpuif, GICC_EOIR));
	});
	board::run_on(1, [&] { kernel::hosted_writel(1u << 24 | 5, reg(dist, GICD_SGIR)); });  // all but self
	board::settle();
	board::poll();
	EXPECT_EQ(per_cpu[0], 1);
	EXPECT_EQ(per_cpu[1], 0);
	EXPECT_EQ(per_cpu[2], 1);
	EXPECT_EQ(per_cpu[3], 1);
	EXPECT_EQ(src_seen, 1u);
	kernel::hosted_writel(2u << 24 | 5, reg(dist, GICD_SGIR));  // self only
	EXPECT_EQ(per_cpu[0], 2);  // taken right after the write: IRQs are unmasked
	EXPECT_EQ(src_seen, 0u);
}

TEST_F(BoardGic, PriorityOrderAndMask)
{
	handle(40);
	handle(41);
	handle(42);
	// 40 low priority, 41 high, 42 below the priority mask.
	kernel::hosted_writeb(0x80, reg(dist, GICD_IPRIORITYR + 40));
	kernel::hosted_writeb(0x20, reg(dist, GICD_IPRIORITYR + 41));
	kernel::hosted_writeb(0xf8, reg(dist, GICD_IPRIORITYR + 42));
	for (unsigned id : {40u, 41u, 42u})
		kernel::hosted_writeb(1, reg(dist, GICD_ITARGETSR + id));
	kernel::hosted_writel(7u << 8, reg(dist, GICD_ISENABLER + 4));
	unsigned long f = kernel::arch_local_irq_save();
	board::gic_set_spi(40, true);
	board::gic_set_spi(42, true);
	board::gic_set_spi(41, true);
	// Level inputs: drop them once seen so the handler "clears the device".
	board::set_irq_handler(40, [this](unsigned h) { record(h); board::gic_set_spi(40, false); });
	board::set_irq_handler(41, [this](unsigned h) { record(h); board::gic_set_spi(41, false); });
	kernel::arch_local_irq_restore(f);
	ASSERT_EQ(nhits(), 2u);
	EXPECT_EQ(hits[0].hwirq, 41u);
	EXPECT_EQ(hits[1].hwirq, 40u);
	// 42 stays pending under the mask until the mask is lowered.
	EXPECT_FALSE(board::cpu_irq_line(0));
	board::set_irq_handler(42, [this](unsigned h) { record(h); board::gic_set_spi(42, false); });
	kernel::hosted_writel(0xff, reg(cpuif, GICC_PMR));
	ASSERT_EQ(nhits(), 3u);
	EXPECT_EQ(hits[2].hwirq, 42u);
}

TEST_F(BoardGic, LevelInputRepeatsUntilCleared)
{
	int n = 0;
	board::set_irq_handler(50, [&](unsigned) {
		if (++n == 3)
			board::gic_set_spi(50, false);
	});
	kernel::hosted_writeb(1, reg(dist, GICD_ITARGETSR + 50));
	kernel::hosted_writel(1u << (50 - 32), reg(dist, GICD_ISENABLER + 4));
	board::gic_set_spi(50, true);
	board::poll();  // a device line is not a delivery point by itself
	EXPECT_EQ(n, 3);  // each EOI with the input still high re-pends it
	// An edge input is latched once per rising edge.
	n = 0;
	kernel::hosted_writel(2u << ((51 % 16) * 2), reg(dist, GICD_ICFGR + 51 / 16 * 4));
	board::set_irq_handler(51, [&](unsigned) { n++; });
	kernel::hosted_writeb(1, reg(dist, GICD_ITARGETSR + 51));
	kernel::hosted_writel(1u << (51 - 32), reg(dist, GICD_ISENABLER + 4));
	board::gic_set_spi(51, true);
	board::poll();
	EXPECT_EQ(n, 1);
	board::poll();
	EXPECT_EQ(n, 1);
	board::gic_set_spi(51, false);
	board::gic_set_spi(51, true);
	board::poll();
	EXPECT_EQ(n, 2);
	// Disabled interrupts are not signalled.
	kernel::hosted_writel(1u << (51 - 32), reg(dist, GICD_ICENABLER + 4));
	board::gic_set_spi(51, false);
	board::gic_set_spi(51, true);
	board::poll();
	EXPECT_EQ(n, 2);
}

TEST_F(BoardGic, SpiGoesToItsTargetCpu)
{
	handle(60);
	board::set_irq_handler(60, [this](unsigned h) { record(h); board::gic_set_spi(60, false); });
	kernel::hosted_writeb(1u << 3, reg(dist, GICD_ITARGETSR + 60));
	kernel::hosted_writel(1u << (60 - 32), reg(dist, GICD_ISENABLER + 4));
	board::gic_set_spi(60, true);
	board::settle();
	ASSERT_EQ(nhits(), 1u);
	EXPECT_EQ(hits[0].cpu, 3);
}

TEST_F(BoardGic, BankedRegistersIdentifyTheReader)
{
	// What a driver probes: its own CPU-interface bit in the private target
	// bytes, a GICv2 identification, SGIs fixed as edge-triggered.
	for (int cpu = 0; cpu < 4; cpu++)
		board::run_on(cpu, [&, cpu] {
			EXPECT_EQ(kernel::hosted_readl(reg(dist, GICD_ITARGETSR)), 0x01010101u << cpu);
			EXPECT_EQ(kernel::hosted_readl(reg(cpuif, GICC_IIDR)) & 0x00ff0fff, 0x0002043bu);
		});
	kernel::hosted_writel(0, reg(dist, GICD_ICFGR));
	EXPECT_EQ(kernel::hosted_readl(reg(dist, GICD_ICFGR)), 0xaaaaaaaau);
}

TEST_F(BoardGic, SplitEoiModeDeactivatesOnDir)
{
	kernel::hosted_writel(0x201, reg(cpuif, GICC_CTLR));
	kernel::hosted_writeb(1, reg(dist, GICD_ITARGETSR + 70));
	kernel::hosted_writel(1u << (70 - 64), reg(dist, GICD_ISENABLER + 8));
	board::u32 iar = 0;
	int n = 0;
	board::set_root_dispatch([&](board::regs *) {
		iar = kernel::hosted_readl(reg(cpuif, GICC_IAR));
		if ((iar & 0x3ff) >= 1020)
			return;
		n++;
		kernel::hosted_writel(iar, reg(cpuif, GICC_EOIR));  // priority drop only
	});
	board::gic_set_spi(70, true);
	board::poll();
	EXPECT_EQ(n, 1);
	EXPECT_EQ(iar, 70u);
	// Dropped but still active: the running priority is idle again, yet the
	// still-high input is not signalled until the deactivation.
	EXPECT_EQ(kernel::hosted_readl(reg(cpuif, GICC_RPR)), 0xffu);
	board::poll();
	EXPECT_EQ(n, 1);
	kernel::hosted_writel(70, reg(cpuif, GICC_DIR));
	EXPECT_EQ(n, 2);
	board::gic_set_spi(70, false);
	kernel::hosted_writel(70, reg(cpuif, GICC_DIR));
	EXPECT_EQ(n, 2);
}

TEST_F(BoardGic, IpiRingUnderLoadLosesNothing)
{
	// Every CPU sends to the next and waits for it to be taken, with masked
	// stretches on the way: each of the IPIs arrives exactly once, on the
	// right CPU.
	constexpr int rounds = 200;
	std::atomic<int> got[4] = {};
	std::atomic<int> wrong{0};
	board::set_irq_handler(2, [&](unsigned) {
		got[board::this_cpu()]++;
		if (!board::irqs_masked())
			wrong++;
	});
	std::vector<board::task *> ts;
	for (int cpu = 0; cpu < 4; cpu++)
		ts.push_back(board::task_start(cpu, [&, cpu] {
			int next = (cpu + 1) % 4;
			for (int i = 0; i < rounds; i++) {
				int before = got[next].load();
				unsigned long f = kernel::arch_local_irq_save();
				kernel::hosted_writel(1u << (16 + next) | 2, reg(dist, GICD_SGIR));
				if (i % 3 == 0)
					board::poll();  // masked: must not take anything
				kernel::arch_local_irq_restore(f);
				board::wait_until([&] { return got[next].load() > before; });
			}
		}));
	for (auto *t : ts)
		board::task_join(t);
	board::settle();
	for (int cpu = 0; cpu < 4; cpu++)
		EXPECT_EQ(got[cpu], rounds) << cpu;
	EXPECT_EQ(wrong, 0);
}

} // namespace
