// Kernel virtual memory layout and the physical/virtual conversions.
//
// The physical base of RAM is only known at boot, so every conversion in the
// image is an instruction stub with a placeholder immediate that the boot
// code patches with the real offset (entries in .pv_table). Each entry is
// linked to its stub's section ("o"), so that it goes with an unused function
// and never keeps one in the image by itself. The hosted build converts
// through the board's linear map.
#pragma once
#ifndef __ASSEMBLY__
#include "morva/types.h"
#include "asm/hosted_board.h"
#endif

#define PAGE_OFFSET 0xC0000000UL
#define TEXT_OFFSET 0x00008000UL
#define KERNEL_RAM_VADDR (PAGE_OFFSET + TEXT_OFFSET)
#define TASK_SIZE 0xBF000000UL
#define MODULES_VADDR 0xBF000000UL
#define SECTION_SHIFT 21
#define SECTION_SIZE (1UL << SECTION_SHIFT)

#ifndef __ASSEMBLY__

KERNEL_BEGIN

// PHYS_OFFSET >> PAGE_SHIFT, and PHYS_OFFSET - PAGE_OFFSET sign-extended to 64 bits.
extern unsigned long __pv_phys_pfn_offset;
extern u64 __pv_offset;

#define PHYS_OFFSET ((phys_addr_t)::kernel::__pv_phys_pfn_offset << 12)
#define PHYS_PFN_OFFSET (::kernel::__pv_phys_pfn_offset)

#ifdef MORVA_HOSTED
// The hosted board's linear map of its RAM (aborts outside it).
phys_addr_t hosted_virt_to_phys(const volatile void *va);
void *hosted_phys_to_virt(phys_addr_t pa);
// The kept bank (asm/hosted_board.h) is converted inline.
inline phys_addr_t __virt_to_phys_nodebug(unsigned long x)
{
	unsigned long off = x - hosted_kept_linear.host;
	if (__builtin_expect(off < hosted_kept_linear.size, 1))
		return hosted_kept_linear.phys + off;
	return hosted_virt_to_phys((const volatile void *)x);
}
inline unsigned long __phys_to_virt(phys_addr_t x)
{
	phys_addr_t off = x - hosted_kept_linear.phys;
	if (__builtin_expect(off < hosted_kept_linear.size, 1))
		return hosted_kept_linear.host + (unsigned long)off;
	return (unsigned long)hosted_phys_to_virt(x);
}
#else
// 64-bit result: upper word from a mov/mvn stub, lower from a movw stub
// holding offset >> 20 added with carry.
inline phys_addr_t __virt_to_phys_nodebug(unsigned long x)
{
	u32 lo, hi;
	asm(".Lpvh%=:	mov	%1, #0x81\n"
	    "	.pushsection .pv_table, \"ao\", %%progbits, .Lpvh%=\n"
	    "	.long	.Lpvh%= - .\n"
	    "	.popsection\n"
	    ".Lpvl%=:	movw	%0, #0x81\n"
	    "	.pushsection .pv_table, \"ao\", %%progbits, .Lpvl%=\n"
	    "	.long	.Lpvl%= - .\n"
	    "	.popsection\n"
	    "	adds	%0, %2, %0, lsl #20\n"
	    "	adc	%1, %1, #0\n"
	    : "=&r"(lo), "=&r"(hi)
	    : "r"(x)
	    : "cc");
	return ((phys_addr_t)hi << 32) | lo;
}

// Two subtractions: offset bits 31:24, then bits 23:20.
inline unsigned long __phys_to_virt(phys_addr_t x)
{
	unsigned long t;
	asm(".Lpvh%=:	sub	%0, %1, #0x81000000\n"
	    "	.pushsection .pv_table, \"ao\", %%progbits, .Lpvh%=\n"
	    "	.long	.Lpvh%= - .\n"
	    "	.popsection\n"
	    ".Lpvl%=:	sub	%0, %0, #0x00810000\n"
	    "	.pushsection .pv_table, \"ao\", %%progbits, .Lpvl%=\n"
	    "	.long	.Lpvl%= - .\n"
	    "	.popsection\n"
	    : "=r"(t)
	    : "r"((unsigned long)x));
	return t;
}
#endif

inline phys_addr_t __virt_to_phys(unsigned long x) { return __virt_to_phys_nodebug(x); }
inline phys_addr_t virt_to_phys(const volatile void *x) { return __virt_to_phys((unsigned long)x); }
inline void *phys_to_virt(phys_addr_t x) { return (void *)__phys_to_virt(x); }

#define __pa(x) ::kernel::__virt_to_phys((unsigned long)(x))
#define __va(x) ((void *)::kernel::__phys_to_virt((phys_addr_t)(x)))
#define __pa_symbol(x) __pa(x)

KERNEL_END

#endif
