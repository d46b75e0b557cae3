// Mutexes: the sleeping lock of process context. Uncontended take and
// release are one compare-and-swap on the owner word; contended takers spin
// while the owner runs, then sleep in FIFO order, and the first sleeper can
// demand a hand-off so that spinners cannot starve it.
#pragma once
#include "morva/atomic.h"
#include "morva/mutex_types.h"
#include "morva/sched.h"
#include "morva/guard.h"

KERNEL_BEGIN

constexpr unsigned long MUTEX_FLAG_WAITERS = 0x01ul; // wait list not empty: release wakes the first waiter
constexpr unsigned long MUTEX_FLAG_HANDOFF = 0x02ul; // first waiter wants the next release handed to it
constexpr unsigned long MUTEX_FLAG_PICKUP = 0x04ul;  // handed to the task in the pointer bits
constexpr unsigned long MUTEX_FLAGS = MUTEX_FLAG_WAITERS | MUTEX_FLAG_HANDOFF | MUTEX_FLAG_PICKUP;
static_assert(MUTEX_FLAGS == 0x07ul);

struct ww_acquire_ctx;

// On the sleeper's stack.
struct mutex_waiter {
	struct list_head list;
	struct task_struct *task;
	struct ww_acquire_ctx *ww_ctx;
};

struct lock_class_key {
	char unused;
};

void __mutex_init(struct mutex *lock, const char *name, struct lock_class_key *key);
void mutex_lock(struct mutex *lock) __acquires(lock);
// 0 with the mutex held, -EINTR without it.
int mutex_lock_interruptible(struct mutex *lock) __cond_acquires(0, lock);
int mutex_lock_killable(struct mutex *lock) __cond_acquires(0, lock);
void mutex_lock_io(struct mutex *lock) __acquires(lock);
int mutex_trylock(struct mutex *lock) __cond_acquires(1, lock);
void mutex_unlock(struct mutex *lock) __releases(lock);
void __mutex_lock_slowpath(struct mutex *lock) __acquires(lock);
int __mutex_lock_interruptible_slowpath(struct mutex *lock) __cond_acquires(0, lock);
int __mutex_lock_killable_slowpath(struct mutex *lock) __cond_acquires(0, lock);
void __mutex_unlock_slowpath(struct mutex *lock, unsigned long ip) __releases(lock);

inline int mutex_is_locked(struct mutex *lock)
{
	return __atomic_load_n(&lock->owner, __ATOMIC_RELAXED) > MUTEX_FLAGS;
}

inline void mutex_init(struct mutex *lock) { __mutex_init(lock, "mutex", nullptr); }

inline struct task_struct *__mutex_owner(struct mutex *lock)
{
	return (struct task_struct *)(__atomic_load_n(&lock->owner, __ATOMIC_RELAXED) & ~MUTEX_FLAGS);
}

// 1 with the mutex held when the count dropped to 0.
int atomic_dec_and_mutex_lock(atomic_t *cnt, struct mutex *lock) __cond_acquires(1, lock);

CXX_BEGIN
// Scoped holder beside mutex_lock/mutex_unlock (morva/guard.h).
struct mutex_policy {
	using lock_type = struct mutex;
	using state = no_state;
	static state lock(struct mutex *m) __acquires(m) { mutex_lock(m); return {}; }
	static void unlock(struct mutex *m, state) __releases(m) { mutex_unlock(m); }
};
using mutex_guard = guard<mutex_policy>;
CXX_END

KERNEL_END
