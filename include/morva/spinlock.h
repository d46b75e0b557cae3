// Spinlocks and reader-writer spinlocks.
//
// The kernel is not preemptible: plain lock forms only touch the lock word;
// the irq forms mask IRQs on this CPU before taking the lock and restore
// them after the release. The most used forms are out-of-line entry points
// in the lock text (in_lock_functions); the rest are inline.
#pragma once
#include "morva/spinlock_types.h"
#include "asm/spinlock.h"
#include "asm/irqflags.h"
#include "morva/guard.h"

// Pairs every way of taking a spinlock or reader-writer lock with a release that undoes the same
// steps. Calls on a spinlock_t pass through its embedded rlock to the _raw_ functions, which are
// either out of line or inline over the arch_ primitives. The acquire and release annotations let
// the compiler's thread safety analysis track which lock is held and whether it is shared. A
// release must match its acquire, because the irq, irqrestore and bh forms also change interrupt
// or bottom-half state. The guard policies package such pairs for scoped use.
KERNEL_BEGIN

// Out-of-line entry points (kernel/locking/spinlock.cpp).
void _raw_spin_lock(raw_spinlock_t *lock) __acquires(lock);
// Its partner _raw_spin_unlock_irq() turns IRQs on without looking at their earlier state, so this
// form suits only callers that run with IRQs enabled.
void _raw_spin_lock_irq(raw_spinlock_t *lock) __acquires(lock);
// The result is the IRQ state from before the call and has to reach the matching
// _raw_spin_unlock_irqrestore(). That makes this form usable whether IRQs were on or off at entry.
unsigned long _raw_spin_lock_irqsave(raw_spinlock_t *lock) __acquires(lock);
// The analysis counts the lock as held only on the path where the result is 1, so callers have to
// branch on it before touching guarded data or unlocking.
int _raw_spin_trylock(raw_spinlock_t *lock) __cond_acquires(1, lock);
void _raw_spin_unlock_irqrestore(raw_spinlock_t *lock, unsigned long flags) __releases(lock);
// A shared hold: several readers can be inside at once, and only writers are kept out, so data
// under it may be read but not changed.
void _raw_read_lock(rwlock_t *lock) __acquires_shared(lock);
void _raw_read_lock_irq(rwlock_t *lock) __acquires_shared(lock);
unsigned long _raw_read_lock_irqsave(rwlock_t *lock) __acquires_shared(lock);
int _raw_read_trylock(rwlock_t *lock) __cond_acquires_shared(1, lock);
void _raw_read_unlock_irqrestore(rwlock_t *lock, unsigned long flags) __releases_shared(lock);
void _raw_write_lock(rwlock_t *lock) __acquires(lock);
void _raw_write_lock_nested(rwlock_t *lock, int subclass) __acquires(lock);
void _raw_write_lock_irq(rwlock_t *lock) __acquires(lock);
unsigned long _raw_write_lock_irqsave(rwlock_t *lock) __acquires(lock);
int _raw_write_trylock(rwlock_t *lock) __cond_acquires(1, lock);
void _raw_write_unlock_irqrestore(rwlock_t *lock, unsigned long flags) __releases(lock);

// Bottom-half forms: the bottom-half count (of the softirq code) is
// raised by SOFTIRQ_LOCK_OFFSET before the lock word is touched and given
// back through __local_bh_enable_ip after the release.
#define SOFTIRQ_LOCK_OFFSET 0x200u
void __local_bh_disable_ip(unsigned long ip, unsigned int cnt);
// cnt has to equal the amount given to __local_bh_disable_ip(); a different value leaves the
// bottom-half count unbalanced after the lock is gone.
void __local_bh_enable_ip(unsigned long ip, unsigned int cnt);
void _raw_spin_lock_bh(raw_spinlock_t *lock) __acquires(lock);
// Only a call that returned 1 is followed by _raw_spin_unlock_bh(); after 0 there is no lock to
// release.
int _raw_spin_trylock_bh(raw_spinlock_t *lock) __cond_acquires(1, lock);
void _raw_spin_unlock_bh(raw_spinlock_t *lock) __releases(lock);
void _raw_read_lock_bh(rwlock_t *lock) __acquires_shared(lock);
void _raw_read_unlock_bh(rwlock_t *lock) __releases_shared(lock);
void _raw_write_lock_bh(rwlock_t *lock) __acquires(lock);
void _raw_write_unlock_bh(rwlock_t *lock) __releases(lock);

// 1 when addr lies in the lock text.
int in_lock_functions(unsigned long addr);

