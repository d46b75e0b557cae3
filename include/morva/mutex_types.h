// The mutex record: an owner word (task pointer with three flag bits), the
// wait lock, the optimistic spin queue and the sleepers, oldest first.
#pragma once
#include "morva/types.h"
#include "morva/compiler.h"
#include "morva/spinlock_types.h"
#include "morva/osq_lock.h"
#include "morva/list.h"

KERNEL_BEGIN

struct __capability("mutex") mutex {
	unsigned long owner;
	spinlock_t wait_lock;
	struct optimistic_spin_queue osq;
	struct list_head wait_list;
};

static_assert(sizeof(struct mutex) == 20);

KERNEL_END

#define __MUTEX_INITIALIZER(lockname) \
	{0, __SPIN_LOCK_UNLOCKED(lockname.wait_lock), OSQ_LOCK_UNLOCKED, {&(lockname).wait_list, &(lockname).wait_list}}
#define DEFINE_MUTEX(mutexname) ::kernel::mutex mutexname = __MUTEX_INITIALIZER(mutexname)
