// The preemption count of the running task: atomic-section and interrupt
// nesting. The kernel is not preemptible and spinlocks leave the count
// alone; it is non-zero inside interrupts, softirqs and explicit atomic
// sections, where sleeping is a bug.
//
//   bits 0-7    preempt_disable nesting
//   bits 8-15   softirq (bit 8 serving, from bit 9 bottom halves disabled)
//   bits 16-19  hard-interrupt depth
//   bits 20-23  NMI depth
#pragma once
#include "asm/thread_info.h"
#include "morva/sched.h"

KERNEL_BEGIN

// The interrupt fields (SOFTIRQ_MASK, HARDIRQ_OFFSET, HARDIRQ_MASK,
// NMI_OFFSET, NMI_MASK) come with asm/thread_info.h.
constexpr int PREEMPT_OFFSET = 1 << 0;
constexpr int PREEMPT_MASK = 0xff * PREEMPT_OFFSET;
constexpr int SOFTIRQ_OFFSET = 1 << 8;
constexpr int SOFTIRQ_DISABLE_OFFSET = 2 * SOFTIRQ_OFFSET;
static_assert(PREEMPT_MASK == 0xff && SOFTIRQ_MASK == 0xff00 && HARDIRQ_MASK == 0xf0000 && NMI_MASK == 0xf00000);
static_assert(SOFTIRQ_MASK == 0xff * SOFTIRQ_OFFSET && HARDIRQ_MASK == 0xf * HARDIRQ_OFFSET);

inline int *preempt_count_ptr(void) { return &get_current()->thread_info.preempt_count; }
inline int preempt_count(void) { return __atomic_load_n(preempt_count_ptr(), __ATOMIC_RELAXED); }
inline void preempt_count_set(int pc) { __atomic_store_n(preempt_count_ptr(), pc, __ATOMIC_RELAXED); }
// Only the running task changes its own count, and interrupts that raise
// it lower it again before they return.
inline void preempt_count_add(int val)
{
	int *p = preempt_count_ptr();
	__atomic_store_n(p, *p + val, __ATOMIC_RELAXED);
}
inline void preempt_count_sub(int val) { preempt_count_add(-val); }

inline void preempt_disable(void)
{
	preempt_count_add(PREEMPT_OFFSET);
	asm volatile("" : : : "memory");
}
inline void preempt_enable(void)
{
	asm volatile("" : : : "memory");
	preempt_count_sub(PREEMPT_OFFSET);
}
inline void preempt_enable_no_resched(void) { preempt_enable(); }

inline int irq_count(void) { return preempt_count() & IRQ_CONTEXT_MASK; }
inline bool in_nmi(void) { return preempt_count() & NMI_MASK; }
inline bool in_hardirq(void) { return preempt_count() & HARDIRQ_MASK; }
inline bool in_softirq(void) { return preempt_count() & SOFTIRQ_MASK; }
inline bool in_serving_softirq(void) { return preempt_count() & SOFTIRQ_OFFSET; }
inline bool in_interrupt(void) { return irq_count() != 0; }
inline bool in_task(void) { return !(preempt_count() & (NMI_MASK | HARDIRQ_MASK | SOFTIRQ_OFFSET)); }
inline bool in_atomic(void) { return preempt_count() != 0; }

KERNEL_END
