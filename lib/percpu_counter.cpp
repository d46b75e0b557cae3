// Per-CPU counters. Each CPU adds into its own 32-bit delta and folds it
// into the shared total under the lock only once it reaches the batch.
#include "morva/percpu_counter.h"
#include "morva/cpuhotplug.h"
#include "morva/cpumask.h"
#include "morva/errno.h"
#include "morva/init.h"
#include "morva/panic.h"
#include "asm/irqflags.h"

// Keeps each counter as a shared total plus one small delta per CPU, so most of the cost of the
// lock is avoided when adding. Adds stay in the local delta until it reaches the batch; reads
// either accept the rough total or take the lock and add up the deltas. Comparison and limited add
// use the rough total when its possible error cannot change the answer. All counters sit on one
// list, through which the hotplug callback folds in the deltas of a dead CPU.
KERNEL_BEGIN

constinit int percpu_counter_batch = 32;

namespace {

// Every initialised counter, so that a dead CPU's deltas can be folded.
DEFINE_SPINLOCK(percpu_counters_lock);
constinit struct list_head percpu_counters = LIST_HEAD_INIT(percpu_counters);

inline s64 abs64(s64 v) { return v < 0 ? -v : v; }

// The CPUs whose deltas may still hold part of the value.
struct cpumask live_cpus()
{
	// A dying CPU has already left the online mask, but its delta is not folded in until the dead
	// callback runs.
	struct cpumask m;
	cpumask_or(&m, cpu_online_mask, cpu_dying_mask);
	return m;
}

s64 sum_deltas(struct percpu_counter *fbc)
{
	s64 sum = 0;
	struct cpumask live = live_cpus();
	unsigned int cpu;
	for_each_cpu(cpu, &live)
		sum += *per_cpu_ptr(fbc->counters, cpu);
	return sum;
}

} // namespace

int __percpu_counter_init_many(struct percpu_counter *fbc, s64 amount, gfp_t gfp, u32 nr_counters,
			       struct lock_class_key *key)
{
	auto *counters = static_cast<s32 __percpu *>(__alloc_percpu_gfp(sizeof(s32) * nr_counters, sizeof(s32), gfp));
	if (!counters) {
		// The null pointer marks the group as not set up, so percpu_counter_destroy_many returns
		// early on it.
		fbc[0].counters = nullptr;
		return -ENOMEM;
	}
	for (u32 i = 0; i < nr_counters; i++) {
		raw_spin_lock_init(&fbc[i].lock);
		fbc[i].count = amount;
		fbc[i].counters = counters + i;
		INIT_LIST_HEAD(&fbc[i].list);
	}
	spin_guard_irqsave g(&percpu_counters_lock);
	for (u32 i = 0; i < nr_counters; i++)
		list_add(&fbc[i].list, &percpu_counters);
	return 0;
}

void percpu_counter_destroy_many(struct percpu_counter *fbc, u32 nr_counters)
{
	if (WARN_ON_ONCE(!fbc))
		return;
	if (!fbc[0].counters)
		return;
	{
		// Unlinked before the deltas are freed, or percpu_counter_cpu_dead could reach freed
		// memory.
		spin_guard_irqsave g(&percpu_counters_lock);
		for (u32 i = 0; i < nr_counters; i++)
			list_del_init(&fbc[i].list);
	}
	// The group shares one allocation, and only the first counter holds its base address.
	free_percpu(fbc[0].counters);
	for (u32 i = 0; i < nr_counters; i++)
		fbc[i].counters = nullptr;
}

void percpu_counter_set(struct percpu_counter *fbc, s64 amount)
{
	raw_spin_guard_irqsave g(&fbc->lock);
	unsigned int cpu;
	// A delta left behind would be added to the new amount by a later sum or fold.
	for_each_possible_cpu(cpu)
		*per_cpu_ptr(fbc->counters, cpu) = 0;
	fbc->count = amount;
}

void percpu_counter_add_batch(struct percpu_counter *fbc, s64 amount, s32 batch)
{
	// With interrupts off, the task cannot move to another CPU or be interrupted between reading
	// and updating the delta.
	unsigned long flags = arch_local_irq_save();
	s32 *delta = this_cpu_ptr(fbc->counters);
	s64 count = *delta + amount;
	// With batch 32 and delta 30, adding 1 leaves 31 in the delta; adding 5 moves 35 to the total
	// and brings the delta back to 0.
	if (abs64(count) >= batch) {
		raw_spin_lock(&fbc->lock);
		fbc->count += count;
		*delta -= (s32)(count - amount);
		raw_spin_unlock(&fbc->lock);
	} else {
		*delta += (s32)amount;
	}
	arch_local_irq_restore(flags);
}

