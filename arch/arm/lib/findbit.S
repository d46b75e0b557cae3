@ First/next set or clear bit of a word array. r0 = bitmap, r1 = maxbit,
@ r2 = offset (next forms). Returns the bit number, or maxbit when none.
@ Whole words are read; a hit beyond maxbit in the last word is clamped.
	.syntax	unified
	.arm

.macro	fetch	rd, invert
	.if	\invert
	mvn	\rd, \rd
	.endif
.endm

.macro	findbit	first, next, invert
	.section .text.\first, "ax", %progbits
	.globl	\first
	.type	\first, %function
	.align	4
\first:
	mov	r2, #0
	teq	r1, #0
	beq	3f
1:	ldr	r3, [r0, r2, lsr #3]
	fetch	r3, \invert
	teq	r3, #0
	bne	4f
	add	r2, r2, #32
2:	cmp	r2, r1
	blo	1b
3:	mov	r0, r1
	bx	lr
4:	rbit	r3, r3
	clz	r3, r3
	add	r0, r2, r3
	cmp	r1, r0
	movlo	r0, r1
	bx	lr
	.size	\first, . - \first

	.globl	\next
	.type	\next, %function
	.align	4
\next:
	cmp	r2, r1
	bhs	3b
	ands	ip, r2, #31
	beq	1b
	mov	r3, r2, lsr #5
	ldr	r3, [r0, r3, lsl #2]
	fetch	r3, \invert
	movs	r3, r3, lsr ip
	bne	4b
	orr	r2, r2, #31
	add	r2, r2, #1
	b	2b
	.size	\next, . - \next
.endm

	findbit	_find_first_bit_le, _find_next_bit_le, 0
	findbit	_find_first_zero_bit_le, _find_next_zero_bit_le, 1
