// Mutexes with optimistic spinning and hand-off to a starving first waiter.
//
// The owner word holds the owning task with three flag bits below it. A
// contended taker spins while the owner runs on another CPU (queued on the
// lock's spin queue so only one spinner polls the owner), then sleeps on
// the wait list. A woken first waiter that loses the race to a spinner sets
// the hand-off bit; the next release then gives the lock to it directly.
#include "mutex.h"
#include "morva/errno.h"
#include "morva/spinlock.h"
#include "asm/spinlock.h"
#include "trace/events/lock.h"

KERNEL_BEGIN

namespace {

inline unsigned long owner_word(mutex *lock) { return __atomic_load_n(&lock->owner, __ATOMIC_RELAXED); }
[[maybe_unused]] inline task_struct *__owner_task(unsigned long owner) { return (task_struct *)(owner & ~MUTEX_FLAGS); }
inline unsigned long __owner_flags(unsigned long owner) { return owner & MUTEX_FLAGS; }
inline void cpu_relax() { __lock_wfe(); }

inline void __mutex_set_flag(mutex *lock, unsigned long flag)
{
	__atomic_fetch_or(&lock->owner, flag, __ATOMIC_SEQ_CST);
}
inline void __mutex_clear_flag(mutex *lock, unsigned long flag)
{
	__atomic_fetch_and(&lock->owner, ~flag, __ATOMIC_SEQ_CST);
}

// Takes the lock if it is free, or completes a hand-off to us. With
// `handoff`, a held lock gets the hand-off bit instead (not taken).
// Returns null when taken, else the owner seen by the failed attempt (the
// spinner must spin on that one: a re-read could already name itself).
task_struct *__mutex_trylock_common(mutex *lock, bool handoff)
{
	unsigned long curr = (unsigned long)get_current();
	unsigned long owner = owner_word(lock);
	for (;;) {
		unsigned long flags = __owner_flags(owner);
		unsigned long task = owner & ~MUTEX_FLAGS;
		if (task) {
			if (flags & MUTEX_FLAG_PICKUP) {
				if (task != curr)
					return (task_struct *)task;
				flags &= ~MUTEX_FLAG_PICKUP;
			} else if (handoff) {
				if (flags & MUTEX_FLAG_HANDOFF)
					return (task_struct *)task;
				flags |= MUTEX_FLAG_HANDOFF;
			} else {
				return (task_struct *)task;
			}
		} else {
			task = curr;
		}
		if (__atomic_compare_exchange_n(&lock->owner, &owner, task | flags, false, __ATOMIC_ACQUIRE,
						__ATOMIC_RELAXED))
			return task == curr ? nullptr : (task_struct *)task;
	}
}

inline bool __mutex_trylock_or_handoff(mutex *lock, bool handoff) { return !__mutex_trylock_common(lock, handoff); }

inline bool __mutex_trylock_fast(mutex *lock)
{
	unsigned long zero = 0;
	return __atomic_compare_exchange_n(&lock->owner, &zero, (unsigned long)get_current(), false, __ATOMIC_ACQUIRE,
					   __ATOMIC_RELAXED);
}

inline bool __mutex_unlock_fast(mutex *lock)
{
	unsigned long curr = (unsigned long)get_current();
	return __atomic_compare_exchange_n(&lock->owner, &curr, 0ul, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED);
}

// Gives the lock to `task` (or frees it when null); clears the hand-off bit.
void __mutex_handoff(mutex *lock, task_struct *task)
{
	unsigned long owner = owner_word(lock);
	for (;;) {
		unsigned long v = (owner & MUTEX_FLAG_WAITERS) | (unsigned long)task;
		if (task)
			v |= MUTEX_FLAG_PICKUP;
		if (__atomic_compare_exchange_n(&lock->owner, &owner, v, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED))
			break;
	}
}

// Spins while `owner` holds the lock and runs. True when the owner changed
// (retry the take), false when spinning should stop. Task records outlive
// any lock they held, so reading the old owner's on-CPU flag is safe.
bool mutex_spin_on_owner(mutex *lock, task_struct *owner, ww_acquire_ctx *ww_ctx, mutex_waiter *waiter)
{
	while (__mutex_owner(lock) == owner) {
		if (!__atomic_load_n(&owner->on_cpu, __ATOMIC_RELAXED) || need_resched())
			return false;
		if (ww_ctx && !ww_mutex_spin_on_owner(lock, ww_ctx, waiter))
			return false;
		cpu_relax();
	}
	return true;
}

bool mutex_can_spin_on_owner(mutex *lock)
{
	if (need_resched())
		return false;
	task_struct *owner = __mutex_owner(lock);
	return !owner || __atomic_load_n(&owner->on_cpu, __ATOMIC_RELAXED);
}

// Optimistic spinning: before queueing (waiter null) through the spin queue,
// or as the woken first waiter.
bool mutex_optimistic_spin(mutex *lock, ww_acquire_ctx *ww_ctx, mutex_waiter *waiter)
{
	if (!waiter) {
		if (!mutex_can_spin_on_owner(lock))
			goto fail;
		if (!osq_lock(&lock->osq))
			goto fail;
	}
	for (;;) {
		task_struct *owner = __mutex_trylock_common(lock, false);
		if (!owner)
			break;
		if (!mutex_spin_on_owner(lock, owner, ww_ctx, waiter))
			goto fail_unlock;
		cpu_relax();
	}
	if (!waiter)
		osq_unlock(&lock->osq);
	return true;

fail_unlock:
	if (!waiter)
		osq_unlock(&lock->osq);
fail:
	if (need_resched()) {
		__set_current_state(TASK_RUNNING);
		schedule_preempt_disabled();
	}
	return false;
}

} // namespace

