// Saturating reference counts.
//
// refcount_t never wraps: an increment from 0, an overflow or an underflow
// stores REFCOUNT_SATURATED (0xC0000000, mid-way in the negative range) and
// warns once per kind; a saturated object is leaked, never freed.
// Increments are unordered; decrements that may release have release
// ordering and, when they release, an acquire barrier.
#pragma once
#include "morva/atomic.h"
#include "morva/spinlock.h"

#define REFCOUNT_MAX 0x7fffffff
// Read as an int this is -1073741824, about 2^30 steps from both zero and INT_MIN, so a few racing
// adds or subs on a saturated counter leave it negative and never bring it to 0.
#define REFCOUNT_SATURATED ((int)0xc0000000u)

KERNEL_BEGIN

struct mutex;

// The struct wrapper makes the count a type of its own, so passing it to a plain atomic_t
// operation by mistake does not compile.
typedef struct refcount_struct {
	atomic_t refs;
} refcount_t;

#define REFCOUNT_INIT(n) {ATOMIC_INIT(n)}

enum refcount_saturation_type {
	REFCOUNT_ADD_NOT_ZERO_OVF,
	REFCOUNT_ADD_OVF,
	REFCOUNT_ADD_UAF,
	REFCOUNT_SUB_UAF,
	REFCOUNT_DEC_LEAK,
};

void refcount_warn_saturate(refcount_t *r, enum refcount_saturation_type t);
bool refcount_dec_not_one(refcount_t *r);
bool refcount_dec_if_one(refcount_t *r);
// The annotation ties the lock to the result: the caller holds it, and must unlock it, only when
// true comes back.
bool refcount_dec_and_mutex_lock(refcount_t *r, struct mutex *lock) __cond_acquires(true, lock);
bool refcount_dec_and_lock(refcount_t *r, spinlock_t *lock) __cond_acquires(true, lock);
bool refcount_dec_and_lock_irqsave(refcount_t *r, spinlock_t *lock, unsigned long *flags) __cond_acquires(true, lock);

int _atomic_dec_and_lock(atomic_t *atomic, spinlock_t *lock) __cond_acquires(1, lock);
int _atomic_dec_and_lock_irqsave(atomic_t *atomic, spinlock_t *lock, unsigned long *flags) __cond_acquires(1, lock);
int _atomic_dec_and_raw_lock(atomic_t *atomic, raw_spinlock_t *lock) __cond_acquires(1, lock);
int _atomic_dec_and_raw_lock_irqsave(atomic_t *atomic, raw_spinlock_t *lock, unsigned long *flags)
	__cond_acquires(1, lock);

inline void refcount_set(refcount_t *r, int n) { atomic_set(&r->refs, n); }
// The unsigned result turns a saturated count into a large number, 3221225472, rather than a
// negative one.
inline unsigned int refcount_read(const refcount_t *r) { return (unsigned int)atomic_read(&r->refs); }

inline void __refcount_add(int i, refcount_t *r, int *oldp)
{
	// The add lands before any check, so other CPUs can briefly see a bad value until the warn
	// call saturates it. With old 0x7fffffff and i 1, wrap_add gives INT_MIN and the overflow
	// branch runs.
	int old = atomic_fetch_add_relaxed(i, &r->refs);
	if (oldp)
		*oldp = old;
	if (unlikely(!old))
		refcount_warn_saturate(r, REFCOUNT_ADD_UAF);
	else if (unlikely(old < 0 || wrap_add(old, i) < 0))
		refcount_warn_saturate(r, REFCOUNT_ADD_OVF);
}
inline void refcount_add(int i, refcount_t *r) { __refcount_add(i, r, nullptr); }
inline void refcount_inc(refcount_t *r) { __refcount_add(1, r, nullptr); }

inline bool __refcount_add_not_zero(int i, refcount_t *r, int *oldp)
{
	int old = refcount_read(r);
	// A failed exchange reloads old, so the zero test is repeated on the fresh value and a count
	// that has reached 0 is never raised again.
	do {
		if (!old)
			break;
	} while (!atomic_try_cmpxchg_relaxed(&r->refs, &old, wrap_add(old, i)));
	if (oldp)
		*oldp = old;
	if (unlikely(old < 0 || wrap_add(old, i) < 0))
		refcount_warn_saturate(r, REFCOUNT_ADD_NOT_ZERO_OVF);
	// Nonzero old means success, which includes a saturated (negative) count: the caller gets its
	// reference to an object that will not be freed.
	return old;
}
inline bool refcount_add_not_zero(int i, refcount_t *r) { return __refcount_add_not_zero(i, r, nullptr); }
inline bool refcount_inc_not_zero(refcount_t *r) { return __refcount_add_not_zero(1, r, nullptr); }

inline bool __refcount_sub_and_test(int i, refcount_t *r, int *oldp)
{
	int old = atomic_fetch_sub_release(i, &r->refs);
	if (oldp)
		*oldp = old;
	// Only the call that takes the count exactly to 0 gets true: old 3 with i 3 does, while old 1
	// with i 2 gives -1, saturates and returns false.
	if (old == i) {
		smp_mb(); // acquire: the releasing caller sees every holder's writes
		return true;
	}
	if (unlikely(wrap_sub(old, i) < 0))
		refcount_warn_saturate(r, REFCOUNT_SUB_UAF);
	return false;
}
inline bool refcount_sub_and_test(int i, refcount_t *r) { return __refcount_sub_and_test(i, r, nullptr); }
inline bool refcount_dec_and_test(refcount_t *r) { return __refcount_sub_and_test(1, r, nullptr); }

// A decrement that must not release.
inline void __refcount_dec(refcount_t *r, int *oldp)
{
	int old = atomic_fetch_sub_release(1, &r->refs);
	if (oldp)
		*oldp = old;
	// Old 1 means the count just reached 0 with no caller told to free the object; old 0 or less
	// is an underflow or an already saturated count.
	if (unlikely(old <= 1))
		refcount_warn_saturate(r, REFCOUNT_DEC_LEAK);
}
inline void refcount_dec(refcount_t *r) { __refcount_dec(r, nullptr); }

KERNEL_END

#define atomic_dec_and_lock(atomic, lock) ::kernel::_atomic_dec_and_lock(atomic, lock)
#define atomic_dec_and_lock_irqsave(atomic, lock, flags) ::kernel::_atomic_dec_and_lock_irqsave(atomic, lock, &(flags))
#define atomic_dec_and_raw_lock(atomic, lock) ::kernel::_atomic_dec_and_raw_lock(atomic, lock)
#define atomic_dec_and_raw_lock_irqsave(atomic, lock, flags)                                 \
	::kernel::_atomic_dec_and_raw_lock_irqsave(atomic, lock, &(flags))
