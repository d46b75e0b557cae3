// Fake out-of-line spinlock entry point until the locking code lands: the
// inline ticket lock of asm/spinlock.h does the work.
#include "morva/spinlock.h"

namespace kernel {
void _raw_spin_lock(raw_spinlock_t *lock) { arch_spin_lock(&lock->raw_lock); }
} // namespace kernel
