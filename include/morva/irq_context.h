// Hard-interrupt context: entry and exit around every interrupt, the context
// tests on the preemption count, and the register frame of the interrupt
// being handled (this CPU's __irq_regs, kept by the ARM layer).
#pragma once
#include "morva/percpu-defs.h"
#include "morva/preempt.h"
#include "asm/thread_info.h"

KERNEL_BEGIN

struct pt_regs;

void irq_enter(void);
void irq_exit(void);
// The context tests (in_hardirq, in_nmi, in_interrupt) are preempt.h's.

DECLARE_PER_CPU(struct pt_regs *, __irq_regs);
inline struct pt_regs *get_irq_regs(void) { return __this_cpu_read(__irq_regs); }
inline struct pt_regs *irq_swap_regs(struct pt_regs *new_regs)
{
	struct pt_regs *old = __this_cpu_read(__irq_regs);
	__this_cpu_write(__irq_regs, new_regs);
	return old;
}

KERNEL_END
