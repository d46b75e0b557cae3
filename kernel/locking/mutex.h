// Shared between the mutex and the wound/wait mutex code.
#pragma once
#include "morva/ww_mutex.h"
#include "morva/list.h"

// Joins the common mutex slow path to the wound/wait code: __mutex_lock_common calls the hooks
// below, and both sides share the waiter-list helpers.
KERNEL_BEGIN

bool __mutex_trylock(struct mutex *lock);
bool __mutex_waiter_is_first(struct mutex *lock, struct mutex_waiter *waiter);
void __mutex_add_waiter(struct mutex *lock, struct mutex_waiter *waiter, struct list_head *list);
// Removing the last waiter also clears every flag in the owner word, including a pending hand-off.
void __mutex_remove_waiter(struct mutex *lock, struct mutex_waiter *waiter);
int __mutex_lock_common(struct mutex *lock, unsigned int state, unsigned int subclass,
			struct ww_acquire_ctx *ww_ctx, bool use_ww_ctx);

// Wound/wait pieces of the common slow path (ww_mutex.cpp).
bool ww_mutex_spin_on_owner(struct mutex *lock, struct ww_acquire_ctx *ww_ctx, struct mutex_waiter *waiter);
// On a nonzero return the caller skips __mutex_remove_waiter, so the waiter must not be left
// linked.
int __ww_mutex_add_waiter(struct mutex_waiter *waiter, struct mutex *lock, struct ww_acquire_ctx *ww_ctx,
			  struct wake_q_head *wake_q);
int __ww_mutex_check_kill(struct mutex *lock, struct mutex_waiter *waiter, struct ww_acquire_ctx *ctx);
void __ww_mutex_check_waiters(struct mutex *lock, struct ww_acquire_ctx *ww_ctx, struct wake_q_head *wake_q);
void ww_mutex_lock_acquired(struct ww_mutex *ww, struct ww_acquire_ctx *ww_ctx);
void ww_mutex_set_context_fastpath(struct ww_mutex *lock, struct ww_acquire_ctx *ctx);

// Only pointer arithmetic, so the slow path may apply it to a plain mutex provided the result is
// not dereferenced.
inline struct ww_mutex *to_ww_mutex(struct mutex *lock) { return list_entry(lock, struct ww_mutex, base); }
inline struct mutex_waiter *mutex_waiter_of(struct list_head *l) { return list_entry(l, struct mutex_waiter, list); }

KERNEL_END