// Zero is the unlocked state. This is a plain store, so it belongs before any other CPU can reach
// the lock; on a held lock it would erase the holder.
inline void raw_spin_lock_init(raw_spinlock_t *lock) { lock->raw_lock.slock = 0; }
inline void spin_lock_init(spinlock_t *lock) { lock->rlock.raw_lock.slock = 0; }
// Zero means neither readers nor a writer, the same value rwlock_is_locked() tests against.
inline void rwlock_init(rwlock_t *lock) { lock->raw_lock.lock = 0; }

// Inline releases. The lock word itself is below the analysis: the bodies
// that reach it, and those of spinlock_t over its raw lock, are not checked.
inline void _raw_spin_unlock(raw_spinlock_t *lock) __releases(lock) __no_thread_safety_analysis
{
	// Leaves the IRQ state alone, so after an irq-masking acquire this release alone would keep
	// IRQs masked.
	arch_spin_unlock(&lock->raw_lock);
}
inline void _raw_spin_unlock_irq(raw_spinlock_t *lock) __releases(lock) __no_thread_safety_analysis
{
	// The lock word is released before IRQs come back on. In the other order an interrupt could
	// arrive in between, and a handler wanting this lock would spin forever on the CPU that holds
	// it.
	arch_spin_unlock(&lock->raw_lock);
	// Enables unconditionally: a caller that entered with IRQs already masked leaves with them on.
	// Such callers need the irqsave and irqrestore pair.
	arch_local_irq_enable();
}
inline void _raw_read_unlock(rwlock_t *lock) __releases_shared(lock) __no_thread_safety_analysis
{
	// Gives up one reader's hold; other readers may still be inside, so the lock is not
	// necessarily free afterwards.
	arch_read_unlock(&lock->raw_lock);
}
inline void _raw_read_unlock_irq(rwlock_t *lock) __releases_shared(lock) __no_thread_safety_analysis
{
	// Released before IRQs are enabled, since a handler that takes this lock for writing would
	// otherwise wait for the reader it interrupted.
	arch_read_unlock(&lock->raw_lock);
	arch_local_irq_enable();
}
inline void _raw_write_unlock(rwlock_t *lock) __releases(lock) __no_thread_safety_analysis
{
	arch_write_unlock(&lock->raw_lock);
}
inline void _raw_write_unlock_irq(rwlock_t *lock) __releases(lock) __no_thread_safety_analysis
{
	// Same order as the other irq releases; here even a handler that only reads would be stuck
	// behind the interrupted writer.
	arch_write_unlock(&lock->raw_lock);
	arch_local_irq_enable();
}

// A snapshot that does not say who the holder is. Unless the caller itself holds the lock, the
// answer may be out of date on return.
inline int raw_spin_is_locked(raw_spinlock_t *lock) { return arch_spin_is_locked(&lock->raw_lock); }
inline int spin_is_locked(spinlock_t *lock) { return arch_spin_is_locked(&lock->rlock.raw_lock); }
// Tells a holder whether others are waiting, for instance to decide to drop the lock early; it too
// can change at once.
inline int spin_is_contended(spinlock_t *lock) { return arch_spin_is_contended(&lock->rlock.raw_lock); }

// The annotation names the spinlock_t while the body acquires its rlock. The analysis sees two
// different locks there, so checking is switched off for the body but still applies to callers.
inline void spin_lock(spinlock_t *lock) __acquires(lock) __no_thread_safety_analysis { _raw_spin_lock(&lock->rlock); }
inline void spin_unlock(spinlock_t *lock) __releases(lock) __no_thread_safety_analysis { _raw_spin_unlock(&lock->rlock); }
inline void spin_lock_irq(spinlock_t *lock) __acquires(lock) __no_thread_safety_analysis { _raw_spin_lock_irq(&lock->rlock); }
inline void spin_unlock_irq(spinlock_t *lock) __releases(lock) __no_thread_safety_analysis { _raw_spin_unlock_irq(&lock->rlock); }
inline int spin_trylock(spinlock_t *lock) __cond_acquires(1, lock) __no_thread_safety_analysis { return _raw_spin_trylock(&lock->rlock); }
// What spin_lock_irqsave() expands to: the saved flags are the result.
inline unsigned long __spin_lock_irqsave(spinlock_t *lock) __acquires(lock) __no_thread_safety_analysis
{
	// The spin_lock_irqsave() macro assigns this result to its second argument, so callers pass
	// the flags variable itself and not its address.
	return _raw_spin_lock_irqsave(&lock->rlock);
}
inline void spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags) __releases(lock) __no_thread_safety_analysis
{
	// flags must come from this lock's own acquire. Take A with IRQs on, then B: A's flags say on,
	// B's say off. Releasing B with A's flags would enable IRQs while A is still held.
	_raw_spin_unlock_irqrestore(&lock->rlock, flags);
}

