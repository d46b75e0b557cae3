// Sequence counts. A writer (serialised by its own lock) makes the count odd
// for the length of its change; a reader retries when the count was odd or
// moved across its read. A latch count keeps two copies of the data: the
// writer updates one while readers use the other, so readers never wait.
#pragma once
#include "morva/types.h"
#include "morva/compiler.h"
#include "asm/barrier.h"

KERNEL_BEGIN

typedef struct seqcount {
	unsigned int sequence;
} seqcount_t;

typedef struct {
	seqcount_t seqcount;
} seqcount_latch_t;

#define SEQCNT_ZERO(name) {0}
#define SEQCNT_LATCH_ZERO(name) {{0}}

CXX_BEGIN

inline unsigned int read_seqcount_begin(const seqcount_t *s)
{
	unsigned int v;
	while ((v = READ_ONCE(s->sequence)) & 1)
		barrier();
	smp_rmb();
	return v;
}

inline bool read_seqcount_retry(const seqcount_t *s, unsigned int start)
{
	smp_rmb();
	return READ_ONCE(s->sequence) != start;
}

inline void write_seqcount_begin(seqcount_t *s)
{
	WRITE_ONCE(s->sequence, s->sequence + 1);
	smp_wmb();
}

inline void write_seqcount_end(seqcount_t *s)
{
	smp_wmb();
	WRITE_ONCE(s->sequence, s->sequence + 1);
}

// Latch: readers use copy (count & 1).
inline unsigned int raw_read_seqcount_latch(const seqcount_latch_t *l)
{
	unsigned int v = READ_ONCE(l->seqcount.sequence);
	smp_rmb();
	return v;
}

inline bool raw_read_seqcount_latch_retry(const seqcount_latch_t *l, unsigned int start)
{
	smp_rmb();
	return READ_ONCE(l->seqcount.sequence) != start;
}

// Moves readers to the other copy: store barriers before and after.
inline void raw_write_seqcount_latch(seqcount_latch_t *l)
{
	smp_wmb();
	WRITE_ONCE(l->seqcount.sequence, l->seqcount.sequence + 1);
	smp_wmb();
}

CXX_END

KERNEL_END
