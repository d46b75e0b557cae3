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

// Queues work on the system per-CPU workqueue: false when already pending.
bool schedule_work(struct work_struct *work);
// Takes work off its queue and waits for a running instance to finish:
// true when it was pending.
bool cancel_work_sync(struct work_struct *work);
// Waits until the last queueing of work has run.
bool flush_work(struct work_struct *work);

KERNEL_END