// Keeps bottom halves off this CPU but leaves hardware interrupts on, so a lock that an interrupt
// handler also takes needs an irq form instead.
inline void spin_lock_bh(spinlock_t *lock) __acquires(lock) __no_thread_safety_analysis { _raw_spin_lock_bh(&lock->rlock); }
inline int spin_trylock_bh(spinlock_t *lock) __cond_acquires(1, lock) __no_thread_safety_analysis
{
	return _raw_spin_trylock_bh(&lock->rlock);
}
inline void spin_unlock_bh(spinlock_t *lock) __releases(lock) __no_thread_safety_analysis { _raw_spin_unlock_bh(&lock->rlock); }

// No opt-out of the analysis is needed in the raw wrappers: the annotation and the call below name
// the same lock.
inline void raw_spin_lock_bh(raw_spinlock_t *lock) __acquires(lock) { _raw_spin_lock_bh(lock); }
inline void raw_spin_unlock_bh(raw_spinlock_t *lock) __releases(lock) { _raw_spin_unlock_bh(lock); }
inline void read_lock_bh(rwlock_t *lock) __acquires_shared(lock) { _raw_read_lock_bh(lock); }
inline void read_unlock_bh(rwlock_t *lock) __releases_shared(lock) { _raw_read_unlock_bh(lock); }
inline void write_lock_bh(rwlock_t *lock) __acquires(lock) { _raw_write_lock_bh(lock); }
inline void write_unlock_bh(rwlock_t *lock) __releases(lock) { _raw_write_unlock_bh(lock); }
// Nonzero for readers as well as a writer. The relaxed load orders nothing, so seeing 0 does not
// mean the last holder's writes are visible here.
inline int rwlock_is_locked(rwlock_t *lock) { return __atomic_load_n(&lock->raw_lock.lock, __ATOMIC_RELAXED) != 0; }

inline void raw_spin_lock(raw_spinlock_t *lock) __acquires(lock) { _raw_spin_lock(lock); }
inline void raw_spin_unlock(raw_spinlock_t *lock) __releases(lock) { _raw_spin_unlock(lock); }
inline void raw_spin_lock_irq(raw_spinlock_t *lock) __acquires(lock) { _raw_spin_lock_irq(lock); }
inline void raw_spin_unlock_irq(raw_spinlock_t *lock) __releases(lock) { _raw_spin_unlock_irq(lock); }
inline int raw_spin_trylock(raw_spinlock_t *lock) __cond_acquires(1, lock) { return _raw_spin_trylock(lock); }
inline void raw_spin_unlock_irqrestore(raw_spinlock_t *lock, unsigned long flags) __releases(lock)
{
	_raw_spin_unlock_irqrestore(lock, flags);
}

inline void read_lock(rwlock_t *lock) __acquires_shared(lock) { _raw_read_lock(lock); }
inline void read_unlock(rwlock_t *lock) __releases_shared(lock) { _raw_read_unlock(lock); }
inline void read_lock_irq(rwlock_t *lock) __acquires_shared(lock) { _raw_read_lock_irq(lock); }
inline void read_unlock_irq(rwlock_t *lock) __releases_shared(lock) { _raw_read_unlock_irq(lock); }
inline int read_trylock(rwlock_t *lock) __cond_acquires_shared(1, lock) { return _raw_read_trylock(lock); }
inline void read_unlock_irqrestore(rwlock_t *lock, unsigned long flags) __releases_shared(lock)
{
	_raw_read_unlock_irqrestore(lock, flags);
}
// Waits for every reader to leave, including this CPU: calling it while holding read_lock() on the
// same lock never finishes, so drop the read hold first and recheck what was read.
inline void write_lock(rwlock_t *lock) __acquires(lock) { _raw_write_lock(lock); }
inline void write_unlock(rwlock_t *lock) __releases(lock) { _raw_write_unlock(lock); }
inline void write_lock_irq(rwlock_t *lock) __acquires(lock) { _raw_write_lock_irq(lock); }
inline void write_unlock_irq(rwlock_t *lock) __releases(lock) { _raw_write_unlock_irq(lock); }
inline int write_trylock(rwlock_t *lock) __cond_acquires(1, lock) { return _raw_write_trylock(lock); }
inline void write_unlock_irqrestore(rwlock_t *lock, unsigned long flags) __releases(lock)
{
	_raw_write_unlock_irqrestore(lock, flags);
}

