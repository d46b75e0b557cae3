// Ticket spinlock and reader-writer lock on the lock words of
// asm/spinlock_types.h. The image uses exclusive load/store pairs and waits
// in WFE; the hosted build does the same on the lock word with host atomics.
#pragma once
#include "asm/spinlock_types.h"

KERNEL_BEGIN

// Taking a lock is an acquire, dropping it a release. The lock word's atomics
// say so themselves (on ARMv7 the compiler places the dmb ish; on the host
// they are the locked instructions and plain stores they always are); only
// the image's exclusive-pair loops below are unordered and end in an
// explicit barrier. A release that may have waiters in WFE is followed by
// dsb + sev in the image; the host has no WFE to wake.
#ifdef MORVA_HOSTED
// The board's wait for an event: a pause, and now and then the host CPU
// given up, so that a holder whose thread waits for a host CPU gets one.
void hosted_wfe(void);
inline void __lock_wfe(void) { hosted_wfe(); }
inline void __lock_dsb_sev(void) {}
#else
inline void __lock_wfe(void) { asm volatile("wfe" : : : "memory"); }
inline void __lock_mb(void) { asm volatile("dmb ish" : : : "memory"); }
inline void __lock_dsb_sev(void) { asm volatile("dsb ishst\n\tsev" : : : "memory"); }
#endif

inline void arch_spin_lock(arch_spinlock_t *lock)
{
#ifdef MORVA_HOSTED
	u32 old = __atomic_fetch_add(&lock->slock, 1u << TICKET_SHIFT, __ATOMIC_ACQUIRE);
	u16 ticket = (u16)(old >> TICKET_SHIFT);
	if ((u16)old != ticket) {
		while (__atomic_load_n(&lock->tickets.owner, __ATOMIC_ACQUIRE) != ticket)
			__lock_wfe();
	}
#else
	u32 old, newval, tmp;
	__builtin_prefetch(&lock->slock, 1);
	asm volatile("1:	ldrex	%0, [%3]\n"
		     "	add	%1, %0, %4\n"
		     "	strex	%2, %1, [%3]\n"
		     "	teq	%2, #0\n"
		     "	bne	1b"
		     : "=&r"(old), "=&r"(newval), "=&r"(tmp)
		     : "r"(&lock->slock), "I"(1 << TICKET_SHIFT)
		     : "cc", "memory");
	u16 ticket = (u16)(old >> TICKET_SHIFT);
	if ((u16)old != ticket) {
		while (__atomic_load_n(&lock->tickets.owner, __ATOMIC_RELAXED) != ticket)
			__lock_wfe();
	}
	__lock_mb();
#endif
}

inline int arch_spin_trylock(arch_spinlock_t *lock)
{
#ifdef MORVA_HOSTED
	u32 old = __atomic_load_n(&lock->slock, __ATOMIC_RELAXED);
	do {
		if ((old >> TICKET_SHIFT) != (old & 0xffff))
			return 0;
	} while (!__atomic_compare_exchange_n(&lock->slock, &old, old + (1u << TICKET_SHIFT), false,
					      __ATOMIC_ACQUIRE, __ATOMIC_RELAXED));
#else
	u32 slock, contended, res;
	do {
		asm volatile("	ldrex	%0, [%3]\n"
			     "	mov	%2, #0\n"
			     "	subs	%1, %0, %0, ror #16\n"
			     "	addeq	%0, %0, %4\n"
			     "	strexeq	%2, %0, [%3]"
			     : "=&r"(slock), "=&r"(contended), "=&r"(res)
			     : "r"(&lock->slock), "I"(1 << TICKET_SHIFT)
			     : "cc");
	} while (res);
	if (contended)
		return 0;
	__lock_mb();
#endif
	return 1;
}

inline void arch_spin_unlock(arch_spinlock_t *lock)
{
	// Only the holder writes owner, so a plain halfword store suffices.
	__atomic_store_n(&lock->tickets.owner, (u16)(lock->tickets.owner + 1), __ATOMIC_RELEASE);
	__lock_dsb_sev();
}

inline int arch_spin_value_unlocked(arch_spinlock_t lock)
{
	return lock.tickets.owner == lock.tickets.next;
}

inline int arch_spin_is_locked(arch_spinlock_t *lock)
{
	arch_spinlock_t v;
	v.slock = __atomic_load_n(&lock->slock, __ATOMIC_RELAXED);
	return !arch_spin_value_unlocked(v);
}

inline int arch_spin_is_contended(arch_spinlock_t *lock)
{
	arch_spinlock_t v;
	v.slock = __atomic_load_n(&lock->slock, __ATOMIC_RELAXED);
	return (u16)(v.tickets.next - v.tickets.owner) > 1;
}

// Reader-writer lock: no writer preference.
constexpr u32 __RW_WRITER = 0x80000000u;

inline void arch_write_lock(arch_rwlock_t *rw)
{
	for (;;) {
		u32 expected = 0;
		if (__atomic_compare_exchange_n(&rw->lock, &expected, __RW_WRITER, false, __ATOMIC_ACQUIRE,
						__ATOMIC_RELAXED))
			return;
		__lock_wfe();
	}
}

inline int arch_write_trylock(arch_rwlock_t *rw)
{
	u32 expected = 0;
	return __atomic_compare_exchange_n(&rw->lock, &expected, __RW_WRITER, false, __ATOMIC_ACQUIRE,
					   __ATOMIC_RELAXED);
}

inline void arch_write_unlock(arch_rwlock_t *rw)
{
	__atomic_store_n(&rw->lock, 0u, __ATOMIC_RELEASE);
	__lock_dsb_sev();
}

inline void arch_read_lock(arch_rwlock_t *rw)
{
	u32 old = __atomic_load_n(&rw->lock, __ATOMIC_RELAXED);
	for (;;) {
		if ((old + 1) & __RW_WRITER) {
			__lock_wfe();
			old = __atomic_load_n(&rw->lock, __ATOMIC_RELAXED);
			continue;
		}
		if (__atomic_compare_exchange_n(&rw->lock, &old, old + 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
			return;
	}
}

inline int arch_read_trylock(arch_rwlock_t *rw)
{
	u32 old = __atomic_load_n(&rw->lock, __ATOMIC_RELAXED);
	do {
		if ((old + 1) & __RW_WRITER)
			return 0;
	} while (!__atomic_compare_exchange_n(&rw->lock, &old, old + 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED));
	return 1;
}

inline void arch_read_unlock(arch_rwlock_t *rw)
{
	u32 now = __atomic_sub_fetch(&rw->lock, 1u, __ATOMIC_RELEASE);
	if (now == 0)
		__lock_dsb_sev();
}

KERNEL_END
