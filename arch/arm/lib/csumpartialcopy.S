// __wsum csum_partial_copy_nocheck(const void *src, void *dst, int len)
#include "asm/assembler.h"

	.syntax unified
	.arm
	.text

.macro	load1 reg
	ldrb	\reg, [r0], #1
.endm
.macro	load4 reg
	ldr	\reg, [r0], #4
.endm
.macro	csum_enter
.endm
.macro	csum_exit
.endm

ENTRY(csum_partial_copy_nocheck)
#include "csumpartialcopygeneric.inc"
ENDPROC(csum_partial_copy_nocheck)
