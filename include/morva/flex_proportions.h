// Flexible proportions: each participant's share of recent events, where
// past events lose half their weight at every period boundary. Adds are
// lock-free (per-CPU counters); the caller serialises period changes.
#pragma once
#include "morva/types.h"
#include "morva/gfp.h"
#include "morva/spinlock_types.h"
#include "morva/percpu_counter.h"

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
