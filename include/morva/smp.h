// The calling CPU's number. The kernel is not preemptible, so the answer
// holds until the caller sleeps. In the image it is the MPIDR affinity-0
// field (CPUs 0-3 of the one cluster); hosted, the board's current CPU.
#pragma once
#include "morva/types.h"
#include "asm/hosted_board.h"
#include "morva/smp_types.h"
#include "morva/cpumask.h"

KERNEL_BEGIN
#ifdef MORVA_HOSTED
inline int raw_smp_processor_id(void) { return hosted_this_cpu()->id; }
#else
inline int raw_smp_processor_id(void)
{
	unsigned long mpidr;
	asm volatile("mrc p15, 0, %0, c0, c0, 5" : "=r"(mpidr));
	return (int)(mpidr & 0xff);
}
#endif
inline int smp_processor_id(void) { return raw_smp_processor_id(); }

// Cross-CPU function calls. A call record sits on the target CPU's
// lock-less call queue; the interrupt is raised only when the queue was
// empty, and the target runs the queue from its call-function interrupt.
typedef void (*smp_call_func_t)(void *info);
typedef bool (*smp_cond_func_t)(int cpu, void *info);

struct __attribute__((__aligned__(16))) __call_single_data {
	struct __call_single_node node;
	smp_call_func_t func;
	void *info;
};
typedef struct __call_single_data call_single_data_t;
static_assert(sizeof(call_single_data_t) == 16);

#define CSD_INIT(_func, _info) {{nullptr, 0}, (_func), (_info)}
inline void INIT_CSD(call_single_data_t *csd, smp_call_func_t func, void *info)
{
	*csd = {};
	csd->func = func;
	csd->info = info;
}

// Flags of smp_call_function_many_cond.
constexpr unsigned int SCF_WAIT = 1u << 0; // wait for completion
constexpr unsigned int SCF_RUN_LOCAL = 1u << 1; // also run on the calling CPU

int smp_call_function_single(int cpu, smp_call_func_t func, void *info, int wait);
int smp_call_function_single_async(int cpu, call_single_data_t *csd);
int smp_call_function_any(const struct cpumask *mask, smp_call_func_t func, void *info, int wait);
void smp_call_function_many(const struct cpumask *mask, smp_call_func_t func, void *info, bool wait);
void smp_call_function(smp_call_func_t func, void *info, int wait);
void smp_call_function_many_cond(const struct cpumask *mask, smp_call_func_t func, void *info, unsigned int scf_flags,
				 smp_cond_func_t cond_func);
void on_each_cpu_cond_mask(smp_cond_func_t cond_func, smp_call_func_t func, void *info, bool wait,
			   const struct cpumask *mask);
void kick_all_cpus_sync(void);
void wake_up_all_idle_cpus(void);
int smp_call_on_cpu(unsigned int cpu, int (*func)(void *), void *par, bool phys);
void generic_smp_call_function_single_interrupt(void);
void flush_smp_call_function_queue(void);
void __smp_call_single_queue(int cpu, struct llist_node *node);
int smpcfd_prepare_cpu(unsigned int cpu);
int smpcfd_dead_cpu(unsigned int cpu);
int smpcfd_dying_cpu(unsigned int cpu);

inline void on_each_cpu(smp_call_func_t func, void *info, int wait)
{
	on_each_cpu_cond_mask(nullptr, func, info, wait, cpu_online_mask);
}
inline void on_each_cpu_mask(const struct cpumask *mask, smp_call_func_t func, void *info, bool wait)
{
	on_each_cpu_cond_mask(nullptr, func, info, wait, mask);
}

// Boot: queues and the boot CPU's multi-call records, CPU-count limits and
// the bring-up of the secondary CPUs.
void call_function_init(void);
void setup_nr_cpu_ids(void);
void smp_init(void);
extern unsigned int setup_max_cpus;

// The architecture's side (ARM layer): the call-function interrupts and
// the end of bring-up.
void arch_send_call_function_single_ipi(int cpu);
void arch_send_call_function_ipi_mask(const struct cpumask *mask);
void smp_cpus_done(unsigned int max_cpus);
void smp_send_stop(void);
KERNEL_END
