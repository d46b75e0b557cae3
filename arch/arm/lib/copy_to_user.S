// __copy_to_user_std: the fault-tolerant copy to user memory. Every store
// has an exception-table entry; loads come from kernel memory.
#include "asm/assembler.h"
#include "asm/extable.h"

	.syntax unified
	.arm
	.text

#define UPTR r0

.macro	ld1 reg
	ldrb	\reg, [r1], #1
.endm
.macro	ld4 reg
	ldr	\reg, [r1], #4
.endm
.macro	ld8w r1_, r2_, r3_, r4_, r5_, r6_, r7_, r8_
	ldmia	r1!, {\r1_, \r2_, \r3_, \r4_, \r5_, \r6_, \r7_, \r8_}
.endm
.macro	st1 reg
9999:	strb	\reg, [r0], #1
	uaccess_entry 9999b, .Lfault
.endm
.macro	st4 reg
9999:	str	\reg, [r0], #4
	uaccess_entry 9999b, .Lfault
.endm
.macro	st4w r1_, r2_, r3_, r4_
9999:	stmia	r0!, {\r1_, \r2_, \r3_, \r4_}
	uaccess_entry 9999b, .Lfault
.endm
.macro	st8w r1_, r2_, r3_, r4_, r5_, r6_, r7_, r8_
9999:	stmia	r0!, {\r1_, \r2_, \r3_, \r4_, \r5_, \r6_, \r7_, \r8_}
	uaccess_entry 9999b, .Lfault
.endm

ENTRY(__copy_to_user_std)
#include "copy_template.inc"
ENDPROC(__copy_to_user_std)
