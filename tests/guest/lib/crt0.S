@ Program entry. The kernel starts us with sp at argc, followed by the
@ argv pointers, a null, the envp pointers and a null.
	.syntax unified
	.arm
	.text
	.globl	_start
	.type	_start, %function
_start:
	mov	fp, #0
	mov	lr, #0
	ldr	r0, [sp]		@ argc
	add	r1, sp, #4		@ argv
	add	r2, r1, r0, lsl #2
	add	r2, r2, #4		@ envp
	bic	sp, sp, #7		@ AAPCS: 8-byte aligned stack at calls
	bl	main
	bl	exit_group
	.size	_start, . - _start

	.section .note.GNU-stack, "", %progbits
