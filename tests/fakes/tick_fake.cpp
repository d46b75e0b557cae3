// Fake tick until the timer and SMP code land. A daemon
// on CPU 0 ticks about every millisecond of host time: it advances jiffies
// (waking the fake timer's sleepers), ticks CPU 0 and asks every other CPU
// up on the board for a tick, which that CPU takes when it idles.
#include <atomic>
#include <chrono>
#include <mutex>
#include "board/board.h"
#include "fakes/cpu_services_fake.h"
#include "fakes/timer_fake.h"
#include "morva/cpumask.h"
#include "morva/smp.h"
#include "../../kernel/rcu/tree.h"

namespace {
struct cpu_mailbox {
	std::atomic<bool> tick_wanted{ false };
	std::atomic<unsigned long> ticks{ 0 };
};
cpu_mailbox &mailbox(int cpu)
{
	static cpu_mailbox *boxes = new cpu_mailbox[kernel::NR_CPUS];
	return boxes[cpu];
}

// Up on the board and started for RCU.
bool board_cpu_up(int cpu)
{
	return kernel::cpumask_test_cpu((unsigned)cpu, cpu_online_mask) && kernel::rcu_rdp(cpu)->watch_started;
}
} // namespace

namespace fakes {
void tick_here(bool user)
{
	int cpu = (int)kernel::smp_processor_id();
	if (!kernel::rcu_rdp(cpu)->watch_started)
		return; // RCU is not up yet
	kernel::ct_irq_enter();
	{
		kernel::irq_guard g;
		mailbox(cpu).ticks++;
		kernel::rcu_sched_clock_irq(user);
	}
	softirq_run_pending();
	kernel::ct_irq_exit();
}

unsigned long ticks_taken(int cpu) { return mailbox(cpu).ticks.load(); }

void cpu_service_here()
{
	int cpu = (int)kernel::smp_processor_id();
	cpu_mailbox &m = mailbox(cpu);
	if (m.tick_wanted.exchange(false)) {
		kernel::irq_guard g;
		m.ticks++;
		kernel::rcu_sched_clock_irq(0);
	}
	softirq_run_pending();
}

void ticks_start()
{
	static std::once_flag once;
	std::call_once(once, [] {
		board::daemon_start(0, [] {
			using clock = std::chrono::steady_clock;
			auto next = clock::now();
			for (;;) {
				next += std::chrono::milliseconds(1);
				board::wait_until([next] { return clock::now() >= next; });
				fakes::advance_jiffies(1);
				tick_here(false);
				for (int cpu = 1; cpu < (int)kernel::NR_CPUS; cpu++) {
					if (!board_cpu_up(cpu))
						continue;
					mailbox(cpu).tick_wanted.store(true);
					board::kick(cpu);
				}
				if (clock::now() > next + std::chrono::milliseconds(5))
					next = clock::now();
			}
		}, "tick");
	});
}
} // namespace fakes
