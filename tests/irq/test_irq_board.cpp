// The edge flow on two board CPUs: a second edge of a line arrives on CPU 1
// while CPU 0 runs the line's handler. CPU 1 records it and masks the line;
// CPU 0 runs the handler once more before it leaves, and synchronize_irq on
// CPU 1 returns only after that. The line sits on the board's GIC, driven by
// a small edge chip of the test through the GIC registers, with the kernel's
// root entry installed.
#include <atomic>
#include <chrono>
#include <thread>
#include "irq/irq_test.h"
#include "board/board.h"
#include "morva/errno.h"

using namespace irq_test;

namespace {

constexpr board::phys_addr_t DIST = 0xff841000, CPUIF = 0xff842000;
constexpr board::u32 GICD_CTLR = 0x000, GICD_ISENABLER = 0x100, GICD_ICENABLER = 0x180, GICD_ITARGETSR = 0x800,
		     GICD_ICFGR = 0xc00, GICC_CTLR = 0x00, GICC_PMR = 0x04, GICC_IAR = 0x0c, GICC_EOIR = 0x10;
constexpr unsigned SPI = 40;

unsigned virq;
board::u32 iar_of[board::max_cpus];

void enable_bit(board::u32 reg, unsigned id) { board::mmio_write32(DIST + reg + id / 32 * 4, 1u << (id % 32)); }
bool enabled(unsigned id) { return board::mmio_read32(DIST + GICD_ISENABLER + id / 32 * 4) & (1u << (id % 32)); }

// The test's edge chip: acknowledge ends the interrupt at the GIC.
void edge_ack(k::irq_data *) { board::mmio_write32(CPUIF + GICC_EOIR, iar_of[board::this_cpu()]); }
void edge_mask(k::irq_data *d) { enable_bit(GICD_ICENABLER, unsigned(d->hwirq)); }
void edge_unmask(k::irq_data *d) { enable_bit(GICD_ISENABLER, unsigned(d->hwirq)); }

void root_entry(k::pt_regs *)
{
	for (;;) {
		board::u32 iar = board::mmio_read32(CPUIF + GICC_IAR);
		if ((iar & 0x3ff) >= 1020)
			return;
		iar_of[board::this_cpu()] = iar;
		ASSERT_EQ(iar & 0x3ff, SPI);
		k::generic_handle_irq(virq);
	}
}

std::atomic<int> runs, runs_on_cpu1;
std::atomic<bool> second_done, sync_started;
k::irq_desc *desc;

bool pending_and_masked()
{
	return (__atomic_load_n(&desc->istate, __ATOMIC_ACQUIRE) & IRQS_PENDING) &&
	       (__atomic_load_n(&desc->irq_common_data.state, __ATOMIC_ACQUIRE) & k::IRQD_IRQ_MASKED);
}

k::irqreturn_t handler(int, void *)
{
	int n = ++runs;
	if (board::this_cpu() != 0)
		runs_on_cpu1++;
	if (n == 1) {
		// Move the line to CPU 1 and raise a new edge there.
		board::mmio_write(DIST + GICD_ITARGETSR + SPI, 0x2, 1);
		board::gic_set_spi(SPI, false);
		board::gic_set_spi(SPI, true);
		// Interrupt context: spin, as a CPU would.
		while (!(pending_and_masked() && sync_started.load()))
			std::this_thread::yield();
		EXPECT_FALSE(enabled(SPI));
		// Give synchronize_irq on CPU 1 time to start waiting.
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	} else {
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
		second_done = true;
	}
	return k::IRQ_HANDLED;
}

TEST(IrqBoard, EdgeDuringHandlerOnAnotherCpuRunsTheHandlerAgain)
{
	morva_test::boot_irq_core();
	k::irq_hosted_reset();
	morva_test::rcu_barrier();
	morva_test::boot_irq_core();

	board::config cfg;
	cfg.ncpus = 2;
	board::machine m(cfg);
	board::gic_attach();
	board::mmio_write32(DIST + GICD_CTLR, 1);
	for (int cpu = 0; cpu < 2; cpu++)
		board::run_on(cpu, [] {
			board::mmio_write32(CPUIF + GICC_PMR, 0xf0);
			board::mmio_write32(CPUIF + GICC_CTLR, 1);
		});
	board::mmio_write32(DIST + GICD_ICFGR + SPI / 16 * 4, 2u << (2 * (SPI % 16)));
	board::mmio_write(DIST + GICD_ITARGETSR + SPI, 0x1, 1);

	k::irq_chip chip = {};
	chip.name = "edge";
	chip.irq_ack = edge_ack;
	chip.irq_mask = edge_mask;
	chip.irq_unmask = edge_unmask;
	virq = new_line(&chip, k::handle_edge_irq);
	desc = desc_of(virq);
	desc->irq_data.hwirq = SPI;
	k::irqaction action = {};
	action.handler = handler;
	action.name = "edge";
	desc->action = &action;
	desc->irq_common_data.state |= k::IRQD_ACTIVATED;
	k::enable_irq(virq);
	ASSERT_TRUE(enabled(SPI));
	ASSERT_EQ(k::set_handle_irq(root_entry), 0);

	int runs_at_sync = -1;
	bool done_at_sync = false;
	board::task *waiter = board::task_start(1, [&] {
		board::wait_until([] { return pending_and_masked(); });
		sync_started = true;
		k::synchronize_irq(virq);
		runs_at_sync = runs;
		done_at_sync = second_done;
	});

	board::gic_set_spi(SPI, true);
	board::poll();
	board::task_join(waiter);

	EXPECT_EQ(runs, 2);
	EXPECT_EQ(runs_on_cpu1, 0);
	EXPECT_EQ(runs_at_sync, 2);
	EXPECT_TRUE(done_at_sync);
	EXPECT_FALSE(desc->istate & IRQS_PENDING);
	EXPECT_FALSE(state(virq, k::IRQD_IRQ_MASKED | k::IRQD_IRQ_INPROGRESS));
	EXPECT_TRUE(enabled(SPI));
	// CPU 1 took the interrupt through the root entry but left it to CPU 0,
	// whose one counted delivery ran the handler twice.
	EXPECT_GE(board::irq_entries(1), 1u);
	EXPECT_EQ(k::kstat_irqs_cpu(virq, 0), 1u);
	EXPECT_EQ(k::kstat_irqs_cpu(virq, 1), 0u);

	desc->action = nullptr;
	k::irq_hosted_reset();
	morva_test::rcu_barrier();
	morva_test::boot_irq_core();
}

} // namespace
