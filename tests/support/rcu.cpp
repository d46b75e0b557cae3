// RCU brought up once per test program (tests/support/rcu.h).
#include <atomic>
#include <chrono>
#include <mutex>
#include "support/rcu.h"
#include "support/hotplug.h"
#include "board/board.h"
#include "morva/cpumask.h"
#include "morva/irq_context.h"
#include "morva/jiffies.h"
#include "morva/rcupdate.h"
#include "morva/sched.h"
#include "morva/seqlock.h"
#include "morva/smp.h"
#include "morva/timekeeping.h"
#include "morva/timer.h"
#include "../../kernel/rcu/tree.h"

namespace k = kernel;

namespace morva_test {

namespace {

// The tick's work on the interrupted CPU: the do-timer duty on CPU 0 (one
// jiffy), then the per-CPU tick.
void tick_body(int user)
{
	if (k::smp_processor_id() == 0) {
		k::raw_spin_guard g(&k::jiffies_lock);
		k::write_seqcount_begin(&k::jiffies_seq);
		k::do_timer(1);
		k::write_seqcount_end(&k::jiffies_seq);
	}
	k::update_process_times(user);
}

void tick_ipi(void *) { tick_body(0); }

k::call_single_data_t tick_csd[k::NR_CPUS];

// On a CPU that was up before RCU: its records as the hot-plug core's
// preparation makes them, then its start. The preparation marks the CPU's
// context-tracking record running, as for a CPU still to come; this one is
// in an interrupt, maybe from idle, and keeps its own nesting.
void prepare_and_report_starting(void *)
{
	unsigned int cpu = k::smp_processor_id();
	long nesting = k::context_tracking[cpu].process_nesting;
	k::rcutree_prepare_cpu(cpu);
	k::context_tracking[cpu].process_nesting = nesting;
	k::rcutree_report_cpu_starting(cpu);
}

void ticks_start()
{
	for (unsigned cpu = 0; cpu < k::NR_CPUS; cpu++)
		k::INIT_CSD(&tick_csd[cpu], tick_ipi, nullptr);
	board::daemon_start(0, [] {
		using clock = std::chrono::steady_clock;
		auto next = clock::now();
		for (;;) {
			next += std::chrono::milliseconds(1);
			board::wait_until([next] { return clock::now() >= next; });
			tick_here(false);
			for (unsigned cpu = 1; cpu < k::nr_cpu_ids; cpu++)
				if (k::cpumask_test_cpu(cpu, cpu_online_mask))
					(void)k::smp_call_function_single_async(int(cpu), &tick_csd[cpu]); // -EBUSY: one still pending
			if (clock::now() > next + std::chrono::milliseconds(5))
				next = clock::now();
		}
	}, "tick");
}

} // namespace

void rcu_boot()
{
	static std::once_flag once;
	std::call_once(once, [] {
		board::current_task(); // the scheduler is up
		{
			k::irq_guard g;
			k::rcu_init();
		}
		k::rcu_scheduler_starting();
		kthreadd_start();
		k::rcu_spawn_gp_kthread();
		// CPUs a machine without the hot-plug bring-up has up already: each
		// reports its start from itself, in an interrupt (a task might wait
		// behind busy ones there).
		for (unsigned cpu = 1; cpu < k::nr_cpu_ids; cpu++) {
			if (!k::cpumask_test_cpu(cpu, cpu_online_mask))
				continue;
			k::smp_call_function_single(int(cpu), prepare_and_report_starting, nullptr, 1);
			k::rcutree_online_cpu(cpu);
		}
		k::rcu_set_runtime_mode();
		k::rcu_end_inkernel_boot();
	});
}

void rcu_start()
{
	static std::once_flag once;
	std::call_once(once, [] {
		rcu_boot();
		ticks_start();
	});
}

void rcu_barrier()
{
	rcu_start();
	k::rcu_barrier();
}

void synchronize_rcu()
{
	rcu_start();
	k::synchronize_rcu();
}

void tick_here(bool user)
{
	k::irq_guard g;
	k::irq_enter();
	tick_body(user);
	k::irq_exit();
}

void quiescent_point()
{
	k::schedule();
	board::poll();
}

long rcu_callbacks_queued()
{
	long n = 0;
	for (unsigned cpu = 0; cpu < k::NR_CPUS; cpu++)
		n += k::rcu_segcblist_n_cbs(&k::rcu_rdp((int)cpu)->callbacks);
	return n;
}

} // namespace morva_test
