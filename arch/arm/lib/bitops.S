@ Atomic single-bit operations on a word array: r0 = bit number, r1 = the
@ (4-byte aligned) bitmap. A misaligned bitmap is a caller bug: the store to
@ address 1..3 faults, so the oops names the caller and memory is untouched.
	.syntax	unified
	.arm
	.arch_extension	mp

@ Common head: r1 := word address, r3 := mask.
.macro	bitop_prologue
	ands	ip, r1, #3
	strbne	r1, [ip]
	and	r3, r0, #31
	mov	r0, r0, lsr #5
	add	r1, r1, r0, lsl #2
	mov	r2, #1
	mov	r3, r2, lsl r3
	pldw	[r1]
.endm

.macro	bitop name, instr
	.section .text.\name, "ax", %progbits
	.globl	\name
	.type	\name, %function
	.align	4
\name:
	bitop_prologue
1:	ldrex	r2, [r1]
	\instr	r2, r2, r3
	strex	r0, r2, [r1]
	cmp	r0, #0
	bne	1b
	bx	lr
	.size	\name, . - \name
.endm

@ Fully ordered test-and forms; set and clear skip the store when the bit
@ already has the wanted value (skip = the condition that needs no change).
.macro	testop name, instr, skip
	.section .text.\name, "ax", %progbits
	.globl	\name
	.type	\name, %function
	.align	4
\name:
	bitop_prologue
	dmb	ish
1:	ldrex	r2, [r1]
	ands	r0, r2, r3
	.ifnb	\skip
	b\skip	2f
	.endif
	\instr	r2, r2, r3
	strex	ip, r2, [r1]
	cmp	ip, #0
	bne	1b
2:	dmb	ish
	cmp	r0, #0
	movne	r0, #1
	bx	lr
	.size	\name, . - \name
.endm

	bitop	_set_bit, orr
	bitop	_clear_bit, bic
	bitop	_change_bit, eor
	testop	_test_and_set_bit, orr, ne
	testop	_test_and_clear_bit, bic, eq
	testop	_test_and_change_bit, eor
	testop	_sync_test_and_set_bit, orr, ne
	testop	_sync_test_and_clear_bit, bic, eq
	testop	_sync_test_and_change_bit, eor
