// The register switch between two tasks. __switch_to saves prev's callee-
// saved registers, stack pointer and TLS state in its thread_info, restores
// next's and returns on next's stack the task that was switched away from
// (in the hosted build the board hands the simulated CPU to next's thread).
#pragma once
#include "asm/thread_info.h"
#include "morva/percpu.h"

KERNEL_BEGIN

// The task exception entry takes as current; written just before the switch.
DECLARE_PER_CPU(struct task_struct *, __entry_task);

struct task_struct *__switch_to(struct task_struct *prev, struct thread_info *prev_ti,
				struct thread_info *next_ti);

KERNEL_END

// The image stores next as the task exception entry takes as current, then
// switches; on the hosted board current follows the host thread the switch
// hands the CPU to.
#ifdef MORVA_HOSTED
#define switch_to(prev, next, last)                                                              \
	do {                                                                                     \
		(last) = ::kernel::__switch_to((prev), &(prev)->thread_info, &(next)->thread_info); \
	} while (0)
#else
#define switch_to(prev, next, last)                                                              \
	do {                                                                                     \
		this_cpu_write(::kernel::__entry_task, (next));                                  \
		(last) = ::kernel::__switch_to((prev), &(prev)->thread_info, &(next)->thread_info); \
	} while (0)
#endif
