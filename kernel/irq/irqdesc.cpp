// Interrupt descriptors: the sparse table of numbers, range allocation and
// freeing, lookup, delivery counters, /sys/kernel/irq and the boot-time
// preallocation.
#include "internals.h"
#include "morva/bitmap-str.h"
#include "morva/errno.h"
#include "morva/init.h"
#include "morva/irq_context.h"
#include "morva/maple_tree.h"
#include "morva/module.h"
#include "morva/percpu.h"
#include "morva/printk.h"
#include "morva/panic.h"
#include "morva/slab.h"
#include "morva/smp.h"
#include "morva/sprintf.h"
#include "morva/sysfs.h"
#include "asm/page.h"

// Keeps one descriptor per interrupt number in a maple tree and manages its whole life. alloc_desc
// builds it in a disabled state, alloc_descs inserts it and publishes it in sysfs and debugfs, and
// free_desc undoes this in reverse, leaving the memory to an RCU callback and the kobject's last
// reference. Allocation, freeing and the sysfs start-up hold sparse_irq_lock, while lookups take
// no lock and rely on RCU or on the number staying allocated. Delivery looks up the descriptor and
// calls its flow handler; the counters are read per CPU or as one total.
KERNEL_BEGIN

DEFINE_PER_CPU(struct kernel_stat, kstat);

// Exclusive upper bound of the numbers in use, which __irq_alloc_descs raises on demand.
// irq_get_next_irq also returns it to mean that nothing was found.
int nr_irqs = NR_IRQS;
struct cpumask irq_default_affinity;

// Readers look numbers up under RCU; every change holds sparse_irq_lock.
static struct maple_tree sparse_irqs = MTREE_INIT(sparse_irqs, MT_FLAGS_ALLOC_RANGE | MT_FLAGS_USE_RCU);
static DEFINE_MUTEX(sparse_irq_lock);
// Null until irq_sysfs_init runs; irq_sysfs_add does nothing before then.
static struct kobject *irq_kobj_base;

extern struct kobject *kernel_kobj;

// Lock wrappers for callers outside this file, which cannot name the lock.
void irq_lock_sparse(void) __no_thread_safety_analysis { mutex_lock(&sparse_irq_lock); }
void irq_unlock_sparse(void) __no_thread_safety_analysis { mutex_unlock(&sparse_irq_lock); }

// Null for a number without a descriptor. No reference is taken, so the caller must be an RCU
// reader, hold sparse_irq_lock or otherwise know that the number stays allocated.
struct irq_desc *irq_to_desc(unsigned int irq) { return (struct irq_desc *)mtree_load(&sparse_irqs, irq); }

// Finds the first allocated number at or after offset. With descriptors 3 and 7 and nr_irqs 64,
// offset 4 gives 7 and offset 8 gives 64.
unsigned int irq_get_next_irq(unsigned int offset)
{
	if (offset >= (unsigned int)nr_irqs)
		return (unsigned int)nr_irqs;
	MA_STATE(mas, &sparse_irqs, offset, offset);
	rcu_read_guard g;
	// The limit of mas_find is inclusive, hence the minus one.
	void *entry = mas_find(&mas, (unsigned long)nr_irqs - 1);
	return entry ? (unsigned int)mas.index : (unsigned int)nr_irqs;
}

bool irq_has_action(unsigned int irq)
{
	rcu_read_guard g;
	struct irq_desc *desc = irq_to_desc(irq);
	// Read without the descriptor lock, so the answer is a snapshot that may be stale by the time
	// the caller uses it.
	return desc && READ_ONCE(desc->action);
}

bool irq_check_status_bit(unsigned int irq, unsigned int bitmask)
{
	rcu_read_guard g;
	struct irq_desc *desc = irq_to_desc(irq);
	return desc && (READ_ONCE(desc->status) & bitmask);
}

void chip_bus_lock(struct irq_desc *desc)
{
	struct irq_chip *chip = desc->irq_data.chip;
	// The callback is optional, but the chip itself must not be null; alloc_desc installs
	// no_irq_chip for that reason.
	if (chip->irq_bus_lock)
		chip->irq_bus_lock(&desc->irq_data);
}

void chip_bus_sync_unlock(struct irq_desc *desc)
{
	struct irq_chip *chip = desc->irq_data.chip;
	if (chip->irq_bus_sync_unlock)
		chip->irq_bus_sync_unlock(&desc->irq_data);
}

