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
int lockref_put_or_lock(struct lockref *lockref);
void lockref_mark_dead(struct lockref *lockref);
int lockref_get_not_dead(struct lockref *lockref);

inline bool __lockref_is_dead(const struct lockref *l) { return l->count < 0; }

KERNEL_END
