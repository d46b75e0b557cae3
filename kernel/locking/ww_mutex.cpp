// Wound/wait mutexes on the mutex slow path. Waiters with a context are kept
// in stamp order (oldest first); waiters without one stay where they queued.
#include "mutex.h"
#include "morva/errno.h"
#include "morva/spinlock.h"

KERNEL_BEGIN

namespace {

// a is younger than b.
inline bool __ww_ctx_younger(const ww_acquire_ctx *a, const ww_acquire_ctx *b)
{
	return (long)(a->stamp - b->stamp) > 0;
}

// Wait-die: a waiter that holds locks and is younger than `ctx` must die;
// wake it so that it finds out.
bool __ww_mutex_die(mutex *lock, mutex_waiter *waiter, ww_acquire_ctx *ctx, wake_q_head *wake_q)
{
	if (!ctx->is_wait_die)
		return false;
	if (waiter->ww_ctx->acquired > 0 && __ww_ctx_younger(waiter->ww_ctx, ctx)) {
		wake_q_add(wake_q, waiter->task);
		return true;
	}
	return false;
}

// Wound-wait: an older requester `ww_ctx` that holds locks wounds the
// younger holder context `hold_ctx`.
bool __ww_mutex_wound(mutex *lock, ww_acquire_ctx *ww_ctx, ww_acquire_ctx *hold_ctx, wake_q_head *wake_q)
{
	task_struct *owner = __mutex_owner(lock);
	if (!hold_ctx || !owner)
		return false;
	if (ww_ctx->acquired > 0 && __ww_ctx_younger(hold_ctx, ww_ctx)) {
		__atomic_store_n(&hold_ctx->wounded, (unsigned short)1, __ATOMIC_RELAXED);
		if (owner != get_current())
			wake_q_add(wake_q, owner);
		return true;
	}
	return false;
}

inline mutex_waiter *prev_waiter(mutex *lock, mutex_waiter *w)
{
	return w->list.prev == &lock->wait_list ? nullptr : mutex_waiter_of(w->list.prev);
}

} // namespace

bool ww_mutex_spin_on_owner(mutex *lock, ww_acquire_ctx *ww_ctx, mutex_waiter *waiter)
{
	ww_mutex *ww = to_ww_mutex(lock);
	// With locks held, spinning on a lock taken in a context risks a
	// deadlock it cannot see; let the wait-die or wound logic decide.
	if (ww_ctx->acquired > 0 && __atomic_load_n(&ww->ctx, __ATOMIC_RELAXED))
		return false;
	// Do not overtake an older waiter while not queued.
	if (!waiter && (__atomic_load_n(&lock->owner, __ATOMIC_RELAXED) & MUTEX_FLAG_WAITERS))
		return false;
	if (waiter && !__mutex_waiter_is_first(lock, waiter))
		return false;
	return true;
}

void __ww_mutex_check_waiters(mutex *lock, ww_acquire_ctx *ww_ctx, wake_q_head *wake_q)
{
	for (list_head *l = lock->wait_list.next; l != &lock->wait_list; l = l->next) {
		mutex_waiter *cur = mutex_waiter_of(l);
		if (!cur->ww_ctx)
			continue;
		if (ww_ctx->is_wait_die) {
			__ww_mutex_die(lock, cur, ww_ctx, wake_q);
			break;
		}
		if (__ww_mutex_wound(lock, cur->ww_ctx, ww_ctx, wake_q))
			break;
	}
}

int __ww_mutex_add_waiter(mutex_waiter *waiter, mutex *lock, ww_acquire_ctx *ww_ctx, wake_q_head *wake_q)
{
	if (!ww_ctx) {
		__mutex_add_waiter(lock, waiter, &lock->wait_list);
		return 0;
	}
	list_head *pos = &lock->wait_list;
	bool is_wait_die = ww_ctx->is_wait_die;
	for (list_head *l = lock->wait_list.prev; l != &lock->wait_list; l = l->prev) {
		mutex_waiter *cur = mutex_waiter_of(l);
		if (!cur->ww_ctx)
			continue;
		if (__ww_ctx_younger(ww_ctx, cur->ww_ctx)) {
			// cur is older: queue behind it, or die now.
			if (is_wait_die && ww_ctx->acquired > 0)
				return -EDEADLK;
			break;
		}
		pos = &cur->list;
		__ww_mutex_die(lock, cur, ww_ctx, wake_q);
	}
	__mutex_add_waiter(lock, waiter, pos);
	if (!is_wait_die) {
		// Pairs with the barrier after the holder sets the lock's context.
		__atomic_thread_fence(__ATOMIC_SEQ_CST);
		__ww_mutex_wound(lock, ww_ctx, __atomic_load_n(&to_ww_mutex(lock)->ctx, __ATOMIC_RELAXED), wake_q);
	}
	return 0;
}

