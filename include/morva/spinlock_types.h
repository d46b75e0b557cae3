// Spinlock records: the ordinary lock holds one raw lock and nothing else.
#pragma once
#include "asm/spinlock_types.h"
#include "morva/compiler.h"

// Wraps the architecture's spinlock and rwlock words in distinct types marked as lock
// capabilities, with initializers that start them unlocked. spinlock_t nests raw_spinlock_t, so
// its initializer takes one more pair of braces.
KERNEL_BEGIN

typedef struct __capability("spinlock") raw_spinlock {
	arch_spinlock_t raw_lock;
} raw_spinlock_t;

typedef struct __capability("spinlock") spinlock {
	struct raw_spinlock rlock;
} spinlock_t;

typedef struct __capability("rwlock") rwlock {
	arch_rwlock_t raw_lock;
} rwlock_t;

// Holds both types to 4 bytes, so an architecture lock of another size stops the build.
static_assert(sizeof(spinlock_t) == 4 && sizeof(rwlock_t) == 4);

KERNEL_END

#define __RAW_SPIN_LOCK_UNLOCKED(name) {__ARCH_SPIN_LOCK_UNLOCKED}
#define __SPIN_LOCK_UNLOCKED(name) {{__ARCH_SPIN_LOCK_UNLOCKED}}
#define __RW_LOCK_UNLOCKED(name) {__ARCH_RW_LOCK_UNLOCKED}
#define DEFINE_RAW_SPINLOCK(x) ::kernel::raw_spinlock_t x = __RAW_SPIN_LOCK_UNLOCKED(x)
#define DEFINE_SPINLOCK(x) ::kernel::spinlock_t x = __SPIN_LOCK_UNLOCKED(x)
#define DEFINE_RWLOCK(x) ::kernel::rwlock_t x = __RW_LOCK_UNLOCKED(x)
