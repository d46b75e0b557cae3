// The architected timer driver on four board CPUs: probe, per-CPU one-shot
// events through the board's timer model, the counter as clock source and
// scheduler clock, the event stream and the trigger checks.
#include <gtest/gtest.h>
#include <atomic>
#include <mutex>
#include <vector>
#include "board/board.h"
#include "support/hotplug.h"
#include "fakes/time_neighbours_fake.h"
#include "morva/arm_arch_timer.h"
#include "morva/clockchips.h"
#include "morva/interrupt.h"
#include "morva/sched_clock.h"
#include "morva/smp.h"
#include "asm/setup.h"
#include "support/log_console.h"
#include "time/time_support.h"

namespace k = kernel;

namespace {

constexpr int PPI_SEC_PHYS = 29, PPI_PHYS = 30, PPI_VIRT = 27;

struct fired_rec {
	int cpu;
	k::u64 ns;
};
std::mutex fired_lock;
std::vector<fired_rec> fired;

void record_event(k::clock_event_device *dev)
{
	std::lock_guard<std::mutex> g(fired_lock);
	fired.push_back({k::smp_processor_id(), board::clock_ns()});
}

// Without an interrupt controller model the timers' outputs go straight to
// the CPUs' IRQ inputs, and the entry delivers the asserted lines through
// the interrupt core.
std::atomic<unsigned> asserted[board::max_cpus];
void wire_timers()
{
	board::set_timer_sink([](int cpu, board::arch_timer which, bool level) {
		unsigned bit = 1u << (int)which;
		unsigned v = level ? asserted[cpu].fetch_or(bit) | bit : asserted[cpu].fetch_and(~bit) & ~bit;
		board::cpu_set_irq_line(cpu, v != 0);
	});
	board::set_root_dispatch([](board::regs *) {
		int cpu = board::this_cpu();
		if (asserted[cpu] & (1u << (int)board::arch_timer::virt))
			fakes::irq_raise(PPI_VIRT);
		if (asserted[cpu] & (1u << (int)board::arch_timer::phys))
			fakes::irq_raise(PPI_PHYS);
	});
}

k::clock_event_device *device_of(int cpu)
{
	// Each CPU's own timer becomes its tick device.
	k::clock_event_device *d = k::tick_get_cpu_device(cpu);
	return d && !strcmp(d->name, "arch_sys_timer") && d->cpumask == k::cpumask_of((unsigned)cpu) ? d : nullptr;
}

TEST(ArchTimer, EventStreamTriggerBits)
{
	struct {
		k::u32 rate;
		int bit;
	} cases[] = {{19999, 0}, {20000, 0}, {40000, 1}, {19200000, 10}, {54000000, 11}, {0xffffffff, 15}};
	for (auto &c : cases)
		EXPECT_EQ(k::arch_timer_evtstrm_trigger_bit(c.rate), c.bit) << c.rate;
}

TEST(ArchTimer, OneShotEventsOnFourCpus)
{
	// The timers start on each CPU from its hot-plug thread.
	board::machine m(morva_test::hotplug_config());
	ASSERT_EQ(morva_test::hotplug_boot(), 4u);
	wire_timers();
	timetest::ensure_vdso_page();
	k::timekeeping_init();

	// An edge trigger is wrong for these lines: warned, used as level.
	fakes::irq_set_trigger(PPI_VIRT, k::IRQ_TYPE_EDGE_RISING);
	morva_test::LogConsole log;
	k::arch_timer_cp15_desc desc = {};
	desc.ppi[k::ARCH_TIMER_PHYS_SECURE_PPI] = PPI_SEC_PHYS;
	desc.ppi[k::ARCH_TIMER_PHYS_NONSECURE_PPI] = PPI_PHYS;
	desc.ppi[k::ARCH_TIMER_VIRT_PPI] = PPI_VIRT;
	ASSERT_EQ(k::arch_timer_cp15_init(&desc), 0);

	EXPECT_TRUE(log.has("arch_timer: cp15 timer(s) running at 54.00MHz (virt).")) << log.out;
	EXPECT_TRUE(log.has("arch_timer: WARNING: Invalid trigger for IRQ27, assuming level low"));
	EXPECT_TRUE(log.has("arch_timer: WARNING: Please fix your firmware"));
	EXPECT_TRUE(log.has("sched_clock: 56 bits at 54MHz, resolution 18ns"));
	EXPECT_TRUE(log.has("Switching to timer-based delay loop, resolution 18ns"));
	EXPECT_EQ(k::arch_timer_get_rate(), 54000000u);
	const k::irqaction *act = fakes::irq_action(PPI_VIRT);
	ASSERT_NE(act, nullptr);
	EXPECT_EQ(act->next, nullptr);
	EXPECT_EQ(act->flags & k::IRQF_PERCPU, k::IRQF_PERCPU);
	EXPECT_NE(act->percpu_dev_id, nullptr);
	EXPECT_STREQ(act->name, "arch_timer");
	EXPECT_EQ(fakes::irq_action(PPI_PHYS), nullptr) << "the virtual timer only";

	// A second node is skipped.
	EXPECT_EQ(k::arch_timer_cp15_init(&desc), 0);
	EXPECT_TRUE(log.has("arch_timer: multiple nodes in dt, skipping"));

	// The counter becomes the clock source once selection starts.
	k::clocksource_done_booting();
	EXPECT_TRUE(log.has("clocksource: Switched to clocksource arch_sys_counter"));
	EXPECT_EQ(timetest::tk().tkr_mono.clock->vdso_clock_mode, k::VDSO_CLOCKMODE_ARCHTIMER);

	// Each CPU: its own device, enabled level-low, one event at its time.
	board::advance_ns(1000000000);
	k::u64 want[board::max_cpus];
	for (int cpu = 0; cpu < 4; cpu++) {
		k::clock_event_device *dev = device_of(cpu);
		ASSERT_NE(dev, nullptr) << cpu;
		EXPECT_EQ(dev->rating, 450);
		EXPECT_EQ(dev->features & (CE_FEAT_ONESHOT | CE_FEAT_STOPS_IN_IDLE), CE_FEAT_ONESHOT | CE_FEAT_STOPS_IN_IDLE);
		EXPECT_EQ(fakes::irq_percpu_enabled_type(PPI_VIRT, cpu), (int)k::IRQ_TYPE_LEVEL_LOW);
		board::run_on(cpu, [&, cpu, dev] {
			unsigned long flags = k::arch_local_irq_save();
			dev->event_handler = record_event;
			k::clockevents_switch_state(dev, k::CE_ONESHOT);
			k::ktime_t at = k::ktime_get() + (cpu + 1) * 1000000;
			want[cpu] = board::clock_ns() + (k::u64)(at - k::ktime_get());
			EXPECT_EQ(k::clockevents_program_event(dev, at, false), 0);
			k::arch_local_irq_restore(flags);
		});
	}
	board::advance_ns(10000000);
	board::settle();
	{
		std::lock_guard<std::mutex> g(fired_lock);
		ASSERT_EQ(fired.size(), 4u);
		for (auto &f : fired) // within one counter tick (18.5 ns) and the rounding
			EXPECT_NEAR((double)f.ns, (double)want[f.cpu], 40.0) << f.cpu;
	}
	// The handler masked each timer: no more interrupts.
	for (int cpu = 0; cpu < 4; cpu++)
		EXPECT_EQ(asserted[cpu].load(), 0u) << cpu;

	// The event stream, installed after the probe, runs on every CPU.
	ASSERT_EQ(k::arch_timer_evtstrm_register(), 0);
	for (int cpu = 0; cpu < 4; cpu++) {
		board::run_on(cpu, [cpu] {
			k::u32 cntkctl = board::sysreg_read(board::CNTKCTL);
			EXPECT_TRUE(cntkctl & 4) << cpu;
			EXPECT_EQ((cntkctl >> 4) & 0xf, 11u) << cpu;
			EXPECT_TRUE(cntkctl & 2) << "user code reads the virtual counter";
			EXPECT_FALSE(cntkctl & 1);
			EXPECT_TRUE(k::arch_timer_evtstrm_available());
		});
	}
	EXPECT_TRUE(k::elf_hwcap & (1u << 21));
}

} // namespace