// Returns with the lock held only when it returns a descriptor: the analysis
// cannot follow that, the callers (desc_guard) pair it up.
struct irq_desc *__irq_get_desc_lock(unsigned int irq, unsigned long *flags, bool bus,
				     unsigned int check) __no_thread_safety_analysis
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return nullptr;
	// Without _IRQ_DESC_CHECK either kind of line is accepted. With it, the kind must match
	// exactly: the check alone refuses a per-CPU device-identifier line, and adding
	// _IRQ_DESC_PERCPU refuses an ordinary one. No lock is held yet, so returning here needs no
	// unwinding.
	if (check & _IRQ_DESC_CHECK) {
		bool want_percpu = check & _IRQ_DESC_PERCPU;
		if (want_percpu != irq_settings_is_per_cpu_devid(desc))
			return nullptr;
	}
	// The bus lock goes outside the spinlock because a chip behind a slow bus may sleep in its
	// callback, which is not allowed under a raw spinlock. __irq_put_desc_unlock releases in the
	// opposite order.
	if (bus)
		chip_bus_lock(desc);
	raw_spin_lock_irqsave(&desc->lock, *flags);
	return desc;
}

void __irq_put_desc_unlock(struct irq_desc *desc, unsigned long flags, bool bus) __no_thread_safety_analysis
{
	raw_spin_unlock_irqrestore(&desc->lock, flags);
	if (bus)
		chip_bus_sync_unlock(desc);
}

// ---------------------------------------------------------------------------
// /sys/kernel/irq/N

static struct irq_desc *kobj_desc(struct kobject *kobj) { return container_of(kobj, struct irq_desc, kobj); }

// Prints one count per possible CPU without the descriptor lock: four CPUs with counts 5, 0, 0 and
// 2 read as "5,0,0,2".
static ssize_t per_cpu_count_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	struct irq_desc *desc = kobj_desc(kobj);
	ssize_t ret = 0;
	const char *sep = "";
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		unsigned int c = desc->kstat_irqs ? *per_cpu_ptr(desc->kstat_irqs, cpu) : 0;
		// scnprintf returns what it really stored, so ret stays below PAGE_SIZE and the remaining
		// size cannot wrap even when the page is full.
		ret += scnprintf(buf + ret, PAGE_SIZE - ret, "%s%u", sep, c);
		sep = ",";
	}
	ret += scnprintf(buf + ret, PAGE_SIZE - ret, "\n");
	return ret;
}

// The remaining attributes read the descriptor under its lock.
CXX_BEGIN
template <typename Fn> static ssize_t locked_show(struct kobject *kobj, Fn fn)
{
	struct irq_desc *desc = kobj_desc(kobj);
	// fn runs under a raw spinlock with interrupts off, so it must not sleep.
	raw_spin_guard_irq g(&desc->lock);
	return fn(desc);
}
CXX_END

static ssize_t chip_name_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	return locked_show(kobj, [&](struct irq_desc *desc) -> ssize_t {
		struct irq_chip *chip = desc->irq_data.chip;
		return chip && chip->name ? scnprintf(buf, PAGE_SIZE, "%s\n", chip->name) : 0;
	});
}

static ssize_t hwirq_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	return locked_show(kobj, [&](struct irq_desc *desc) -> ssize_t {
		// Hardware number 0 can be a real one, so the domain decides whether there is a number to
		// show.
		return desc->irq_data.domain ? scnprintf(buf, PAGE_SIZE, "%lu\n", desc->irq_data.hwirq) : 0;
	});
}

static ssize_t type_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	return locked_show(kobj, [&](struct irq_desc *desc) -> ssize_t {
		return scnprintf(buf, PAGE_SIZE, "%s\n", irqd_is_level_type(&desc->irq_data) ? "level" : "edge");
	});
}

static ssize_t wakeup_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	return locked_show(kobj, [&](struct irq_desc *desc) -> ssize_t {
		return scnprintf(buf, PAGE_SIZE, "%s\n",
				 irqd_test(&desc->irq_data, IRQD_WAKEUP_STATE) ? "enabled" : "disabled");
	});
}

static ssize_t name_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	return locked_show(kobj, [&](struct irq_desc *desc) -> ssize_t {
		return desc->name ? scnprintf(buf, PAGE_SIZE, "%s\n", desc->name) : 0;
	});
}

