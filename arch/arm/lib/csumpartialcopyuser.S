// __wsum csum_partial_copy_from_user(const void __user *src, void *dst, int len)
// Opens the user-access window for the whole copy (saving TTBCR in r9 and
// clearing EPD0, T0SZ and A1) and restores it on every exit. A fault on any
// user load returns 0; the bytes stored before it stay.
#include "asm/assembler.h"
#include "asm/extable.h"

	.syntax unified
	.arm
	.text

.macro	load1 reg
9999:	ldrb	\reg, [r0], #1
	uaccess_entry 9999b, .Lcsum_fault
.endm
.macro	load4 reg
9999:	ldr	\reg, [r0], #4
	uaccess_entry 9999b, .Lcsum_fault
.endm
.macro	csum_enter
	mrc	p15, 0, r9, c2, c0, 2
	bic	r4, r9, #0x87		// EPD0 and T0SZ
	bic	r4, r4, #0x400000	// A1
	mcr	p15, 0, r4, c2, c0, 2
	isb
.endm
.macro	csum_exit
	mcr	p15, 0, r9, c2, c0, 2
	isb
.endm

ENTRY(csum_partial_copy_from_user)
#include "csumpartialcopygeneric.inc"
.Lcsum_fault:
	mov	r0, #0
	csum_exit
	pop	{r4-r9, pc}
ENDPROC(csum_partial_copy_from_user)
