// Hard-interrupt entry and exit in their least form: one hard-interrupt
// level on the preemption count. The softirq code replaces both with the
// full ones (context tracking, pending softirqs on exit, the tick).
#include "morva/irq_context.h"

KERNEL_BEGIN

__weak void irq_enter(void) { current_thread_info()->preempt_count += HARDIRQ_OFFSET; }
__weak void irq_exit(void) { current_thread_info()->preempt_count -= HARDIRQ_OFFSET; }

KERNEL_END
