// Counting semaphores. A task that finds no free unit queues itself in
// arrival order and sleeps until up() hands it one, a signal its state
// admits arrives, or its time-out passes; a unit handed over is never left
// in count, so a newcomer never takes one ahead of the oldest waiter.
#include "morva/semaphore.h"
#include "morva/errno.h"
#include "morva/sched.h"
#include "trace/events/lock.h"

KERNEL_BEGIN

namespace {

struct semaphore_waiter {
	struct list_head list;
	struct task_struct *task;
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

// Sleeps with the lock held and IRQs masked on entry and exit. A unit
// handed over wins over a signal or time-out that arrives after it.
int ___down_common(struct semaphore *sem, unsigned int state, long timeout, unsigned long *flags)
	__must_hold(&sem->lock)
{
	semaphore_waiter waiter;
	waiter.task = get_current();
	waiter.up = false;
	waiter_add_tail(&waiter.list, &sem->wait_list);
	for (;;) {
		if (signal_pending_state(state, waiter.task)) {
			waiter_del(&waiter.list);
			return -EINTR;
		}
		if (timeout <= 0) {
			waiter_del(&waiter.list);
			return -ETIME;
		}
		__set_current_state(state);
		_raw_spin_unlock_irqrestore(&sem->lock, *flags);
		timeout = schedule_timeout(timeout);
		*flags = _raw_spin_lock_irqsave(&sem->lock);
		if (waiter.up)
			return 0;
	}
}

int down_common(struct semaphore *sem, unsigned int state, long timeout)
{
	int ret = 0;
	__cond_resched();
	unsigned long flags = _raw_spin_lock_irqsave(&sem->lock);
	if (likely(sem->count > 0)) {
		sem->count--;
	} else {
		trace_contention_begin(sem, 0);
		ret = ___down_common(sem, state, timeout, &flags);
		trace_contention_end(sem, ret);
	}
	_raw_spin_unlock_irqrestore(&sem->lock, flags);
	return ret;
}

} // namespace

// To the lock analysis the semaphore is held from down to up; the bodies
// that take and give its unit are not checked against that.
void down(struct semaphore *sem) __no_thread_safety_analysis
{
	down_common(sem, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
}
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

int down_trylock(struct semaphore *sem) __no_thread_safety_analysis
{
	unsigned long flags = _raw_spin_lock_irqsave(&sem->lock);
	int count = (int)sem->count - 1;
	if (likely(count >= 0))
		sem->count = (unsigned int)count;
	_raw_spin_unlock_irqrestore(&sem->lock, flags);
	return count < 0;
}

// The first sleeper gets the unit directly; it is woken after the lock is
// released.
void up(struct semaphore *sem) __no_thread_safety_analysis
{
	DEFINE_WAKE_Q(wake_q);
	unsigned long flags = _raw_spin_lock_irqsave(&sem->lock);
	if (likely(sem->wait_list.next == &sem->wait_list)) {
		sem->count++;
	} else {
		auto *w = (semaphore_waiter *)sem->wait_list.next;
		waiter_del(&w->list);
		__atomic_store_n(&w->up, true, __ATOMIC_RELEASE);
		wake_q_add(&wake_q, w->task);
	}
	_raw_spin_unlock_irqrestore(&sem->lock, flags);
	if (!wake_q_empty(&wake_q))
		wake_up_q(&wake_q);
}

KERNEL_END
