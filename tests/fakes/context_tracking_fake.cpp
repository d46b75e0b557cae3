// Fake context tracking until its code lands: the watching word and the two
// nesting counts of each CPU, moved by the idle loop's enter and exit hooks.
// A CPU that is not up on the board reads as idle. The exit hook also runs
// what an idle CPU was asked for (fakes::cpu_service_here).
#include <atomic>
#include "fakes/cpu_services_fake.h"
#include "morva/cpumask.h"
#include "morva/smp.h"
#include "../../kernel/rcu/tree.h"

namespace {
struct ct_record {
	std::atomic<int> watching{ kernel::CT_WATCHING_BIT };
	std::atomic<long> nesting{ 1 };
	std::atomic<long> irq_nesting{ 0 };
};
ct_record ct[kernel::NR_CPUS];

ct_record &here() { return ct[kernel::raw_smp_processor_id()]; }

// Into or out of an extended quiescent state.
void transition(ct_record &r, bool watch)
{
	if (!!(r.watching.load() & kernel::CT_WATCHING_BIT) != watch)
		r.watching.fetch_add(kernel::CT_WATCHING_BIT);
}
} // namespace

namespace kernel {
int ct_rcu_watching_cpu_acquire(int cpu)
{
	int v = ct[cpu].watching.load(std::memory_order_acquire);
	if (!cpumask_test_cpu((unsigned)cpu, cpu_online_mask))
		v &= ~CT_WATCHING_BIT;
	return v;
}
int ct_state_inc(int incby) { return here().watching.fetch_add(incby) + incby; }
long ct_process_nesting(void) { return here().nesting.load(); }
long ct_interrupt_nesting(void) { return here().irq_nesting.load(); }
void ct_set_process_nesting(int cpu, long v) { ct[cpu].nesting.store(v); }

// Interrupt entry and exit: RCU watches the CPU while a handler runs.
void ct_irq_enter(void)
{
	irq_guard g;
	ct_record &r = here();
	r.irq_nesting.fetch_add(1);
	transition(r, true);
}

void ct_irq_exit(void)
{
	irq_guard g;
	ct_record &r = here();
	if (r.irq_nesting.fetch_sub(1) == 1 && r.nesting.load() == 0)
		transition(r, false);
}

// The idle loop's hooks: the CPU is idle for RCU in between.
void arch_cpu_idle_enter(void)
{
	irq_guard g;
	ct_record &r = here();
	r.nesting.store(0);
	transition(r, false);
}

void arch_cpu_idle_exit(void)
{
	// What the CPU was asked for, as interrupts from idle.
	ct_irq_enter();
	fakes::cpu_service_here();
	ct_irq_exit();
	irq_guard g;
	ct_record &r = here();
	transition(r, true);
	r.nesting.store(1);
}
} // namespace kernel
