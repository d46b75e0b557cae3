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

@ void vfp_save_state(struct vfp_hw_state *state, u32 fpexc)
@ D0-D15, D16-D31 when the unit has 32 registers, then fpexc, FPSCR and,
@ when fpexc says they are valid, FPINST and FPINST2.
ENTRY(vfp_save_state)
	vstmia	r0!, {d0-d15}
	vmrs	r2, mvfr0
	and	r2, r2, #0xf
	cmp	r2, #2
	vstmiaeq r0!, {d16-d31}
	addne	r0, r0, #128
	vmrs	r2, fpscr
	tst	r1, #(1 << 31)			@ FPEXC_EX
	vmrsne	r3, fpinst
	tstne	r1, #(1 << 28)			@ FPEXC_FP2V
	vmrsne	r12, fpinst2
	stmia	r0, {r1, r2, r3, r12}
	bx	lr
ENDPROC(vfp_save_state)

@ u32 vfp_load_state(struct vfp_hw_state *state): the registers, FPINST and
@ FPINST2 when the saved FPEXC says so, then FPSCR; returns the saved FPEXC.
ENTRY(vfp_load_state)
	vldmia	r0!, {d0-d15}
	vmrs	r1, mvfr0
	and	r1, r1, #0xf
	cmp	r1, #2
	vldmiaeq r0!, {d16-d31}
	addne	r0, r0, #128
	ldmia	r0, {r0-r3}			@ fpexc, fpscr, fpinst, fpinst2
	tst	r0, #(1 << 31)			@ FPEXC_EX
	vmsrne	fpinst, r2
	tstne	r0, #(1 << 28)			@ FPEXC_FP2V
	vmsrne	fpinst2, r3
	vmsr	fpscr, r1
	bx	lr
ENDPROC(vfp_load_state)
