// TLB and branch-predictor maintenance across the CPUs. The hardware
// broadcasts inner-shareable maintenance on these processors; on a single
// CPU the flag word selects the local forms instead.
#include "asm/tlbflush.h"
#include "asm/pgtable.h"
#include "morva/sched.h"
#include "morva/mm_fault.h"

KERNEL_BEGIN

// The inner-shareable form when the flag word has it, else the local one
// when it has that.
#define tlb_op_either(is_flag, is_op, local_flag, local_op, arg) \
	do {                                                     \
		if (tlb_flag(is_flag))                               \
			__tlb_op(is_op, arg);                            \
		else if (tlb_flag(local_flag))                       \
			__tlb_op(local_op, arg);                         \
	} while (0)

// Copied from the processor record at boot.
struct cpu_tlb_fns cpu_tlb;

unsigned int mm_asid(const struct mm_struct *mm)
{
	return (unsigned int)(atomic64_read(const_cast<atomic64_t *>(&mm->context.id)) & 0xff);
}

// Each page of [start, end) from start rounded down: invalidate by address
// with the ASID in bits 7:0.
void v7wbi_flush_user_tlb_range(unsigned long start, unsigned long end, struct vm_area_struct *vma)
{
	const unsigned long asid = mm_asid(vma->vm_mm);
	tlb_dsb_st();
	for (unsigned long a = start & PAGE_MASK; a < end; a += PAGE_SIZE)
		tlb_op_either(TLB_V7_UIS_PAGE, tlb_inv_mva_is, ~0UL, tlb_inv_mva, a | asid);
	tlb_dsb();
}

void v7wbi_flush_kern_tlb_range(unsigned long start, unsigned long end)
{
	tlb_dsb_st();
	for (unsigned long a = start & PAGE_MASK; a < end; a += PAGE_SIZE)
		tlb_op_either(TLB_V7_UIS_PAGE, tlb_inv_mvaa_is, ~0UL, tlb_inv_mvaa, a);
	tlb_dsb();
	tlb_isb();
}

void local_flush_tlb_kernel_range(unsigned long start, unsigned long end)
{
	tlb_dsb_st();
	for (unsigned long a = start & PAGE_MASK; a < end; a += PAGE_SIZE)
		__tlb_op(tlb_inv_mvaa, a);
	tlb_dsb();
	tlb_isb();
}

void flush_tlb_all(void)
{
	tlb_dsb_st();
	tlb_op_either(TLB_V7_UIS_FULL, tlb_inv_all_is, TLB_V6_U_FULL | TLB_V6_I_FULL, tlb_inv_all, 0);
	tlb_dsb();
	tlb_isb();
}

void flush_tlb_mm(struct mm_struct *mm)
{
	const unsigned long asid = mm_asid(mm);
	tlb_dsb_st();
	tlb_op_either(TLB_V7_UIS_ASID, tlb_inv_asid_is, TLB_V6_U_ASID, tlb_inv_asid, asid);
	tlb_dsb();
}

void flush_tlb_page(struct vm_area_struct *vma, unsigned long uaddr)
{
	const unsigned long arg = (uaddr & PAGE_MASK) | mm_asid(vma->vm_mm);
	tlb_dsb_st();
	tlb_op_either(TLB_V7_UIS_PAGE, tlb_inv_mva_is, TLB_V6_U_PAGE, tlb_inv_mva, arg);
	tlb_dsb();
}

void flush_tlb_kernel_page(unsigned long kaddr)
{
	kaddr &= PAGE_MASK;
	tlb_dsb_st();
	tlb_op_either(TLB_V7_UIS_PAGE, tlb_inv_mvaa_is, TLB_V6_U_PAGE, tlb_inv_mvaa, kaddr);
	tlb_dsb();
	tlb_isb();
}

void flush_tlb_range(struct vm_area_struct *vma, unsigned long start, unsigned long end)
{
	cpu_tlb.flush_user_range(start, end, vma);
}

void flush_tlb_kernel_range(unsigned long start, unsigned long end)
{
	cpu_tlb.flush_kern_range(start, end);
}

void flush_bp_all(void)
{
	tlb_op_either(TLB_V7_UIS_BP, bp_inv_all_is, TLB_V6_BP, bp_inv_all, 0);
	tlb_isb();
}

KERNEL_END
