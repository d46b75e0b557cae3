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
// returns once it finished. A weak reference in the image until the
// cross-CPU calls land (RCU's barrier keeps another one).
#ifdef MORVA_HOSTED
int smp_call_function_single(int cpu, void (*func)(void *info), void *info, int wait);
#else
int smp_call_function_single(int cpu, void (*func)(void *info), void *info, int wait) __weak;
#endif

KERNEL_END
