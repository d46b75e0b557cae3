@ VFP register access for the emulator: one short routine per register,
@ reached through a computed branch on the register number. Only this file
@ (and the state save/restore code) may use VFP instructions.
#include "asm/assembler.h"

	.syntax	unified
	.arm
	.fpu	neon-vfpv4
	.text

@ u32 vfp_get_float(unsigned int reg)
ENTRY(vfp_get_float)
	add	pc, pc, r0, lsl #3
	mov	r0, r0
	.irp	dr, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
	vmov	r0, s\dr
	bx	lr
	.endr
ENDPROC(vfp_get_float)

@ void vfp_put_float(u32 val, unsigned int reg)
ENTRY(vfp_put_float)
	add	pc, pc, r1, lsl #3
	mov	r0, r0
	.irp	dr, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
	vmov	s\dr, r0
	bx	lr
	.endr
ENDPROC(vfp_put_float)

@ u64 vfp_get_double(unsigned int reg); register 32 reads as zero.
ENTRY(vfp_get_double)
	add	pc, pc, r0, lsl #3
	mov	r0, r0
	.irp	dr, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
	vmov	r0, r1, d\dr
	bx	lr
	.endr
	mov	r0, #0
	mov	r1, #0
	bx	lr
ENDPROC(vfp_get_double)

@ void vfp_put_double(u64 val, unsigned int reg)
ENTRY(vfp_put_double)
	add	pc, pc, r2, lsl #3
	mov	r0, r0
	.irp	dr, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
	vmov	d\dr, r0, r1
	bx	lr
	.endr
ENDPROC(vfp_put_double)
