// Hard-interrupt entry and exit in their least form: a per-CPU nesting
// count and the saved frame pointer. The softirq code replaces entry and
// exit (and the test) with the full ones on the preemption count.
#include "morva/irq_context.h"

KERNEL_BEGIN

DEFINE_PER_CPU(struct pt_regs *, __irq_regs);
static DEFINE_PER_CPU(unsigned int, hardirq_nesting);

__weak void irq_enter(void) { __this_cpu_inc(hardirq_nesting); }
__weak void irq_exit(void) { __this_cpu_dec(hardirq_nesting); }
__weak bool in_hardirq(void) { return __this_cpu_read(hardirq_nesting) != 0; }
__weak bool in_nmi(void) { return false; }

KERNEL_END
