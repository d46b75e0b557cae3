// Error sequences, lock-free: writers record an error with compare-and-swap,
// readers compare against the value they sampled.
#include "morva/errseq.h"
#include "morva/panic.h"

KERNEL_BEGIN

errseq_t errseq_set(errseq_t *eseq, int err)
{
	if (err >= 0 || err < -4095) {
		warn_slowpath_fmt("lib/errseq", __LINE__, TAINT_WARN, "err = %d\n", err);
		return 0;
	}
	errseq_t old = __atomic_load_n(eseq, __ATOMIC_RELAXED);
	for (;;) {
		errseq_t next = (old & ~(ERRSEQ_ERRNO_MASK | ERRSEQ_SEEN)) | (u32)-err;
		// Someone saw the previous error: this one is news again.
		if (old & ERRSEQ_SEEN)
			next += ERRSEQ_CTR_INC;
		if (next == old)
			return next;
		errseq_t cur = old;
		if (__atomic_compare_exchange_n(eseq, &cur, next, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
			return next;
		// Another writer stored the same value: done as well.
		if (cur == next)
			return cur;
		old = cur;
	}
}

errseq_t errseq_sample(errseq_t *eseq)
{
	errseq_t old = __atomic_load_n(eseq, __ATOMIC_RELAXED);
	// An error nobody has seen yet is reported to the new sampler too.
	return (old & ERRSEQ_SEEN) ? old : 0;
}

int errseq_check(errseq_t *eseq, errseq_t since)
{
	errseq_t cur = __atomic_load_n(eseq, __ATOMIC_RELAXED);
	if (cur == since)
		return 0;
	return -(int)(cur & ERRSEQ_ERRNO_MASK);
}

int errseq_check_and_advance(errseq_t *eseq, errseq_t *since)
{
	errseq_t old = __atomic_load_n(eseq, __ATOMIC_RELAXED);
	if (old == *since)
		return 0;
	errseq_t seen = old | ERRSEQ_SEEN;
	if (seen != old) {
		// One attempt: if it loses, the winner changed the value and the
		// next check reports that change.
		errseq_t expect = old;
		__atomic_compare_exchange_n(eseq, &expect, seen, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED);
	}
	*since = seen;
	return -(int)(seen & ERRSEQ_ERRNO_MASK);
}

KERNEL_END
