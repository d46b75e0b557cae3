// Counting semaphores.
//
// There is no scheduler yet: a waiter that finds no free unit queues itself
// in arrival order and busy-waits, with the semaphore's lock dropped, until
// up() hands it a unit. The hand-over keeps the sleeping design's rule that
// a newcomer never takes a unit ahead of the oldest waiter.
#include "morva/semaphore.h"
#include "morva/errno.h"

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

void __down(struct semaphore *sem, unsigned long *flags)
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

void down(struct semaphore *sem)
{
	unsigned long flags = _raw_spin_lock_irqsave(&sem->lock);
	if (likely(sem->count > 0))
		sem->count--;
	else
		__down(sem, &flags);
	_raw_spin_unlock_irqrestore(&sem->lock, flags);
}

int down_trylock(struct semaphore *sem)
{
	unsigned long flags = _raw_spin_lock_irqsave(&sem->lock);
	int count = (int)sem->count - 1;
	if (likely(count >= 0))
		sem->count = (unsigned int)count;
	_raw_spin_unlock_irqrestore(&sem->lock, flags);
	return count < 0;
}

void up(struct semaphore *sem)
{
	unsigned long flags = _raw_spin_lock_irqsave(&sem->lock);
	if (likely(sem->wait_list.next == &sem->wait_list)) {
		sem->count++;
	} else {
		auto *w = (semaphore_waiter *)sem->wait_list.next;
		waiter_del(&w->list);
		__atomic_store_n(&w->up, true, __ATOMIC_RELEASE);
		__lock_dsb_sev();
	}
	_raw_spin_unlock_irqrestore(&sem->lock, flags);
}

KERNEL_END
