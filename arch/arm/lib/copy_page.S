// copy_page(to, from): one 4096-byte page between page-aligned kernel
// addresses, 128 bytes a round. The source is preloaded two cache lines
// ahead, but never in the last round, so no preload reaches the next page.
#include "asm/assembler.h"

	.syntax unified
	.arm
	.text

.macro	copy16
	ldmia	r1!, {r2, r3, r12, lr}
	stmia	r0!, {r2, r3, r12, lr}
.endm
.macro	copy128
	copy16
	copy16
	copy16
	copy16
	copy16
	copy16
	copy16
	copy16
.endm

ENTRY(copy_page)
	push	{r4, lr}
	pld	[r1, #0]
	pld	[r1, #64]
	mov	r4, #31
1:	pld	[r1, #128]
	pld	[r1, #192]
	copy128
	subs	r4, r4, #1
	bne	1b
	copy128
	pop	{r4, pc}
ENDPROC(copy_page)
