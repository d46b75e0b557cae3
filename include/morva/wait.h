// Wait queues: tasks sleep until a condition another context makes true;
// wakers walk the entries calling each one's wake function, with a budget
// for exclusive entries so one wake-up can rouse a single member of a herd.
// List order: priority entries, then non-exclusive ones (newest first),
// then exclusive ones (oldest first).
#pragma once
#include "morva/types.h"
#include "morva/spinlock.h"
#include "morva/sched.h"
#include "morva/wait_loop.h"
#include "morva/list.h"

// Puts tasks to sleep on a queue until a condition holds, and wakes them. A wait macro wraps its
// condition in a lambda and calls __wait_event_common, which tests it first and only then prepares
// an entry on its own stack, runs the wait loop and takes the entry off again. The locked variants
// do the same under a head lock the caller already holds. On the other side, the wake_up helpers
// differ only in the task states they target, the exclusive budget, the key and the locking they
// pass to the common wake functions. Wakers must change the condition before they wake.
KERNEL_BEGIN

constexpr unsigned int WQ_FLAG_EXCLUSIVE = 0x01;
constexpr unsigned int WQ_FLAG_WOKEN = 0x02;
constexpr unsigned int WQ_FLAG_PRIORITY = 0x10;

struct wait_queue_entry;
struct lock_class_key;
// key is whatever the waker passed, null for the plain wake-ups. The poll helpers put an event
// mask in it, not an address.
typedef int (*wait_queue_func_t)(struct wait_queue_entry *wq_entry, unsigned int mode, int flags, void *key);

// An entry often lives on the waiter's stack, so it must be off the queue before that frame ends.
struct wait_queue_entry {
	unsigned int flags;
	void *private_; // the task to wake, for the built-in wake functions
	wait_queue_func_t func;
	// Linked to itself while off the queue; __wait_event_locked_common relies on that to tell
	// whether it must unlink.
	struct list_head entry;
};

struct wait_queue_head {
	// Protects the list; functions marked __must_hold expect it to be taken already.
	spinlock_t lock;
	struct list_head head;
};

typedef struct wait_queue_head wait_queue_head_t;
typedef struct wait_queue_entry wait_queue_entry_t;

void __init_waitqueue_head(struct wait_queue_head *wq_head, const char *name, struct lock_class_key *key);
void add_wait_queue(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry);
void add_wait_queue_exclusive(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry);
void add_wait_queue_priority(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry);
void remove_wait_queue(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry);
void init_wait_entry(struct wait_queue_entry *wq_entry, int flags);

int __wake_up(struct wait_queue_head *wq_head, unsigned int mode, int nr_exclusive, void *key);
void __wake_up_locked(struct wait_queue_head *wq_head, unsigned int mode, int nr) __must_hold(&wq_head->lock);
void __wake_up_locked_key(struct wait_queue_head *wq_head, unsigned int mode, void *key) __must_hold(&wq_head->lock);
void __wake_up_locked_sync_key(struct wait_queue_head *wq_head, unsigned int mode, void *key) __must_hold(&wq_head->lock);
void __wake_up_sync_key(struct wait_queue_head *wq_head, unsigned int mode, void *key);
void __wake_up_sync(struct wait_queue_head *wq_head, unsigned int mode);
void __wake_up_on_current_cpu(struct wait_queue_head *wq_head, unsigned int mode, void *key);
void __wake_up_pollfree(struct wait_queue_head *wq_head);
int __wake_up_common(struct wait_queue_head *wq_head, unsigned int mode, int nr_exclusive, int wake_flags,
		     void *key) __must_hold(&wq_head->lock);

void prepare_to_wait(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry, int state);
bool prepare_to_wait_exclusive(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry, int state);
long prepare_to_wait_event(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry, int state);
void finish_wait(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry);
int autoremove_wake_function(struct wait_queue_entry *wq_entry, unsigned int mode, int sync, void *key);
int woken_wake_function(struct wait_queue_entry *wq_entry, unsigned int mode, int sync, void *key);
long wait_woken(struct wait_queue_entry *wq_entry, unsigned int mode, long timeout);
int do_wait_intr(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry) __must_hold(&wq_head->lock);
int do_wait_intr_irq(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry) __must_hold(&wq_head->lock);

