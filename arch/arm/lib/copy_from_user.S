// __copy_from_user_std: the fault-tolerant copy from user memory. Every
// load has an exception-table entry; stores go to kernel memory.
#include "asm/assembler.h"
#include "asm/extable.h"

	.syntax unified
	.arm
	.text

#define UPTR r1

.macro	ld1 reg
9999:	ldrb	\reg, [r1], #1
	uaccess_entry 9999b, .Lfault
.endm
.macro	ld4 reg
9999:	ldr	\reg, [r1], #4
	uaccess_entry 9999b, .Lfault
.endm
.macro	ld8w r1_, r2_, r3_, r4_, r5_, r6_, r7_, r8_
9999:	ldmia	r1!, {\r1_, \r2_, \r3_, \r4_, \r5_, \r6_, \r7_, \r8_}
	uaccess_entry 9999b, .Lfault
.endm
.macro	st1 reg
	strb	\reg, [r0], #1
.endm
.macro	st4 reg
	str	\reg, [r0], #4
.endm
.macro	st4w r1_, r2_, r3_, r4_
	stmia	r0!, {\r1_, \r2_, \r3_, \r4_}
.endm
.macro	st8w r1_, r2_, r3_, r4_, r5_, r6_, r7_, r8_
	stmia	r0!, {\r1_, \r2_, \r3_, \r4_, \r5_, \r6_, \r7_, \r8_}
.endm

ENTRY(__copy_from_user_std)
#include "copy_template.inc"
ENDPROC(__copy_from_user_std)
