/*
 * The FIQ-mode banked registers r8-r14, loaded from or stored to seven
 * consecutive words, with IRQs and FIQs masked while in FIQ mode.
 */
#include "asm/assembler.h"
#include "asm/ptrace.h"

	.arch	armv7-a
	.syntax	unified
	.arm
	.text

/* __set_fiq_regs(const unsigned long *r8_to_r14) */
ENTRY(__set_fiq_regs)
	mrs	r1, cpsr
	msr	cpsr_c, #(FIQ_MODE | PSR_I_BIT | PSR_F_BIT)
	ldmia	r0, {r8 - r14}
	msr	cpsr_c, r1
	bx	lr
ENDPROC(__set_fiq_regs)

/* __get_fiq_regs(unsigned long *r8_to_r14) */
ENTRY(__get_fiq_regs)
	mrs	r1, cpsr
	msr	cpsr_c, #(FIQ_MODE | PSR_I_BIT | PSR_F_BIT)
	stmia	r0, {r8 - r14}
	msr	cpsr_c, r1
	bx	lr
ENDPROC(__get_fiq_regs)
