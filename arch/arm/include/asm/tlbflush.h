// TLB maintenance. The local forms act on the calling CPU only.
#pragma once
#ifndef __ASSEMBLY__
#include "morva/types.h"
#endif

#define TLB_V7_UIS_PAGE (1 << 20)
#define TLB_V7_UIS_FULL (1 << 21)
#define TLB_V7_UIS_ASID (1 << 22)
#define TLB_V7_UIS_BP (1 << 23)
#define TLB_BARRIER (1 << 28)
#define TLB_WB (1 << 31)
#define TLB_V7_UP_FLAGS 0xd0091010
#define TLB_V7_SMP_FLAGS 0x90f00000

#ifndef __ASSEMBLY__
KERNEL_BEGIN

struct vm_area_struct;

struct cpu_tlb_fns {
	void (*flush_user_range)(unsigned long start, unsigned long end, struct vm_area_struct *vma);
	void (*flush_kern_range)(unsigned long start, unsigned long end);
	unsigned long tlb_flags;
};
extern struct cpu_tlb_fns cpu_tlb;
extern struct cpu_tlb_fns v7wbi_tlb_fns;
void v7wbi_flush_user_tlb_range(unsigned long start, unsigned long end, struct vm_area_struct *vma);
void v7wbi_flush_kern_tlb_range(unsigned long start, unsigned long end);

#ifdef MORVA_HOSTED
inline void local_flush_tlb_kernel_page(unsigned long kaddr) { (void)kaddr; }
inline void local_flush_tlb_all(void) {}
#else
// Invalidate one kernel page (all ASIDs) from this CPU's TLB.
inline void local_flush_tlb_kernel_page(unsigned long kaddr)
{
	kaddr &= ~0xfffUL;
	asm volatile("dsb nshst\n\tmcr p15, 0, %0, c8, c7, 3\n\tdsb nsh\n\tisb" : : "r"(kaddr) : "memory");
}
inline void local_flush_tlb_all(void)
{
	asm volatile("dsb nshst\n\tmcr p15, 0, %0, c8, c7, 0\n\tdsb nsh\n\tisb" : : "r"(0) : "memory");
}
#endif

KERNEL_END
#endif
