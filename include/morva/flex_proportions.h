// Flexible proportions: each participant's share of recent events, where
// past events lose half their weight at every period boundary. Adds are
// lock-free (per-CPU counters); the caller serialises period changes.
#pragma once
#include "morva/types.h"
#include "morva/gfp.h"
#include "morva/spinlock_types.h"

#if __has_include("morva/percpu_counter.h")
#include "morva/percpu_counter.h"
#else
// Until the per-CPU counters land: the part of their interface used here.
KERNEL_BEGIN
struct lock_class_key;
struct percpu_counter {
	raw_spinlock_t lock;
	s64 count;
	s32 *counters; // per-CPU deltas
};
extern int percpu_counter_batch;
int __percpu_counter_init_many(struct percpu_counter *fbc, s64 amount, gfp_t gfp, u32 nr_counters,
			       struct lock_class_key *key);
void percpu_counter_destroy_many(struct percpu_counter *fbc, u32 nr_counters);
void percpu_counter_set(struct percpu_counter *fbc, s64 amount);
void percpu_counter_add_batch(struct percpu_counter *fbc, s64 amount, s32 batch);
s64 __percpu_counter_sum(struct percpu_counter *fbc);
inline int percpu_counter_init(struct percpu_counter *fbc, s64 amount, gfp_t gfp)
{
	return __percpu_counter_init_many(fbc, amount, gfp, 1, nullptr);
}
inline void percpu_counter_destroy(struct percpu_counter *fbc) { percpu_counter_destroy_many(fbc, 1); }
inline s64 percpu_counter_read(struct percpu_counter *fbc) { return __atomic_load_n(&fbc->count, __ATOMIC_RELAXED); }
inline s64 percpu_counter_read_positive(struct percpu_counter *fbc)
{
	s64 v = percpu_counter_read(fbc);
	return v > 0 ? v : 0;
}
inline s64 percpu_counter_sum(struct percpu_counter *fbc) { return __percpu_counter_sum(fbc); }
inline void percpu_counter_add(struct percpu_counter *fbc, s64 amount)
{
	percpu_counter_add_batch(fbc, amount, percpu_counter_batch);
}
KERNEL_END
#endif

KERNEL_BEGIN

// Fractions are returned with this many bits of precision.
#define FPROP_FRAC_SHIFT 10
#define FPROP_FRAC_BASE (1UL << FPROP_FRAC_SHIFT)

struct fprop_global {
	// Events of the current periods, aged; starts at 1 so fractions never divide by 0.
	struct percpu_counter events;
	unsigned int period;
	// Sequence count: odd while a period change is being written.
	unsigned int sequence;
};

struct fprop_local_percpu {
	struct percpu_counter events;
	// The global period events was last aged to.
	unsigned int period;
	raw_spinlock_t lock;
};

int fprop_global_init(struct fprop_global *p, gfp_t gfp);
void fprop_global_destroy(struct fprop_global *p);
bool fprop_new_period(struct fprop_global *p, int periods);

int fprop_local_init_percpu(struct fprop_local_percpu *pl, gfp_t gfp);
void fprop_local_destroy_percpu(struct fprop_local_percpu *pl);
void __fprop_add_percpu(struct fprop_global *p, struct fprop_local_percpu *pl, long nr);
void __fprop_add_percpu_max(struct fprop_global *p, struct fprop_local_percpu *pl, int max_frac, long nr);
void fprop_fraction_percpu(struct fprop_global *p, struct fprop_local_percpu *pl, unsigned long *numerator,
			   unsigned long *denominator);

KERNEL_END
