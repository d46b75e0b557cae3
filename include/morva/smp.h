// The calling CPU's number. The kernel is not preemptible, so the answer
// holds until the caller sleeps. In the image it is the MPIDR affinity-0
// field (CPUs 0-3 of the one cluster); hosted, the board's current CPU.
#pragma once
#include "morva/types.h"
#include "asm/hosted_board.h"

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
KERNEL_END
