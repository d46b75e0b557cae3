// The read-write semaphore record alone, for records that embed one (the
// address space) in headers that the task record includes.
#pragma once
#include "morva/types.h"
#include "morva/compiler.h"
#include "morva/spinlock_types.h"
#include "morva/osq_lock.h"
#include "morva/list.h"

KERNEL_BEGIN

struct __capability("rw_semaphore") rw_semaphore {
	long count;
	unsigned long owner;
	struct optimistic_spin_queue osq;
	raw_spinlock_t wait_lock;
	struct list_head wait_list;
};

KERNEL_END
