// Optimistic spin queue: spinners of a sleeping lock queue on per-CPU nodes
// so that only the head polls the lock owner. A queued spinner that must
// reschedule leaves the queue, so taking it can fail.
#pragma once
#include "morva/types.h"

KERNEL_BEGIN

struct optimistic_spin_node {
	struct optimistic_spin_node *next, *prev;
	int locked; // 1 once the predecessor passed the queue on
	int cpu;    // CPU number + 1, the value kept in a tail word
};

// Tail: 0 = empty, else CPU number + 1 of the last CPU queued.
struct optimistic_spin_queue {
	int tail;
};

#define OSQ_UNLOCKED_VAL 0
#define OSQ_LOCK_UNLOCKED {OSQ_UNLOCKED_VAL}

inline void osq_lock_init(struct optimistic_spin_queue *lock) { lock->tail = OSQ_UNLOCKED_VAL; }
inline bool osq_is_locked(struct optimistic_spin_queue *lock)
{
	return __atomic_load_n(&lock->tail, __ATOMIC_RELAXED) != OSQ_UNLOCKED_VAL;
}

bool osq_lock(struct optimistic_spin_queue *lock);
void osq_unlock(struct optimistic_spin_queue *lock);

KERNEL_END