// The scheduler's wake function: wakes the entry's task in `mode`.
int default_wake_function(struct wait_queue_entry *wq_entry, unsigned int mode, int wake_flags, void *key);

inline void init_waitqueue_head(struct wait_queue_head *wq_head) { __init_waitqueue_head(wq_head, "wq", nullptr); }

inline void init_waitqueue_entry(struct wait_queue_entry *wq_entry, struct task_struct *p)
{
	wq_entry->flags = 0;
	wq_entry->private_ = p;
	wq_entry->func = default_wake_function;
	// A self-linked entry counts as not queued, so unlink checks are valid even before it is first
	// added.
	wq_entry->entry.next = wq_entry->entry.prev = &wq_entry->entry;
}

inline void init_waitqueue_func_entry(struct wait_queue_entry *wq_entry, wait_queue_func_t func)
{
	wq_entry->flags = 0;
	// No task is recorded, so func must find what it acts on by other means and must not expect a
	// task here.
	wq_entry->private_ = nullptr;
	wq_entry->func = func;
	wq_entry->entry.next = wq_entry->entry.prev = &wq_entry->entry;
}

// Queue-active test: no lock, no barrier.
inline int waitqueue_active(struct wait_queue_head *wq_head)
{
	// An empty list's head points to itself. The relaxed load gives only a momentary answer, so a
	// waker that skips its wake-up on a 0 needs the ordering that wq_has_sleeper adds.
	return __atomic_load_n(&wq_head->head.next, __ATOMIC_RELAXED) != &wq_head->head;
}

// Orders the waker's condition change before the queue-active test.
inline bool wq_has_sleeper(struct wait_queue_head *wq_head)
{
	// A waiter queues itself and then tests the condition; a waker sets the condition and then
	// tests the queue. Without a full fence the waker's load could pass its own store: the waker
	// sees an empty queue, the waiter sees the old condition, and the waiter sleeps with no
	// wake-up coming.
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	return waitqueue_active(wq_head);
}

// The mask travels as the pointer's value, so the receiver converts it back and must not
// dereference it. A mask of 0 becomes a null key, the same as a wake-up without one.
inline void *poll_to_key(unsigned int m) { return (void *)(unsigned long)m; }

inline void wake_up(struct wait_queue_head *x) { __wake_up(x, TASK_NORMAL, 1, nullptr); }
// With nr 0 this makes the same call as wake_up_all, so a computed count of 0 does not mean that
// nobody is woken.
inline void wake_up_nr(struct wait_queue_head *x, int nr) { __wake_up(x, TASK_NORMAL, nr, nullptr); }
// A budget of 0 means no limit on exclusive entries.
inline void wake_up_all(struct wait_queue_head *x) { __wake_up(x, TASK_NORMAL, 0, nullptr); }
inline void wake_up_locked(struct wait_queue_head *x) __must_hold(&x->lock) { __wake_up_locked(x, TASK_NORMAL, 1); }
inline void wake_up_all_locked(struct wait_queue_head *x) __must_hold(&x->lock) { __wake_up_locked(x, TASK_NORMAL, 0); }
// The interruptible forms target only TASK_INTERRUPTIBLE sleepers, so a task waiting through plain
// wait_event, which sleeps uninterruptibly, needs wake_up instead.
inline void wake_up_interruptible(struct wait_queue_head *x) { __wake_up(x, TASK_INTERRUPTIBLE, 1, nullptr); }
inline void wake_up_interruptible_nr(struct wait_queue_head *x, int nr)
{
	__wake_up(x, TASK_INTERRUPTIBLE, nr, nullptr);
}
inline void wake_up_interruptible_all(struct wait_queue_head *x) { __wake_up(x, TASK_INTERRUPTIBLE, 0, nullptr); }
inline void wake_up_interruptible_sync(struct wait_queue_head *x) { __wake_up_sync(x, TASK_INTERRUPTIBLE); }
inline void wake_up_poll(struct wait_queue_head *x, unsigned int m) { __wake_up(x, TASK_NORMAL, 1, poll_to_key(m)); }
inline void wake_up_locked_poll(struct wait_queue_head *x, unsigned int m) __must_hold(&x->lock)
{
	// Takes no budget argument, unlike wake_up_locked; the mask goes through as the key.
	__wake_up_locked_key(x, TASK_NORMAL, poll_to_key(m));
}
inline void wake_up_interruptible_poll(struct wait_queue_head *x, unsigned int m)
{
	__wake_up(x, TASK_INTERRUPTIBLE, 1, poll_to_key(m));
}
inline void wake_up_interruptible_sync_poll(struct wait_queue_head *x, unsigned int m)
{
	__wake_up_sync_key(x, TASK_INTERRUPTIBLE, poll_to_key(m));
}
inline void wake_up_interruptible_sync_poll_locked(struct wait_queue_head *x, unsigned int m) __must_hold(&x->lock)
{
	__wake_up_locked_sync_key(x, TASK_INTERRUPTIBLE, poll_to_key(m));
}

