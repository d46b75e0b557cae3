// See irq_notify_fake.h.
#include "fakes/irq_notify_fake.h"
#include "morva/errno.h"
#include "morva/interrupt.h"

namespace {
kernel::irq_affinity_notify *notifiers[fakes::fake_nr_irqs];
}

namespace kernel {
int irq_set_affinity_notifier(unsigned int irq, struct irq_affinity_notify *notify)
{
	if (irq >= fakes::fake_nr_irqs)
		return -EINVAL;
	if (notify) {
		notify->irq = irq;
		// The count starts at one, and that reference belongs to the table slot.
		kref_init(&notify->kref);
	}
	irq_affinity_notify *old = notifiers[irq];
	// The slot is switched before the old reference is dropped, so a release callback already
	// finds the new notifier, or null after a removal.
	notifiers[irq] = notify;
	if (old)
		kref_put(&old->kref, old->release);
	return 0;
}
} // namespace kernel

namespace fakes {
kernel::irq_affinity_notify *irq_notifier(unsigned irq) { return irq < fake_nr_irqs ? notifiers[irq] : nullptr; }

bool irq_change_affinity(unsigned irq, const kernel::cpumask *mask)
{
	kernel::irq_affinity_notify *n = irq_notifier(irq);
	if (!n)
		return false;
	// This extra reference keeps the notifier alive if its callback replaces or removes it.
	kref_get(&n->kref);
	n->notify(n, mask);
	kref_put(&n->kref, n->release);
	return true;
}
} // namespace fakes
