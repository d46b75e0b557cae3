// kref: a refcount_t with a release function called on the last put.
#pragma once
#include "morva/refcount.h"

KERNEL_BEGIN

struct kref {
	refcount_t refcount;
};

#define KREF_INIT(n) {REFCOUNT_INIT(n)}

inline void kref_init(struct kref *kref) { refcount_set(&kref->refcount, 1); }
inline unsigned int kref_read(const struct kref *kref) { return refcount_read(&kref->refcount); }
inline void kref_get(struct kref *kref) { refcount_inc(&kref->refcount); }

// 1 when this put released the object (release was called).
inline int kref_put(struct kref *kref, void (*release)(struct kref *kref))
{
	if (refcount_dec_and_test(&kref->refcount)) {
		release(kref);
		return 1;
	}
	return 0;
}

// As kref_put, but release runs with lock held (and must drop it): the
// release function drops it, which the analysis cannot see through.
inline int kref_put_lock(struct kref *kref, void (*release)(struct kref *kref), spinlock_t *lock)
	__no_thread_safety_analysis
{
	if (refcount_dec_and_lock(&kref->refcount, lock)) {
		release(kref);
		return 1;
	}
	return 0;
}

// For lookups under a lock or RCU that may find an object being released.
inline int __must_check kref_get_unless_zero(struct kref *kref) { return refcount_inc_not_zero(&kref->refcount); }

KERNEL_END
