// Services of other subsystems that the time code calls, declared here
// until their own headers carry them.
#pragma once
#include "morva/types.h"
#include "morva/vdso/datapage.h"

// Services the image may not link yet are weak references there, checked
// with time_service_linked before use (the interrupt entry reaches the tick
// and timekeeping before start-up links their neighbours); the hosted build
// links them from the kernel library or the test fakes.
#ifdef MORVA_HOSTED
#define __time_service
#else
#define __time_service __weak
#endif

KERNEL_BEGIN

CXX_BEGIN
template <typename T> inline bool time_service_linked(T *f) { return f != nullptr; }
CXX_END

struct page;

// Architecture: makes kernel writes to a page visible to its user mappings.
void flush_dcache_page(struct page *page);
// File systems: a resume counts as a clock step for timer descriptors.
void timerfd_resume(void);
// Scheduler: the global load averages, after jiffies moved.
void calc_global_load(void) __time_service;
// Kernel services: runs func(info) on cpu in interrupt context; with wait,
// returns once it finished.
int smp_call_function_single(int cpu, void (*func)(void *info), void *info, int wait);
// RCU: the per-tick hook (user is whether the tick interrupted user mode).
void rcu_sched_clock_irq(int user);
// CPU-time accounting: ticks a tickless idle CPU skipped, charged as idle.
void account_idle_ticks(unsigned long ticks);

// Scheduler: the CPU a non-pinned timer should go to (a busy one).
int get_nohz_timer_target(void);
// Timer descriptors: a change of the clock offsets.
void timerfd_clock_was_set(void);

// The vDSO: the data page the timekeeper publishes to.
extern struct vdso_data *vdso_data __time_service;

KERNEL_END
