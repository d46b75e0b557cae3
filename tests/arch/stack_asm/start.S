// Bare-metal start for the stack-switch test: a stack, main, and the exit
// status through semihosting.
	.syntax unified
	.arm
	.section .text.start
	.globl _start
_start:
	ldr	sp, =stack_top
	bl	main
	ldr	r1, =0x20026
	mov	r0, #0x18
	svc	0x123456
1:	b	1b

	.globl puts_sh
puts_sh:
	mov	r1, r0
	mov	r0, #4
	svc	0x123456
	bx	lr
