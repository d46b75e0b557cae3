/*
 * The ARMv7 TLB operation record. Its flag word says which forms the
 * maintenance code uses: inner shareable on a multiprocessor, local ones
 * once the boot code found a single CPU. The range operations are in
 * tlb.cpp.
 */
#include "asm/assembler.h"
#include "asm/tlbflush.h"

	.arch armv7-a
	.arch_extension mp
	.arm

	.data
	.align	2
	.globl	v7wbi_tlb_fns
	.type	v7wbi_tlb_fns, %object
v7wbi_tlb_fns:
	.long	v7wbi_flush_user_tlb_range
	.long	v7wbi_flush_kern_tlb_range
	ALT_SMP(.long TLB_V7_SMP_FLAGS)
	ALT_UP(.long TLB_V7_UP_FLAGS)
	.size	v7wbi_tlb_fns, . - v7wbi_tlb_fns
