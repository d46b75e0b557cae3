// Read-write semaphores: many readers or one writer, sleeping. One atomic
// add for an uncontended reader, one compare-and-swap for a writer; writers
// spin on a running writer owner and, for a bounded time, on readers;
// waiting readers are granted in batches; a waiter that waited longer than
// a jiffy (a real-time one at once) can claim a hand-off.
#pragma once
#include "morva/types.h"
#include "morva/spinlock.h"
#include "morva/osq_lock.h"
#include "morva/sched.h"
#include "morva/list.h"
#include "morva/rwsem_types.h"

KERNEL_BEGIN

struct lock_class_key;

// Count word.
constexpr long RWSEM_WRITER_LOCKED = 0x1;
constexpr long RWSEM_FLAG_WAITERS = 0x2;
constexpr long RWSEM_FLAG_HANDOFF = 0x4;
constexpr long RWSEM_FLAG_READFAIL = (long)0x80000000ul;
constexpr int RWSEM_READER_SHIFT = 8;
constexpr long RWSEM_READER_BIAS = 1l << RWSEM_READER_SHIFT;
constexpr long RWSEM_READER_MASK = ~(RWSEM_READER_BIAS - 1);
static_assert(RWSEM_READER_BIAS == 0x100 && RWSEM_READER_MASK == (long)0xffffff00ul);
constexpr long RWSEM_WRITER_MASK = RWSEM_WRITER_LOCKED;
constexpr long RWSEM_LOCK_MASK = RWSEM_WRITER_MASK | RWSEM_READER_MASK;
constexpr long RWSEM_READ_FAILED_MASK = RWSEM_WRITER_MASK | RWSEM_FLAG_WAITERS | RWSEM_FLAG_HANDOFF | RWSEM_FLAG_READFAIL;

// Owner word flags.
constexpr unsigned long RWSEM_READER_OWNED = 0x1;
constexpr unsigned long RWSEM_NONSPINNABLE = 0x2;
constexpr unsigned long RWSEM_OWNER_FLAGS_MASK = RWSEM_READER_OWNED | RWSEM_NONSPINNABLE;

// At most this many readers are granted per wake-up pass.
constexpr int MAX_READERS_WAKEUP = 256;


enum rwsem_waiter_type { RWSEM_WAITING_FOR_WRITE, RWSEM_WAITING_FOR_READ };

// On the waiter's stack. A reader is granted the lock when the waker
// clears `task`.
struct rwsem_waiter {
	struct list_head list;
	struct task_struct *task;
	enum rwsem_waiter_type type;
	unsigned long timeout;
	bool handoff_set;
};

void __init_rwsem(struct rw_semaphore *sem, const char *name, struct lock_class_key *key);
void down_read(struct rw_semaphore *sem) __acquires_shared(sem);
int down_read_interruptible(struct rw_semaphore *sem) __cond_acquires_shared(0, sem);
int down_read_killable(struct rw_semaphore *sem) __cond_acquires_shared(0, sem);
int down_read_trylock(struct rw_semaphore *sem) __cond_acquires_shared(1, sem);
void down_write(struct rw_semaphore *sem) __acquires(sem);
int down_write_killable(struct rw_semaphore *sem) __cond_acquires(0, sem);
int down_write_trylock(struct rw_semaphore *sem) __cond_acquires(1, sem);
void up_read(struct rw_semaphore *sem) __releases_shared(sem);
void up_write(struct rw_semaphore *sem) __releases(sem);
// Write hold to read hold; the analysis has no word for the change, so a
// caller that downgrades is not checked.
void downgrade_write(struct rw_semaphore *sem);
struct rw_semaphore *rwsem_wake(struct rw_semaphore *sem);

inline void init_rwsem(struct rw_semaphore *sem) { __init_rwsem(sem, "rwsem", nullptr); }
inline int rwsem_is_locked(struct rw_semaphore *sem)
{
	return __atomic_load_n(&sem->count, __ATOMIC_RELAXED) != 0;
}
inline int rwsem_is_contended(struct rw_semaphore *sem)
{
	return __atomic_load_n(&sem->wait_list.next, __ATOMIC_RELAXED) != &sem->wait_list;
}

KERNEL_END

#define __RWSEM_INITIALIZER(name) \
	{0, 0, OSQ_LOCK_UNLOCKED, __RAW_SPIN_LOCK_UNLOCKED(name.wait_lock), {&(name).wait_list, &(name).wait_list}}
#define DECLARE_RWSEM(name) ::kernel::rw_semaphore name = __RWSEM_INITIALIZER(name)
