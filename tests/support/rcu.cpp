// RCU brought up once per test program (tests/support/rcu.h).
#include <atomic>
#include <chrono>
#include <mutex>
#include "support/rcu.h"
#include "fakes/cpu_services_fake.h"
#include "board/board.h"
#include "morva/rcupdate.h"
#include "morva/sched.h"
#include "morva/smp.h"
#include "../../kernel/rcu/tree.h"

namespace morva_test {

void rcu_start()
{
	static std::once_flag once;
	std::call_once(once, [] {
		board::current_task(); // the scheduler is up
		{
			kernel::irq_guard g;
			kernel::rcu_init();
		}
		kernel::rcu_scheduler_starting();
		kernel::rcu_spawn_gp_kthread();
		for (unsigned cpu = 1; cpu < kernel::nr_cpu_ids; cpu++) {
			kernel::rcutree_prepare_cpu(cpu);
			kernel::rcutree_report_cpu_starting(cpu);
			kernel::rcutree_online_cpu(cpu);
		}
		kernel::rcu_set_runtime_mode();
		kernel::rcu_end_inkernel_boot();
		fakes::ticks_start();
	});
}

void rcu_barrier()
{
	rcu_start();
	kernel::rcu_barrier();
}

void synchronize_rcu()
{
	rcu_start();
	kernel::synchronize_rcu();
}

void quiescent_point()
{
	using clock = std::chrono::steady_clock;
	static std::atomic<long long> last_tick[kernel::NR_CPUS];
	kernel::schedule();
	unsigned cpu = kernel::smp_processor_id();
	long long now = std::chrono::duration_cast<std::chrono::microseconds>(clock::now().time_since_epoch()).count();
	if (now - last_tick[cpu].load() >= 1000) {
		last_tick[cpu].store(now);
		fakes::tick_here(false);
	}
}

long rcu_callbacks_queued()
{
	long n = 0;
	for (unsigned cpu = 0; cpu < kernel::NR_CPUS; cpu++)
		n += kernel::rcu_segcblist_n_cbs(&kernel::rcu_rdp((int)cpu)->callbacks);
	return n;
}

} // namespace morva_test
