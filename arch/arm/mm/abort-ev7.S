/*
 * The processor's abort decoders, entered from the exception entry with
 * the register frame in r2. The data-abort decoder also turns user access
 * off (the entry leaves that to it), so the handler runs with TTBR0 walks
 * disabled whatever the interrupted code had.
 */
#include "asm/assembler.h"
#include "asm/domain.h"

	.arch	armv7-a
	.syntax	unified
	.arm
	.text

/* v7_early_abort: do_DataAbort(DFAR, DFSR, regs). */
ENTRY(v7_early_abort)
	mrc	p15, 0, r1, c5, c0, 0		@ DFSR
	mrc	p15, 0, r0, c6, c0, 0		@ DFAR
	mrc	p15, 0, r3, c2, c0, 2		@ TTBCR: user access off
	orr	r3, r3, #(TTBCR_T0SZ_MASK | TTBCR_EPD0)
	orr	r3, r3, #TTBCR_A1
	mcr	p15, 0, r3, c2, c0, 2
	isb
	b	do_DataAbort
ENDPROC(v7_early_abort)

/* v7_pabort: do_PrefetchAbort(IFAR, IFSR, regs). */
ENTRY(v7_pabort)
	mrc	p15, 0, r0, c6, c0, 2		@ IFAR
	mrc	p15, 0, r1, c5, c0, 1		@ IFSR
	b	do_PrefetchAbort
ENDPROC(v7_pabort)
