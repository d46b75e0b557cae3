// Replaying an interrupt that arrived while its line could not take it:
// through the controller's retrigger operation, or later in software.
#include "internals.h"
#include "morva/errno.h"

KERNEL_BEGIN

void irq_resend_init(struct irq_desc *desc) { INIT_HLIST_NODE(&desc->resend_node); }

// Nothing is queued for software replay: there is no deferred context to
// run it from yet.
void clear_irq_resend(struct irq_desc *desc) { INIT_HLIST_NODE(&desc->resend_node); }

static bool try_retrigger(struct irq_desc *desc)
{
	struct irq_data *d = &desc->irq_data;
	if (d->chip->irq_retrigger)
		return d->chip->irq_retrigger(d);
	return irq_chip_retrigger_hierarchy(d);
}

// Descriptor lock held. A level interrupt still asserted fires again by
// itself; an edge needs the controller to raise it again.
int check_irq_resend(struct irq_desc *desc, bool inject)
{
	if (irq_settings_is_level(desc)) {
		desc->istate &= ~IRQS_PENDING;
		return -EINVAL;
	}
	if (desc->istate & IRQS_REPLAY)
		return -EBUSY;
	if (!(desc->istate & IRQS_PENDING) && !inject)
		return 0;
	desc->istate &= ~IRQS_PENDING;
	if (!try_retrigger(desc)) {
		// No software replay yet: keep the arrival recorded, so the
		// next delivery or enable still sees it.
		desc->istate |= IRQS_PENDING;
		return -ENOSYS;
	}
	desc->istate |= IRQS_REPLAY;
	return 0;
}

KERNEL_END
