// Work items: a function queued to run later in a worker's process context.
// The record only, so far; the workqueues add their operations.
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

KERNEL_END
