// What the cross-CPU calls, irq_work, the hot-plug core and the stoppers
// share: the architecture's side of the IPIs and CPU start (weak in the
// image until the ARM SMP layer lands, see __sched_service), and spinning
// on another CPU's progress.
#pragma once
#include "morva/cpumask.h"
#include "morva/sched.h"
#include "asm/spinlock.h"

KERNEL_BEGIN

void arch_send_call_function_single_ipi(int cpu) __sched_service;
void arch_send_call_function_ipi_mask(const struct cpumask *mask) __sched_service;
void arch_irq_work_raise(void) __sched_service;
bool arch_irq_work_has_interrupt(void) __sched_service;
int __cpu_up(unsigned int cpu, struct task_struct *idle) __sched_service;
void smp_cpus_done(unsigned int max_cpus) __sched_service;

// The tick code's: whether this CPU's tick is stopped (tickless idle).
bool tick_nohz_tick_stopped(void) __sched_service;

CXX_BEGIN
// Waiting for another CPU: the lock code's wait for an event.
inline void smp_spin_relax() { __lock_wfe(); }

inline bool cpu_online(unsigned int cpu) { return cpumask_test_cpu(cpu, cpu_online_mask); }
inline bool cpu_is_offline(unsigned int cpu) { return !cpu_online(cpu); }
inline bool cpu_present(unsigned int cpu) { return cpumask_test_cpu(cpu, cpu_present_mask); }
inline bool cpu_possible(unsigned int cpu) { return cpumask_test_cpu(cpu, cpu_possible_mask); }
inline bool cpu_active(unsigned int cpu) { return cpumask_test_cpu(cpu, cpu_active_mask); }

// A service of code not in the image yet answers false there.
template <typename R, typename... A> inline bool service_linked(R (*fn)(A...))
{
	R (*volatile p)(A...) = fn;
	return p != nullptr;
}
CXX_END

KERNEL_END
