// Fake context tracking until its code lands: the watching word and the two
// nesting counts of each CPU, moved by the idle loop's enter and exit hooks.
// A CPU that is not up on the board reads as idle. The exit hook also runs
// what an idle CPU was asked for (fakes::cpu_service_here). A test may also
// say whether RCU watches (fakes::set_rcu_watching), and the interrupt
// entries that make it watch for a report are counted.
#include <atomic>
#include "fakes/context_tracking_fake.h"
#include "fakes/cpu_services_fake.h"
#include "morva/cpumask.h"
#include "morva/smp.h"
#include "../../kernel/rcu/tree.h"

namespace {
// The records are the kernel's (morva/context_tracking.h), kept here.
struct kernel::context_tracking &here() { return kernel::context_tracking[kernel::raw_smp_processor_id()]; }

int word(struct kernel::context_tracking &r) { return __atomic_load_n(&r.state.counter, __ATOMIC_ACQUIRE); }
long load(long &v) { return __atomic_load_n(&v, __ATOMIC_SEQ_CST); }
void store(long &v, long x) { __atomic_store_n(&v, x, __ATOMIC_SEQ_CST); }

// Into or out of an extended quiescent state.
void transition(struct kernel::context_tracking &r, bool watch)
{
	if (!!(word(r) & kernel::CT_RCU_WATCHING) != watch)
		__atomic_fetch_add(&r.state.counter, kernel::CT_RCU_WATCHING, __ATOMIC_SEQ_CST);
}

// Set by a test: -1 none, else whether RCU watches the CPU.
std::atomic<int> watching_override{ -1 };
std::atomic<int> irqson_entries{ 0 }, irqson_exits{ 0 };

} // namespace

namespace kernel {
// Every CPU starts as the boot CPU does: watched, running normally.
struct context_tracking context_tracking[NR_CPUS] = {
	{ { CT_RCU_WATCHING }, 1, 0 }, { { CT_RCU_WATCHING }, 1, 0 }, { { CT_RCU_WATCHING }, 1, 0 },
	{ { CT_RCU_WATCHING }, 1, 0 },
};
static_assert(NR_CPUS == 4);

int ct_rcu_watching_cpu_acquire(int cpu)
{
	int v = word(context_tracking[cpu]);
	if (!cpumask_test_cpu((unsigned)cpu, cpu_online_mask))
		v &= ~CT_RCU_WATCHING;
	return v;
}
int ct_state_inc(int incby) { return __atomic_add_fetch(&here().state.counter, incby, __ATOMIC_SEQ_CST); }
long ct_process_nesting(void) { return load(here().process_nesting); }
long ct_interrupt_nesting(void) { return load(here().interrupt_nesting); }

bool rcu_is_watching_curr_cpu(void)
{
	int o = watching_override.load();
	if (o >= 0)
		return o;
	return word(here()) & CT_RCU_WATCHING;
}

// Interrupt entry and exit: RCU watches the CPU while a handler runs.
void ct_irq_enter(void)
{
	irq_guard g;
	struct context_tracking &r = here();
	store(r.interrupt_nesting, load(r.interrupt_nesting) + 1);
	transition(r, true);
}

void ct_irq_exit(void)
{
	irq_guard g;
	struct context_tracking &r = here();
	long n = load(r.interrupt_nesting) - 1;
	store(r.interrupt_nesting, n);
	if (!n && !load(r.process_nesting))
		transition(r, false);
}

void ct_irq_enter_irqson(void)
{
	irqson_entries++;
	if (watching_override.load() >= 0)
		watching_override = 1;
	ct_irq_enter();
}

void ct_irq_exit_irqson(void)
{
	irqson_exits++;
	if (watching_override.load() >= 0)
		watching_override = 0;
	ct_irq_exit();
}

// The idle loop's hooks: the CPU is idle for RCU in between.
void arch_cpu_idle_enter(void)
{
	irq_guard g;
	struct context_tracking &r = here();
	store(r.process_nesting, 0);
	transition(r, false);
}

void arch_cpu_idle_exit(void)
{
	// What the CPU was asked for, as interrupts from idle.
	ct_irq_enter();
	fakes::cpu_service_here();
	ct_irq_exit();
	irq_guard g;
	struct context_tracking &r = here();
	transition(r, true);
	store(r.process_nesting, 1);
}
} // namespace kernel

namespace fakes {
void set_rcu_watching(bool on) { watching_override = on ? 1 : 0; }
int ct_irq_entries() { return irqson_entries.load(); }
int ct_irq_exits() { return irqson_exits.load(); }
} // namespace fakes
