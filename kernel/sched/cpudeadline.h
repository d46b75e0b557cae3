// The deadline CPU heap of a root domain: a max-heap of the CPUs' earliest
// deadlines (the root runs the latest one) and the CPUs that run none.
#pragma once
#include "morva/cpumask.h"
#include "morva/spinlock.h"
#include "morva/types.h"

KERNEL_BEGIN

struct task_struct;

// Heap position i holds cpu with deadline dl; elements[c].idx is the
// position of CPU c (IDX_INVALID when it is not in the heap).
struct cpudl_item {
	u64 dl;
	int cpu;
	int idx;
};
static_assert(sizeof(struct cpudl_item) == 16);

struct cpudl {
	raw_spinlock_t lock;
	int size;
	struct cpumask free_cpus;
	struct cpudl_item *elements;
};

constexpr int IDX_INVALID = -1;

int cpudl_init(struct cpudl *cp);
void cpudl_cleanup(struct cpudl *cp);
void cpudl_set(struct cpudl *cp, int cpu, u64 dl);
void cpudl_clear(struct cpudl *cp, int cpu, bool online);
int cpudl_find(struct cpudl *cp, struct task_struct *p, struct cpumask *later_mask);

// Deadline order that survives the 64-bit clock wrapping.
inline bool dl_time_before(u64 a, u64 b) { return (s64)(a - b) < 0; }

KERNEL_END
