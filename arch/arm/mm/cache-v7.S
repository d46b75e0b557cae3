/*
 * ARMv7 cache maintenance. The data cache does not alias, so the user-side
 * flushes have nothing to do; maintenance by set/way walks the levels the
 * cache level ID register reports.
 */
#include "asm/assembler.h"

	.arch armv7-a
	.arch_extension mp
	.arm
	.text

/*
 * Invalidate the level-1 data cache without cleaning it (CPU start, MMU off).
 * Uses only r0-r3 and r9: the boot set-up keeps its state in the others.
 */
ENTRY(v7_invalidate_l1)
	mov	r0, #0
	mcr	p15, 2, r0, c0, c0, 0		@ select L1 data cache
	isb
	mrc	p15, 1, r0, c0, c0, 0		@ its size ID
	ubfx	r2, r0, #13, #15		@ sets - 1
	ubfx	r3, r0, #3, #10			@ ways - 1
	and	r0, r0, #7
	add	r0, r0, #4			@ log2 of the line size
	lsl	r2, r2, r0			@ highest set, in place
	mov	r1, #1
	lsl	r0, r1, r0			@ set step
	clz	r9, r3
	cmp	r3, #0
	moveq	r9, #0				@ one way: no way bits
	lsl	r3, r3, r9			@ highest way, in place
	lsl	r1, r1, r9			@ way step
1:	add	r9, r3, r2
2:	mcr	p15, 0, r9, c7, c6, 2		@ invalidate by set/way
	cmp	r9, r3
	sub	r9, r9, r0
	bhi	2b
	subs	r3, r3, r1
	bcs	1b
	dsb	st
	isb
	bx	lr
ENDPROC(v7_invalidate_l1)

/* Invalidate the I-cache (inner shareable) and the branch predictor. */
ENTRY(v7_flush_icache_all)
	mov	r0, #0
	ALT_SMP(mcr p15, 0, r0, c7, c1, 0)	@ ICIALLUIS
	ALT_UP(mcr p15, 0, r0, c7, c5, 0)	@ ICIALLU
	bx	lr
ENDPROC(v7_flush_icache_all)

/*
 * Clean and invalidate by set/way every data or unified level below the
 * level of coherency (r0 = 24) or of unification inner shareable (r0 = 21).
 */
v7_flush_levels:
	push	{r4-r7, r9-r11}
	dmb
	mrc	p15, 1, r3, c0, c0, 1		@ cache level ID
	lsr	r10, r3, r0
	and	r10, r10, #7			@ levels to handle
	teq	r0, #21
	bne	1f
	teq	r10, #0
	bne	1f
	mrc	p15, 0, r2, c0, c0, 0		@ Cortex-A9 r0: one level
	lsr	r2, r2, #4
	ldr	r1, =0x410fc09
	teq	r2, r1
	moveq	r10, #1
1:	lsl	r10, r10, #1			@ levels * 2
	mov	r11, #0				@ level * 2
2:	cmp	r11, r10
	bhs	5f
	add	r2, r11, r11, lsr #1		@ level * 3
	lsr	r1, r3, r2
	and	r1, r1, #7			@ cache type of this level
	cmp	r1, #2
	blo	4f				@ no data cache
	mcr	p15, 2, r11, c0, c0, 0		@ select the level
	isb
	mrc	p15, 1, r1, c0, c0, 0
	and	r2, r1, #7
	add	r2, r2, #4			@ line shift
	ubfx	r4, r1, #3, #10			@ highest way
	clz	r5, r4
	ubfx	r7, r1, #13, #15		@ highest set
	mov	r9, r4
3:	mov	r6, r7
6:	orr	r1, r11, r9, lsl r5
	orr	r1, r1, r6, lsl r2
	mcr	p15, 0, r1, c7, c14, 2		@ clean and invalidate by set/way
	subs	r6, r6, #1
	bge	6b
	subs	r9, r9, #1
	bge	3b
4:	add	r11, r11, #2
	b	2b
5:	mov	r11, #0
	mcr	p15, 2, r11, c0, c0, 0
	dsb	st
	isb
	pop	{r4-r7, r9-r11}
	bx	lr
	.ltorg
ENDPROC(v7_flush_levels)

ENTRY(v7_flush_dcache_all)
	mov	r0, #24
	b	v7_flush_levels
ENDPROC(v7_flush_dcache_all)

ENTRY(v7_flush_dcache_louis)
	mov	r0, #21
	b	v7_flush_levels
ENDPROC(v7_flush_dcache_louis)

ENTRY(v7_flush_kern_cache_all)
	push	{lr}
	bl	v7_flush_dcache_all
	mov	r0, #0
	ALT_SMP(mcr p15, 0, r0, c7, c1, 0)
	ALT_UP(mcr p15, 0, r0, c7, c5, 0)
	pop	{pc}
ENDPROC(v7_flush_kern_cache_all)