int __ww_mutex_check_kill(mutex *lock, mutex_waiter *waiter, ww_acquire_ctx *ctx)
{
	if (ctx->acquired == 0)
		return 0;
	if (!ctx->is_wait_die)
		return __atomic_load_n(&ctx->wounded, __ATOMIC_RELAXED) ? -EDEADLK : 0;
	ww_acquire_ctx *hold_ctx = __atomic_load_n(&to_ww_mutex(lock)->ctx, __ATOMIC_RELAXED);
	if (hold_ctx && __ww_ctx_younger(ctx, hold_ctx))
		return -EDEADLK;
	for (mutex_waiter *cur = prev_waiter(lock, waiter); cur; cur = prev_waiter(lock, cur))
		if (cur->ww_ctx)
			return -EDEADLK;
	return 0;
}

void ww_mutex_lock_acquired(ww_mutex *ww, ww_acquire_ctx *ww_ctx)
{
	ww_ctx->acquired++;
	__atomic_store_n(&ww->ctx, ww_ctx, __ATOMIC_RELAXED);
}

void ww_mutex_set_context_fastpath(ww_mutex *lock, ww_acquire_ctx *ctx)
{
	ww_mutex_lock_acquired(lock, ctx);
	// Either we see the waiters bit here or a waiter sees our context.
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	if (likely(!(__atomic_load_n(&lock->base.owner, __ATOMIC_RELAXED) & MUTEX_FLAG_WAITERS)))
		return;
	DEFINE_WAKE_Q(wake_q);
	spin_guard g(&lock->base.wait_lock);
	__ww_mutex_check_waiters(&lock->base, ctx, &wake_q);
	g.unlock();
	wake_up_q(&wake_q);
}

// As for plain mutexes, the owner word is below the lock analysis: the
// entry points' bodies are not checked against their declarations.
__noinline int __ww_mutex_lock_slowpath(ww_mutex *lock, ww_acquire_ctx *ctx) __no_thread_safety_analysis
{
	return __mutex_lock_common(&lock->base, TASK_UNINTERRUPTIBLE, 0, ctx, true);
}

__noinline int __ww_mutex_lock_interruptible_slowpath(ww_mutex *lock, ww_acquire_ctx *ctx) __no_thread_safety_analysis
{
	return __mutex_lock_common(&lock->base, TASK_INTERRUPTIBLE, 0, ctx, true);
}

namespace {
inline bool ww_trylock_fast(ww_mutex *lock)
{
	unsigned long zero = 0;
	return __atomic_compare_exchange_n(&lock->base.owner, &zero, (unsigned long)get_current(), false,
					   __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}
} // namespace

int ww_mutex_lock(ww_mutex *lock, ww_acquire_ctx *ctx) __no_thread_safety_analysis
{
	__cond_resched();
	if (ww_trylock_fast(lock)) {
		if (ctx)
			ww_mutex_set_context_fastpath(lock, ctx);
		return 0;
	}
	return __ww_mutex_lock_slowpath(lock, ctx);
}

int ww_mutex_lock_interruptible(ww_mutex *lock, ww_acquire_ctx *ctx) __no_thread_safety_analysis
{
	__cond_resched();
	if (ww_trylock_fast(lock)) {
		if (ctx)
			ww_mutex_set_context_fastpath(lock, ctx);
		return 0;
	}
	return __ww_mutex_lock_interruptible_slowpath(lock, ctx);
}

int ww_mutex_trylock(ww_mutex *lock, ww_acquire_ctx *ctx) __no_thread_safety_analysis
{
	if (!ctx)
		return mutex_trylock(&lock->base);
	if (ctx->acquired == 0)
		ctx->wounded = 0;
	if (__mutex_trylock(&lock->base)) {
		ww_mutex_set_context_fastpath(lock, ctx);
		return 1;
	}
	return 0;
}

void ww_mutex_unlock(ww_mutex *lock) __no_thread_safety_analysis
{
	ww_acquire_ctx *ctx = lock->ctx;
	if (ctx) {
		if (ctx->acquired > 0)
			ctx->acquired--;
		__atomic_store_n(&lock->ctx, (ww_acquire_ctx *)nullptr, __ATOMIC_RELAXED);
	}
	mutex_unlock(&lock->base);
}

KERNEL_END
