// IRQ masking on the local CPU. flags is the whole status word; bit 7 (I)
// set means IRQs are masked. Only IRQs are touched: FIQs stay as they are.
#pragma once
#include "morva/types.h"
#include "asm/hosted_board.h"
#include "morva/guard.h"

#define PSR_I_BIT 0x00000080
#define PSR_F_BIT 0x00000040

KERNEL_BEGIN

#ifdef MORVA_HOSTED
// The hosted board's CPUs: the running context's status word.
inline unsigned long arch_local_save_flags(void) { return hosted_this_cpu()->flags; }

inline unsigned long arch_local_irq_save(void)
{
	struct hosted_board_cpu *c = hosted_this_cpu();
	unsigned long flags = c->flags;
	c->flags = flags | PSR_I_BIT;
	asm volatile("" : : : "memory");
	return flags;
}

// Unmasking takes an interrupt that is pending, as on the processor.
inline void arch_local_irq_enable(void)
{
	struct hosted_board_cpu *c = hosted_this_cpu();
	asm volatile("" : : : "memory");
	c->flags &= ~PSR_I_BIT;
	if (hosted_irq_pending(c))
		hosted_deliver_irqs();
}

inline void arch_local_irq_disable(void)
{
	hosted_this_cpu()->flags |= PSR_I_BIT;
	asm volatile("" : : : "memory");
}

// Only the I bit is restored.
inline void arch_local_irq_restore(unsigned long flags)
{
	struct hosted_board_cpu *c = hosted_this_cpu();
	asm volatile("" : : : "memory");
	c->flags = (c->flags & ~PSR_I_BIT) | (flags & PSR_I_BIT);
	if (!(flags & PSR_I_BIT) && hosted_irq_pending(c))
		hosted_deliver_irqs();
}
#else
inline unsigned long arch_local_save_flags(void)
{
	unsigned long flags;
	asm volatile("mrs %0, cpsr" : "=r"(flags) : : "memory", "cc");
	return flags;
}

inline unsigned long arch_local_irq_save(void)
{
	unsigned long flags;
	asm volatile("mrs %0, cpsr\n\tcpsid i" : "=r"(flags) : : "memory", "cc");
	return flags;
}

inline void arch_local_irq_enable(void) { asm volatile("cpsie i" : : : "memory", "cc"); }
inline void arch_local_irq_disable(void) { asm volatile("cpsid i" : : : "memory", "cc"); }

// Restores the control byte from flags but keeps the current FIQ mask: a
// fast-interrupt mask changed while the lock was held survives the restore.
inline void arch_local_irq_restore(unsigned long flags)
{
	unsigned long cur, tmp;
	asm volatile("mrs	%0, cpsr\n\t"
		     "bic	%1, %2, #0x40\n\t"
		     "and	%0, %0, #0x40\n\t"
		     "orr	%1, %1, %0\n\t"
		     "msr	cpsr_c, %1"
		     : "=&r"(cur), "=&r"(tmp)
		     : "r"(flags)
		     : "memory", "cc");
}
#endif

inline int arch_irqs_disabled_flags(unsigned long flags) { return (flags & PSR_I_BIT) != 0; }
inline int arch_irqs_disabled(void) { return arch_irqs_disabled_flags(arch_local_save_flags()); }

CXX_BEGIN
// Interrupts masked on this CPU for the guard's scope.
struct irq_policy {
	using lock_type = void;
	using state = unsigned long;
	static __always_inline state lock(void *) { return arch_local_irq_save(); }
	static __always_inline void unlock(void *, state flags) { arch_local_irq_restore(flags); }
};
using irq_guard = guard<irq_policy>;
CXX_END

KERNEL_END

#define local_irq_enable() ::kernel::arch_local_irq_enable()
#define local_irq_disable() ::kernel::arch_local_irq_disable()
#define local_irq_save(flags) ((flags) = ::kernel::arch_local_irq_save())
#define local_irq_restore(flags) ::kernel::arch_local_irq_restore(flags)
#define local_save_flags(flags) ((flags) = ::kernel::arch_local_save_flags())
#define irqs_disabled() ::kernel::arch_irqs_disabled()
#define irqs_disabled_flags(flags) ::kernel::arch_irqs_disabled_flags(flags)
