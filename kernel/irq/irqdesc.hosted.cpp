// Test programs share one interrupt core: put it back to its boot state.
#include "internals.h"

KERNEL_BEGIN

void irq_hosted_reset(void)
{
	for (unsigned int irq = irq_get_next_irq(0); irq < (unsigned int)nr_irqs; irq = irq_get_next_irq(irq + 1))
		irq_free_descs(irq, 1);
	nr_irqs = NR_IRQS;
	cpumask_clear(&irq_default_affinity);
	handle_arch_irq = nullptr;
	hosted_set_irq_entry(nullptr);
}

KERNEL_END
