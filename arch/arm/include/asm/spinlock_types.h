// Lock words of the ticket spinlock and the reader-writer lock.
#pragma once
#include "morva/types.h"

KERNEL_BEGIN

// owner: ticket now served (low half); next: next ticket to hand out.
typedef struct {
	union {
		u32 slock;
		struct {
			u16 owner;
			u16 next;
		} tickets;
	};
} arch_spinlock_t;

#define TICKET_SHIFT 16
#define __ARCH_SPIN_LOCK_UNLOCKED {{0}}

// Bit 31: writer; bits 0-30: readers.
typedef struct {
	u32 lock;
} arch_rwlock_t;

#define __ARCH_RW_LOCK_UNLOCKED {0}

static_assert(sizeof(arch_spinlock_t) == 4 && sizeof(arch_rwlock_t) == 4);

KERNEL_END
