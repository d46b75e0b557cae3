// Test stand-in for spinlocks while the locking primitives are not in the
// tree: a plain test-and-set lock on the host.
// Include this file once into a test program.
#pragma once
#include "morva/maple_tree.h"

#if !__has_include("morva/spinlock.h")
namespace kernel {
void spin_lock_init(spinlock_t *lock) { lock->slock = 0; }
void spin_lock(spinlock_t *lock)
{
	while (__atomic_exchange_n(&lock->slock, 1u, __ATOMIC_ACQUIRE))
		while (__atomic_load_n(&lock->slock, __ATOMIC_RELAXED))
			;
}
void spin_unlock(spinlock_t *lock) { __atomic_store_n(&lock->slock, 0u, __ATOMIC_RELEASE); }
}
#endif
