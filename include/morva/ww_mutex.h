// Wound/wait mutexes: mutexes taken in any order inside an acquire context.
// Age decides between contexts: under wait-die the younger requester backs
// off, under wound-wait the older one wounds the younger holder; backing off
// is -EDEADLK, after which the caller drops every lock of the context and
// starts over.
#pragma once
#include "morva/mutex.h"

KERNEL_BEGIN

struct ww_class {
	unsigned long stamp; // next stamp to hand out
	unsigned int is_wait_die;
	const char *name;
};

struct ww_acquire_ctx {
	struct task_struct *task;
	unsigned long stamp; // smaller is older, compared with wrap-around
	unsigned int acquired;
	unsigned short wounded;
	unsigned short is_wait_die;
};

struct __capability("ww_mutex") ww_mutex {
	struct mutex base;
	struct ww_acquire_ctx *ctx;
};

#define DEFINE_WW_CLASS(classname) ::kernel::ww_class classname = {0, 0, #classname}
#define DEFINE_WD_CLASS(classname) ::kernel::ww_class classname = {0, 1, #classname}
#define __WW_MUTEX_INITIALIZER(lockname, class) {__MUTEX_INITIALIZER(lockname.base), nullptr}
#define DEFINE_WW_MUTEX(mutexname, ww_class) \
	::kernel::ww_mutex mutexname = __WW_MUTEX_INITIALIZER(mutexname, ww_class)

inline void ww_mutex_init(struct ww_mutex *lock, struct ww_class *ww_class)
{
	__mutex_init(&lock->base, ww_class->name, nullptr);
	lock->ctx = nullptr;
}

// Starts a transaction: a fresh stamp from the class, the class's policy.
inline void ww_acquire_init(struct ww_acquire_ctx *ctx, struct ww_class *ww_class)
{
	ctx->task = get_current();
	ctx->stamp = __atomic_add_fetch(&ww_class->stamp, 1, __ATOMIC_RELAXED);
	ctx->acquired = 0;
	ctx->wounded = 0;
	ctx->is_wait_die = (unsigned short)ww_class->is_wait_die;
}
inline void ww_acquire_done(struct ww_acquire_ctx *ctx) {}
inline void ww_acquire_fini(struct ww_acquire_ctx *ctx) {}

// 0 with the mutex held; -EDEADLK, -EALREADY or -EINTR without it.
int ww_mutex_lock(struct ww_mutex *lock, struct ww_acquire_ctx *ctx) __cond_acquires(0, lock);
int ww_mutex_lock_interruptible(struct ww_mutex *lock, struct ww_acquire_ctx *ctx) __cond_acquires(0, lock);
int ww_mutex_trylock(struct ww_mutex *lock, struct ww_acquire_ctx *ctx) __cond_acquires(1, lock);
void ww_mutex_unlock(struct ww_mutex *lock) __releases(lock);
int __ww_mutex_lock_slowpath(struct ww_mutex *lock, struct ww_acquire_ctx *ctx) __cond_acquires(0, lock);
int __ww_mutex_lock_interruptible_slowpath(struct ww_mutex *lock, struct ww_acquire_ctx *ctx)
	__cond_acquires(0, lock);

inline int ww_mutex_is_locked(struct ww_mutex *lock) { return mutex_is_locked(&lock->base); }

KERNEL_END
