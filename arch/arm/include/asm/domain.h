// The user-access window.
//
// With LPAE there are no domains to flip: kernel code is kept out of user
// memory by disabling translation-table walks through TTBR0 (TTBCR.EPD0)
// whenever no user-access primitive runs. Opening the window clears EPD0,
// the TTBR0 size field T0SZ (so TTBR0 covers the whole user half) and A1
// (so the ASID comes from TTBR0, the running task's table); closing writes
// back the saved value. Both are followed by an isb, so the very next
// access sees the new walk setting. Opening when already open changes
// nothing, and nesting is safe as long as each level restores what it saved.
#pragma once

#ifdef __ASSEMBLY__
#define TTBCR_T0SZ_MASK 0x7
#define TTBCR_EPD0 (1 << 7)
#define TTBCR_A1 (1 << 22)
#else
#include "morva/types.h"
#include "asm/barrier.h"

#define TTBCR_T0SZ_MASK 0x7u
#define TTBCR_EPD0 (1u << 7)
#define TTBCR_A1 (1u << 22)
#define TTBCR_USER_MASK (TTBCR_T0SZ_MASK | TTBCR_EPD0 | TTBCR_A1)

KERNEL_BEGIN

#ifdef MORVA_HOSTED
// The board's system registers (TTBCR is plain per-CPU storage there).
unsigned long hosted_cp15_read(unsigned int reg);
void hosted_cp15_write(unsigned int reg, unsigned long val);
#define HOSTED_CP15_TTBCR 0x202u // opc1 0, c2, c0, opc2 2
inline unsigned int read_ttbcr(void) { return (unsigned int)hosted_cp15_read(HOSTED_CP15_TTBCR); }
inline void write_ttbcr(unsigned int v) { hosted_cp15_write(HOSTED_CP15_TTBCR, v); }
#else
inline unsigned int read_ttbcr(void)
{
	unsigned int v;
	asm volatile("mrc p15, 0, %0, c2, c0, 2" : "=r"(v));
	return v;
}
inline void write_ttbcr(unsigned int v) { asm volatile("mcr p15, 0, %0, c2, c0, 2" : : "r"(v) : "memory"); }
#endif

// Opens user access; returns what uaccess_restore must write back.
__always_inline unsigned int uaccess_save_and_enable(void)
{
	unsigned int old = read_ttbcr();
	write_ttbcr(old & ~TTBCR_USER_MASK);
	isb();
	return old;
}

// Closes the window again (or leaves it open if it was open before).
__always_inline void uaccess_restore(unsigned int old)
{
	write_ttbcr(old);
	isb();
}

KERNEL_END
#endif
