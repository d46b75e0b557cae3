// Fixed-size reads from user memory.
//   int __get_user_N(const void __user *addr, unsigned long limit, uN *val)
// r0 = addr, r1 = limit (last valid address), r2 = where the value goes.
// Returns 0, or -EFAULT with the value 0 when [addr, addr + N) passes the
// limit or the load faults. A failing check also replaces the address by 0
// before a speculation barrier, so a mispredicted branch never loads from
// a kernel address. User access must be open.
#include "asm/assembler.h"
#include "asm/extable.h"

	.syntax unified
	.arm
	.text

.macro	range_check n, bad
	sub	r3, r1, #(\n - 1)
	cmp	r0, r3
	movhi	r0, #0
	CSDB
	bhi	\bad
.endm

ENTRY(__get_user_1)
	range_check 1, __get_user_bad1
1:	ldrb	r3, [r0]
	strb	r3, [r2]
	mov	r0, #0
	ret_lr
ENDPROC(__get_user_1)
	uaccess_entry 1b, __get_user_bad1

ENTRY(__get_user_2)
	range_check 2, __get_user_bad2
1:	ldrh	r3, [r0]
	strh	r3, [r2]
	mov	r0, #0
	ret_lr
ENDPROC(__get_user_2)
	uaccess_entry 1b, __get_user_bad2

ENTRY(__get_user_4)
	range_check 4, __get_user_bad
1:	ldr	r3, [r0]
	str	r3, [r2]
	mov	r0, #0
	ret_lr
ENDPROC(__get_user_4)
	uaccess_entry 1b, __get_user_bad

ENTRY(__get_user_8)
	range_check 8, __get_user_bad8
1:	ldr	r3, [r0]
2:	ldr	r12, [r0, #4]
	str	r3, [r2]
	str	r12, [r2, #4]
	mov	r0, #0
	ret_lr
ENDPROC(__get_user_8)
	uaccess_entry 1b, __get_user_bad8
	uaccess_entry 2b, __get_user_bad8

// Fix-ups: a zero value and -EFAULT.
__get_user_bad1:
	mov	r3, #0
	strb	r3, [r2]
	mvn	r0, #13
	ret_lr
__get_user_bad2:
	mov	r3, #0
	strh	r3, [r2]
	mvn	r0, #13
	ret_lr
ENTRY(__get_user_bad)
	mov	r3, #0
	str	r3, [r2]
	mvn	r0, #13
	ret_lr
ENDPROC(__get_user_bad)
ENTRY(__get_user_bad8)
	mov	r3, #0
	str	r3, [r2]
	str	r3, [r2, #4]
	mvn	r0, #13
	ret_lr
ENDPROC(__get_user_bad8)
