// The CPU priority map of a root domain: each CPU's real-time level and,
// per level, the CPUs at it, searched lock-free by the real-time push.
#pragma once
#include "morva/atomic.h"
#include "morva/cpumask.h"

KERNEL_BEGIN

struct task_struct;

// Levels: -1 not in the map, 0 no real-time work, 1..99 real-time
// priorities 98..0, 100 a deadline task runs.
constexpr int CPUPRI_NR_PRIORITIES = 101;
constexpr int CPUPRI_INVALID = -1;
constexpr int CPUPRI_NORMAL = 0;
constexpr int CPUPRI_HIGHER = 100;

struct cpupri_vec {
	atomic_t count;
	struct cpumask mask;
};

struct cpupri {
	struct cpupri_vec pri_to_cpu[CPUPRI_NR_PRIORITIES];
	int *cpu_to_pri;
};

int cpupri_init(struct cpupri *cp);
void cpupri_cleanup(struct cpupri *cp);
void cpupri_set(struct cpupri *cp, int cpu, int pri);
int cpupri_find(struct cpupri *cp, struct task_struct *p, struct cpumask *lowest_mask);
int cpupri_find_fitness(struct cpupri *cp, struct task_struct *p, struct cpumask *lowest_mask,
			bool (*fitness_fn)(struct task_struct *p, int cpu));

KERNEL_END
