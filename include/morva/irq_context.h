// Hard-interrupt context: entry and exit around every interrupt, the nesting
// test, and the register frame of the interrupt being handled.
#pragma once
#include "morva/percpu-defs.h"

KERNEL_BEGIN

struct pt_regs;

void irq_enter(void);
void irq_exit(void);
// True while this CPU handles a hard interrupt (between irq_enter and
// irq_exit).
bool in_hardirq(void);
bool in_nmi(void);

DECLARE_PER_CPU(struct pt_regs *, __irq_regs);
inline struct pt_regs *get_irq_regs(void) { return __this_cpu_read(__irq_regs); }
inline struct pt_regs *set_irq_regs(struct pt_regs *new_regs)
{
	struct pt_regs *old = __this_cpu_read(__irq_regs);
	__this_cpu_write(__irq_regs, new_regs);
	return old;
}

KERNEL_END
