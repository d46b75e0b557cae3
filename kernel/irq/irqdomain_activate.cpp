// Activation of a line before its first start. Lines without a domain
// hierarchy need nothing programmed: activation only records the state.
#include "internals.h"

KERNEL_BEGIN

int irq_domain_activate_irq(struct irq_data *irq_data, bool reserve)
{
	irqd_set(irq_data, IRQD_ACTIVATED);
	return 0;
}

void irq_domain_deactivate_irq(struct irq_data *irq_data) { irqd_clear(irq_data, IRQD_ACTIVATED); }

KERNEL_END
