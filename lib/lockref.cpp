// lockref: lock-free count changes while the lock is free, locked otherwise.
#include "morva/lockref.h"
#include "morva/bug.h"

// Changes a reference count that shares one 64-bit word with a spinlock. Each count operation
// except lockref_mark_dead hands fast_path a rule, which swaps the whole word while the lock is
// free. When that cannot decide, the operation takes the spinlock and does the same test and
// change there, apart from lockref_put_return, which gives up. Both paths must use the same
// threshold, or the result would depend on contention.
KERNEL_BEGIN

CXX_BEGIN
namespace {

enum class step { done, fail, fallback };

bool unlocked(const struct lockref &v)
{
	// A ticket lock is free when the ticket being served equals the next one to hand out.
	return v.lock.rlock.raw_lock.tickets.owner == v.lock.rlock.raw_lock.tickets.next;
}

// Runs rule(new) on copies of the word while the lock half is free; rule
// returns done (store it), fail (give up) or fallback (take the slow path).
// Returns true when the fast path decided (done or fail).
template <typename Rule> bool fast_path(struct lockref *lockref, Rule rule, step *outcome)
{
	struct lockref old;
	old.lock_count = read_u64_once(&lockref->lock_count);
	// Bounds the spinning: after 100 failed swaps the caller falls back to its slow path.
	int retry = 100;
	while (unlocked(old)) {
		struct lockref n = old;
		step s = rule(n);
		if (s == step::fallback)
			return false;
		if (s == step::fail) {
			*outcome = s;
			return true;
		}
		// The compare covers the lock half too, so a lock taken since the read makes the swap
		// fail. The value seen becomes the next starting copy.
		u64 seen = cmpxchg64_relaxed(&lockref->lock_count, old.lock_count, n.lock_count);
		if (seen == old.lock_count) {
			*outcome = step::done;
			return true;
		}
		old.lock_count = seen;
		if (!--retry)
			break;
	}
	return false;
}

} // namespace
CXX_END

void lockref_get(struct lockref *lockref)
{
	step s;
	if (fast_path(lockref, [](struct lockref &n) { n.count++; return step::done; }, &s))
		return;
	spin_lock(&lockref->lock);
	lockref->count++;
	spin_unlock(&lockref->lock);
}

int lockref_get_not_zero(struct lockref *lockref)
{
	step s;
	auto rule = [](struct lockref &n) {
		if (n.count <= 0)
			return step::fail;
		n.count++;
		return step::done;
	};
	if (fast_path(lockref, rule, &s))
		return s == step::done;
	int retval = 0;
	spin_lock(&lockref->lock);
	if (lockref->count > 0) {
		lockref->count++;
		retval = 1;
	}
	spin_unlock(&lockref->lock);
	return retval;
}

int lockref_put_not_zero(struct lockref *lockref)
{
	step s;
	auto rule = [](struct lockref &n) {
		if (n.count <= 1)
			return step::fail;
		n.count--;
		return step::done;
	};
	if (fast_path(lockref, rule, &s))
		return s == step::done;
	int retval = 0;
	spin_lock(&lockref->lock);
	if (lockref->count > 1) {
		lockref->count--;
		retval = 1;
	}
	spin_unlock(&lockref->lock);
	return retval;
}

// There is no slow path: -1 means the count was not above zero, the lock was held or the swaps
// kept failing, and the count is then unchanged. From 3 it stores and returns 2.
int lockref_put_return(struct lockref *lockref)
{
	step s;
	int result = -1;
	auto rule = [&result](struct lockref &n) {
		if (n.count <= 0)
			return step::fail;
		n.count--;
		result = n.count;
		return step::done;
	};
	if (fast_path(lockref, rule, &s) && s == step::done)
		return result;
	return -1;
}

int lockref_put_or_lock(struct lockref *lockref)
{
	step s;
	auto rule = [](struct lockref &n) {
		if (n.count <= 1)
			return step::fallback;
		n.count--;
		return step::done;
	};
	if (fast_path(lockref, rule, &s))
		return 1;
	spin_lock(&lockref->lock);
	// The count is left undropped here; the caller must finish the job and unlock.
	if (lockref->count <= 1)
		return 0; // with the lock held
	lockref->count--;
	spin_unlock(&lockref->lock);
	return 1;
}

void lockref_mark_dead(struct lockref *lockref)
{
	// Holding the lock keeps fast_path out, so the plain store cannot race with a swap. Any
	// negative count makes lockref_get_not_dead refuse.
	BUG_ON(!spin_is_locked(&lockref->lock));
	lockref->count = -128;
}

int lockref_get_not_dead(struct lockref *lockref)
{
	step s;
	auto rule = [](struct lockref &n) {
		if (n.count < 0)
			return step::fail;
		n.count++;
		return step::done;
	};
	if (fast_path(lockref, rule, &s))
		return s == step::done;
	int retval = 0;
	spin_lock(&lockref->lock);
	if (lockref->count >= 0) {
		lockref->count++;
		retval = 1;
	}
	spin_unlock(&lockref->lock);
	return retval;
}

KERNEL_END
