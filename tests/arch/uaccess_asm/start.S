// Bare-metal start for the assembly test: stacks, vectors with a data-abort
// handler that resumes at the exception-table fix-up, semihosting output.
	.syntax unified
	.arm
	.section .text.start
	.globl _start
_start:
	ldr	sp, =stack_top
	@ abort-mode stack
	cps	#0x17
	ldr	sp, =abt_stack_top
	cps	#0x13
	ldr	r0, =vectors
	mcr	p15, 0, r0, c12, c0, 0
	isb
	bl	main
	mov	r1, r0
	ldr	r1, =0x20026
	mov	r0, #0x18
	svc	0x123456
1:	b	1b

	.align 5
vectors:
	b	.
	b	.
	b	.
	b	.
	b	dabt
	b	.
	b	.
	b	.

dabt:
	push	{r0-r3, r12}
	sub	r0, lr, #8
	ldr	r1, =__start___ex_table
	ldr	r2, =__stop___ex_table
1:	cmp	r1, r2
	beq	2f
	ldr	r3, [r1], #8
	cmp	r3, r0
	bne	1b
	ldr	lr, [r1, #-4]
	ldr	r3, =abort_count
	ldr	r0, [r3]
	add	r0, r0, #1
	str	r0, [r3]
	pop	{r0-r3, r12}
	movs	pc, lr
2:	ldr	r0, =msg
	bl	puts_sh
3:	b	3b

	.globl puts_sh
puts_sh:
	mov	r1, r0
	mov	r0, #4
	svc	0x123456
	bx	lr
msg:	.asciz "unhandled abort\n"