static ssize_t actions_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	return locked_show(kobj, [&](struct irq_desc *desc) -> ssize_t {
		ssize_t ret = 0;
		const char *sep = "";
		for (struct irqaction *a = desc->action; a; a = a->next) {
			ret += scnprintf(buf + ret, PAGE_SIZE - ret, "%s%s", sep, a->name);
			sep = ",";
		}
		// The newline follows only if a name was written: a line without actions reads as empty,
		// two actions a and b as "a,b".
		if (ret)
			ret += scnprintf(buf + ret, PAGE_SIZE - ret, "\n");
		return ret;
	});
}

// Ties the file name n to the function n_show, which must exist under that name. The null store
// callback and mode 0444 make the file read-only.
#define IRQ_ATTR_RO(n) static struct kobj_attribute n##_attr = {{#n, 0444}, n##_show, nullptr}
IRQ_ATTR_RO(per_cpu_count);
IRQ_ATTR_RO(chip_name);
IRQ_ATTR_RO(hwirq);
IRQ_ATTR_RO(type);
IRQ_ATTR_RO(wakeup);
IRQ_ATTR_RO(name);
IRQ_ATTR_RO(actions);

static struct attribute *irq_attrs[] = {
	&per_cpu_count_attr.attr, &chip_name_attr.attr, &hwirq_attr.attr, &type_attr.attr,
	&wakeup_attr.attr, &name_attr.attr, &actions_attr.attr, nullptr,
};
static const struct attribute_group irq_group = {nullptr, nullptr, nullptr, irq_attrs, nullptr};
static const struct attribute_group *irq_groups[] = {&irq_group, nullptr};

// Runs when the last reference is dropped. After kobject_init the descriptor belongs to its
// kobject, so other code must use kobject_put and not kfree.
static void irq_kobj_release(struct kobject *kobj)
{
	struct irq_desc *desc = kobj_desc(kobj);
	free_percpu(desc->kstat_irqs);
	kfree(desc);
}

static const struct kobj_type irq_kobj_type = {irq_kobj_release, &kobj_sysfs_ops, irq_groups, nullptr, nullptr, nullptr};

void irq_sysfs_add(int irq, struct irq_desc *desc)
{
	if (!irq_kobj_base)
		return;
	// A failure costs only the sysfs directory and the line still works. IRQS_SYSFS records
	// success so that irq_sysfs_del removes only what was added.
	if (kobject_add(&desc->kobj, irq_kobj_base, "%d", irq))
		pr_warn("Failed to add kobject for irq %d\n", irq);
	else
		desc->istate |= IRQS_SYSFS;
}

static void irq_sysfs_del(struct irq_desc *desc)
{
	if (desc->istate & IRQS_SYSFS)
		kobject_del(&desc->kobj);
}

int irq_sysfs_init(void)
{
	// Held over both the creation of the base and the walk, so that a descriptor allocated
	// meanwhile is neither missed nor added twice: it is either in the table already or finds the
	// base set.
	mutex_guard g(&sparse_irq_lock);
	irq_kobj_base = kobject_create_and_add("irq", kernel_kobj);
	if (!irq_kobj_base)
		return -ENOMEM;
	for (unsigned int irq = 0; irq < (unsigned int)nr_irqs; irq++) {
		struct irq_desc *desc = irq_to_desc(irq);
		if (desc)
			irq_sysfs_add((int)irq, desc);
	}
	return 0;
}

// ---------------------------------------------------------------------------
// Allocation and freeing

static struct irq_desc *alloc_desc(int irq, int node, unsigned int flags, const struct cpumask *affinity,
				   struct module *owner)
{
	struct irq_desc *desc = (struct irq_desc *)kzalloc(sizeof(*desc), GFP_KERNEL);
	if (!desc)
		return nullptr;
	// Until kobject_init below, a failure has to free the pieces by hand.
	desc->kstat_irqs = alloc_percpu(unsigned int);
	if (!desc->kstat_irqs) {
		kfree(desc);
		return nullptr;
	}
	raw_spin_lock_init(&desc->lock);
	__mutex_init(&desc->request_mutex, "&desc->request_mutex", nullptr);
	__init_waitqueue_head(&desc->wait_for_threads, "&desc->wait_for_threads", nullptr);

