// RCU brought up once per test program (tests/support/rcu.h).
#include <mutex>
#include "support/rcu.h"
#include "fakes/cpu_services_fake.h"
#include "board/board.h"
#include "morva/rcupdate.h"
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
		for (unsigned cpu = 1; cpu < kernel::NR_CPUS; cpu++) {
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

long rcu_callbacks_queued()
{
	long n = 0;
	for (unsigned cpu = 0; cpu < kernel::NR_CPUS; cpu++)
		n += kernel::rcu_segcblist_n_cbs(&kernel::rcu_rdp((int)cpu)->callbacks);
	return n;
}

} // namespace morva_test
