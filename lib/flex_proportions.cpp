// Flexible proportions. Ageing is lazy: the global count is halved at each
// period change, and a participant's count is halved once per missed period
// the next time it is touched. Readers retry across a period change.
#include "morva/flex_proportions.h"
#include "morva/compiler.h"
#include "morva/cpumask.h"
#include "morva/log2.h"
#include "morva/math64.h"
#include "morva/spinlock.h"
#include "asm/barrier.h"
#include "asm/irqflags.h"

KERNEL_BEGIN

CXX_BEGIN
namespace {

// A participant's counter batch grows with the number of CPUs (24 for 4).
inline s32 prop_batch() { return 8 * (1 + ilog2(nr_cpu_ids)); }

// Period changes are rare and serialised by the caller; an odd sequence
// marks one in progress.
inline void seq_write_begin(fprop_global *p)
{
	WRITE_ONCE(p->sequence, p->sequence + 1);
	smp_wmb();
}
inline void seq_write_end(fprop_global *p)
{
	smp_wmb();
	WRITE_ONCE(p->sequence, p->sequence + 1);
}
inline unsigned int seq_read_begin(const fprop_global *p)
{
	unsigned int s;
	while ((s = READ_ONCE(p->sequence)) & 1)
		;
	smp_rmb();
	return s;
}
inline bool seq_read_retry(const fprop_global *p, unsigned int s)
{
	smp_rmb();
	return READ_ONCE(p->sequence) != s;
}

// Age the participant's count to the current global period.
void fprop_reflect_period_percpu(fprop_global *p, fprop_local_percpu *pl)
{
	unsigned int period = READ_ONCE(p->period);

	if (READ_ONCE(pl->period) == period)
		return;
	raw_spin_guard_irqsave g(&pl->lock);
	// Someone else aged it meanwhile.
	if (pl->period >= period)
		return;
	unsigned int d = period - pl->period;
	if (d < 32) {
		s64 val = percpu_counter_read(&pl->events);
		// The rough value may be all deltas: count exactly when it is small.
		if (val < (s64)nr_cpu_ids * prop_batch())
			val = percpu_counter_sum(&pl->events);
		percpu_counter_add_batch(&pl->events, (val >> d) - val, prop_batch());
	} else {
		percpu_counter_set(&pl->events, 0);
	}
	pl->period = period;
}

} // namespace
CXX_END

int fprop_global_init(struct fprop_global *p, gfp_t gfp)
{
	p->period = 0;
	// Starting at 1 keeps every fraction's denominator non-zero.
	int err = percpu_counter_init(&p->events, 1, gfp);
	if (err)
		return err;
	p->sequence = 0;
	return 0;
}

void fprop_global_destroy(struct fprop_global *p)
{
	percpu_counter_destroy(&p->events);
}

bool fprop_new_period(struct fprop_global *p, int periods)
{
	s64 events = percpu_counter_sum(&p->events);
	unsigned long flags;

	// Nothing left to age.
	if (events <= 1)
		return false;
	local_irq_save(flags);
	seq_write_begin(p);
	if (periods < 64)
		events -= events >> periods;
	// Subtracting keeps events added meanwhile on other CPUs.
	percpu_counter_add(&p->events, -events);
	p->period += periods;
	seq_write_end(p);
	local_irq_restore(flags);
	return true;
}

int fprop_local_init_percpu(struct fprop_local_percpu *pl, gfp_t gfp)
{
	int err = percpu_counter_init(&pl->events, 0, gfp);
	if (err)
		return err;
	pl->period = 0;
	raw_spin_lock_init(&pl->lock);
	return 0;
}

void fprop_local_destroy_percpu(struct fprop_local_percpu *pl)
{
	percpu_counter_destroy(&pl->events);
}

void __fprop_add_percpu(struct fprop_global *p, struct fprop_local_percpu *pl, long nr)
{
	fprop_reflect_period_percpu(p, pl);
	percpu_counter_add_batch(&pl->events, nr, prop_batch());
	percpu_counter_add(&p->events, nr);
}

void fprop_fraction_percpu(struct fprop_global *p, struct fprop_local_percpu *pl, unsigned long *numerator,
			   unsigned long *denominator)
{
	unsigned int seq;
	s64 num, den;

	do {
		seq = seq_read_begin(p);
		fprop_reflect_period_percpu(p, pl);
		num = percpu_counter_read_positive(&pl->events);
		den = percpu_counter_read_positive(&p->events);
	} while (seq_read_retry(p, seq));

	// The rough counts can put the participant above the whole.
	if (den <= num) {
		if (num)
			den = num;
		else
			den = 1;
	}
	*denominator = (unsigned long)den;
	*numerator = (unsigned long)num;
}

void __fprop_add_percpu_max(struct fprop_global *p, struct fprop_local_percpu *pl, int max_frac, long nr)
{
	// Unsigned, so that a negative cap never limits.
	if ((unsigned int)max_frac < FPROP_FRAC_BASE) {
		unsigned long numerator, denominator;
		fprop_fraction_percpu(p, pl, &numerator, &denominator);
		s64 tmp = (s64)denominator * max_frac - ((s64)numerator << FPROP_FRAC_SHIFT);
		s64 room = (s64)(FPROP_FRAC_BASE - max_frac);
		if (tmp < 0)
			return;
		if (tmp < (s64)nr * room)
			nr = (long)div64_u64((u64)tmp + room - 1, (u64)room);
	}
	__fprop_add_percpu(p, pl, nr);
}

KERNEL_END
