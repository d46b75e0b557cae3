// Counting semaphore: down takes a unit or waits, up gives one back or hands
// it straight to the oldest waiter. No owner; up may run in interrupt context.
#pragma once
#include "morva/types.h"
#include "morva/spinlock.h"
#include "morva/list.h"

KERNEL_BEGIN

// Held as a lock (one unit) by the console and parameter code, so the
// analysis treats it as one.
struct __capability("semaphore") semaphore {
	raw_spinlock_t lock;
	unsigned int count;
	struct list_head wait_list;
};

#define __SEMAPHORE_INITIALIZER(name, n) {__RAW_SPIN_LOCK_UNLOCKED(name), (n), {&(name).wait_list, &(name).wait_list}}
#define DEFINE_SEMAPHORE(name, n) ::kernel::semaphore name = __SEMAPHORE_INITIALIZER(name, n)

inline void sema_init(struct semaphore *sem, int val)
{
	raw_spin_lock_init(&sem->lock);
	sem->count = (unsigned int)val;
	sem->wait_list.next = sem->wait_list.prev = &sem->wait_list;
}

void down(struct semaphore *sem) __acquires(sem);
int down_interruptible(struct semaphore *sem) __cond_acquires(0, sem);
int down_killable(struct semaphore *sem) __cond_acquires(0, sem);
int down_timeout(struct semaphore *sem, long jiffies) __cond_acquires(0, sem);
// 0 when the unit was taken, 1 when it was not (inverted sense).
int down_trylock(struct semaphore *sem) __cond_acquires(0, sem);
void up(struct semaphore *sem) __releases(sem);

KERNEL_END