	// A new line is disabled and masked, and its depth of 1 matches that. The bad-interrupt
	// handler and the "none" chip stand in until a driver sets real ones, so a stray interrupt is
	// reported instead of calling through null.
	desc->irq_common_data.state = IRQD_IRQ_DISABLED | IRQD_IRQ_MASKED | flags;
	desc->irq_data.irq = (unsigned int)irq;
	desc->irq_data.common = &desc->irq_common_data;
	desc->irq_data.chip = &no_irq_chip;
	desc->handle_irq = handle_bad_irq;
	desc->depth = 1;
	desc->status = _IRQ_NOPROBE | _IRQ_NOREQUEST;
	cpumask_copy(&desc->irq_common_data.affinity, affinity ? affinity : &irq_default_affinity);
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		*per_cpu_ptr(desc->kstat_irqs, cpu) = 0;
	desc->owner = owner;
	irq_resend_init(desc);
	kobject_init(&desc->kobj, &irq_kobj_type);
	(void)node;
	return desc;
}

static void delayed_free_desc(struct callback_head *rhp)
{
	struct irq_desc *desc = container_of(rhp, struct irq_desc, rcu);
	// Drops the reference taken by kobject_init. If someone else still holds one, the memory stays
	// until that is dropped too.
	kobject_put(&desc->kobj);
}

// Under sparse_irq_lock. Lookups running now may still see the descriptor:
// its memory goes only after a grace period.
static void free_desc(unsigned int irq)
{
	// Numbers without a descriptor are skipped, so a range with holes can be freed.
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return;
	irq_remove_debugfs_entry(desc);
	unregister_irq_proc(irq, desc);
	irq_sysfs_del(desc);
	// Erased before call_rcu: a lookup that starts after the grace period has begun must not find
	// the descriptor.
	mtree_erase(&sparse_irqs, irq);
	call_rcu(&desc->rcu, delayed_free_desc);
}

static void free_desc_range(unsigned int start, unsigned int cnt)
{
	// Counts down without wrapping below zero: a cnt of 3 frees start + 2, start + 1 and start,
	// and a cnt of 0 frees nothing.
	for (unsigned int i = cnt; i-- > 0;)
		free_desc(start + i);
}

// A descriptor never inserted is not reachable: drop it at once.
static void discard_desc(struct irq_desc *desc) { kobject_put(&desc->kobj); }

// Creates the whole range or nothing and returns its first number or a negative error. The caller
// holds sparse_irq_lock and has checked that the range is free.
static int alloc_descs(unsigned int start, unsigned int cnt, int node, const struct irq_affinity_desc *affinity,
		       struct module *owner)
{
	for (unsigned int i = 0; i < cnt; i++) {
		const struct cpumask *mask = nullptr;
		unsigned int flags = 0;
		if (affinity) {
			flags = IRQD_AFFINITY_SET;
			if (affinity[i].is_managed)
				flags |= IRQD_AFFINITY_MANAGED | IRQD_MANAGED_SHUTDOWN;
			mask = &affinity[i].mask;
			node = 0;
		}
		struct irq_desc *desc = alloc_desc((int)(start + i), node, flags, mask, owner);
		if (!desc) {
			// Only the i descriptors before this one are in the table. With start 40 and a failure
			// at i = 2, numbers 41 and 40 are freed.
			free_desc_range(start, i);
			return -ENOMEM;
		}
		// From here on lookups can find the descriptor, so alloc_desc must have finished setting
		// it up.
		int ret = mtree_insert(&sparse_irqs, start + i, desc, GFP_KERNEL);
		if (ret) {
			WARN(1, "irq: descriptor %u not inserted (%d)\n", start + i, ret);
			discard_desc(desc);
			free_desc_range(start, i);
			return ret;
		}
		irq_sysfs_add((int)(start + i), desc);
		irq_add_debugfs_entry(start + i, desc);
	}
	return (int)start;
}

static int irq_find_free_area(unsigned int from, unsigned int cnt)
{
	// Looks for a gap of cnt free numbers at or above from. The tree lock covers just the search;
	// the caller's sparse_irq_lock keeps the gap free until it is filled.
	MA_STATE(mas, &sparse_irqs, 0, 0);
	mtree_lock(&sparse_irqs);
	int ret = mas_empty_area(&mas, from, IRQ_BITMAP_BITS_MAX, cnt);
	mtree_unlock(&sparse_irqs);
	return ret ? ret : (int)mas.index;
}

