// Work items: a function queued to run later in a worker's process context.
// The record and the operations the library queues its work with, so far;
// the workqueues add the rest.
#pragma once
#include "morva/atomic.h"
#include "morva/list.h"

KERNEL_BEGIN

struct work_struct;
typedef void (*work_func_t)(struct work_struct *work);

struct work_struct {
	atomic_long_t data; // pending bit and owning pool
	struct list_head entry;
	work_func_t func;
};

struct workqueue_struct;
extern struct workqueue_struct *system_percpu_wq;

static_assert(sizeof(struct work_struct) == 16);

// Data word of an item never queued: no pool, not pending.
constexpr long WORK_DATA_INIT = (long)0xffe00000u;
// Queue on any CPU.
constexpr int WORK_CPU_UNBOUND = 4;

inline void INIT_WORK(struct work_struct *work, work_func_t func)
{
	atomic_long_set(&work->data, WORK_DATA_INIT);
	INIT_LIST_HEAD(&work->entry);
	work->func = func;
}

// True when newly queued, false when it was pending already.
bool queue_work_on(int cpu, struct workqueue_struct *wq, struct work_struct *work);
inline bool queue_work(struct workqueue_struct *wq, struct work_struct *work)
{
	return queue_work_on(WORK_CPU_UNBOUND, wq, work);
}

// Queues work on the system per-CPU workqueue: false when already pending.
bool schedule_work(struct work_struct *work);
// Takes work off its queue and waits for a running instance to finish:
// true when it was pending.
bool cancel_work_sync(struct work_struct *work);
// Waits until the last queueing of work has run.
bool flush_work(struct work_struct *work);

KERNEL_END
