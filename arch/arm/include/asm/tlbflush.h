// TLB and branch-predictor maintenance. The local_ forms act on the calling
// CPU only; the __ forms reach every CPU of the inner-shareable domain
// through the hardware (or, on a uniprocessor, are the local ones, as the
// flag word says). The flush_tlb_* calls pick the form.
#pragma once
#ifndef __ASSEMBLY__
#include "morva/types.h"
#include "asm/hosted_board.h"
#endif

#define TLB_V6_U_PAGE (1 << 4)
#define TLB_V6_U_FULL (1 << 9)
#define TLB_V7_UIS_PAGE (1 << 20)
#define TLB_V7_UIS_FULL (1 << 21)
#define TLB_V7_UIS_ASID (1 << 22)
#define TLB_V7_UIS_BP (1 << 23)
#define TLB_V6_I_FULL (1 << 12)
#define TLB_V6_U_ASID (1 << 16)
#define TLB_V6_BP (1 << 19)
#define TLB_BARRIER (1 << 28)
#define TLB_DCLEAN (1 << 30)
#define TLB_WB (1 << 31)
#define TLB_V7_UP_FLAGS 0xd0091010
#define TLB_V7_SMP_FLAGS 0x90f00000

#ifndef __ASSEMBLY__
static_assert(TLB_V7_SMP_FLAGS == (unsigned)(TLB_WB | TLB_BARRIER | TLB_V7_UIS_PAGE | TLB_V7_UIS_FULL | TLB_V7_UIS_ASID |
                                   TLB_V7_UIS_BP));
static_assert(TLB_V7_UP_FLAGS ==
              (unsigned)(TLB_WB | TLB_DCLEAN | TLB_BARRIER | TLB_V6_U_PAGE | TLB_V6_I_FULL | TLB_V6_U_ASID | TLB_V6_BP));

KERNEL_BEGIN

struct vm_area_struct;
struct mm_struct;

struct cpu_tlb_fns {
	void (*flush_user_range)(unsigned long start, unsigned long end, struct vm_area_struct *vma);
	void (*flush_kern_range)(unsigned long start, unsigned long end);
	unsigned long tlb_flags;
};
extern struct cpu_tlb_fns cpu_tlb;
extern struct cpu_tlb_fns v7wbi_tlb_fns;
void v7wbi_flush_user_tlb_range(unsigned long start, unsigned long end, struct vm_area_struct *vma);
void v7wbi_flush_kern_tlb_range(unsigned long start, unsigned long end);

inline bool tlb_flag(unsigned long f) { return cpu_tlb.tlb_flags & f; }

// The ASID an address space runs with (bits 7:0 of its context id).
unsigned int mm_asid(const struct mm_struct *mm);

#ifdef MORVA_HOSTED
#define __tlb_op(op, arg) ::kernel::hosted_mm_maint(::kernel::hosted_mm_op::op, (unsigned long)(arg))
inline void tlb_dsb_st(void) {}
inline void tlb_dsb(void) {}
inline void tlb_isb(void) {}
#else
// One maintenance instruction: mcr p15, 0, arg, crn, crm, opc2.
#define __tlb_mcr(crn, crm, opc2, arg) \
	asm volatile("mcr p15, 0, %0, " #crn ", " #crm ", " #opc2 : : "r"((unsigned long)(arg)) : "memory")
#define __tlb_op_tlb_inv_all(a) __tlb_mcr(c8, c7, 0, a)
#define __tlb_op_tlb_inv_all_is(a) __tlb_mcr(c8, c3, 0, a)
#define __tlb_op_tlb_inv_mva(a) __tlb_mcr(c8, c7, 1, a)
#define __tlb_op_tlb_inv_mva_is(a) __tlb_mcr(c8, c3, 1, a)
#define __tlb_op_tlb_inv_asid(a) __tlb_mcr(c8, c7, 2, a)
#define __tlb_op_tlb_inv_asid_is(a) __tlb_mcr(c8, c3, 2, a)
#define __tlb_op_tlb_inv_mvaa(a) __tlb_mcr(c8, c7, 3, a)
#define __tlb_op_tlb_inv_mvaa_is(a) __tlb_mcr(c8, c3, 3, a)
#define __tlb_op_bp_inv_all(a) __tlb_mcr(c7, c5, 6, a)
#define __tlb_op_bp_inv_all_is(a) __tlb_mcr(c7, c1, 6, a)
#define __tlb_op_ic_inv_all(a) __tlb_mcr(c7, c5, 0, a)
#define __tlb_op_ic_inv_all_is(a) __tlb_mcr(c7, c1, 0, a)
#define __tlb_op_dc_clean(a) __tlb_mcr(c7, c10, 1, a)
#define __tlb_op(op, arg) __tlb_op_##op(arg)
inline void tlb_dsb_st(void) { asm volatile("dsb ishst" : : : "memory"); }
inline void tlb_dsb(void) { asm volatile("dsb ish" : : : "memory"); }
inline void tlb_isb(void) { asm volatile("isb" : : : "memory"); }
#endif

// Local forms.
inline void local_flush_tlb_all(void)
{
	tlb_dsb_st();
	__tlb_op(tlb_inv_all, 0);
	tlb_dsb();
	tlb_isb();
}
inline void local_flush_tlb_kernel_page(unsigned long kaddr)
{
	tlb_dsb_st();
	__tlb_op(tlb_inv_mvaa, kaddr & ~0xfffUL);
	tlb_dsb();
	tlb_isb();
}
inline void local_flush_tlb_mm(const struct mm_struct *mm)
{
	tlb_dsb_st();
	__tlb_op(tlb_inv_asid, mm_asid(mm));
	tlb_dsb();
}
inline void local_flush_tlb_page_asid(unsigned long uaddr, unsigned int asid)
{
	tlb_dsb_st();
	__tlb_op(tlb_inv_mva, (uaddr & ~0xfffUL) | asid);
	tlb_dsb();
}
inline void local_flush_bp_all(void)
{
	__tlb_op(bp_inv_all, 0);
	tlb_isb();
}

// Make a second-level entry visible to the table walker: clean its line to
// memory when the walks do not snoop the data cache, then order it.
inline void flush_pmd_entry(u64 *pmd)
{
	if (tlb_flag(TLB_DCLEAN))
		__tlb_op(dc_clean, (unsigned long)pmd);
	tlb_dsb_st();
}
inline void clean_pmd_entry(u64 *pmd)
{
	if (tlb_flag(TLB_DCLEAN))
		__tlb_op(dc_clean, (unsigned long)pmd);
}

// All CPUs (inner shareable) or, on a uniprocessor, the local forms.
void flush_tlb_all(void);
void flush_tlb_mm(struct mm_struct *mm);
void flush_tlb_page(struct vm_area_struct *vma, unsigned long uaddr);
void flush_tlb_kernel_page(unsigned long kaddr);
void flush_tlb_range(struct vm_area_struct *vma, unsigned long start, unsigned long end);
void flush_tlb_kernel_range(unsigned long start, unsigned long end);
void flush_bp_all(void);
void local_flush_tlb_kernel_range(unsigned long start, unsigned long end);

KERNEL_END
#endif