int __irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int node, struct module *owner,
		      const struct irq_affinity_desc *affinity)
{
	if (!cnt)
		return -EINVAL;
	// A non-negative irq asks for exactly that number, a negative one for the first gap at or
	// above from.
	if (irq >= 0) {
		if (from > (unsigned int)irq)
			return -EINVAL;
		from = (unsigned int)irq;
	} else {
		from = arch_dynirq_lower_bound(from);
	}

	mutex_guard g(&sparse_irq_lock);
	int start = irq_find_free_area(from, cnt);
	// The search began at irq, so another result means the range is not free there: asking for 20
	// and 21 while 21 is taken gives a later start or an error, and both become -EEXIST.
	if (irq >= 0 && start != irq)
		return -EEXIST;
	if (start < 0)
		return -ENOSPC;

	// start + cnt can exceed the largest int: compare in 64 bits.
	unsigned long long end = (unsigned long long)start + cnt;
	// The table may grow: start 60 with cnt 8 and nr_irqs 64 ends at 68, which becomes the new
	// nr_irqs unless it exceeds IRQ_BITMAP_BITS_MAX.
	if (end > (unsigned long long)nr_irqs) {
		if (end > (unsigned long long)IRQ_BITMAP_BITS_MAX)
			return -ENOMEM;
		nr_irqs = (int)end;
	}
	if (affinity) {
		// The masks are checked before alloc_descs runs, so no descriptor is created when one of
		// them is empty.
		for (unsigned int i = 0; i < cnt; i++)
			if (cpumask_empty(&affinity[i].mask))
				return -EINVAL;
	}
	return alloc_descs((unsigned int)start, cnt, node, affinity, owner);
}

void irq_free_descs(unsigned int from, unsigned int cnt)
{
	if (!cnt)
		return;
	// cnt is tested first so that the subtraction cannot wrap, and from + cnt is avoided because
	// it could. With nr_irqs 64 and cnt 4 the highest valid from is 60.
	if (cnt > (unsigned int)nr_irqs || from > (unsigned int)nr_irqs - cnt) {
		WARN(1, "irq: freeing %u-%u beyond nr_irqs %d\n", from, from + cnt - 1, nr_irqs);
		return;
	}
	mutex_guard g(&sparse_irq_lock);
	free_desc_range(from, cnt);
}

// ---------------------------------------------------------------------------
// Per-CPU device-identifier lines

int irq_set_percpu_devid_partition(unsigned int irq, const struct cpumask *affinity)
{
	struct irq_desc *desc = irq_to_desc(irq);
	// A non-null percpu_enabled marks a line already set up, so a second call fails.
	if (!desc || desc->percpu_enabled)
		return -EINVAL;
	desc->percpu_enabled = (struct cpumask *)kzalloc(sizeof(struct cpumask), GFP_KERNEL);
	if (!desc->percpu_enabled)
		return -ENOMEM;
	// Only the pointer is stored, so the caller's mask must stay valid as long as the line may use
	// it.
	desc->percpu_affinity = affinity ? affinity : cpu_possible_mask;
	irq_modify_status(irq, 0, IRQ_NOAUTOEN | IRQ_PER_CPU | IRQ_NOTHREAD | IRQ_NOPROBE | IRQ_PER_CPU_DEVID);
	return 0;
}

int irq_set_percpu_devid(unsigned int irq) { return irq_set_percpu_devid_partition(irq, nullptr); }

int irq_get_percpu_devid_partition(unsigned int irq, struct cpumask *affinity)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc || !desc->percpu_enabled)
		return -EINVAL;
	// A null affinity turns the call into a plain test for a per-CPU device-identifier line.
	if (affinity)
		cpumask_copy(affinity, desc->percpu_affinity);
	return 0;
}

// ---------------------------------------------------------------------------
// Delivery

int handle_irq_desc(struct irq_desc *desc)
{
	if (!desc)
		return -EINVAL;
	// The warning is printed once, but the refusal applies to each call from outside
	// hard-interrupt context on a line with this bit.
	if (WARN_ON_ONCE(!in_hardirq() && desc_test(desc, IRQD_HANDLE_ENFORCE_IRQCTX)))
		return -EPERM;
	desc->handle_irq(desc);
	// Zero means that the flow handler was called, not that a device claimed the interrupt.
	return 0;
}

