// The idle class and each CPU's idle loop: the idle task runs when nothing
// else is runnable, waits for an interrupt, and hands over to the scheduler
// as soon as a reschedule is requested.
#include "sched.h"
#include "morva/context_tracking.h"
#include "morva/cpuhotplug.h"
#include "morva/printk.h"
#include "morva/smp.h"
#include "morva/bug.h"
#include "morva/init.h"
#include "morva/tick.h"
#include "asm/barrier.h"
#include "asm/proc-fns.h"

#ifdef MORVA_HOSTED
namespace kernel {
void hosted_wfi(void);
}
#endif

// The wait itself lies in a text section of its own, so that an
// interrupted program counter can be recognised as idling. The hosted
// linker gives start and stop symbols only to sections named like
// identifiers.
#ifdef MORVA_HOSTED
#define __cpuidle __attribute__((__section__("cpuidle_text"), __noinline__))
extern "C" char __start_cpuidle_text[], __stop_cpuidle_text[];
#define __cpuidle_text_start __start_cpuidle_text
#define __cpuidle_text_end __stop_cpuidle_text
#else
#define __cpuidle __attribute__((__section__(".cpuidle.text"), __noinline__))
extern "C" char __cpuidle_text_start[], __cpuidle_text_end[];
#endif

KERNEL_BEGIN

int cpu_idle_force_poll;

// --- the idle class ----------------------------------------------------------

// Never legitimate: the idle task does not sleep.
bool dequeue_task_idle(struct rq *rq, struct task_struct *p, int flags)
{
	raw_spin_rq_unlock(rq);
	local_irq_enable();
	printk(KERN_ERR "bad: scheduling from the idle thread!\n");
	dump_stack();
	local_irq_disable();
	raw_spin_rq_lock(rq);
	return true;
}

void wakeup_preempt_idle(struct rq *rq, struct task_struct *p, int flags) { resched_curr(rq); }

int balance_idle(struct rq *rq, struct task_struct *prev, struct rq_flags *rf)
{
	WARN_ON_ONCE(1);
	return 1;
}

struct task_struct *pick_task_idle(struct rq *rq) { return rq->idle; }

// The idle period is credited to the fair server when it defers.
void put_prev_task_idle(struct rq *rq, struct task_struct *prev, struct task_struct *next)
{
	struct sched_dl_entity *dl_se = &rq->fair_server;
	if (!dl_se->dl_defer || dl_se->runtime < 0)
		return;
	s64 delta = (s64)(rq_clock_task(rq) - prev->se.exec_start);
	if (delta < 0)
		return;
	dl_se->runtime -= delta;
	if (dl_se->runtime < 0) {
		dl_se->dl_defer_running = 0;
		dl_se->runtime = 0;
	}
	prev->se.exec_start = rq_clock_task(rq);
}

// Largest utilisation sum a fully busy CPU reaches.
constexpr u64 UTIL_SUM_FULL = (47742ull - 1024) * 1024 - 47742;
static_assert(UTIL_SUM_FULL == 47791490);

void set_next_task_idle(struct rq *rq, struct task_struct *next, bool first)
{
	rq->sched_goidle++;
	next->se.exec_start = rq_clock_task(rq);
	// A CPU that was fully busy had no idle time to lose.
	if ((u64)rq->cfs.avg.util_sum + rq->avg_rt.util_sum + rq->avg_dl.util_sum >= UTIL_SUM_FULL)
		rq->lost_idle_time += rq_clock_task(rq) - rq->clock_pelt;
	rq->clock_pelt = rq_clock_task(rq);
	rq->clock_idle = rq->clock;
	smp_wmb();
	rq->clock_idle_copy = rq->clock;
	smp_wmb();
	rq->clock_pelt_idle = rq->clock_pelt - rq->lost_idle_time;
	smp_wmb();
	rq->clock_pelt_idle_copy = rq->clock_pelt_idle;
}

int select_task_rq_idle(struct task_struct *p, int cpu, int flags) { return (int)task_cpu(p); }
void task_tick_idle(struct rq *rq, struct task_struct *curr, int queued) {}
void switched_to_idle(struct rq *rq, struct task_struct *p) { BUG(); }
void prio_changed_idle(struct rq *rq, struct task_struct *p, int oldprio) { BUG(); }
void update_curr_idle(struct rq *rq) {}