CXX_BEGIN
// Condition waits. `cond` is re-evaluated after every wake-up; `timed`
// forms sleep with schedule_timeout and return the time left (at least 1
// when the condition came true as the time ran out), 0 on time-out.
// Untimed interruptible and killable forms return 0 or -ERESTARTSYS.
template <typename Cond>
long __wait_event_common(struct wait_queue_head *wq_head, Cond cond, unsigned int state, bool exclusive,
			 bool timed, long timeout)
{
	// Offers to reschedule even when the condition already holds, so the call belongs only in
	// contexts that may sleep.
	__cond_resched();
	long ret = timed ? timeout : 0;
	// Fast path: no entry is built and the queue is not touched. A timed wait with 250 left
	// returns 250, one with timeout 0 returns 1 so that success differs from a time-out, and an
	// untimed wait returns 0. cond may run many times, so its side effects must bear repeating.
	if (cond())
		return timed ? (ret ? ret : 1) : 0;
	struct wait_queue_entry entry;
	init_wait_entry(&entry, exclusive ? WQ_FLAG_EXCLUSIVE : 0);
	// Queueing is passed as a lambda so that the loop can repeat it around each test of cond. For
	// timed waits ret carries the full timeout in and the time left out.
	ret = __wait_event_loop([&] { return prepare_to_wait_event(wq_head, &entry, (int)state); }, cond, state, timed, ret);
	// Needed on every outcome, success, signal or time-out, since entry is on this stack frame and
	// a later waker must not find it.
	finish_wait(wq_head, &entry);
	return ret;
}

// The locked forms: the caller holds the head's lock (with interrupts
// disabled for the irq forms); it is dropped only around each sleep.
template <typename Cond>
int __wait_event_locked_common(struct wait_queue_head *wq_head, Cond cond, bool exclusive, bool irq)
	__must_hold(&wq_head->lock)
{
	// Evaluated under the head's lock, so state guarded by that lock is stable during the test.
	if (cond())
		return 0;
	struct wait_queue_entry entry;
	init_wait_entry(&entry, exclusive ? WQ_FLAG_EXCLUSIVE : 0);
	int ret;
	do {
		// The lock is released while asleep, so anything the caller read under it before may have
		// changed on return. irq must match how the caller took the lock.
		ret = irq ? do_wait_intr_irq(wq_head, &entry) : do_wait_intr(wq_head, &entry);
		// An error ends the wait without another look at cond, so an interrupted wait is reported
		// even if the condition came true meanwhile.
		if (ret)
			break;
	} while (!cond());
	// The task may still be marked as sleeping when the loop ends; left that way, a later call
	// into the scheduler could put it to sleep with no one due to wake it.
	__set_current_state(TASK_RUNNING);
	// Skipped if the entry is already off the queue. Otherwise the neighbours are joined, A -
	// entry - B becoming A - B, while the held lock keeps other users off the list. The entry must
	// leave the list here because it is a local variable.
	if (entry.entry.next != &entry.entry) {
		entry.entry.next->prev = entry.entry.prev;
		entry.entry.prev->next = entry.entry.next;
		entry.entry.next = entry.entry.prev = &entry.entry;
	}
	// 0 when cond held, otherwise the error from the sleep; the head's lock is held again in both
	// cases.
	return ret;
}
CXX_END

