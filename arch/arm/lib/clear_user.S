// __clear_user_std: the fault-tolerant clear of user memory.
//   unsigned long __clear_user_std(void __user *addr, unsigned long n)
// Returns 0, or n (the whole request) on any fault, however much was
// already cleared. User access must be open.
#include "asm/assembler.h"
#include "asm/extable.h"

	.syntax unified
	.arm
	.text

.macro	ust insn, args:vararg
9999:	\insn	\args
	uaccess_entry 9999b, .Lclear_fault
.endm

ENTRY(__clear_user_std)
	mov	r12, r1			// the result on a fault
	mov	r2, #0
	mov	r3, #0
	cmp	r1, #4
	blo	.Ltail
	tst	r0, #1
	beq	1f
	ust	strb, r2, [r0], #1
	sub	r1, r1, #1
1:	tst	r0, #2
	beq	2f
	ust	strh, r2, [r0], #2
	sub	r1, r1, #2
2:	subs	r1, r1, #8
	blo	3f
	ust	str, r2, [r0], #4
	ust	str, r3, [r0], #4
	b	2b
3:	add	r1, r1, #8
.Ltail:
	tst	r1, #4
	beq	4f
	ust	str, r2, [r0], #4
4:	tst	r1, #2
	beq	5f
	ust	strh, r2, [r0], #2
5:	tst	r1, #1
	beq	6f
	ust	strb, r2, [r0]
6:	mov	r0, #0
	ret_lr
.Lclear_fault:
	mov	r0, r12
	ret_lr
ENDPROC(__clear_user_std)
