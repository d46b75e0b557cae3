// Services of other subsystems that the time code calls, declared here
// until their own headers carry them.
#pragma once
#include "morva/types.h"

KERNEL_BEGIN

struct page;

// Architecture: makes kernel writes to a page visible to its user mappings.
void flush_dcache_page(struct page *page);
// File systems: a resume counts as a clock step for timer descriptors.
void timerfd_resume(void);
// Scheduler: the global load averages, after jiffies moved.
void calc_global_load(void);
// Kernel services: runs func(info) on cpu in interrupt context; with wait,
// returns once it finished.
int smp_call_function_single(int cpu, void (*func)(void *info), void *info, int wait);
// RCU: the per-tick hook (user is whether the tick interrupted user mode).
void rcu_sched_clock_irq(int user);
// RCU: whether this CPU has callbacks waiting, so its tick must go on.
bool rcu_needs_cpu(void);
// CPU-time accounting: ticks a tickless idle CPU skipped, charged as idle.
void account_idle_ticks(unsigned long ticks);

// Scheduler: the CPU a non-pinned timer should go to (a busy one).
int get_nohz_timer_target(void);
// Timer descriptors: a change of the clock offsets.
void timerfd_clock_was_set(void);

KERNEL_END