// --- the architecture's idle hooks -------------------------------------------

// Defaults for a board without power management.
__weak void arch_cpu_idle_prepare(void) {}
__weak void arch_cpu_idle_enter(void) {}
__weak void arch_cpu_idle_exit(void) {}

// The architecture's idle routine (arch/arm/kernel/process.cpp) overrides
// this default, which waits the same way: in the processor's idle call, or
// on the hosted board in its wait for an interrupt.
__weak void arch_cpu_idle(void)
{
#ifdef MORVA_HOSTED
	hosted_wfi();
#else
	if (processor._do_idle)
		processor._do_idle();
#endif
}

__weak void arch_cpu_idle_dead(void)
{
	for (;;)
		asm volatile("" : : : "memory");
}

// --- the idle loop -----------------------------------------------------------

__cpuidle int cpu_idle_poll(void)
{
	local_irq_enable();
	while (!test_tsk_need_resched(get_current()) &&
	       (READ_ONCE(cpu_idle_force_poll) || tick_check_broadcast_expired()))
		asm volatile("" : : : "memory");
	local_irq_disable();
	local_irq_enable();
	return 1;
}

__cpuidle void default_idle_call(void)
{
	if (test_tsk_need_resched(get_current())) {
		local_irq_enable();
		return;
	}
	// RCU stops watching for the wait; an interrupt that ends it is one
	// from idle.
	ct_idle_enter();
	arch_cpu_idle();
	local_irq_enable();
	ct_idle_exit();
}

bool cpu_in_idle(unsigned long pc)
{
	return pc >= (unsigned long)__cpuidle_text_start && pc < (unsigned long)__cpuidle_text_end;
}

void sched_idle_set_state(void *state) {}

void cpu_idle_poll_ctrl(bool enable)
{
	if (enable) {
		cpu_idle_force_poll++;
	} else {
		cpu_idle_force_poll--;
		WARN_ON_ONCE(cpu_idle_force_poll < 0);
	}
}

namespace {

__init int cpu_idle_poll_setup(char *str)
{
	cpu_idle_force_poll = 1;
	return 1;
}

__init int cpu_idle_nopoll_setup(char *str)
{
	cpu_idle_force_poll = 0;
	return 1;
}

} // namespace

__setup("nohlt", cpu_idle_poll_setup);
__setup("hlt", cpu_idle_nopoll_setup);

// One idle period: wait until a reschedule is requested, then switch. The
// tick may stop only from the second wait on, after a tick ended the one
// before (or while it is stopped already): short idle periods after activity
// do not pay for stopping and restarting it.
void do_idle(void)
{
	int cpu = smp_processor_id();
	tick_nohz_idle_enter();
	bool got_tick = false;
	while (!need_resched()) {
		asm volatile("" : : : "memory");
		local_irq_disable();
		if (!cpumask_test_cpu((unsigned int)cpu, cpu_online_mask))
			arch_cpu_idle_dead();
		arch_cpu_idle_enter();
		if (READ_ONCE(cpu_idle_force_poll) || tick_check_broadcast_expired()) {
			tick_nohz_idle_restart_tick();
			cpu_idle_poll();
		} else {
			// An interrupt between the test and the wait ends the wait
			// at once: interrupts stay masked until the wait.
			if (need_resched()) {
				local_irq_enable();
			} else {
				if (got_tick || tick_nohz_tick_stopped())
					tick_nohz_idle_stop_tick();
				else
					tick_nohz_idle_retain_tick();
				default_idle_call();
			}
			if (WARN_ON_ONCE(irqs_disabled()))
				local_irq_enable();
		}
		got_tick = tick_nohz_idle_got_tick();
		arch_cpu_idle_exit();
	}
	tick_nohz_idle_exit();
	smp_mb();
	// Calls queued while this CPU polled raised no interrupt.
	flush_smp_call_function_queue();
	schedule_idle();
}

void cpu_startup_entry(int state)
{
	get_current()->flags |= PF_IDLE;
	cpuhp_online_idle((enum cpuhp_state)state);
	arch_cpu_idle_prepare();
	for (;;)
		do_idle();
}

KERNEL_END