void percpu_counter_sync(struct percpu_counter *fbc)
{
	raw_spin_guard_irqsave g(&fbc->lock);
	s32 *delta = this_cpu_ptr(fbc->counters);
	fbc->count += *delta;
	*delta = 0;
}

s64 __percpu_counter_sum(struct percpu_counter *fbc)
{
	// The lock holds off folds, which would otherwise be counted twice or missed; adds that stay
	// below the batch do not take it.
	raw_spin_guard_irqsave g(&fbc->lock);
	return fbc->count + sum_deltas(fbc);
}

int __percpu_counter_compare(struct percpu_counter *fbc, s64 rhs, s32 batch)
{
	// With batch 32 and 4 CPUs the margin is 128: 1000 against 800 is settled at once, 1000
	// against 900 needs the exact sum.
	s64 count = percpu_counter_read(fbc);
	// The rough total decides when the deltas cannot close the gap.
	if (abs64(count - rhs) > (s64)batch * num_online_cpus())
		return count > rhs ? 1 : -1;
	count = percpu_counter_sum(fbc);
	if (count > rhs)
		return 1;
	if (count < rhs)
		return -1;
	return 0;
}

bool __percpu_counter_limited_add(struct percpu_counter *fbc, s64 limit, s64 amount, s32 batch)
{
	if (amount == 0)
		return true;

	irq_guard irqs;
	s32 *delta = this_cpu_ptr(fbc->counters);
	// The most the deltas can hide, provided that other adders use no larger batch. The limit is
	// an upper bound for positive amounts and a lower bound for negative ones.
	s64 unknown = (s64)batch * num_online_cpus();
	s64 count = fbc->count;
	bool good = false;

	// Skips the lock when the limit holds even in the worst case. With limit 1000 and margin 128,
	// a total of 850 passes and 900 does not.
	if (abs64(*delta + amount) <= batch &&
	    ((amount > 0 && count + unknown <= limit) || (amount < 0 && count - unknown >= limit))) {
		*delta += (s32)amount;
		return true;
	}

	raw_spin_guard g(&fbc->lock);
	count = fbc->count + amount;
	bool decided = false;
	if (amount > 0) {
		if (count - unknown > limit)
			decided = true;
		else if (count + unknown <= limit)
			good = decided = true;
	} else {
		if (count + unknown < limit)
			decided = true;
		else if (count - unknown >= limit)
			good = decided = true;
	}
	if (!decided) {
		// The margin straddles the limit, so only the real deltas can decide.
		count += sum_deltas(fbc);
		good = amount > 0 ? count <= limit : count >= limit;
	}
	if (good) {
		// Folds this CPU's delta along with the amount, since the lock is held anyway.
		fbc->count += *delta + amount;
		*delta = 0;
	}
	return good;
}

int compute_batch_value(unsigned int cpu)
{
	int nr = (int)num_online_cpus();
	// Never below 32: 8 CPUs give 32, 24 CPUs give 48.
	percpu_counter_batch = 2 * nr > 32 ? 2 * nr : 32;
	return 0;
}

// A CPU that went away leaves its deltas behind: fold them into the totals
// so the value stays whole.
int percpu_counter_cpu_dead(unsigned int cpu)
{
	// The list lock is taken first and each counter's lock inside it; it also keeps counters from
	// being destroyed during the walk.
	spin_guard_irq g(&percpu_counters_lock);
	for (struct list_head *p = percpu_counters.next; p != &percpu_counters; p = p->next) {
		struct percpu_counter *fbc = container_of(p, struct percpu_counter, list);
		raw_spin_guard fg(&fbc->lock);
		s32 *delta = per_cpu_ptr(fbc->counters, cpu);
		fbc->count += *delta;
		*delta = 0;
	}
	return 0;
}

int percpu_counter_startup(void)
{
	// This form also runs the callback for CPUs already online, which sets the batch at boot; the
	// dead callback below is registered without such calls.
	int ret = cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "lib/percpu_cnt:online", compute_batch_value, nullptr);
	WARN_ON(ret < 0);
	ret = cpuhp_setup_state_nocalls(CPUHP_PERCPU_CNT_DEAD, "lib/percpu_cnt:dead", nullptr,
					percpu_counter_cpu_dead);
	WARN_ON(ret < 0);
	return 0;
}
device_initcall(percpu_counter_startup);

KERNEL_END