bool __mutex_trylock(mutex *lock) { return !__mutex_trylock_common(lock, false); }

bool __mutex_waiter_is_first(mutex *lock, mutex_waiter *waiter)
{
	return __atomic_load_n(&lock->wait_list.next, __ATOMIC_RELAXED) == &waiter->list;
}

// Links the waiter before `list` (the tail when it is the wait list itself).
void __mutex_add_waiter(mutex *lock, mutex_waiter *waiter, list_head *list)
{
	list_add_tail(&waiter->list, list);
	if (__mutex_waiter_is_first(lock, waiter))
		__mutex_set_flag(lock, MUTEX_FLAG_WAITERS);
}

void __mutex_remove_waiter(mutex *lock, mutex_waiter *waiter)
{
	list_del(&waiter->list);
	if (list_empty(&lock->wait_list))
		__mutex_clear_flag(lock, MUTEX_FLAGS);
}

void __mutex_init(mutex *lock, const char *name, lock_class_key *key)
{
	__atomic_store_n(&lock->owner, 0ul, __ATOMIC_RELAXED);
	spin_lock_init(&lock->wait_lock);
	osq_lock_init(&lock->osq);
	INIT_LIST_HEAD(&lock->wait_list);
}

int __mutex_lock_common(mutex *lock, unsigned int state, unsigned int subclass, ww_acquire_ctx *ww_ctx,
			bool use_ww_ctx)
{
	DEFINE_WAKE_Q(wake_q);
	mutex_waiter waiter;
	ww_mutex *ww = to_ww_mutex(lock);
	int ret;

	if (!use_ww_ctx)
		ww_ctx = nullptr;
	if (ww_ctx) {
		__cond_resched();
		if (unlikely(ww_ctx == __atomic_load_n(&ww->ctx, __ATOMIC_RELAXED)))
			return -EALREADY;
		if (ww_ctx->acquired == 0)
			ww_ctx->wounded = 0;
	}

	trace_contention_begin(lock, LCB_F_MUTEX | LCB_F_SPIN);
	if (__mutex_trylock(lock) || mutex_optimistic_spin(lock, ww_ctx, nullptr)) {
		trace_contention_end(lock, 0);
		if (ww_ctx)
			ww_mutex_set_context_fastpath(ww, ww_ctx);
		return 0;
	}

	spin_lock(&lock->wait_lock);
	if (__mutex_trylock(lock)) {
		if (ww_ctx)
			__ww_mutex_check_waiters(lock, ww_ctx, &wake_q);
		goto skip_wait;
	}

	waiter.task = get_current();
	waiter.ww_ctx = ww_ctx;
	if (!use_ww_ctx) {
		__mutex_add_waiter(lock, &waiter, &lock->wait_list);
	} else {
		ret = __ww_mutex_add_waiter(&waiter, lock, ww_ctx, &wake_q);
		if (ret)
			goto err_early_kill;
	}

	set_current_state(state);
	trace_contention_begin(lock, LCB_F_MUTEX);
	for (;;) {
		if (__mutex_trylock(lock))
			goto acquired;
		if (signal_pending_state(state, get_current())) {
			ret = -EINTR;
			goto err;
		}
		if (ww_ctx) {
			ret = __ww_mutex_check_kill(lock, &waiter, ww_ctx);
			if (ret)
				goto err;
		}
		spin_unlock(&lock->wait_lock);
		wake_up_q(&wake_q);
		wake_q_init(&wake_q);
		schedule_preempt_disabled();

		bool first = __mutex_waiter_is_first(lock, &waiter);
		set_current_state(state);
		if (__mutex_trylock_or_handoff(lock, first))
			break;
		if (first) {
			trace_contention_begin(lock, LCB_F_MUTEX | LCB_F_SPIN);
			if (mutex_optimistic_spin(lock, ww_ctx, &waiter))
				break;
			trace_contention_begin(lock, LCB_F_MUTEX);
		}
		spin_lock(&lock->wait_lock);
	}
	spin_lock(&lock->wait_lock);
acquired:
	__set_current_state(TASK_RUNNING);
	// Under wound-wait a waiter that took the lock ahead of others may
	// have to wound them.
	if (ww_ctx && !ww_ctx->is_wait_die && !__mutex_waiter_is_first(lock, &waiter))
		__ww_mutex_check_waiters(lock, ww_ctx, &wake_q);
	__mutex_remove_waiter(lock, &waiter);
skip_wait:
	trace_contention_end(lock, 0);
	if (ww_ctx)
		ww_mutex_lock_acquired(ww, ww_ctx);
	spin_unlock(&lock->wait_lock);
	wake_up_q(&wake_q);
	return 0;

err:
	__set_current_state(TASK_RUNNING);
	__mutex_remove_waiter(lock, &waiter);
err_early_kill:
	trace_contention_end(lock, ret);
	spin_unlock(&lock->wait_lock);
	wake_up_q(&wake_q);
	return ret;
}

