// Closures: reference-counted continuations.
//
// Each outstanding operation holds a reference. When the last one goes, the
// closure either runs its continuation (directly, or as a work item on its
// workqueue) and is running again, or, once it is finishing, runs its
// destructor and drops the reference it holds on its parent. A thread can
// wait for a closure synchronously; closures can wait on wait lists.
#pragma once
#include "morva/atomic.h"
#include "morva/workqueue.h"
#include "morva/llist.h"
#include "morva/types.h"

KERNEL_BEGIN

// The remaining word: a count in bits 0 to 25, flags above it, each flag
// with a guard bit above it that only misuse sets.
constexpr int CLOSURE_REMAINING_MASK = (1 << 26) - 1;
constexpr int CLOSURE_GUARD_MASK = (int)0xa8000000u;
constexpr int CLOSURE_DESTRUCTOR = 1 << 26;
constexpr int CLOSURE_WAITING = 1 << 28;
constexpr int CLOSURE_RUNNING = 1 << 30;

struct closure;
struct closure_syncer;
typedef void closure_fn(struct work_struct *ws);

struct closure_waitlist {
	struct llist_head list;
};

struct closure {
	// The first four words are the work item while the closure is queued.
	union {
		struct {
			struct workqueue_struct *wq;
			struct closure_syncer *s;
			struct llist_node list;
			closure_fn *fn;
		};
		struct work_struct work;
	};
	struct closure *parent;
	atomic_t remaining;
	bool closure_get_happened;
};
static_assert(__builtin_offsetof(struct closure, fn) == __builtin_offsetof(struct work_struct, func));
static_assert(__builtin_offsetof(struct closure, parent) == 16);

void closure_sub(struct closure *cl, int v);
void closure_put(struct closure *cl);
bool closure_wait(struct closure_waitlist *list, struct closure *cl);
void __closure_wake_up(struct closure_waitlist *list);
void __closure_sync(struct closure *cl);
int __closure_sync_timeout(struct closure *cl, unsigned long timeout);
void closure_return_sync(struct closure *cl);
void closure_sync_fn(struct work_struct *ws);

CXX_BEGIN
inline struct closure *closure_of_work(struct work_struct *ws)
{
	return reinterpret_cast<struct closure *>(ws);
}

inline unsigned int closure_nr_remaining(struct closure *cl)
{
	return (unsigned int)(atomic_read(&cl->remaining) & CLOSURE_REMAINING_MASK);
}

// A reference for an outstanding operation.
inline void closure_get(struct closure *cl)
{
	cl->closure_get_happened = true;
	atomic_inc(&cl->remaining);
}

// One reference, held by the owner, and running.
inline void closure_init(struct closure *cl, struct closure *parent)
{
	cl->fn = nullptr;
	cl->parent = parent;
	if (parent)
		closure_get(parent);
	atomic_set(&cl->remaining, CLOSURE_RUNNING + 1);
	cl->closure_get_happened = false;
}

inline void closure_init_stack(struct closure *cl)
{
	cl->fn = nullptr;
	cl->parent = nullptr;
	atomic_set(&cl->remaining, CLOSURE_RUNNING + 1);
	cl->closure_get_happened = false;
}

inline void set_closure_fn(struct closure *cl, closure_fn *fn, struct workqueue_struct *wq)
{
	cl->fn = fn;
	cl->wq = wq;
}

// Give up the owner's hold: fn runs (on wq, or directly) once every
// outstanding reference is gone.
inline void continue_at(struct closure *cl, closure_fn *fn, struct workqueue_struct *wq)
{
	set_closure_fn(cl, fn, wq);
	closure_sub(cl, CLOSURE_RUNNING + 1);
}

// Finish: once every reference is gone, the destructor (if any) runs and
// the parent loses the reference the closure held.
inline void closure_return_with_destructor(struct closure *cl, closure_fn *destructor)
{
	set_closure_fn(cl, destructor, nullptr);
	closure_sub(cl, CLOSURE_RUNNING - CLOSURE_DESTRUCTOR + 1);
}
inline void closure_return(struct closure *cl) { closure_return_with_destructor(cl, nullptr); }

// Waits until the owner's is the only reference left.
inline void closure_sync(struct closure *cl)
{
	if (closure_nr_remaining(cl) != 1)
		__closure_sync(cl);
}

// The same, giving up after timeout jiffies: -ETIME, and the caller holds
// the closure again.
inline int closure_sync_timeout(struct closure *cl, unsigned long timeout)
{
	return closure_nr_remaining(cl) != 1 ? __closure_sync_timeout(cl, timeout) : 0;
}

inline void closure_wake_up(struct closure_waitlist *list)
{
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	__closure_wake_up(list);
}
CXX_END

KERNEL_END
