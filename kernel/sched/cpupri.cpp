// The CPU priority map: writers hold the CPU's run-queue lock; searches
// take no lock and may see a CPU at two levels for a moment, never at none
// while it moves down.
#include "cpupri.h"
#include "morva/bug.h"
#include "morva/sched.h"
#include "morva/errno.h"
#include "morva/slab.h"
#include "asm/barrier.h"

KERNEL_BEGIN

namespace {

// The level of a scheduler priority; -1 also for what is out of range.
int convert_prio(int prio)
{
	if (prio == CPUPRI_INVALID)
		return CPUPRI_INVALID;
	if (prio >= 0 && prio < MAX_RT_PRIO - 1)
		return MAX_RT_PRIO - 1 - prio;
	if (prio == MAX_RT_PRIO - 1)
		return CPUPRI_NORMAL;
	if (prio == MAX_RT_PRIO)
		return CPUPRI_HIGHER;
	return CPUPRI_INVALID;
}

bool level_has_cpus(struct cpupri *cp, struct task_struct *p, struct cpumask *lowest_mask, int idx)
{
	struct cpupri_vec *vec = &cp->pri_to_cpu[idx];
	int skip = !atomic_read(&vec->count);
	smp_rmb();
	if (skip)
		return false;
	if (!cpumask_intersects(p->cpus_ptr, &vec->mask))
		return false;
	if (lowest_mask) {
		cpumask_and(lowest_mask, p->cpus_ptr, &vec->mask);
		cpumask_and(lowest_mask, lowest_mask, cpu_active_mask);
		if (cpumask_empty(lowest_mask))
			return false;
	}
	return true;
}

} // namespace

int cpupri_find(struct cpupri *cp, struct task_struct *p, struct cpumask *lowest_mask)
{
	return cpupri_find_fitness(cp, p, lowest_mask, nullptr);
}

int cpupri_find_fitness(struct cpupri *cp, struct task_struct *p, struct cpumask *lowest_mask,
			bool (*fitness_fn)(struct task_struct *p, int cpu))
{
	int prio = p->prio;
	// Fair tasks never ask; past the deadline level nothing is searched.
	if (WARN_ON_ONCE(prio > MAX_RT_PRIO))
		return 0;
	int task_pri = convert_prio(prio);
	for (int idx = 0; idx < task_pri; idx++) {
		if (!level_has_cpus(cp, p, lowest_mask, idx))
			continue;
		if (!lowest_mask || !fitness_fn)
			return 1;
		unsigned int cpu;
		for_each_cpu(cpu, lowest_mask) {
			if (!fitness_fn(p, (int)cpu))
				cpumask_clear_cpu(cpu, lowest_mask);
		}
		if (!cpumask_empty(lowest_mask))
			return 1;
	}
	// A free CPU that does not fit is better than none.
	if (fitness_fn)
		return cpupri_find(cp, p, lowest_mask);
	return 0;
}

void cpupri_set(struct cpupri *cp, int cpu, int newpri)
{
	if (WARN_ON_ONCE(newpri < CPUPRI_INVALID || newpri > MAX_RT_PRIO))
		return;
	int *currpri = &cp->cpu_to_pri[cpu];
	int oldpri = *currpri;
	newpri = convert_prio(newpri);
	if (newpri == oldpri)
		return;
	if (newpri != CPUPRI_INVALID) {
		struct cpupri_vec *vec = &cp->pri_to_cpu[newpri];
		set_bit((unsigned int)cpu, vec->mask.bits);
		smp_mb__before_atomic();
		atomic_inc(&vec->count);
	}
	if (oldpri != CPUPRI_INVALID) {
		struct cpupri_vec *vec = &cp->pri_to_cpu[oldpri];
		if (newpri != CPUPRI_INVALID)
			smp_mb__before_atomic();
		atomic_dec(&vec->count);
		smp_mb__after_atomic();
		clear_bit((unsigned int)cpu, vec->mask.bits);
	}
	*currpri = newpri;
}

int cpupri_init(struct cpupri *cp)
{
	for (int i = 0; i < CPUPRI_NR_PRIORITIES; i++) {
		atomic_set(&cp->pri_to_cpu[i].count, 0);
		cpumask_clear(&cp->pri_to_cpu[i].mask);
	}
	cp->cpu_to_pri = static_cast<int *>(kcalloc(nr_cpu_ids, sizeof(int), GFP_KERNEL));
	if (!cp->cpu_to_pri)
		return -ENOMEM;
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		cp->cpu_to_pri[cpu] = CPUPRI_INVALID;
	return 0;
}

void cpupri_cleanup(struct cpupri *cp)
{
	kfree(cp->cpu_to_pri);
	cp->cpu_to_pri = nullptr;
}

KERNEL_END
