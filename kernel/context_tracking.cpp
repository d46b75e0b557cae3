// Context tracking: the per-CPU word RCU samples to know whether a CPU may
// be inside a read-side section. The idle loop turns watching off and on;
// an interrupt or FIQ that finds the CPU idle turns it on for its duration.
// Only the owning CPU writes its record, with interrupts disabled.
#include "morva/context_tracking.h"
#include "morva/panic.h"
#include "morva/rcupdate.h"
#include "morva/sched.h"
#include "morva/smp.h"
#include "smp_internal.h"
#include "asm/irqflags.h"

KERNEL_BEGIN

constinit struct context_tracking context_tracking[NR_CPUS] = {
	{ATOMIC_INIT(CT_RCU_WATCHING), 1, CT_NESTING_IRQ_NONIDLE},
	{ATOMIC_INIT(CT_RCU_WATCHING), 1, CT_NESTING_IRQ_NONIDLE},
	{ATOMIC_INIT(CT_RCU_WATCHING), 1, CT_NESTING_IRQ_NONIDLE},
	{ATOMIC_INIT(CT_RCU_WATCHING), 1, CT_NESTING_IRQ_NONIDLE},
};
static_assert(NR_CPUS == 4);

namespace {

struct context_tracking *this_ct() { return &context_tracking[raw_smp_processor_id()]; }

// One fully ordered add: read-side sections before leaving the watching
// state and after entering it are ordered against RCU's sampling.
int state_add(struct context_tracking *ct, int incby)
{
	return __atomic_add_fetch(&ct->state.counter, incby, __ATOMIC_SEQ_CST);
}

bool watching(const struct context_tracking *ct)
{
	return __atomic_load_n(&ct->state.counter, __ATOMIC_RELAXED) & CT_RCU_WATCHING;
}

void set_nesting(long *field, long v) { __atomic_store_n(field, v, __ATOMIC_RELAXED); }

} // namespace

void ct_idle_enter(void)
{
	struct context_tracking *ct = this_ct();
	WARN_ON_ONCE(ct->interrupt_nesting != CT_NESTING_IRQ_NONIDLE);
	set_nesting(&ct->interrupt_nesting, 0);
	if (ct->process_nesting != 1) {
		set_nesting(&ct->process_nesting, ct->process_nesting - 1);
		return;
	}
	// A deferred quiescent state of the current task, reported before the
	// CPU stops being watched.
	rcu_preempt_deferred_qs(get_current());
	set_nesting(&ct->process_nesting, 0);
	// Watching off (-4), context idle (+1).
	state_add(ct, CT_RCU_WATCHING + CT_STATE_IDLE);
}

void ct_idle_exit(void)
{
	irq_guard g;
	struct context_tracking *ct = this_ct();
	if (ct->process_nesting) {
		set_nesting(&ct->process_nesting, ct->process_nesting + 1);
		return;
	}
	// Watching on (+4), context kernel (-1): the word advances by 3.
	state_add(ct, CT_RCU_WATCHING - CT_STATE_IDLE);
	set_nesting(&ct->process_nesting, 1);
	WARN_ON_ONCE(ct->interrupt_nesting);
	set_nesting(&ct->interrupt_nesting, CT_NESTING_IRQ_NONIDLE);
}

void ct_nmi_enter(void)
{
	struct context_tracking *ct = this_ct();
	WARN_ON_ONCE(ct->interrupt_nesting < 0);
	if (!watching(ct)) {
		state_add(ct, CT_RCU_WATCHING);
		set_nesting(&ct->interrupt_nesting, ct->interrupt_nesting + 1);
		return;
	}
	set_nesting(&ct->interrupt_nesting, ct->interrupt_nesting + 2);
}

void ct_nmi_exit(void)
{
	struct context_tracking *ct = this_ct();
	WARN_ON_ONCE(ct->interrupt_nesting <= 0);
	WARN_ON_ONCE(!watching(ct));
	// Not from idle, or nested: only the outermost exit from idle sees 1.
	if (ct->interrupt_nesting != 1) {
		set_nesting(&ct->interrupt_nesting, ct->interrupt_nesting - 2);
		return;
	}
	set_nesting(&ct->interrupt_nesting, 0);
	state_add(ct, CT_RCU_WATCHING);
}

void ct_irq_enter(void) { ct_nmi_enter(); }
void ct_irq_exit(void) { ct_nmi_exit(); }

void ct_irq_enter_irqson(void)
{
	irq_guard g;
	ct_irq_enter();
}

void ct_irq_exit_irqson(void)
{
	irq_guard g;
	ct_irq_exit();
}

int ct_rcu_watching_cpu_acquire(int cpu) { return __atomic_load_n(&context_tracking[cpu].state.counter, __ATOMIC_ACQUIRE); }

bool rcu_is_watching_curr_cpu(void) { return watching(this_ct()); }

int ct_state_inc(int incby) { return state_add(this_ct(), incby); }

long ct_process_nesting(void) { return __atomic_load_n(&this_ct()->process_nesting, __ATOMIC_RELAXED); }
long ct_interrupt_nesting(void) { return __atomic_load_n(&this_ct()->interrupt_nesting, __ATOMIC_RELAXED); }

KERNEL_END
