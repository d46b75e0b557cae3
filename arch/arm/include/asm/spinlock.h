// Ticket spinlock and reader-writer lock on the lock words of
// asm/spinlock_types.h. The image uses exclusive load/store pairs and waits
// in WFE; the hosted build does the same on the lock word with host atomics.
#pragma once
#include "asm/spinlock_types.h"

KERNEL_BEGIN

#ifdef MORVA_HOSTED
inline void __lock_wfe(void) { __builtin_ia32_pause(); }
inline void __lock_sev(void) {}
// The barriers taking and releasing a lock. On the x86 host the lock word's
// locked instructions are full barriers and no store passes an earlier
// access, so acquire and release only hold the compiler; nobody waits in WFE.
inline void __lock_mb(void) { asm volatile("" : : : "memory"); }
inline void __lock_dsb_sev(void) { asm volatile("" : : : "memory"); }
#else
inline void __lock_wfe(void) { asm volatile("wfe" : : : "memory"); }
inline void __lock_sev(void) { asm volatile("sev" : : : "memory"); }
inline void __lock_mb(void) { asm volatile("dmb ish" : : : "memory"); }
inline void __lock_dsb_sev(void) { asm volatile("dsb ishst\n\tsev" : : : "memory"); }
#endif

inline u16 __ticket_owner(arch_spinlock_t *lock)
{
	return __atomic_load_n(&lock->tickets.owner, __ATOMIC_RELAXED);
}

inline void arch_spin_lock(arch_spinlock_t *lock)
{
	u32 old;
#ifdef MORVA_HOSTED
	old = __atomic_fetch_add(&lock->slock, 1u << TICKET_SHIFT, __ATOMIC_RELAXED);
#else
	u32 newval, tmp;
	__builtin_prefetch(&lock->slock, 1);
	asm volatile("1:	ldrex	%0, [%3]\n"
		     "	add	%1, %0, %4\n"
		     "	strex	%2, %1, [%3]\n"
		     "	teq	%2, #0\n"
		     "	bne	1b"
		     : "=&r"(old), "=&r"(newval), "=&r"(tmp)
		     : "r"(&lock->slock), "I"(1 << TICKET_SHIFT)
		     : "cc", "memory");
#endif
	u16 ticket = (u16)(old >> TICKET_SHIFT);
	if ((u16)old != ticket) {
		while (__ticket_owner(lock) != ticket)
			__lock_wfe();
	}
	__lock_mb();
}

inline int arch_spin_trylock(arch_spinlock_t *lock)
{
#ifdef MORVA_HOSTED
	u32 old = __atomic_load_n(&lock->slock, __ATOMIC_RELAXED);
	do {
		if ((old >> TICKET_SHIFT) != (old & 0xffff))
			return 0;
	} while (!__atomic_compare_exchange_n(&lock->slock, &old, old + (1u << TICKET_SHIFT), false,
					      __ATOMIC_RELAXED, __ATOMIC_RELAXED));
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
#endif
	__lock_mb();
	return 1;
}

inline void arch_spin_unlock(arch_spinlock_t *lock)
{
	__lock_mb();
	// Only the holder writes owner, so a plain halfword store suffices.
	__atomic_store_n(&lock->tickets.owner, (u16)(lock->tickets.owner + 1), __ATOMIC_RELAXED);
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
inline void arch_write_lock(arch_rwlock_t *rw)
{
	for (;;) {
		u32 expected = 0;
		if (__atomic_compare_exchange_n(&rw->lock, &expected, 0x80000000u, false,
						__ATOMIC_RELAXED, __ATOMIC_RELAXED))
			break;
		__lock_wfe();
	}
	__lock_mb();
}

inline int arch_write_trylock(arch_rwlock_t *rw)
{
	u32 expected = 0;
	if (!__atomic_compare_exchange_n(&rw->lock, &expected, 0x80000000u, false, __ATOMIC_RELAXED,
					 __ATOMIC_RELAXED))
		return 0;
	__lock_mb();
	return 1;
}

inline void arch_write_unlock(arch_rwlock_t *rw)
{
	__lock_mb();
	__atomic_store_n(&rw->lock, 0u, __ATOMIC_RELAXED);
	__lock_dsb_sev();
}

inline void arch_read_lock(arch_rwlock_t *rw)
{
	u32 old = __atomic_load_n(&rw->lock, __ATOMIC_RELAXED);
	for (;;) {
		if ((old + 1) & 0x80000000u) {
			__lock_wfe();
			old = __atomic_load_n(&rw->lock, __ATOMIC_RELAXED);
			continue;
		}
		if (__atomic_compare_exchange_n(&rw->lock, &old, old + 1, false, __ATOMIC_RELAXED,
						__ATOMIC_RELAXED))
			break;
	}
	__lock_mb();
}

inline int arch_read_trylock(arch_rwlock_t *rw)
{
	u32 old = __atomic_load_n(&rw->lock, __ATOMIC_RELAXED);
	do {
		if ((old + 1) & 0x80000000u)
			return 0;
	} while (!__atomic_compare_exchange_n(&rw->lock, &old, old + 1, false, __ATOMIC_RELAXED,
					      __ATOMIC_RELAXED));
	__lock_mb();
	return 1;
}

inline void arch_read_unlock(arch_rwlock_t *rw)
{
	__lock_mb();
	u32 now = __atomic_sub_fetch(&rw->lock, 1u, __ATOMIC_RELAXED);
	if (now == 0)
		__lock_dsb_sev();
}

KERNEL_END
