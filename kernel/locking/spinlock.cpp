// Out-of-line spinlock entry points. They all live in the lock text so that
// profiling and wait-channel reporting can recognise them by address. Their
// bodies work on the lock word, below what the lock analysis sees; their
// declarations say what they take and drop.
#include "morva/spinlock.h"

#ifdef MORVA_HOSTED
// The section name has no leading dot, so it is a valid C identifier and the linker supplies the
// __start_ and __stop_ symbols for it. Without noinline, a lock body could be merged into its
// caller's text, where in_lock_functions() would not find it.
#define __lockfunc __attribute__((__section__("morva_lock_text"), __noinline__)) __no_thread_safety_analysis
// Weak, so a link that defines neither symbol still succeeds; both addresses are then null and the
// range test matches nothing.
extern "C" char __start_morva_lock_text[] __attribute__((weak));
extern "C" char __stop_morva_lock_text[] __attribute__((weak));
#else
#define __lockfunc __attribute__((__section__(".spinlock.text"), __noinline__)) __no_thread_safety_analysis
#endif

KERNEL_BEGIN

#ifndef MORVA_HOSTED
extern char __lock_text_start[], __lock_text_end[];
#endif

__lockfunc void _raw_spin_lock(raw_spinlock_t *lock) { arch_spin_lock(&lock->raw_lock); }

__lockfunc void _raw_spin_lock_irq(raw_spinlock_t *lock)
{
	// Interrupts go off before the lock is taken: a handler on this CPU that wanted the same lock
	// would otherwise spin on the code it interrupted.
	arch_local_irq_disable();
	arch_spin_lock(&lock->raw_lock);
}

// The saved interrupt state goes back to the caller, which must hand it to the matching irqrestore
// unlock; this lets the call nest inside a region that already has interrupts off.
__lockfunc unsigned long _raw_spin_lock_irqsave(raw_spinlock_t *lock)
{
	unsigned long flags = arch_local_irq_save();
	arch_spin_lock(&lock->raw_lock);
	return flags;
}

// Nothing but the lock word is tried here: the interrupt state is the same after success and
// failure.
__lockfunc int _raw_spin_trylock(raw_spinlock_t *lock) { return arch_spin_trylock(&lock->raw_lock); }

__lockfunc void _raw_spin_unlock_irqrestore(raw_spinlock_t *lock, unsigned long flags)
{
	// The lock is released first, since an interrupt let in by the restore may want it.
	arch_spin_unlock(&lock->raw_lock);
	arch_local_irq_restore(flags);
}

__lockfunc void _raw_read_lock(rwlock_t *lock) { arch_read_lock(&lock->raw_lock); }

__lockfunc void _raw_read_lock_irq(rwlock_t *lock)
{
	arch_local_irq_disable();
	arch_read_lock(&lock->raw_lock);
}

// Several readers can hold the lock at once, so each keeps its own flags rather than storing them
// in the lock.
__lockfunc unsigned long _raw_read_lock_irqsave(rwlock_t *lock)
{
	unsigned long flags = arch_local_irq_save();
	arch_read_lock(&lock->raw_lock);
	return flags;
}

__lockfunc int _raw_read_trylock(rwlock_t *lock) { return arch_read_trylock(&lock->raw_lock); }

__lockfunc void _raw_read_unlock_irqrestore(rwlock_t *lock, unsigned long flags)
{
	arch_read_unlock(&lock->raw_lock);
	arch_local_irq_restore(flags);
}

__lockfunc void _raw_write_lock(rwlock_t *lock) { arch_write_lock(&lock->raw_lock); }

// subclass is ignored, so this locks exactly as _raw_write_lock() does.
__lockfunc void _raw_write_lock_nested(rwlock_t *lock, int subclass) { arch_write_lock(&lock->raw_lock); }

__lockfunc void _raw_write_lock_irq(rwlock_t *lock)
{
	arch_local_irq_disable();
	arch_write_lock(&lock->raw_lock);
}

