// __wsum csum_partial(const void *buff, int len, __wsum sum)
// r0 = buff, r1 = len, r2 = sum. The buffer is summed in 16-bit lanes of
// its aligned address; for an odd start that is the byte-swapped sum, so
// the incoming sum is rotated by 8 first and the result rotated back. The
// carry chain runs unbroken: only flag-preserving tests sit between the
// additions.
#include "asm/assembler.h"

	.syntax unified
	.arm
	.text

ENTRY(csum_partial)
	cmp	r1, #8
	blo	.Lshort
	push	{r4-r7, lr}
	mov	r7, r0			// start address, for the final rotate
	tst	r0, #1
	movne	r2, r2, ror #8
	adds	r2, r2, #0		// clear the carry
	tst	r0, #1
	beq	1f
	ldrb	r3, [r0], #1
	sub	r1, r1, #1
	adcs	r2, r2, r3, lsl #8
1:	tst	r0, #2
	beq	2f
	ldrh	r3, [r0], #2
	sub	r1, r1, #2
	adcs	r2, r2, r3
2:	bics	ip, r1, #31
	beq	4f
3:	ldmia	r0!, {r3, r4, r5, r6}
	adcs	r2, r2, r3
	adcs	r2, r2, r4
	adcs	r2, r2, r5
	adcs	r2, r2, r6
	ldmia	r0!, {r3, r4, r5, r6}
	adcs	r2, r2, r3
	adcs	r2, r2, r4
	adcs	r2, r2, r5
	adcs	r2, r2, r6
	sub	ip, ip, #32
	teq	ip, #0
	bne	3b
4:	ands	ip, r1, #0x1c
	beq	6f
5:	ldr	r3, [r0], #4
	adcs	r2, r2, r3
	sub	ip, ip, #4
	teq	ip, #0
	bne	5b
6:	and	r1, r1, #3
	b	.Ltail

	// Fewer than 8 bytes.
.Lshort:
	teq	r1, #0
	moveq	r0, r2
	bxeq	lr
	push	{r4-r7, lr}
	mov	r7, r0
	tst	r0, #1
	movne	r2, r2, ror #8
	adds	r2, r2, #0
	tst	r0, #1
	beq	.Ltail
	ldrb	r3, [r0], #1
	sub	r1, r1, #1
	adcs	r2, r2, r3, lsl #8

	// 16-bit words while len & 6, then a last byte as a low byte.
.Ltail:
	tst	r1, #6
	beq	7f
	ldrh	r3, [r0], #2
	sub	r1, r1, #2
	adcs	r2, r2, r3
	b	.Ltail
7:	tst	r1, #1
	beq	8f
	ldrb	r3, [r0]
	adcs	r2, r2, r3
8:	adc	r0, r2, #0
	tst	r7, #1
	movne	r0, r0, ror #8
	pop	{r4-r7, pc}
ENDPROC(csum_partial)
