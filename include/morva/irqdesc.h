// Interrupt descriptors: one per interrupt number, found through the sparse
// table, with the line's flow handler, actions, state and counters; the
// range allocator and the entry points through which controller drivers hand
// an interrupt to its flow handler.
#pragma once
#include "morva/irq.h"
#include "morva/atomic.h"
#include "morva/kernel_stat.h"
#include "morva/kobject.h"
#include "morva/list.h"
#include "morva/mutex.h"
#include "morva/percpu-defs.h"
#include "morva/rcupdate.h"
#include "morva/spinlock.h"
#include "morva/wait.h"

KERNEL_BEGIN

struct irq_affinity_notify;
struct proc_dir_entry;
struct dentry;

constexpr int NR_IRQS = 16;
// Highest number the allocator hands out.
constexpr int IRQ_BITMAP_BITS_MAX = 0x7fffffff;

struct irq_desc {
	struct irq_common_data irq_common_data;
	struct irq_data irq_data;
	unsigned int __percpu *kstat_irqs;
	irq_flow_handler_t handle_irq;
	struct irqaction *action;
	unsigned int status;         // line settings: trigger type, IRQ_* bits
	unsigned int istate;         // core state: IRQS_* bits (kernel/irq)
	unsigned int depth;          // disable nesting; 0 = enabled
	unsigned int wake_depth;
	unsigned int tot_count;
	unsigned int irq_count;
	unsigned long last_unhandled;
	unsigned int irqs_unhandled;
	atomic_t threads_handled;
	int threads_handled_last;
	raw_spinlock_t lock;
	struct cpumask *percpu_enabled;
	const struct cpumask *percpu_affinity;
	const struct cpumask *affinity_hint;
	struct irq_affinity_notify *affinity_notify;
	unsigned long threads_oneshot;
	atomic_t threads_active;
	wait_queue_head_t wait_for_threads;
	struct proc_dir_entry *dir;
	struct dentry *debugfs_file;
	const char *dev_name;
	struct callback_head rcu;
	struct kobject kobj;
	struct mutex request_mutex;
	int parent_irq;
	struct module *owner;
	const char *name;
	struct hlist_node resend_node;
};

extern int nr_irqs;
extern struct cpumask irq_default_affinity;

struct irq_desc *irq_to_desc(unsigned int irq);
unsigned int irq_get_next_irq(unsigned int offset);
void irq_lock_sparse(void);
void irq_unlock_sparse(void);
bool irq_has_action(unsigned int irq);
bool irq_check_status_bit(unsigned int irq, unsigned int bitmask);

#define for_each_active_irq(irq) \
	for (irq = ::kernel::irq_get_next_irq(0); irq < (unsigned int)::kernel::nr_irqs; irq = ::kernel::irq_get_next_irq(irq + 1))

// Which kind of line __irq_get_desc_lock accepts.
constexpr unsigned int _IRQ_DESC_CHECK = 1u << 0;
constexpr unsigned int _IRQ_DESC_PERCPU = 1u << 1;
constexpr unsigned int IRQ_GET_DESC_CHECK_GLOBAL = _IRQ_DESC_CHECK;
constexpr unsigned int IRQ_GET_DESC_CHECK_PERCPU = _IRQ_DESC_CHECK | _IRQ_DESC_PERCPU;
struct irq_desc *__irq_get_desc_lock(unsigned int irq, unsigned long *flags, bool bus, unsigned int check);
void __irq_put_desc_unlock(struct irq_desc *desc, unsigned long flags, bool bus);

// First number of cnt new descriptors, or -EINVAL, -EEXIST, -ENOSPC, -ENOMEM.
int __irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int node, struct module *owner,
		      const struct irq_affinity_desc *affinity);
void irq_free_descs(unsigned int irq, unsigned int cnt);
inline void irq_free_desc(unsigned int irq) { irq_free_descs(irq, 1); }