__lockfunc unsigned long _raw_write_lock_irqsave(rwlock_t *lock)
{
	unsigned long flags = arch_local_irq_save();
	arch_write_lock(&lock->raw_lock);
	return flags;
}

__lockfunc int _raw_write_trylock(rwlock_t *lock) { return arch_write_trylock(&lock->raw_lock); }

__lockfunc void _raw_write_unlock_irqrestore(rwlock_t *lock, unsigned long flags)
{
	arch_write_unlock(&lock->raw_lock);
	arch_local_irq_restore(flags);
}

// Expanded inside a lock function, this gives the address in its caller, which relies on those
// functions staying out of line.
#define __lock_ret_ip ((unsigned long)__builtin_return_address(0))

// The bottom-half forms get a lock-text section each so that the link can
// drop the ones nobody calls (they need the softirq code).
#ifdef MORVA_HOSTED
#define __lockfunc_own(name) __lockfunc
#else
#define __lockfunc_own(name) \
	__attribute__((__section__(".spinlock.text." #name), __noinline__)) __no_thread_safety_analysis
#endif

__lockfunc_own(_raw_spin_lock_bh) void _raw_spin_lock_bh(raw_spinlock_t *lock)
{
	__local_bh_disable_ip(__lock_ret_ip, SOFTIRQ_LOCK_OFFSET);
	arch_spin_lock(&lock->raw_lock);
}

__lockfunc_own(_raw_spin_trylock_bh) int _raw_spin_trylock_bh(raw_spinlock_t *lock)
{
	__local_bh_disable_ip(__lock_ret_ip, SOFTIRQ_LOCK_OFFSET);
	if (arch_spin_trylock(&lock->raw_lock))
		return 1;
	// A failed try undoes the disable above; after success bottom halves stay off until
	// _raw_spin_unlock_bh().
	__local_bh_enable_ip(__lock_ret_ip, SOFTIRQ_LOCK_OFFSET);
	return 0;
}

__lockfunc_own(_raw_spin_unlock_bh) void _raw_spin_unlock_bh(raw_spinlock_t *lock)
{
	arch_spin_unlock(&lock->raw_lock);
	// Enabling may run pending softirqs at once, so the lock must already be free for them.
	__local_bh_enable_ip(__lock_ret_ip, SOFTIRQ_LOCK_OFFSET);
}

__lockfunc_own(_raw_read_lock_bh) void _raw_read_lock_bh(rwlock_t *lock)
{
	__local_bh_disable_ip(__lock_ret_ip, SOFTIRQ_LOCK_OFFSET);
	arch_read_lock(&lock->raw_lock);
}

__lockfunc_own(_raw_read_unlock_bh) void _raw_read_unlock_bh(rwlock_t *lock)
{
	arch_read_unlock(&lock->raw_lock);
	__local_bh_enable_ip(__lock_ret_ip, SOFTIRQ_LOCK_OFFSET);
}

__lockfunc_own(_raw_write_lock_bh) void _raw_write_lock_bh(rwlock_t *lock)
{
	__local_bh_disable_ip(__lock_ret_ip, SOFTIRQ_LOCK_OFFSET);
	arch_write_lock(&lock->raw_lock);
}

__lockfunc_own(_raw_write_unlock_bh) void _raw_write_unlock_bh(rwlock_t *lock)
{
	arch_write_unlock(&lock->raw_lock);
	__local_bh_enable_ip(__lock_ret_ip, SOFTIRQ_LOCK_OFFSET);
}

// Returns 1 for an address in the half-open range: with start 0x1000 and end 0x1800, 0x17ff
// matches and 0x1800 does not.
int in_lock_functions(unsigned long addr)
{
#ifdef MORVA_HOSTED
	unsigned long start = (unsigned long)__start_morva_lock_text;
	unsigned long end = (unsigned long)__stop_morva_lock_text;
#else
	unsigned long start = (unsigned long)__lock_text_start;
	unsigned long end = (unsigned long)__lock_text_end;
#endif
	return addr >= start && addr < end;
}

KERNEL_END
