// Simple wait queues: every waiter is a task, a wake-up ends its sleep
// directly, and only "wake the oldest" and "wake all" exist. The lock is a
// raw spinlock so wakers may run anywhere.
#pragma once
#include "morva/types.h"
#include "morva/spinlock.h"
#include "morva/sched.h"
#include "morva/wait_loop.h"
#include "morva/list.h"

// Implements the inline side of simple wait queues: setting up heads and waiters, checking for
// sleepers, and the common body behind the swait_event macros. Each macro wraps its condition in a
// lambda, and __swait_event_common tests it once, then queues a waiter from its own stack, loops,
// and unqueues it. The functions marked __must_hold expect the caller to hold q->lock already.
KERNEL_BEGIN

struct lock_class_key;

// A zeroed head is not an empty queue: task_list must point at itself, or swait_active would take
// the null next pointer for a waiter. Use the initializer macro or init_swait_queue_head.
struct swait_queue_head {
	raw_spinlock_t lock;
	struct list_head task_list;
};

struct swait_queue {
	struct task_struct *task;
	struct list_head task_list; // self-linked when not queued
};

void __init_swait_queue_head(struct swait_queue_head *q, const char *name, struct lock_class_key *key);
void swake_up_locked(struct swait_queue_head *q, int wake_flags) __must_hold(&q->lock);
void swake_up_all_locked(struct swait_queue_head *q) __must_hold(&q->lock);
void swake_up_one(struct swait_queue_head *q);
void swake_up_all(struct swait_queue_head *q);
void __prepare_to_swait(struct swait_queue_head *q, struct swait_queue *wait) __must_hold(&q->lock);
void prepare_to_swait_exclusive(struct swait_queue_head *q, struct swait_queue *wait, int state);
long prepare_to_swait_event(struct swait_queue_head *q, struct swait_queue *wait, int state);
void __finish_swait(struct swait_queue_head *q, struct swait_queue *wait) __must_hold(&q->lock);
void finish_swait(struct swait_queue_head *q, struct swait_queue *wait);

inline void init_swait_queue_head(struct swait_queue_head *q) { __init_swait_queue_head(q, "swq", nullptr); }

// Must run in the task that is going to sleep, because it records the current task as the one to
// wake.
inline void init_swait_queue(struct swait_queue *w)
{
	w->task = get_current();
	w->task_list.next = w->task_list.prev = &w->task_list;
}

// Reads the list without the lock, so the answer may be stale by the time it is used. A waker that
// has just changed the condition should call swq_has_sleeper instead.
inline int swait_active(struct swait_queue_head *q)
{
	return __atomic_load_n(&q->task_list.next, __ATOMIC_RELAXED) != &q->task_list;
}

inline bool swq_has_sleeper(struct swait_queue_head *q)
{
	// Orders the caller's earlier store to the condition before the read of the list. Without it a
	// waker could see an empty list while a waiter that is just queueing itself still reads the
	// old condition, and that waiter would sleep with no wake-up coming.
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	return swait_active(q);
}

CXX_BEGIN
template <typename Cond>
long __swait_event_common(struct swait_queue_head *q, Cond cond, unsigned int state, bool timed, long timeout)
{
	long ret = timed ? timeout : 0;
	// If the condition already holds, the queue and its lock are not touched. A timed wait then
	// returns at least 1, so that success is not mistaken for a timeout: a timeout of 250 returns
	// 250, and a timeout of 0 returns 1.
	if (cond())
		return timed ? (ret ? ret : 1) : 0;
	struct swait_queue wait;
	init_swait_queue(&wait);
	ret = __wait_event_loop([&] { return prepare_to_swait_event(q, &wait, (int)state); }, cond, state, timed, ret);
	// The waiter lives in this stack frame, so it must be off the queue before returning, however
	// the loop ended. Otherwise the list would keep a pointer into a dead frame.
	finish_swait(q, &wait);
	return ret;
}
CXX_END

KERNEL_END

#define __SWAIT_QUEUE_HEAD_INITIALIZER(name) {__RAW_SPIN_LOCK_UNLOCKED(name.lock), {&(name).task_list, &(name).task_list}}
#define DECLARE_SWAIT_QUEUE_HEAD(name) ::kernel::swait_queue_head name = __SWAIT_QUEUE_HEAD_INITIALIZER(name)

#define __SWQ_COND(condition) [&]() -> bool { return (condition); }
#define swait_event_exclusive(wq, condition) \
	((void)::kernel::__swait_event_common(&(wq), __SWQ_COND(condition), ::kernel::TASK_UNINTERRUPTIBLE, false, 0))
#define swait_event_interruptible_exclusive(wq, condition) \
	((int)::kernel::__swait_event_common(&(wq), __SWQ_COND(condition), ::kernel::TASK_INTERRUPTIBLE, false, 0))
#define swait_event_killable_exclusive(wq, condition) \
	((int)::kernel::__swait_event_common(&(wq), __SWQ_COND(condition), ::kernel::TASK_KILLABLE, false, 0))
#define swait_event_timeout_exclusive(wq, condition, timeout)                                                \
	(::kernel::__swait_event_common(&(wq), __SWQ_COND(condition), ::kernel::TASK_UNINTERRUPTIBLE, true, \
					(timeout)))
#define swait_event_interruptible_timeout_exclusive(wq, condition, timeout)                                \
	(::kernel::__swait_event_common(&(wq), __SWQ_COND(condition), ::kernel::TASK_INTERRUPTIBLE, true, \
					(timeout)))
#define swait_event_idle_exclusive(wq, condition) \
	((void)::kernel::__swait_event_common(&(wq), __SWQ_COND(condition), ::kernel::TASK_IDLE, false, 0))
#define swait_event_idle_timeout_exclusive(wq, condition, timeout) \
	(::kernel::__swait_event_common(&(wq), __SWQ_COND(condition), ::kernel::TASK_IDLE, true, (timeout)))
