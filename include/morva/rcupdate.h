// Read-copy-update: the read-side markers, pointer accessors and deferred
// callbacks used by lock-free readers.
#pragma once
#include "morva/types.h"
#include "morva/guard.h"

KERNEL_BEGIN

#ifndef MORVA_HAVE_CALLBACK_HEAD
#define MORVA_HAVE_CALLBACK_HEAD
// The one-link record queued for a callback after a grace period.
struct callback_head {
	struct callback_head *next;
	void (*func)(struct callback_head *head);
};
#endif
typedef struct callback_head rcu_head;
typedef void (*rcu_callback_t)(struct callback_head *head);

// Until the RCU code is in the image these are weak references there
// (nothing reaches them before start-up runs the scheduler).
#ifdef MORVA_HOSTED
#define __rcu_service
#else
#define __rcu_service __weak
#endif
void rcu_read_lock(void) __rcu_service;
void rcu_read_unlock(void) __rcu_service;
// Queue func(head) to run once every reader that might see the object has
// left its read-side section.
void call_rcu(struct callback_head *head, rcu_callback_t func) __rcu_service;
// Wait for a full grace period.
void synchronize_rcu(void);

CXX_BEGIN
// Load a pointer that a writer publishes with rcu_assign_pointer: dependent
// loads through it see the published contents.
template <typename T> inline T rcu_dereference(const T &p)
{
	return __atomic_load_n(&p, __ATOMIC_ACQUIRE);
}
// The writer side: readers that see the new value see everything written
// before the store.
template <typename T, typename V> inline void rcu_assign_pointer(T &p, V v)
{
	__atomic_store_n(&p, (T)v, __ATOMIC_RELEASE);
}
// Reading under the update-side lock: no ordering needed.
template <typename T> inline T rcu_dereference_protected(const T &p)
{
	return __atomic_load_n(&p, __ATOMIC_RELAXED);
}

// Scoped read-side section (morva/guard.h).
struct rcu_read_policy {
	using lock_type = void;
	using state = no_state;
	static __always_inline state lock(void *) { rcu_read_lock(); return {}; }
	static __always_inline void unlock(void *, state) { rcu_read_unlock(); }
};
using rcu_read_guard = guard<rcu_read_policy>;
CXX_END

KERNEL_END