KERNEL_END

#define __WAIT_QUEUE_HEAD_INITIALIZER(name) {__SPIN_LOCK_UNLOCKED(name.lock), {&(name).head, &(name).head}}
#define DECLARE_WAIT_QUEUE_HEAD(name) ::kernel::wait_queue_head name = __WAIT_QUEUE_HEAD_INITIALIZER(name)
#define DEFINE_WAIT_FUNC(name, function) \
	::kernel::wait_queue_entry name = {0, ::kernel::get_current(), function, {&(name).entry, &(name).entry}}
#define DEFINE_WAIT(name) DEFINE_WAIT_FUNC(name, ::kernel::autoremove_wake_function)

#define __WQ_COND(condition) [&]() -> bool { return (condition); }
#define wait_event(wq, condition)                                                                         \
	((void)::kernel::__wait_event_common(&(wq), __WQ_COND(condition), ::kernel::TASK_UNINTERRUPTIBLE, false, \
					     false, 0))
#define wait_event_exclusive(wq, condition)                                                               \
	((void)::kernel::__wait_event_common(&(wq), __WQ_COND(condition), ::kernel::TASK_UNINTERRUPTIBLE, true, \
					     false, 0))
#define wait_event_idle(wq, condition) \
	((void)::kernel::__wait_event_common(&(wq), __WQ_COND(condition), ::kernel::TASK_IDLE, false, false, 0))
#define wait_event_idle_exclusive(wq, condition) \
	((void)::kernel::__wait_event_common(&(wq), __WQ_COND(condition), ::kernel::TASK_IDLE, true, false, 0))
#define wait_event_interruptible(wq, condition) \
	((int)::kernel::__wait_event_common(&(wq), __WQ_COND(condition), ::kernel::TASK_INTERRUPTIBLE, false, false, 0))
#define wait_event_interruptible_exclusive(wq, condition) \
	((int)::kernel::__wait_event_common(&(wq), __WQ_COND(condition), ::kernel::TASK_INTERRUPTIBLE, true, false, 0))
#define wait_event_killable(wq, condition) \
	((int)::kernel::__wait_event_common(&(wq), __WQ_COND(condition), ::kernel::TASK_KILLABLE, false, false, 0))
#define wait_event_killable_exclusive(wq, condition) \
	((int)::kernel::__wait_event_common(&(wq), __WQ_COND(condition), ::kernel::TASK_KILLABLE, true, false, 0))
#define wait_event_timeout(wq, condition, timeout)                                                         \
	(::kernel::__wait_event_common(&(wq), __WQ_COND(condition), ::kernel::TASK_UNINTERRUPTIBLE, false, true, \
				       (timeout)))
#define wait_event_idle_timeout(wq, condition, timeout) \
	(::kernel::__wait_event_common(&(wq), __WQ_COND(condition), ::kernel::TASK_IDLE, false, true, (timeout)))
#define wait_event_interruptible_timeout(wq, condition, timeout)                                         \
	(::kernel::__wait_event_common(&(wq), __WQ_COND(condition), ::kernel::TASK_INTERRUPTIBLE, false, true, \
				       (timeout)))
#define wait_event_killable_timeout(wq, condition, timeout) \
	(::kernel::__wait_event_common(&(wq), __WQ_COND(condition), ::kernel::TASK_KILLABLE, false, true, (timeout)))
#define wait_event_interruptible_locked(wq, condition) \
	(::kernel::__wait_event_locked_common(&(wq), __WQ_COND(condition), false, false))
#define wait_event_interruptible_locked_irq(wq, condition) \
	(::kernel::__wait_event_locked_common(&(wq), __WQ_COND(condition), false, true))
#define wait_event_interruptible_exclusive_locked(wq, condition) \
	(::kernel::__wait_event_locked_common(&(wq), __WQ_COND(condition), true, false))
#define wait_event_interruptible_exclusive_locked_irq(wq, condition) \
	(::kernel::__wait_event_locked_common(&(wq), __WQ_COND(condition), true, true))
