// Fixed-size writes to user memory.
//   int __put_user_N(void __user *addr, unsigned long limit, uN val)
// r0 = addr, r1 = limit (last valid address), r2 = value (r2/r3 = low/high
// word for N = 8). Returns 0, or -EFAULT when [addr, addr + N) passes the
// limit or a store faults. A failing check replaces the address by 0 before
// a speculation barrier. User access must be open.
#include "asm/assembler.h"
#include "asm/extable.h"

	.syntax unified
	.arm
	.text

.macro	range_check n
	sub	r12, r1, #(\n - 1)
	cmp	r0, r12
	movhi	r0, #0
	CSDB
	bhi	__put_user_bad
.endm

ENTRY(__put_user_1)
	range_check 1
1:	strb	r2, [r0]
	mov	r0, #0
	ret_lr
ENDPROC(__put_user_1)
	uaccess_entry 1b, __put_user_bad

ENTRY(__put_user_2)
	range_check 2
1:	strh	r2, [r0]
	mov	r0, #0
	ret_lr
ENDPROC(__put_user_2)
	uaccess_entry 1b, __put_user_bad

ENTRY(__put_user_4)
	range_check 4
1:	str	r2, [r0]
	mov	r0, #0
	ret_lr
ENDPROC(__put_user_4)
	uaccess_entry 1b, __put_user_bad

ENTRY(__put_user_8)
	range_check 8
1:	str	r2, [r0]
2:	str	r3, [r0, #4]
	mov	r0, #0
	ret_lr
ENDPROC(__put_user_8)
	uaccess_entry 1b, __put_user_bad
	uaccess_entry 2b, __put_user_bad

ENTRY(__put_user_bad)
	mvn	r0, #13
	ret_lr
ENDPROC(__put_user_bad)