// The mutex is held once its owner word names the caller: below what the
// lock analysis follows, so the bodies of the entry points that take and
// drop it are not checked against their declarations (the wait lock inside
// them is).
__noinline void __mutex_lock_slowpath(mutex *lock) __no_thread_safety_analysis
{
	__mutex_lock_common(lock, TASK_UNINTERRUPTIBLE, 0, nullptr, false);
}

__noinline int __mutex_lock_interruptible_slowpath(mutex *lock) __no_thread_safety_analysis
{
	return __mutex_lock_common(lock, TASK_INTERRUPTIBLE, 0, nullptr, false);
}

__noinline int __mutex_lock_killable_slowpath(mutex *lock) __no_thread_safety_analysis
{
	return __mutex_lock_common(lock, TASK_KILLABLE, 0, nullptr, false);
}

void mutex_lock(mutex *lock) __no_thread_safety_analysis
{
	__cond_resched();
	if (!__mutex_trylock_fast(lock))
		__mutex_lock_slowpath(lock);
}

int mutex_lock_interruptible(mutex *lock) __no_thread_safety_analysis
{
	__cond_resched();
	if (__mutex_trylock_fast(lock))
		return 0;
	return __mutex_lock_interruptible_slowpath(lock);
}

int mutex_lock_killable(mutex *lock) __no_thread_safety_analysis
{
	__cond_resched();
	if (__mutex_trylock_fast(lock))
		return 0;
	return __mutex_lock_killable_slowpath(lock);
}

void mutex_lock_io(mutex *lock)
{
	int token = io_schedule_prepare();
	mutex_lock(lock);
	io_schedule_finish(token);
}

int mutex_trylock(mutex *lock) __no_thread_safety_analysis { return __mutex_trylock(lock) ? 1 : 0; }

__noinline void __mutex_unlock_slowpath(mutex *lock, unsigned long ip) __no_thread_safety_analysis
{
	DEFINE_WAKE_Q(wake_q);
	task_struct *next = nullptr;
	unsigned long owner = owner_word(lock);

	// Release unless a waiter asked for a hand-off; then keep the lock
	// until it is handed over below.
	for (;;) {
		if (owner & MUTEX_FLAG_HANDOFF)
			break;
		if (__atomic_compare_exchange_n(&lock->owner, &owner, __owner_flags(owner), false, __ATOMIC_RELEASE,
						__ATOMIC_RELAXED)) {
			if (owner & MUTEX_FLAG_WAITERS)
				break;
			return;
		}
	}

	spin_lock(&lock->wait_lock);
	if (!list_empty(&lock->wait_list)) {
		mutex_waiter *w = mutex_waiter_of(lock->wait_list.next);
		next = w->task;
		wake_q_add(&wake_q, next);
	}
	if (owner & MUTEX_FLAG_HANDOFF)
		__mutex_handoff(lock, next);
	spin_unlock(&lock->wait_lock);
	wake_up_q(&wake_q);
}

void mutex_unlock(mutex *lock) __no_thread_safety_analysis
{
	if (__mutex_unlock_fast(lock))
		return;
	__mutex_unlock_slowpath(lock, (unsigned long)__builtin_return_address(0));
}

int atomic_dec_and_mutex_lock(atomic_t *cnt, mutex *lock)
{
	if (atomic_add_unless(cnt, -1, 1))
		return 0;
	mutex_lock(lock);
	if (!atomic_dec_and_test(cnt)) {
		mutex_unlock(lock);
		return 0;
	}
	return 1;
}

KERNEL_END