CXX_BEGIN
// Scoped holders beside the lock/unlock calls (morva/guard.h).
struct raw_spin_policy {
	using lock_type = raw_spinlock_t;
	using state = no_state;
	// There is nothing to carry to the release, so an empty state is returned; it gives this
	// policy the same shape as those that save IRQ flags.
	static state lock(raw_spinlock_t *l) __acquires(l) { _raw_spin_lock(l); return {}; }
	static void unlock(raw_spinlock_t *l, state) __releases(l) { _raw_spin_unlock(l); }
};
struct raw_spin_irq_policy {
	using lock_type = raw_spinlock_t;
	using state = no_state;
	static state lock(raw_spinlock_t *l) __acquires(l) { _raw_spin_lock_irq(l); return {}; }
	// Enables IRQs whatever they were before lock(), so this policy fits only scopes entered with
	// IRQs on.
	static void unlock(raw_spinlock_t *l, state) __releases(l) { _raw_spin_unlock_irq(l); }
};
struct raw_spin_irqsave_policy {
	using lock_type = raw_spinlock_t;
	using state = unsigned long;
	// The saved IRQ flags are the state: what lock() returns is what unlock() takes as f, so
	// nested holds each restore their own value.
	static state lock(raw_spinlock_t *l) __acquires(l) { return _raw_spin_lock_irqsave(l); }
	static void unlock(raw_spinlock_t *l, state f) __releases(l) { _raw_spin_unlock_irqrestore(l, f); }
};
struct spin_policy {
	using lock_type = spinlock_t;
	using state = no_state;
	// Goes through the spinlock_t wrapper and not the raw call on rlock, so that the lock named in
	// the annotation is the one acquired.
	static state lock(spinlock_t *l) __acquires(l) { spin_lock(l); return {}; }
	static void unlock(spinlock_t *l, state) __releases(l) { spin_unlock(l); }
};
struct spin_irq_policy {
	using lock_type = spinlock_t;
	using state = no_state;
	static state lock(spinlock_t *l) __acquires(l) { spin_lock_irq(l); return {}; }
	static void unlock(spinlock_t *l, state) __releases(l) { spin_unlock_irq(l); }
};
struct spin_irqsave_policy {
	using lock_type = spinlock_t;
	using state = unsigned long;
	// Calls the function behind spin_lock_irqsave(), since the macro of that name stores into an
	// argument and a policy has to return the flags.
	static state lock(spinlock_t *l) __acquires(l) { return __spin_lock_irqsave(l); }
	static void unlock(spinlock_t *l, state f) __releases(l) { spin_unlock_irqrestore(l, f); }
};
using raw_spin_guard = guard<raw_spin_policy>;
using raw_spin_guard_irq = guard<raw_spin_irq_policy>;
using raw_spin_guard_irqsave = guard<raw_spin_irqsave_policy>;
using spin_guard = guard<spin_policy>;
using spin_guard_irq = guard<spin_irq_policy>;
using spin_guard_irqsave = guard<spin_irqsave_policy>;
// Reader and writer holds of an rwlock_t.
struct read_lock_policy {
	using lock_type = rwlock_t;
	using state = no_state;
	// A shared hold with IRQs left as they are. The rwlock policies have no irq variant, so a lock
	// also written from an interrupt handler needs the explicit irq calls.
	static state lock(rwlock_t *l) __acquires_shared(l) { read_lock(l); return {}; }
	static void unlock(rwlock_t *l, state) __releases_shared(l) { read_unlock(l); }
};
struct write_lock_policy {
	using lock_type = rwlock_t;
	using state = no_state;
	// An exclusive hold; a scope that already has a read hold on the same lock would wait for
	// itself here.
	static state lock(rwlock_t *l) __acquires(l) { write_lock(l); return {}; }
	static void unlock(rwlock_t *l, state) __releases(l) { write_unlock(l); }
};
using read_lock_guard = guard<read_lock_policy>;
using write_lock_guard = guard<write_lock_policy>;
CXX_END

KERNEL_END

#define raw_spin_lock_irqsave(lock, flags) ((flags) = ::kernel::_raw_spin_lock_irqsave(lock))
#define spin_lock_irqsave(lock, flags) ((flags) = ::kernel::__spin_lock_irqsave(lock))
#define read_lock_irqsave(lock, flags) ((flags) = ::kernel::_raw_read_lock_irqsave(lock))
#define write_lock_irqsave(lock, flags) ((flags) = ::kernel::_raw_write_lock_irqsave(lock))
