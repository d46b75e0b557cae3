// The tick on the board's four CPUs: the architected timers as tick devices
// (periodic emulated in one-shot mode), interrupts through the interrupt
// core, and the do-timer duty on one CPU advancing jiffies.
#include <gtest/gtest.h>
#include "board/board.h"
#include "support/hotplug.h"
#include "fakes/time_neighbours_fake.h"
#include "morva/clockchips.h"
#include "morva/irq.h"
#include "morva/irqdesc.h"
#include "morva/jiffies.h"
#include "morva/smp.h"
#include "support/log_console.h"
#include "time/arch_timer_board.h"
#include "time/time_support.h"

namespace k = kernel;

namespace {

using timetest::PPI_VIRT;

// The entry delivers the asserted lines through the interrupt core.
void wire_timers()
{
	timetest::sink_timers_to_cpus();
	board::set_root_dispatch([](board::regs *) {
		if (timetest::timer_line_up(board::this_cpu(), board::arch_timer::virt))
			fakes::irq_raise(PPI_VIRT);
	});
}

TEST(TickBoard, JiffiesFollowVirtualTime)
{
	// The timers start on each CPU from its hot-plug thread.
	board::machine m(morva_test::hotplug_config());
	ASSERT_EQ(morva_test::hotplug_boot(), 4u);
	timetest::reset_tick_devices();
	k::tick_do_timer_cpu = k::DO_TIMER_BOOT;
	wire_timers();
	timetest::ensure_vdso_page();
	k::timekeeping_init();

	morva_test::LogConsole log;
	ASSERT_EQ(timetest::probe_arch_timers(k::IRQ_TYPE_LEVEL_LOW), 0);
	k::clocksource_done_booting();

	// Every CPU's own timer is its tick device; the boot CPU holds the duty.
	for (int cpu = 0; cpu < 4; cpu++) {
		k::clock_event_device *dev = k::tick_get_cpu_device(cpu);
		ASSERT_NE(dev, nullptr) << cpu;
		EXPECT_STREQ(dev->name, "arch_sys_timer");
		EXPECT_EQ(dev->event_handler, k::tick_handle_periodic);
	}
	EXPECT_EQ(k::tick_do_timer_cpu, 0);

	// One virtual second: exactly 100 jiffies, and a tick on each CPU every 10 ms.
	board::advance_ns(20000000);
	board::settle();
	k::u64 j0 = k::get_jiffies_64();
	unsigned int ticks0[4];
	for (int cpu = 0; cpu < 4; cpu++)
		ticks0[cpu] = k::kstat_irqs_cpu(PPI_VIRT, cpu);
	board::advance_ns(1000000000);
	board::settle();
	EXPECT_EQ(k::get_jiffies_64() - j0, 100u);
	for (int cpu = 0; cpu < 4; cpu++)
	{
		// A CPU the host runs late may take a few more: an event programmed
		// after its time fires at the minimum delta.
		unsigned int n = k::kstat_irqs_cpu(PPI_VIRT, cpu) - ticks0[cpu];
		EXPECT_GE(n, 100u) << cpu;
		EXPECT_LE(n, 110u) << cpu;
	}

	timetest::reset_tick_devices();
}

} // namespace