int generic_handle_irq(unsigned int irq) { return handle_irq_desc(irq_to_desc(irq)); }

int generic_handle_irq_safe(unsigned int irq)
{
	// Lets a caller running with interrupts enabled deliver one. It does not make the context a
	// hard interrupt, so lines that enforce that still return -EPERM.
	irq_guard g;
	return generic_handle_irq(irq);
}

// ---------------------------------------------------------------------------
// Counters

void kstat_incr_irq_this_cpu(unsigned int irq) { kstat_incr_irqs_this_cpu(irq_to_desc(irq)); }

unsigned int kstat_irqs_cpu(unsigned int irq, int cpu)
{
	struct irq_desc *desc = irq_to_desc(irq);
	return desc && desc->kstat_irqs ? *per_cpu_ptr(desc->kstat_irqs, cpu) : 0;
}

unsigned int kstat_irqs_desc(struct irq_desc *desc, const struct cpumask *cpumask)
{
	// An ordinary line answers with its running total and ignores cpumask. Per-CPU and NMI lines
	// are summed: counts of 5 and 2 on two CPUs give 7, or 5 if the mask holds only the first.
	if (!irq_settings_test(desc, IRQ_PER_CPU | IRQ_PER_CPU_DEVID) && !(desc->istate & IRQS_NMI))
		return READ_ONCE(desc->tot_count);
	unsigned int sum = 0, cpu;
	for_each_cpu(cpu, cpumask)
		sum += READ_ONCE(*per_cpu_ptr(desc->kstat_irqs, cpu));
	return sum;
}

unsigned int kstat_irqs_usr(unsigned int irq)
{
	// Keeps the descriptor and its counters from being freed while they are summed.
	rcu_read_guard g;
	struct irq_desc *desc = irq_to_desc(irq);
	return desc && desc->kstat_irqs ? kstat_irqs_desc(desc, cpu_possible_mask) : 0;
}

// ---------------------------------------------------------------------------
// Boot

// Without a board description of its own count: NR_IRQS.
__weak int arch_probe_nr_irqs(void)
{
	nr_irqs = NR_IRQS;
	return nr_irqs;
}

__weak int arch_early_irq_init(void) { return 0; }

__weak unsigned int arch_dynirq_lower_bound(unsigned int from) { return from; }

int early_irq_init(void)
{
	// A mask already set by the irqaffinity= option is kept; only an empty one is widened to all
	// CPUs.
	if (cpumask_empty(&irq_default_affinity))
		cpumask_setall(&irq_default_affinity);

	int initcnt = arch_probe_nr_irqs();
	pr_info("NR_IRQS: %d, nr_irqs: %d, preallocated irqs: %d\n", NR_IRQS, nr_irqs, initcnt);
	// An architecture may preallocate more than nr_irqs, which must still cover each number in the
	// table.
	if (nr_irqs < initcnt)
		nr_irqs = initcnt;

	mutex_guard g(&sparse_irq_lock);
	for (int i = 0; i < initcnt; i++) {
		// No sysfs entry is made here; irq_sysfs_init adds these descriptors later.
		struct irq_desc *desc = alloc_desc(i, 0, 0, nullptr, nullptr);
		if (WARN_ON(!desc))
			break;
		if (WARN_ON(mtree_insert(&sparse_irqs, (unsigned long)i, desc, GFP_KERNEL))) {
			discard_desc(desc);
			// Boot goes on with the descriptors inserted so far.
			break;
		}
	}
	return arch_early_irq_init();
}

int irq_affinity_setup(char *str)
{
	struct cpumask mask = {};
	// The list is parsed into a local mask, so a malformed one leaves the default untouched.
	if (!bitmap_parselist(str, cpumask_bits(&mask), (int)nr_cpu_ids))
		cpumask_copy(&irq_default_affinity, &mask);
	// The running CPU is added in either case, so the mask cannot be empty: "2-3" parsed on CPU 0
	// gives CPUs 0, 2 and 3.
	cpumask_set_cpu((unsigned int)smp_processor_id(), &irq_default_affinity);
	// Tells the option parser that the option was handled.
	return 1;
}
__setup("irqaffinity=", irq_affinity_setup);

KERNEL_END
