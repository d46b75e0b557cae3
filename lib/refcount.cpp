// refcount_t slow paths and the decrement-and-lock helpers.
#include "morva/refcount.h"
#include "morva/panic.h"
#include "morva/mutex.h"

// Pins broken counters at a saturated value and drops references so that the last drop happens
// under a lock. The locking helpers first try a decrement that refuses to go from 1 to 0; if that
// is refused they take the lock and decrement again, as the count may have risen meanwhile. True
// or 1 means the count reached zero and the caller now holds the lock; otherwise it is not held.
KERNEL_BEGIN

CXX_BEGIN
namespace {
constexpr const char *SRC = "lib/refcount";
bool warned[6];
bool warned_dec_not_one;

void warn_once(bool *flag, const char *msg)
{
	if (*flag)
		return;
	*flag = true;
	warn_slowpath_fmt(SRC, __LINE__, TAINT_WARN, "%s", msg);
}
} // namespace
CXX_END

void refcount_warn_saturate(refcount_t *r, enum refcount_saturation_type t)
{
	// Pinned before the warning, whatever the type: the object leaks rather than being freed while
	// in use.
	refcount_set(r, REFCOUNT_SATURATED);
	switch (t) {
	case REFCOUNT_ADD_NOT_ZERO_OVF: warn_once(&warned[0], "refcount_t: saturated; leaking memory.\n"); break;
	case REFCOUNT_ADD_OVF: warn_once(&warned[1], "refcount_t: saturated; leaking memory.\n"); break;
	case REFCOUNT_ADD_UAF: warn_once(&warned[2], "refcount_t: addition on 0; use-after-free.\n"); break;
	case REFCOUNT_SUB_UAF: warn_once(&warned[3], "refcount_t: underflow; use-after-free.\n"); break;
	case REFCOUNT_DEC_LEAK: warn_once(&warned[4], "refcount_t: decrement hit 0; leaking memory.\n"); break;
	default: warn_once(&warned[5], "refcount_t: unknown saturation event!?.\n"); break;
	}
}

bool refcount_dec_not_one(refcount_t *r)
{
	// A failed exchange reloads val, so every test in the loop runs again on the current count.
	unsigned int val = (unsigned int)atomic_read(&r->refs), n;
	do {
		// Reported as done without changing anything, so the callers below never go on to release
		// the object.
		if (unlikely(val == (unsigned int)REFCOUNT_SATURATED))
			return true;
		if (val == 1)
			return false;
		n = val - 1;
		// True only for val 0, where n wraps to 4294967295.
		if (n > val) {
			warn_once(&warned_dec_not_one, "refcount_t: underflow; use-after-free.\n");
			return true;
		}
	} while (!atomic_try_cmpxchg_release(&r->refs, (int *)&val, (int)n));
	return true;
}

// Leaves any count other than 1 unchanged and returns false.
bool refcount_dec_if_one(refcount_t *r)
{
	int val = 1;
	return atomic_try_cmpxchg_release(&r->refs, &val, 0);
}

bool refcount_dec_and_mutex_lock(refcount_t *r, struct mutex *lock)
{
	if (refcount_dec_not_one(r))
		return false;
	mutex_lock(lock);
	if (!refcount_dec_and_test(r)) {
		mutex_unlock(lock);
		return false;
	}
	return true;
}

bool refcount_dec_and_lock(refcount_t *r, spinlock_t *lock)
{
	if (refcount_dec_not_one(r))
		return false;
	spin_lock(lock);
	if (!refcount_dec_and_test(r)) {
		spin_unlock(lock);
		return false;
	}
	return true;
}

bool refcount_dec_and_lock_irqsave(refcount_t *r, spinlock_t *lock, unsigned long *flags)
{
	if (refcount_dec_not_one(r))
		return false;
	// Kept local so that *flags is written only on success.
	unsigned long f;
	spin_lock_irqsave(lock, f);
	if (!refcount_dec_and_test(r)) {
		spin_unlock_irqrestore(lock, f);
		return false;
	}
	*flags = f;
	return true;
}

int _atomic_dec_and_lock(atomic_t *atomic, spinlock_t *lock)
{
	// Subtracts 1 unless the value is 1; a plain atomic_t gets no saturation check.
	if (atomic_add_unless(atomic, -1, 1))
		return 0;
	spin_lock(lock);
	if (atomic_dec_and_test(atomic))
		return 1;
	spin_unlock(lock);
	return 0;
}

int _atomic_dec_and_lock_irqsave(atomic_t *atomic, spinlock_t *lock, unsigned long *flags)
{
	if (atomic_add_unless(atomic, -1, 1))
		return 0;
	unsigned long f;
	spin_lock_irqsave(lock, f);
	if (atomic_dec_and_test(atomic)) {
		*flags = f;
		return 1;
	}
	spin_unlock_irqrestore(lock, f);
	return 0;
}

int _atomic_dec_and_raw_lock(atomic_t *atomic, raw_spinlock_t *lock)
{
	if (atomic_add_unless(atomic, -1, 1))
		return 0;
	raw_spin_lock(lock);
	if (atomic_dec_and_test(atomic))
		return 1;
	raw_spin_unlock(lock);
	return 0;
}

int _atomic_dec_and_raw_lock_irqsave(atomic_t *atomic, raw_spinlock_t *lock, unsigned long *flags)
{
	if (atomic_add_unless(atomic, -1, 1))
		return 0;
	unsigned long f;
	raw_spin_lock_irqsave(lock, f);
	// On success the caller must restore the saved state when unlocking; on failure that happens
	// here and *flags stays as it was.
	if (atomic_dec_and_test(atomic)) {
		*flags = f;
		return 1;
	}
	raw_spin_unlock_irqrestore(lock, f);
	return 0;
}

KERNEL_END
