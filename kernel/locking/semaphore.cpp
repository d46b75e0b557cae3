// Counting semaphores.
//
// There is no scheduler yet: a waiter that finds no free unit queues itself
// in arrival order and busy-waits, with the semaphore's lock dropped, until
// up() hands it a unit. The hand-over keeps the sleeping design's rule that
// a newcomer never takes a unit ahead of the oldest waiter.
#include "morva/semaphore.h"
#include "morva/errno.h"
#include "morva/sched.h"
#include "trace/events/lock.h"

KERNEL_BEGIN

namespace {

struct semaphore_waiter {
	struct list_head list;
	bool up;
};

inline void waiter_add_tail(struct list_head *n, struct list_head *head)
{
	n->prev = head->prev;
	n->next = head;
	head->prev->next = n;
	head->prev = n;
}

inline void waiter_del(struct list_head *n)
{
	n->prev->next = n->next;
	n->next->prev = n->prev;
	n->next = (struct list_head *)0x100;
	n->prev = (struct list_head *)0x122;
}

void __down(struct semaphore *sem, unsigned long *flags) __must_hold(&sem->lock)
{
	semaphore_waiter waiter;
	waiter.up = false;
	waiter_add_tail(&waiter.list, &sem->wait_list);
	for (;;) {
		_raw_spin_unlock_irqrestore(&sem->lock, *flags);
		while (!__atomic_load_n(&waiter.up, __ATOMIC_ACQUIRE))
			__lock_wfe();
		*flags = _raw_spin_lock_irqsave(&sem->lock);
		if (waiter.up)
			return;
	}
}

} // namespace

// To the lock analysis the semaphore is held from down to up; the bodies
// that take and give its unit are not checked against that.
void down(struct semaphore *sem) __no_thread_safety_analysis
{
	unsigned long flags = _raw_spin_lock_irqsave(&sem->lock);
	if (likely(sem->count > 0))
		sem->count--;
	else
		__down(sem, &flags);
	_raw_spin_unlock_irqrestore(&sem->lock, flags);
}

int down_trylock(struct semaphore *sem) __no_thread_safety_analysis
{
	raw_spin_guard_irqsave g(&sem->lock);
	int count = (int)sem->count - 1;
	if (likely(count >= 0))
		sem->count = (unsigned int)count;
	return count < 0;
}

void up(struct semaphore *sem) __no_thread_safety_analysis
{
	raw_spin_guard_irqsave g(&sem->lock);
	if (likely(sem->wait_list.next == &sem->wait_list)) {
		sem->count++;
		return;
	}
	auto *w = (semaphore_waiter *)sem->wait_list.next;
	waiter_del(&w->list);
	__atomic_store_n(&w->up, true, __ATOMIC_RELEASE);
	__lock_dsb_sev();
}

namespace {

// The interruptible, killable and timed sleeps wait the same way as
// __down: queued in arrival order, polling for the hand-over with the lock
// dropped. A unit handed over wins over a signal or time-out that arrives
// after it.
int __down_common_wait(struct semaphore *sem, unsigned int state, long timeout, unsigned long *flags)
	__must_hold(&sem->lock)
{
	semaphore_waiter waiter;
	waiter.up = false;
	task_struct *tsk = get_current();
	unsigned long end = jiffies + (unsigned long)timeout;
	bool forever = timeout == MAX_SCHEDULE_TIMEOUT;
	int ret = 0;

	trace_contention_begin(sem, 0);
	if (signal_pending_state(state, tsk)) {
		ret = -EINTR;
		goto out;
	}
	if (timeout <= 0) {
		ret = -ETIME;
		goto out;
	}
	waiter_add_tail(&waiter.list, &sem->wait_list);
	_raw_spin_unlock_irqrestore(&sem->lock, *flags);
	for (;;) {
		if (__atomic_load_n(&waiter.up, __ATOMIC_ACQUIRE))
			break;
		if (signal_pending_state(state, tsk)) {
			ret = -EINTR;
			break;
		}
		if (!forever && (long)(jiffies - end) >= 0) {
			ret = -ETIME;
			break;
		}
		__lock_wfe();
	}
	*flags = _raw_spin_lock_irqsave(&sem->lock);
	if (waiter.up)
		ret = 0;
	else
		waiter_del(&waiter.list);
out:
	trace_contention_end(sem, ret);
	return ret;
}

int down_common(struct semaphore *sem, unsigned int state, long timeout)
{
	int ret = 0;
	__cond_resched();
	unsigned long flags = _raw_spin_lock_irqsave(&sem->lock);
	if (likely(sem->count > 0))
		sem->count--;
	else
		ret = __down_common_wait(sem, state, timeout, &flags);
	_raw_spin_unlock_irqrestore(&sem->lock, flags);
	return ret;
}

} // namespace

int down_interruptible(struct semaphore *sem) __no_thread_safety_analysis
{
	return down_common(sem, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
}
int down_killable(struct semaphore *sem) __no_thread_safety_analysis
{
	return down_common(sem, TASK_KILLABLE, MAX_SCHEDULE_TIMEOUT);
}
int down_timeout(struct semaphore *sem, long timeout) __no_thread_safety_analysis
{
	return down_common(sem, TASK_UNINTERRUPTIBLE, timeout);
}

KERNEL_END