// Delivery: 0, -EINVAL for a missing descriptor, -EPERM outside hard
// interrupt context for lines that insist on it.
int handle_irq_desc(struct irq_desc *desc);
int generic_handle_irq(unsigned int irq);
int generic_handle_irq_safe(unsigned int irq);
int generic_handle_domain_irq(struct irq_domain *domain, unsigned long hwirq);
int generic_handle_domain_irq_safe(struct irq_domain *domain, unsigned long hwirq);
int generic_handle_domain_nmi(struct irq_domain *domain, unsigned long hwirq);

// Counters.
void kstat_incr_irq_this_cpu(unsigned int irq);
unsigned int kstat_irqs_cpu(unsigned int irq, int cpu);
unsigned int kstat_irqs_desc(struct irq_desc *desc, const struct cpumask *cpumask);
unsigned int kstat_irqs_usr(unsigned int irq);

int early_irq_init(void);
int irq_sysfs_init(void);
int irq_affinity_setup(char *str);

// Hooks the architecture may replace.
int arch_probe_nr_irqs(void);
int arch_early_irq_init(void);
unsigned int arch_dynirq_lower_bound(unsigned int from);

// Descriptor accessors.
inline struct irq_data *irq_desc_get_irq_data(struct irq_desc *desc) { return &desc->irq_data; }
inline struct irq_chip *irq_desc_get_chip(struct irq_desc *desc) { return desc->irq_data.chip; }
inline void *irq_desc_get_chip_data(struct irq_desc *desc) { return desc->irq_data.chip_data; }
inline void *irq_desc_get_handler_data(struct irq_desc *desc) { return desc->irq_common_data.handler_data; }
inline unsigned int irq_desc_get_irq(const struct irq_desc *desc) { return desc->irq_data.irq; }
inline struct irq_desc *irq_data_to_desc(struct irq_data *data)
{
	return container_of(data->common, struct irq_desc, irq_common_data);
}
inline struct irq_chip *irq_get_chip(unsigned int irq)
{
	struct irq_data *d = irq_get_irq_data(irq);
	return d ? d->chip : nullptr;
}
inline void *irq_get_chip_data(unsigned int irq)
{
	struct irq_data *d = irq_get_irq_data(irq);
	return d ? d->chip_data : nullptr;
}
inline void *irq_get_handler_data(unsigned int irq)
{
	struct irq_data *d = irq_get_irq_data(irq);
	return d ? d->common->handler_data : nullptr;
}
inline unsigned int irq_get_trigger_type(unsigned int irq)
{
	struct irq_data *d = irq_get_irq_data(irq);
	return d ? irqd_get_trigger_type(d) : 0;
}
#ifdef MORVA_HOSTED
// Frees every descriptor and forgets the root entry (the memory goes after
// the next grace period); early_irq_init may run again afterwards.
void irq_hosted_reset(void);
void hosted_set_irq_entry(void (*entry)(struct pt_regs *regs));
#endif

inline bool irq_desc_is_chained(const struct irq_desc *desc) { return desc->action == &chained_action; }

// The bracket of a chained flow handler around its demultiplexing, on the
// parent line's chip and descriptor (no lock, no state bits).
inline void chained_irq_enter(struct irq_chip *chip, struct irq_desc *desc)
{
	if (chip->irq_eoi)
		return;
	if (chip->irq_mask_ack) {
		chip->irq_mask_ack(&desc->irq_data);
	} else {
		chip->irq_mask(&desc->irq_data);
		if (chip->irq_ack)
			chip->irq_ack(&desc->irq_data);
	}
}
inline void chained_irq_exit(struct irq_chip *chip, struct irq_desc *desc)
{
	if (chip->irq_eoi)
		chip->irq_eoi(&desc->irq_data);
	else
		chip->irq_unmask(&desc->irq_data);
}

// Called by the flow handlers of every counted delivery.
inline void __kstat_incr_irqs_this_cpu(struct irq_desc *desc)
{
	__this_cpu_inc(*desc->kstat_irqs);
	__this_cpu_inc(kstat.irqs_sum);
}
inline void kstat_incr_irqs_this_cpu(struct irq_desc *desc)
{
	__kstat_incr_irqs_this_cpu(desc);
	desc->tot_count++;
}

KERNEL_END
