// int call_with_stack(int (*fn)(void *), void *arg, void *sp)
// Runs fn(arg) on the stack whose top is sp and returns its result on the
// caller's stack. fp keeps the caller's stack pointer across the call; the
// unwind annotations tell the unwinder to find the caller's frame there.
#include "asm/assembler.h"

	.syntax unified
	.arm
	.text

ENTRY(call_with_stack)
	.fnstart
	.save	{fp, lr}
	push	{fp, lr}
	.setfp	fp, sp
	mov	fp, sp
	mov	sp, r2
	mov	r2, r0
	mov	r0, r1
	blx	r2
	mov	sp, fp
	pop	{fp, pc}
	.fnend
ENDPROC(call_with_stack)
