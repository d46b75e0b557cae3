// Hard-interrupt entry and exit in their least form: context tracking and
// one hard-interrupt level on the preemption count. The softirq code
// replaces both with the full ones (pending softirqs on exit, the tick).
#include "morva/irq_context.h"
#include "morva/context_tracking.h"

KERNEL_BEGIN

__weak void irq_enter(void)
{
	ct_irq_enter();
	current_thread_info()->preempt_count += HARDIRQ_OFFSET;
}

__weak void irq_exit(void)
{
	current_thread_info()->preempt_count -= HARDIRQ_OFFSET;
	ct_irq_exit();
}

KERNEL_END
