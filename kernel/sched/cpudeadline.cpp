// The deadline CPU heap; every operation holds its lock with interrupts
// saved.
#include "cpudeadline.h"
#include "morva/bug.h"
#include "morva/errno.h"
#include "morva/guard.h"
#include "morva/sched.h"
#include "morva/slab.h"

// Answers where a deadline task could go: to a CPU running no deadline task, or to the one whose
// earliest deadline is latest. cpudl_set and cpudl_clear keep the heap and free_cpus in step, and
// both repair the order by sifting from the changed position. cpudl_find tries the free CPUs first
// and then only the heap's root.
KERNEL_BEGIN

namespace {

int parent(int i) { return (i - 1) >> 1; }
int left_child(int i) { return (i << 1) + 1; }
int right_child(int i) { return (i << 1) + 2; }

// Puts the remembered (cpu, dl) at position idx and points its CPU there.
void place(struct cpudl *cp, int idx, int cpu, u64 dl)
{
	cp->elements[idx].cpu = cpu;
	cp->elements[idx].dl = dl;
	// Indexed by cpu, not idx: an item's idx field belongs to a different CPU than its cpu field
	// may name.
	cp->elements[cpu].idx = idx;
}

void heapify_down(struct cpudl *cp, int idx)
{
	int orig_cpu = cp->elements[idx].cpu;
	u64 orig_dl = cp->elements[idx].dl;
	for (;;) {
		int l = left_child(idx), r = right_child(idx), largest = idx;
		u64 largest_dl = orig_dl;
		if (l < cp->size && dl_time_before(orig_dl, cp->elements[l].dl)) {
			largest = l;
			largest_dl = cp->elements[l].dl;
		}
		if (r < cp->size && dl_time_before(largest_dl, cp->elements[r].dl))
			largest = r;
		if (largest == idx)
			break;
		place(cp, idx, cp->elements[largest].cpu, cp->elements[largest].dl);
		idx = largest;
	}
	place(cp, idx, orig_cpu, orig_dl);
}

void heapify_up(struct cpudl *cp, int idx)
{
	int orig_cpu = cp->elements[idx].cpu;
	u64 orig_dl = cp->elements[idx].dl;
	while (idx > 0) {
		int p = parent(idx);
		// Equal deadlines do not stop the climb.
		if (dl_time_before(orig_dl, cp->elements[p].dl))
			break;
		place(cp, idx, cp->elements[p].cpu, cp->elements[p].dl);
		idx = p;
	}
	place(cp, idx, orig_cpu, orig_dl);
}

// The item cpudl_clear moves in from the end can come from another subtree: in 100, 50, 90, 40,
// 30, 80, 70, removing 40 puts 70 under 50, so it must rise.
void heapify(struct cpudl *cp, int idx)
{
	if (idx > 0 && dl_time_before(cp->elements[parent(idx)].dl, cp->elements[idx].dl))
		heapify_up(cp, idx);
	else
		heapify_down(cp, idx);
}

} // namespace

int cpudl_find(struct cpudl *cp, struct task_struct *p, struct cpumask *later_mask)
{
	// Every CPU of this board has the same capacity, so no free CPU is
	// too small for the task.
	if (later_mask && cpumask_and(later_mask, &cp->free_cpus, p->cpus_ptr))
		return 1;
	int best_cpu;
	u64 max_dl;
	{
		raw_spin_guard_irqsave g(&cp->lock);
		if (!cp->size)
			return 0;
		best_cpu = cp->elements[0].cpu;
		max_dl = cp->elements[0].dl;
	}
	WARN_ON((unsigned int)best_cpu >= nr_cpu_ids || !cpumask_test_cpu((unsigned int)best_cpu, cpu_present_mask));
	// Only the root is tried: a task barred from that CPU gets 0 even if another CPU's deadline is
	// later than its own.
	if (cpumask_test_cpu((unsigned int)best_cpu, p->cpus_ptr) && dl_time_before(p->dl.deadline, max_dl)) {
		if (later_mask)
			cpumask_set_cpu((unsigned int)best_cpu, later_mask);
		return 1;
	}
	return 0;
}

void cpudl_clear(struct cpudl *cp, int cpu, bool online)
{
	WARN_ON(!cpumask_test_cpu((unsigned int)cpu, cpu_present_mask));
	raw_spin_guard_irqsave g(&cp->lock);
	int old_idx = cp->elements[cpu].idx;
	if (old_idx != IDX_INVALID) {
		int new_cpu = cp->elements[cp->size - 1].cpu;
		cp->elements[old_idx].dl = cp->elements[cp->size - 1].dl;
		cp->elements[old_idx].cpu = new_cpu;
		cp->size--;
		cp->elements[new_cpu].idx = old_idx;
		// Must follow the write to new_cpu's idx: when cpu held the last position, both lines
		// write the same field and IDX_INVALID has to win.
		cp->elements[cpu].idx = IDX_INVALID;
		if (old_idx < cp->size)
			heapify(cp, old_idx);
	}
	if (online)
		cpumask_set_cpu((unsigned int)cpu, &cp->free_cpus);
	else
		cpumask_clear_cpu((unsigned int)cpu, &cp->free_cpus);
}

void cpudl_set(struct cpudl *cp, int cpu, u64 dl)
{
	WARN_ON(!cpumask_test_cpu((unsigned int)cpu, cpu_present_mask));
	raw_spin_guard_irqsave g(&cp->lock);
	int old_idx = cp->elements[cpu].idx;
	if (old_idx == IDX_INVALID) {
		int new_idx = cp->size++;
		cp->elements[new_idx].dl = dl;
		cp->elements[new_idx].cpu = cpu;
		cp->elements[cpu].idx = new_idx;
		// A new last leaf has no children, so it can only move up.
		heapify_up(cp, new_idx);
		cpumask_clear_cpu((unsigned int)cpu, &cp->free_cpus);
	} else {
		cp->elements[old_idx].dl = dl;
		heapify(cp, old_idx);
	}
}

int cpudl_init(struct cpudl *cp)
{
	raw_spin_lock_init(&cp->lock);
	cp->size = 0;
	// No CPU counts as free until cpudl_clear reports it online.
	cpumask_clear(&cp->free_cpus);
	cp->elements = static_cast<struct cpudl_item *>(kcalloc(nr_cpu_ids, sizeof(struct cpudl_item), GFP_KERNEL));
	if (!cp->elements)
		return -ENOMEM;
	// A zeroed idx would claim position 0.
	for (unsigned int i = 0; i < nr_cpu_ids; i++)
		cp->elements[i].idx = IDX_INVALID;
	return 0;
}

void cpudl_cleanup(struct cpudl *cp)
{
	kfree(cp->elements);
	cp->elements = nullptr;
}

KERNEL_END
