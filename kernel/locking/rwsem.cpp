// Read-write semaphores.
//
// The count word carries the writer bit, the waiters and hand-off flags and
// the reader count; the owner word only guides spinning. Readers that find
// a writer (or queued waiters) queue and are granted in batches by whoever
// releases; writers spin while that can pay off, then queue and take the
// lock themselves when woken, unless the first waiter has claimed a
// hand-off.
#include "morva/rwsem.h"
#include "morva/errno.h"
#include "morva/panic.h"
#include "asm/spinlock.h"
#include "trace/events/lock.h"
#include "morva/list.h"

KERNEL_BEGIN

namespace {

enum rwsem_wake_type { RWSEM_WAKE_ANY, RWSEM_WAKE_READERS, RWSEM_WAKE_READ_OWNED };

enum owner_state : int {
	OWNER_NULL = 1,
	OWNER_WRITER = 2,
	OWNER_READER = 4,
	OWNER_NONSPINNABLE = 8,
};
constexpr int OWNER_SPINNABLE = OWNER_NULL | OWNER_WRITER | OWNER_READER;

inline void cpu_relax() { __lock_wfe(); }
inline long count_read(rw_semaphore *sem) { return __atomic_load_n(&sem->count, __ATOMIC_RELAXED); }
inline unsigned long owner_read(rw_semaphore *sem) { return __atomic_load_n(&sem->owner, __ATOMIC_RELAXED); }
inline task_struct *owner_task(unsigned long owner) { return (task_struct *)(owner & ~RWSEM_OWNER_FLAGS_MASK); }
inline bool time_after(unsigned long a, unsigned long b) { return (long)(b - a) < 0; }

inline void rwsem_set_owner(rw_semaphore *sem)
{
	__atomic_store_n(&sem->owner, (unsigned long)get_current(), __ATOMIC_RELAXED);
}
inline void rwsem_clear_owner(rw_semaphore *sem) { __atomic_store_n(&sem->owner, 0ul, __ATOMIC_RELAXED); }

// Keeps the non-spinnable bit across reader owners.
inline void __rwsem_set_reader_owned(rw_semaphore *sem, task_struct *owner)
{
	unsigned long val = (unsigned long)owner | RWSEM_READER_OWNED | (owner_read(sem) & RWSEM_NONSPINNABLE);
	__atomic_store_n(&sem->owner, val, __ATOMIC_RELAXED);
}
inline void rwsem_set_reader_owned(rw_semaphore *sem) { __rwsem_set_reader_owned(sem, get_current()); }

// Writers stop spinning on this lock's readers.
void rwsem_set_nonspinnable(rw_semaphore *sem)
{
	unsigned long owner = owner_read(sem);
	do {
		if (!(owner & RWSEM_READER_OWNED))
			break;
		if (owner & RWSEM_NONSPINNABLE)
			break;
	} while (!__atomic_compare_exchange_n(&sem->owner, &owner, owner | RWSEM_NONSPINNABLE, false,
					      __ATOMIC_RELAXED, __ATOMIC_RELAXED));
}

inline void clear_nonspinnable(rw_semaphore *sem)
{
	if (unlikely(owner_read(sem) & RWSEM_NONSPINNABLE))
		__atomic_fetch_and(&sem->owner, ~RWSEM_NONSPINNABLE, __ATOMIC_RELAXED);
}

inline rwsem_waiter *waiter_of(list_head *l) { return list_entry(l, rwsem_waiter, list); }
inline rwsem_waiter *rwsem_first_waiter(rw_semaphore *sem) { return waiter_of(sem->wait_list.next); }

inline bool rwsem_read_trylock(rw_semaphore *sem, long *cntp)
{
	*cntp = __atomic_add_fetch(&sem->count, RWSEM_READER_BIAS, __ATOMIC_ACQUIRE);
	if (WARN_ON_ONCE(*cntp < 0))
		rwsem_set_nonspinnable(sem);
	if (!(*cntp & RWSEM_READ_FAILED_MASK)) {
		rwsem_set_reader_owned(sem);
		return true;
	}
	return false;
}

inline bool rwsem_write_trylock(rw_semaphore *sem)
{
	long tmp = 0;
	if (__atomic_compare_exchange_n(&sem->count, &tmp, RWSEM_WRITER_LOCKED, false, __ATOMIC_ACQUIRE,
					__ATOMIC_RELAXED)) {
		rwsem_set_owner(sem);
		return true;
	}
	return false;
}

// Unlinks a waiter that leaves; the last one out clears the flags.
// True when waiters remain.
bool rwsem_del_waiter(rw_semaphore *sem, rwsem_waiter *waiter) __must_hold(&sem->wait_lock)
{
	list_del(&waiter->list);
	if (likely(!list_empty(&sem->wait_list)))
		return true;
	__atomic_fetch_and(&sem->count, ~(RWSEM_FLAG_HANDOFF | RWSEM_FLAG_WAITERS), __ATOMIC_SEQ_CST);
	return false;
}

// Grants or wakes waiters at the head of the queue (wait lock held).
void rwsem_mark_wake(rw_semaphore *sem, rwsem_wake_type wake_type, wake_q_head *wake_q) __must_hold(&sem->wait_lock)
{
	rwsem_waiter *waiter = rwsem_first_waiter(sem);
	long oldcount, woken = 0, adjustment = 0;

	if (waiter->type == RWSEM_WAITING_FOR_WRITE) {
		// The writer takes the lock itself, so others may steal it
		// meanwhile.
		if (wake_type == RWSEM_WAKE_ANY)
			wake_q_add(wake_q, waiter->task);
		return;
	}

	// Reader count overflowed: no reader wake-up until it comes down.
	if (count_read(sem) < 0)
		return;

	if (wake_type != RWSEM_WAKE_READ_OWNED) {
		adjustment = RWSEM_READER_BIAS;
		oldcount = __atomic_fetch_add(&sem->count, adjustment, __ATOMIC_SEQ_CST);
		if (unlikely(oldcount & RWSEM_WRITER_MASK)) {
			// A writer stole the lock. A waiter that waited long
			// enough claims the hand-off so it cannot happen again.
			if (time_after(jiffies, waiter->timeout)) {
				if (!(oldcount & RWSEM_FLAG_HANDOFF))
					adjustment -= RWSEM_FLAG_HANDOFF;
				waiter->handoff_set = true;
			}
			__atomic_fetch_sub(&sem->count, adjustment, __ATOMIC_SEQ_CST);
			return;
		}
		__rwsem_set_reader_owned(sem, waiter->task);
	} else {
		oldcount = count_read(sem);
	}

	// Grant every queued reader (writers keep their places), at most
	// MAX_READERS_WAKEUP at a time.
	list_head wlist;
	INIT_LIST_HEAD(&wlist);
	for (list_head *l = sem->wait_list.next, *n = l->next; l != &sem->wait_list; l = n, n = l->next) {
		rwsem_waiter *w = waiter_of(l);
		if (w->type == RWSEM_WAITING_FOR_WRITE)
			continue;
		woken++;
		__list_del_entry(&w->list);
		list_add_tail(&w->list, &wlist);
		if (unlikely(woken >= MAX_READERS_WAKEUP))
			break;
	}

	adjustment = woken * RWSEM_READER_BIAS - adjustment;
	if (list_empty(&sem->wait_list)) {
		adjustment -= RWSEM_FLAG_WAITERS;
		if (oldcount & RWSEM_FLAG_HANDOFF)
			adjustment -= RWSEM_FLAG_HANDOFF;
	} else if (woken) {
		if (oldcount & RWSEM_FLAG_HANDOFF)
			adjustment -= RWSEM_FLAG_HANDOFF;
	}
	if (adjustment)
		__atomic_fetch_add(&sem->count, adjustment, __ATOMIC_SEQ_CST);

	// Unlink before telling the reader: once its task field is clear it
	// may return, and its task may exit: the wake queue's reference is
	// taken first.
	for (list_head *l = wlist.next, *n = l->next; l != &wlist; l = n, n = l->next) {
		rwsem_waiter *w = waiter_of(l);
		task_struct *tsk = w->task;
		// The wake-up's own reference (wake_q_add_safe takes it over):
		// the reader may be gone by the time the queue is woken.
		get_task_struct(tsk);
		list_del(&w->list);
		__atomic_store_n(&w->task, (task_struct *)nullptr, __ATOMIC_RELEASE);
		wake_q_add_safe(wake_q, tsk);
	}
}

// Removes a waiter that gives up, passing the turn on if it was first.
// Drops the wait lock.
void rwsem_del_wake_waiter(rw_semaphore *sem, rwsem_waiter *waiter, wake_q_head *wake_q) __releases(&sem->wait_lock)
{
	bool first = rwsem_first_waiter(sem) == waiter;
	if (rwsem_del_waiter(sem, waiter) && first)
		rwsem_mark_wake(sem, RWSEM_WAKE_ANY, wake_q);
	raw_spin_unlock_irq(&sem->wait_lock);
	if (!wake_q_empty(wake_q))
		wake_up_q(wake_q);
}

void rwsem_cond_wake_waiter(rw_semaphore *sem, long count, wake_q_head *wake_q) __must_hold(&sem->wait_lock)
{
	if (count & RWSEM_WRITER_MASK)
		return;
	rwsem_wake_type wake_type;
	if (count & RWSEM_READER_MASK) {
		wake_type = RWSEM_WAKE_READERS;
	} else {
		wake_type = RWSEM_WAKE_ANY;
		clear_nonspinnable(sem);
	}
	rwsem_mark_wake(sem, wake_type, wake_q);
}

// Write take by a queued waiter (wait lock held).
bool rwsem_try_write_lock(rw_semaphore *sem, rwsem_waiter *waiter) __must_hold(&sem->wait_lock)
{
	rwsem_waiter *first = rwsem_first_waiter(sem);
	long count = count_read(sem), newc;
	do {
		bool has_handoff = count & RWSEM_FLAG_HANDOFF;
		if (has_handoff && first->handoff_set && waiter != first)
			return false;
		newc = count;
		if (count & RWSEM_LOCK_MASK) {
			if (has_handoff || (!rt_task(waiter->task) && !time_after(jiffies, waiter->timeout)))
				return false;
			newc |= RWSEM_FLAG_HANDOFF;
		} else {
			newc |= RWSEM_WRITER_LOCKED;
			newc &= ~RWSEM_FLAG_HANDOFF;
			if (sem->wait_list.next == &waiter->list && waiter->list.next == &sem->wait_list)
				newc &= ~RWSEM_FLAG_WAITERS;
		}
	} while (!__atomic_compare_exchange_n(&sem->count, &count, newc, false, __ATOMIC_ACQUIRE,
					      __ATOMIC_RELAXED));

	if (newc & RWSEM_FLAG_HANDOFF) {
		first->handoff_set = true;
		return false;
	}
	list_del(&waiter->list);
	rwsem_set_owner(sem);
	return true;
}

bool rwsem_try_write_lock_unqueued(rw_semaphore *sem)
{
	long count = count_read(sem);
	while (!(count & (RWSEM_LOCK_MASK | RWSEM_FLAG_HANDOFF))) {
		if (__atomic_compare_exchange_n(&sem->count, &count, count | RWSEM_WRITER_LOCKED, false,
						__ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
			rwsem_set_owner(sem);
			return true;
		}
	}
	return false;
}

bool rwsem_can_spin_on_owner(rw_semaphore *sem)
{
	if (need_resched())
		return false;
	unsigned long owner = owner_read(sem);
	if (owner & RWSEM_NONSPINNABLE)
		return false;
	task_struct *t = owner_task(owner);
	if (!(owner & RWSEM_READER_OWNED) && t)
		return __atomic_load_n(&t->on_cpu, __ATOMIC_RELAXED) != 0;
	return true;
}

inline int rwsem_owner_state(unsigned long owner)
{
	if (owner & RWSEM_NONSPINNABLE)
		return OWNER_NONSPINNABLE;
	if (owner & RWSEM_READER_OWNED)
		return OWNER_READER;
	return owner_task(owner) ? OWNER_WRITER : OWNER_NULL;
}

int rwsem_spin_on_owner(rw_semaphore *sem)
{
	unsigned long owner = owner_read(sem);
	int state = rwsem_owner_state(owner);
	if (state != OWNER_WRITER)
		return state;
	task_struct *t = owner_task(owner);
	for (;;) {
		unsigned long now = owner_read(sem);
		if (now != owner)
			return rwsem_owner_state(now);
		if (need_resched() || !__atomic_load_n(&t->on_cpu, __ATOMIC_RELAXED))
			return OWNER_NONSPINNABLE;
		cpu_relax();
	}
}

// How long a writer may spin on readers: more readers, longer.
u64 rwsem_rspin_threshold(rw_semaphore *sem)
{
	long readers = count_read(sem) >> RWSEM_READER_SHIFT;
	if (readers > 30)
		readers = 30;
	if (readers < 0)
		readers = 0;
	return sched_clock() + (u64)(20 + readers) * 500;
}

bool rwsem_optimistic_spin(rw_semaphore *sem)
{
	bool taken = false;
	int prev_owner_state = OWNER_NULL;
	int loop = 0;
	u64 rspin_threshold = 0;

	if (!osq_lock(&sem->osq))
		return false;
	for (;;) {
		int owner_state = rwsem_spin_on_owner(sem);
		if (!(owner_state & OWNER_SPINNABLE))
			break;
		taken = rwsem_try_write_lock_unqueued(sem);
		if (taken)
			break;
		if (owner_state == OWNER_READER) {
			if (prev_owner_state != OWNER_READER) {
				if (owner_read(sem) & RWSEM_NONSPINNABLE)
					break;
				rspin_threshold = rwsem_rspin_threshold(sem);
				loop = 0;
			} else if (!(++loop & 0xf) && sched_clock() > rspin_threshold) {
				rwsem_set_nonspinnable(sem);
				break;
			}
		}
		if (owner_state != OWNER_WRITER) {
			if (need_resched())
				break;
			if (rt_task(get_current()) && prev_owner_state != OWNER_WRITER)
				break;
		}
		prev_owner_state = owner_state;
		cpu_relax();
	}
	osq_unlock(&sem->osq);
	return taken;
}

int rwsem_down_read_slowpath(rw_semaphore *sem, long count, unsigned int state)
{
	long adjustment = -RWSEM_READER_BIAS;
	long rcnt = count >> RWSEM_READER_SHIFT;
	rwsem_waiter waiter;
	DEFINE_WAKE_Q(wake_q);

	// Steal the lock unless other readers hold it and someone waits:
	// then queue behind the waiter.
	if (!(rcnt > 1 && (owner_read(sem) & RWSEM_READER_OWNED))) {
		if (!(count & (RWSEM_WRITER_LOCKED | RWSEM_FLAG_HANDOFF))) {
			rwsem_set_reader_owned(sem);
			if (rcnt == 1 && (count & RWSEM_FLAG_WAITERS)) {
				raw_spin_lock_irq(&sem->wait_lock);
				if (!list_empty(&sem->wait_list))
					rwsem_mark_wake(sem, RWSEM_WAKE_READ_OWNED, &wake_q);
				raw_spin_unlock_irq(&sem->wait_lock);
				wake_up_q(&wake_q);
			}
			return 0;
		}
	}

	waiter.task = get_current();
	waiter.type = RWSEM_WAITING_FOR_READ;
	waiter.timeout = jiffies + 1;
	waiter.handoff_set = false;

	raw_spin_lock_irq(&sem->wait_lock);
	if (list_empty(&sem->wait_list)) {
		// Nobody queued and no writer: our bias already holds it.
		if (!(count_read(sem) & RWSEM_WRITER_MASK)) {
			raw_spin_unlock_irq(&sem->wait_lock);
			rwsem_set_reader_owned(sem);
			return 0;
		}
		adjustment += RWSEM_FLAG_WAITERS;
	}
	list_add_tail(&waiter.list, &sem->wait_list);
	count = __atomic_add_fetch(&sem->count, adjustment, __ATOMIC_SEQ_CST);
	rwsem_cond_wake_waiter(sem, count, &wake_q);
	raw_spin_unlock_irq(&sem->wait_lock);
	if (!wake_q_empty(&wake_q))
		wake_up_q(&wake_q);

	trace_contention_begin(sem, LCB_F_READ);
	set_current_state(state);
	for (;;) {
		if (!__atomic_load_n(&waiter.task, __ATOMIC_ACQUIRE))
			break;
		if (signal_pending_state(state, get_current())) {
			raw_spin_lock_irq(&sem->wait_lock);
			if (waiter.task)
				goto out_nolock;
			raw_spin_unlock_irq(&sem->wait_lock);
			break;
		}
		schedule_preempt_disabled();
		set_current_state(state);
	}
	__set_current_state(TASK_RUNNING);
	trace_contention_end(sem, 0);
	return 0;

out_nolock:
	wake_q_init(&wake_q);
	rwsem_del_wake_waiter(sem, &waiter, &wake_q);
	__set_current_state(TASK_RUNNING);
	trace_contention_end(sem, -EINTR);
	return -EINTR;
}

int rwsem_down_write_slowpath(rw_semaphore *sem, unsigned int state)
{
	rwsem_waiter waiter;
	DEFINE_WAKE_Q(wake_q);

	if (rwsem_can_spin_on_owner(sem) && rwsem_optimistic_spin(sem))
		return 0;

	waiter.task = get_current();
	waiter.type = RWSEM_WAITING_FOR_WRITE;
	waiter.timeout = jiffies + 1;
	waiter.handoff_set = false;

	raw_spin_lock_irq(&sem->wait_lock);
	bool first = list_empty(&sem->wait_list);
	list_add_tail(&waiter.list, &sem->wait_list);
	if (first) {
		__atomic_fetch_or(&sem->count, RWSEM_FLAG_WAITERS, __ATOMIC_SEQ_CST);
	} else {
		rwsem_cond_wake_waiter(sem, count_read(sem), &wake_q);
		if (!wake_q_empty(&wake_q)) {
			raw_spin_unlock_irq(&sem->wait_lock);
			wake_up_q(&wake_q);
			wake_q_init(&wake_q);
			raw_spin_lock_irq(&sem->wait_lock);
		}
	}

	set_current_state(state);
	trace_contention_begin(sem, LCB_F_WRITE);
	for (;;) {
		if (rwsem_try_write_lock(sem, &waiter))
			break;
		raw_spin_unlock_irq(&sem->wait_lock);
		if (signal_pending_state(state, get_current()))
			goto out_nolock;
		// With the hand-off claimed, spin on a running owner: the lock
		// is ours as soon as it goes.
		if (waiter.handoff_set && rwsem_spin_on_owner(sem) == OWNER_NULL)
			goto trylock_again;
		schedule_preempt_disabled();
		set_current_state(state);
trylock_again:
		raw_spin_lock_irq(&sem->wait_lock);
	}
	__set_current_state(TASK_RUNNING);
	raw_spin_unlock_irq(&sem->wait_lock);
	trace_contention_end(sem, 0);
	return 0;

out_nolock:
	__set_current_state(TASK_RUNNING);
	raw_spin_lock_irq(&sem->wait_lock);
	rwsem_del_wake_waiter(sem, &waiter, &wake_q);
	trace_contention_end(sem, -EINTR);
	return -EINTR;
}

inline int __down_read_common(rw_semaphore *sem, unsigned int state)
{
	long count;
	__cond_resched();
	if (!rwsem_read_trylock(sem, &count))
		return rwsem_down_read_slowpath(sem, count, state);
	return 0;
}

inline int __down_write_common(rw_semaphore *sem, unsigned int state)
{
	__cond_resched();
	if (unlikely(!rwsem_write_trylock(sem)))
		return rwsem_down_write_slowpath(sem, state);
	return 0;
}

} // namespace

void __init_rwsem(rw_semaphore *sem, const char *name, lock_class_key *key)
{
	__atomic_store_n(&sem->count, 0l, __ATOMIC_RELAXED);
	__atomic_store_n(&sem->owner, 0ul, __ATOMIC_RELAXED);
	osq_lock_init(&sem->osq);
	raw_spin_lock_init(&sem->wait_lock);
	INIT_LIST_HEAD(&sem->wait_list);
}

// The semaphore is held through its count word, below what the lock
// analysis follows: the bodies of the entry points that take and drop it are
// not checked against their declarations (the wait lock inside them is).
void down_read(rw_semaphore *sem) __no_thread_safety_analysis { __down_read_common(sem, TASK_UNINTERRUPTIBLE); }
int down_read_interruptible(rw_semaphore *sem) __no_thread_safety_analysis
{
	return __down_read_common(sem, TASK_INTERRUPTIBLE);
}
int down_read_killable(rw_semaphore *sem) __no_thread_safety_analysis
{
	return __down_read_common(sem, TASK_KILLABLE);
}

int down_read_trylock(rw_semaphore *sem) __no_thread_safety_analysis
{
	long tmp = count_read(sem);
	while (!(tmp & RWSEM_READ_FAILED_MASK)) {
		if (__atomic_compare_exchange_n(&sem->count, &tmp, (long)((unsigned long)tmp + RWSEM_READER_BIAS), false, __ATOMIC_ACQUIRE,
						__ATOMIC_RELAXED)) {
			rwsem_set_reader_owned(sem);
			return 1;
		}
	}
	return 0;
}

void down_write(rw_semaphore *sem) __no_thread_safety_analysis { __down_write_common(sem, TASK_UNINTERRUPTIBLE); }
int down_write_killable(rw_semaphore *sem) __no_thread_safety_analysis
{
	return __down_write_common(sem, TASK_KILLABLE);
}
int down_write_trylock(rw_semaphore *sem) __no_thread_safety_analysis { return rwsem_write_trylock(sem) ? 1 : 0; }

void up_read(rw_semaphore *sem) __no_thread_safety_analysis
{
	long tmp = __atomic_add_fetch(&sem->count, -RWSEM_READER_BIAS, __ATOMIC_RELEASE);
	if (unlikely((tmp & (RWSEM_LOCK_MASK | RWSEM_FLAG_WAITERS)) == RWSEM_FLAG_WAITERS)) {
		clear_nonspinnable(sem);
		rwsem_wake(sem);
	}
}

void up_write(rw_semaphore *sem) __no_thread_safety_analysis
{
	rwsem_clear_owner(sem);
	long tmp = __atomic_fetch_add(&sem->count, -RWSEM_WRITER_LOCKED, __ATOMIC_RELEASE);
	if (unlikely(tmp & RWSEM_FLAG_WAITERS))
		rwsem_wake(sem);
}

void downgrade_write(rw_semaphore *sem)
{
	DEFINE_WAKE_Q(wake_q);
	long tmp = __atomic_fetch_add(&sem->count, -RWSEM_WRITER_LOCKED + RWSEM_READER_BIAS, __ATOMIC_RELEASE);
	rwsem_set_reader_owned(sem);
	if (tmp & RWSEM_FLAG_WAITERS) {
		raw_spin_guard_irqsave g(&sem->wait_lock);
		if (!list_empty(&sem->wait_list))
			rwsem_mark_wake(sem, RWSEM_WAKE_READ_OWNED, &wake_q);
		g.unlock();
		wake_up_q(&wake_q);
	}
}

rw_semaphore *rwsem_wake(rw_semaphore *sem)
{
	DEFINE_WAKE_Q(wake_q);
	raw_spin_guard_irqsave g(&sem->wait_lock);
	if (!list_empty(&sem->wait_list))
		rwsem_mark_wake(sem, RWSEM_WAKE_ANY, &wake_q);
	g.unlock();
	wake_up_q(&wake_q);
	return sem;
}

KERNEL_END
