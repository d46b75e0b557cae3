// Grace-period sequence numbers: the low two bits are the phase (0 idle,
// 1 a period in progress), the rest count completed periods. Every
// comparison is by signed difference, so the counters may wrap.
#pragma once
#include "morva/types.h"
#include "morva/panic.h"
#include "asm/barrier.h"

KERNEL_BEGIN

constexpr unsigned long SEQ_STATE_MASK = 3;
constexpr unsigned int SEQ_CTR_SHIFT = 2;
// The polled cookie that every poll treats as done: snapshots have phase 0.
constexpr unsigned long GP_COOKIE_DONE = 1;

// a is before b, wrap-aware.
constexpr bool ulong_cmp_lt(unsigned long a, unsigned long b) { return (long)(a - b) < 0; }
constexpr bool ulong_cmp_ge(unsigned long a, unsigned long b) { return (long)(a - b) >= 0; }

constexpr unsigned long seq_state(unsigned long s) { return s & SEQ_STATE_MASK; }
constexpr unsigned long seq_ctr(unsigned long s) { return s >> SEQ_CTR_SHIFT; }

inline void seq_begin(unsigned long *sp)
{
	WRITE_ONCE(*sp, *sp + 1);
	smp_mb();
	WARN_ON_ONCE(seq_state(*sp) != 1);
}

// The value seq_end would store.
constexpr unsigned long seq_endval(unsigned long s) { return (s | SEQ_STATE_MASK) + 1; }

inline void seq_end(unsigned long *sp)
{
	smp_mb();
	WARN_ON_ONCE(!seq_state(*sp));
	WRITE_ONCE(*sp, seq_endval(*sp));
}

// The end of the first full period that starts after now.
constexpr unsigned long seq_snap_of(unsigned long s) { return (s + 2 * SEQ_STATE_MASK + 1) & ~SEQ_STATE_MASK; }

inline unsigned long seq_snap(unsigned long *sp)
{
	unsigned long s = seq_snap_of(READ_ONCE(*sp));
	smp_mb();
	return s;
}

inline unsigned long seq_current(unsigned long *sp) { return READ_ONCE(*sp); }

constexpr bool seq_done_val(unsigned long s, unsigned long snap) { return ulong_cmp_ge(s, snap); }
inline bool seq_done(unsigned long *sp, unsigned long snap) { return seq_done_val(READ_ONCE(*sp), snap); }

// Only the 10 values just below snap count as not done: a snapshot is at
// most 8 ahead of the counter when it is taken.
constexpr bool seq_done_exact_val(unsigned long s, unsigned long snap)
{
	return ulong_cmp_ge(s, snap) || ulong_cmp_lt(s, snap - (3 * SEQ_STATE_MASK + 1));
}
inline bool seq_done_exact(unsigned long *sp, unsigned long snap) { return seq_done_exact_val(READ_ONCE(*sp), snap); }

constexpr bool seq_completed_gp(unsigned long old, unsigned long nw) { return ulong_cmp_lt(old, nw & ~SEQ_STATE_MASK); }
constexpr bool seq_new_gp(unsigned long old, unsigned long nw)
{
	return ulong_cmp_lt((old + SEQ_STATE_MASK) & ~SEQ_STATE_MASK, nw);
}
constexpr bool seq_started_val(unsigned long s, unsigned long snap)
{
	return ulong_cmp_lt((snap - 1) & ~SEQ_STATE_MASK, s);
}
inline bool seq_started(unsigned long *sp, unsigned long snap) { return seq_started_val(READ_ONCE(*sp), snap); }

// gp_seq starts 300 periods before the counter wraps through zero.
constexpr unsigned long RCU_GP_SEQ_INIT = (0ul - 300ul) << SEQ_CTR_SHIFT;
static_assert((long)RCU_GP_SEQ_INIT == -1200);

KERNEL_END
