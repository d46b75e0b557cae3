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

// Requesting interrupt lines: what drivers call (the interrupt core
// implements these).
KERNEL_BEGIN

typedef int irqreturn_t;
#define IRQ_NONE 0
#define IRQ_HANDLED 1
#define IRQ_WAKE_THREAD 2

typedef irqreturn_t (*irq_handler_t)(int irq, void *dev_id);

#define IRQ_TYPE_NONE 0x0u
#define IRQ_TYPE_EDGE_RISING 0x1u
#define IRQ_TYPE_EDGE_FALLING 0x2u
#define IRQ_TYPE_LEVEL_HIGH 0x4u
#define IRQ_TYPE_LEVEL_LOW 0x8u
#define IRQ_TYPE_SENSE_MASK 0xfu

#define IRQF_SHARED 0x00000080u
#define IRQF_PROBE_SHARED 0x00000100u
#define __IRQF_TIMER 0x00000200u
#define IRQF_PERCPU 0x00000400u
#define IRQF_NOBALANCING 0x00000800u
#define IRQF_IRQPOLL 0x00001000u
#define IRQF_ONESHOT 0x00002000u
#define IRQF_NO_SUSPEND 0x00004000u
#define IRQF_NO_THREAD 0x00010000u
#define IRQF_COND_SUSPEND 0x00040000u
#define IRQF_NO_AUTOEN 0x00080000u
#define IRQF_NO_DEBUG 0x00100000u
#define IRQF_COND_ONESHOT 0x00200000u
#define IRQF_TIMER (__IRQF_TIMER | IRQF_NO_SUSPEND | IRQF_NO_THREAD)
static_assert(IRQF_TIMER == 0x14200u);

int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn, unsigned long flags,
			 const char *name, void *dev);
const void *free_irq(unsigned int irq, void *dev_id);
int __request_percpu_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *devname,
			 void *percpu_dev_id);
void free_percpu_irq(unsigned int irq, void *percpu_dev_id);
void enable_percpu_irq(unsigned int irq, unsigned int type);
void disable_percpu_irq(unsigned int irq);
// The trigger type the line's interrupt data records (IRQ_TYPE_*), 0 when
// the line has none.
unsigned int irq_get_trigger_type(unsigned int irq);

CXX_BEGIN
inline int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name, void *dev)
{
	return request_threaded_irq(irq, handler, nullptr, flags | IRQF_COND_ONESHOT, name, dev);
}
inline int request_percpu_irq(unsigned int irq, irq_handler_t handler, const char *devname, void *percpu_dev_id)
{
	return __request_percpu_irq(irq, handler, 0, devname, percpu_dev_id);
}
CXX_END

KERNEL_END
