// lockref: a spinlock and a count in one 64-bit word. While nobody holds the
// lock, the count changes by a 64-bit compare-exchange of the whole word;
// otherwise under the lock. A count of -128 marks the lockref dead.
#pragma once
#include "morva/spinlock.h"
#include "morva/atomic.h"

KERNEL_BEGIN

struct lockref {
	union {
		u64 lock_count;
		struct {
			spinlock_t lock;
			int count;
		};
	};
} __aligned(8);
static_assert(sizeof(spinlock_t) == 4 && sizeof(struct lockref) == 8, "lock and count share one word");

void lockref_get(struct lockref *lockref);
int lockref_put_return(struct lockref *lockref);
int lockref_get_not_zero(struct lockref *lockref);
int lockref_put_not_zero(struct lockref *lockref);
// 1 when the count dropped; 0 with the lock held when it would reach 0.
int lockref_put_or_lock(struct lockref *lockref) __cond_acquires(0, &lockref->lock);
void lockref_mark_dead(struct lockref *lockref) __must_hold(&lockref->lock);
int lockref_get_not_dead(struct lockref *lockref);

inline bool __lockref_is_dead(const struct lockref *l) { return l->count < 0; }

KERNEL_END
