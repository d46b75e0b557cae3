// Interrupt affinity notification: what users of the interrupt core's
// affinity notifier need (the interrupt core extends this header).
#pragma once
#include "morva/cpumask.h"
#include "morva/kref.h"
#include "morva/workqueue.h"

KERNEL_BEGIN

// Installed on one interrupt; the interrupt core sets irq, kref and work,
// calls notify from its work item after an affinity change, and release
// when the last reference drops.
struct irq_affinity_notify {
	unsigned int irq;
	struct kref kref;
	struct work_struct work;
	void (*notify)(struct irq_affinity_notify *notify, const cpumask_t *mask);
	void (*release)(struct kref *ref);
};

// 0, or -EINVAL when the interrupt has no descriptor. NULL removes the
// current notifier; a replaced or removed one is released.
int irq_set_affinity_notifier(unsigned int irq, struct irq_affinity_notify *notify);

KERNEL_END
