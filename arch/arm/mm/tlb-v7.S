/*
 * ARMv7 TLB range invalidation, broadcast to the inner-shareable domain.
 */
#include "asm/assembler.h"
#include "asm/tlbflush.h"

	.arch armv7-a
	.arch_extension mp
	.arm
	.text

/*
 * (start, end, vma). Until address spaces carry ASIDs the pages are
 * invalidated for every ASID, which covers the one the area uses.
 */
ENTRY(v7wbi_flush_user_tlb_range)
	dsb	ish
	lsr	r0, r0, #12
	lsl	r0, r0, #12
1:	ALT_SMP(mcr p15, 0, r0, c8, c3, 3)	@ TLBIMVAAIS
	ALT_UP(mcr p15, 0, r0, c8, c7, 3)	@ TLBIMVAA
	add	r0, r0, #4096
	cmp	r0, r1
	blo	1b
	dsb	ish
	bx	lr
ENDPROC(v7wbi_flush_user_tlb_range)

ENTRY(v7wbi_flush_kern_tlb_range)
	dsb	ish
	lsr	r0, r0, #12
	lsl	r0, r0, #12
1:	ALT_SMP(mcr p15, 0, r0, c8, c3, 1)
	ALT_UP(mcr p15, 0, r0, c8, c7, 1)
	add	r0, r0, #4096
	cmp	r0, r1
	blo	1b
	dsb	ish
	isb
	bx	lr
ENDPROC(v7wbi_flush_kern_tlb_range)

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