ENTRY(v7_flush_kern_cache_louis)
	push	{lr}
	bl	v7_flush_dcache_louis
	mov	r0, #0
	ALT_SMP(mcr p15, 0, r0, c7, c1, 0)
	ALT_UP(mcr p15, 0, r0, c7, c5, 0)
	pop	{pc}
ENDPROC(v7_flush_kern_cache_louis)

ENTRY(v7_flush_user_cache_all)
ENTRY(v7_flush_user_cache_range)
	bx	lr
ENDPROC(v7_flush_user_cache_range)

/* r2 = data line size, r3 = line mask. */
.macro	dcache_line rline, rmask
	mrc	p15, 0, \rline, c0, c0, 1
	ubfx	\rline, \rline, #16, #4
	mov	\rmask, #4
	lsl	\rline, \rmask, \rline
	sub	\rmask, \rline, #1
.endm

/*
 * Make [r0, r1) coherent between data and instruction caches. Kernel
 * ranges only until user-access fault fix-ups exist.
 */
ENTRY(v7_coherent_kern_range)
ENTRY(v7_coherent_user_range)
	dcache_line r2, r3
	bic	r12, r0, r3
1:	mcr	p15, 0, r12, c7, c11, 1		@ clean D line to PoU
	add	r12, r12, r2
	cmp	r12, r1
	blo	1b
	dsb	ishst
	mrc	p15, 0, r2, c0, c0, 1
	and	r2, r2, #0xf
	mov	r3, #4
	lsl	r2, r3, r2			@ I line size
	sub	r3, r2, #1
	bic	r12, r0, r3
2:	mcr	p15, 0, r12, c7, c5, 1		@ invalidate I line to PoU
	add	r12, r12, r2
	cmp	r12, r1
	blo	2b
	mov	r0, #0
	ALT_SMP(mcr p15, 0, r0, c7, c1, 6)	@ BPIALLIS
	ALT_UP(mcr p15, 0, r0, c7, c5, 6)	@ BPIALL
	dsb	ishst
	isb
	bx	lr
ENDPROC(v7_coherent_user_range)

/* Clean and invalidate [r0, r0 + r1). */
ENTRY(v7_flush_kern_dcache_area)
	dcache_line r2, r3
	add	r1, r0, r1
	bic	r0, r0, r3
1:	mcr	p15, 0, r0, c7, c14, 1
	add	r0, r0, r2
	cmp	r0, r1
	blo	1b
	dsb	st
	bx	lr
ENDPROC(v7_flush_kern_dcache_area)

/* Invalidate [r0, r1); partial lines at either end are cleaned first. */
ENTRY(v7_dma_inv_range)
	dcache_line r2, r3
	tst	r0, r3
	bic	r0, r0, r3
	mcrne	p15, 0, r0, c7, c14, 1
	addne	r0, r0, r2
	tst	r1, r3
	bic	r1, r1, r3
	mcrne	p15, 0, r1, c7, c14, 1
1:	cmp	r0, r1
	mcrlo	p15, 0, r0, c7, c6, 1
	addlo	r0, r0, r2
	blo	1b
	dsb	st
	bx	lr
ENDPROC(v7_dma_inv_range)

ENTRY(v7_dma_clean_range)
	dcache_line r2, r3
	bic	r0, r0, r3
1:	mcr	p15, 0, r0, c7, c10, 1
	add	r0, r0, r2
	cmp	r0, r1
	blo	1b
	dsb	st
	bx	lr
ENDPROC(v7_dma_clean_range)

ENTRY(v7_dma_flush_range)
	dcache_line r2, r3
	bic	r0, r0, r3
1:	mcr	p15, 0, r0, c7, c14, 1
	add	r0, r0, r2
	cmp	r0, r1
	blo	1b
	dsb	st
	bx	lr
ENDPROC(v7_dma_flush_range)

/* (start, size, dir): 2 = from the device. */
ENTRY(v7_dma_map_area)
	add	r1, r1, r0
	teq	r2, #2
	beq	v7_dma_inv_range
	b	v7_dma_clean_range
ENDPROC(v7_dma_map_area)

ENTRY(v7_dma_unmap_area)
	add	r1, r1, r0
	teq	r2, #1				@ to the device: nothing
	bne	v7_dma_inv_range
	bx	lr
ENDPROC(v7_dma_unmap_area)

	.section ".rodata"
	.align	2
.macro	define_cache_functions name
	.globl	\name\()_cache_fns
	.type	\name\()_cache_fns, %object
\name\()_cache_fns:
	.long	v7_flush_icache_all
	.long	v7_flush_kern_cache_all
	.long	v7_flush_kern_cache_louis
	.long	v7_flush_user_cache_all
	.long	v7_flush_user_cache_range
	.long	v7_coherent_kern_range
	.long	v7_coherent_user_range
	.long	v7_flush_kern_dcache_area
	.long	v7_dma_map_area
	.long	v7_dma_unmap_area
	.long	v7_dma_flush_range
	.size	\name\()_cache_fns, . - \name\()_cache_fns
.endm
	define_cache_functions v7
	define_cache_functions b15
