// The maple tree's root record and flags alone, for records that embed a
// tree (the address space) in headers the task record includes.
#pragma once
#include "morva/types.h"
#include "morva/spinlock_types.h"

KERNEL_BEGIN

// Tree flags.
#define MT_FLAGS_ALLOC_RANGE 0x01
#define MT_FLAGS_USE_RCU 0x02
#define MT_FLAGS_HEIGHT_OFFSET 0x02
#define MT_FLAGS_HEIGHT_MASK (0x1f << MT_FLAGS_HEIGHT_OFFSET) // heights up to MAPLE_HEIGHT_MAX
#define MT_FLAGS_LOCK_IRQ 0x100
#define MT_FLAGS_LOCK_BH 0x200
#define MT_FLAGS_LOCK_MASK (MT_FLAGS_LOCK_IRQ | MT_FLAGS_LOCK_BH)
#define MT_FLAGS_LOCK_EXTERN MT_FLAGS_LOCK_MASK
#define MT_FLAGS_ALLOC_WRAPPED 0x0800
#define MAPLE_HEIGHT_MAX 31
#define MAPLE_RESERVE_SLOTS 61
static_assert(MT_FLAGS_HEIGHT_MASK == 0x7C && MT_FLAGS_LOCK_MASK == 0x300);
static_assert((MT_FLAGS_HEIGHT_MASK >> MT_FLAGS_HEIGHT_OFFSET) == MAPLE_HEIGHT_MAX);

struct maple_tree {
	spinlock_t lock;
	unsigned int flags;
	void *root;
};

#define MTREE_INIT(name, f) { {}, (f), nullptr }

KERNEL_END
