// Per-CPU counters: a 64-bit total and a small per-CPU delta that is folded
// into it only when it reaches the batch, so changes rarely share a cache
// line and reads are cheap but approximate.
#pragma once
#include "morva/gfp.h"
#include "morva/list.h"
#include "morva/percpu.h"
#include "morva/spinlock.h"
#include "morva/types.h"

// Puts short inline forms over a few out-of-line functions. The single-counter calls pass a count
// of 1, calls without a batch argument pass percpu_counter_batch, and inc, dec and sub all end in
// percpu_counter_add_batch. Readers choose between percpu_counter_read, which loads just the
// shared total, and percpu_counter_sum, which goes out of line.
KERNEL_BEGIN

struct lock_class_key;

struct percpu_counter {
	raw_spinlock_t lock;
	s64 count;
	struct list_head list; // on the list the CPU-dead callback folds
	// Signed, since a CPU may subtract more than it adds; null marks a counter that is not set up.
	s32 __percpu *counters;
};

extern int percpu_counter_batch;

int __percpu_counter_init_many(struct percpu_counter *fbc, s64 amount, gfp_t gfp, u32 nr_counters,
			       struct lock_class_key *key);
void percpu_counter_destroy_many(struct percpu_counter *fbc, u32 nr_counters);
void percpu_counter_set(struct percpu_counter *fbc, s64 amount);
void percpu_counter_add_batch(struct percpu_counter *fbc, s64 amount, s32 batch);
s64 __percpu_counter_sum(struct percpu_counter *fbc);
int __percpu_counter_compare(struct percpu_counter *fbc, s64 rhs, s32 batch);
bool __percpu_counter_limited_add(struct percpu_counter *fbc, s64 limit, s64 amount, s32 batch);
void percpu_counter_sync(struct percpu_counter *fbc);

int compute_batch_value(unsigned int cpu);
int percpu_counter_cpu_dead(unsigned int cpu);
int percpu_counter_startup(void);

inline int percpu_counter_init_many(struct percpu_counter *fbc, s64 value, gfp_t gfp, u32 nr_counters)
{
	return __percpu_counter_init_many(fbc, value, gfp, nr_counters, nullptr);
}
inline int percpu_counter_init(struct percpu_counter *fbc, s64 value, gfp_t gfp)
{
	return __percpu_counter_init_many(fbc, value, gfp, 1, nullptr);
}
inline void percpu_counter_destroy(struct percpu_counter *fbc) { percpu_counter_destroy_many(fbc, 1); }

inline int percpu_counter_compare(struct percpu_counter *fbc, s64 rhs)
{
	return __percpu_counter_compare(fbc, rhs, percpu_counter_batch);
}
inline bool percpu_counter_limited_add(struct percpu_counter *fbc, s64 limit, s64 amount)
{
	return __percpu_counter_limited_add(fbc, limit, amount, percpu_counter_batch);
}
inline void percpu_counter_add(struct percpu_counter *fbc, s64 amount)
{
	percpu_counter_add_batch(fbc, amount, percpu_counter_batch);
}
inline void percpu_counter_inc(struct percpu_counter *fbc) { percpu_counter_add(fbc, 1); }
inline void percpu_counter_dec(struct percpu_counter *fbc) { percpu_counter_add(fbc, -1); }
// Negates amount, so the smallest s64 must not be passed: its negation does not fit.
inline void percpu_counter_sub(struct percpu_counter *fbc, s64 amount) { percpu_counter_add(fbc, -amount); }

inline s64 percpu_counter_sum(struct percpu_counter *fbc) { return __percpu_counter_sum(fbc); }
inline s64 percpu_counter_sum_positive(struct percpu_counter *fbc)
{
	s64 ret = __percpu_counter_sum(fbc);
	return ret < 0 ? 0 : ret;
}
// The total without the deltas; may be off by batch per online CPU.
inline s64 percpu_counter_read(struct percpu_counter *fbc) { return *(volatile s64 *)&fbc->count; }
// The total can be below zero while the true value is not: with a batch of 32, two CPUs holding
// +31 each and a third that folded -32 leave count at -32 for a true 30, and this returns 0.
// Testing a local copy keeps a concurrent change from slipping a negative value past the check.
inline s64 percpu_counter_read_positive(struct percpu_counter *fbc)
{
	s64 ret = percpu_counter_read(fbc);
	return ret < 0 ? 0 : ret;
}
// Tells the truth before init only if the struct's memory was zeroed.
inline bool percpu_counter_initialized(struct percpu_counter *fbc) { return fbc->counters != nullptr; }

KERNEL_END
