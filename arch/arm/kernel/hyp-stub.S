/*
 * Minimal hypervisor stub, left installed when the firmware enters the
 * kernel in HYP mode: it only lets the kernel come back to HYP mode
 * (soft restart). Runs with the MMU off.
 */
#include "asm/assembler.h"
#include "asm/ptrace.h"

#define HVC_SOFT_RESTART 1
#define HVC_STUB_ERR 0x0badca11

	.arch armv7-a
	.arch_extension virt
	.arm
	.text

/* Boot CPU: record its mode in __boot_cpu_mode, then as for the others. */
ENTRY(__hyp_stub_install)
	adr	r12, 1f
	ldr	r3, [r12]
	sub	r12, r12, r3			@ physical - virtual
	ldr	r3, =__boot_cpu_mode
	add	r3, r3, r12
	mrs	r12, cpsr
	and	r12, r12, #MODE_MASK
	str	r12, [r3]
	b	__hyp_stub_install_secondary
	.align	2
1:	.long	.
	.ltorg
ENDPROC(__hyp_stub_install)

/* Every CPU: flag a mode different from the boot CPU's, set up HYP if in it. */
ENTRY(__hyp_stub_install_secondary)
	adr	r12, 1f
	ldr	r3, [r12]
	sub	r12, r12, r3
	ldr	r3, =__boot_cpu_mode
	add	r3, r3, r12
	mrs	r12, cpsr
	and	r12, r12, #MODE_MASK
	ldr	r0, [r3]
	and	r0, r0, #MODE_MASK
	teq	r0, r12
	beq	2f
	ldr	r0, [r3]
	orr	r0, r0, #(1 << 31)		@ inconsistent boot modes
	str	r0, [r3]
	bx	lr
2:	teq	r12, #HYP_MODE
	bxne	lr

	adr	r0, __hyp_stub_vectors
	mcr	p15, 4, r0, c12, c0, 0		@ HVBAR
	mov	r0, #0
	mcr	p15, 4, r0, c1, c1, 0		@ HCR
	mcr	p15, 4, r0, c1, c1, 3		@ HSTR
	mcr	p15, 4, r0, c1, c1, 2		@ HCPTR
	mcr	p15, 4, r0, c1, c0, 0		@ HSCTLR
	mrc	p15, 4, r0, c1, c1, 1		@ HDCR
	and	r0, r0, #0x1f			@ keep HPMN only
	mcr	p15, 4, r0, c1, c1, 1

	mrc	p15, 0, r0, c1, c0, 0		@ SCTLR
	orr	r0, r0, #(1 << 5)		@ CP15 barriers enabled
	bic	r0, r0, #(1 << 7)
	bic	r0, r0, #(1 << 8)
	bic	r0, r0, #(1 << 19)
	bic	r0, r0, #(1 << 20)
	mcr	p15, 0, r0, c1, c0, 0

	mrc	p15, 0, r0, c0, c0, 0		@ MIDR -> VPIDR
	mcr	p15, 4, r0, c0, c0, 0
	mrc	p15, 0, r0, c0, c0, 5		@ MPIDR -> VMPIDR
	mcr	p15, 4, r0, c0, c0, 5

	mrc	p15, 0, r0, c0, c1, 1		@ ID_PFR1
	ubfx	r0, r0, #16, #4
	teq	r0, #0				@ generic timer?
	beq	3f
	mrc	p15, 4, r0, c14, c1, 0		@ CNTHCTL
	orr	r0, r0, #3			@ PL1 physical counter and timer
	mcr	p15, 4, r0, c14, c1, 0
	mov	r0, #0
	mcrr	p15, 4, r0, r0, c14		@ CNTVOFF = 0
	mcr	p15, 0, r0, c14, c3, 1		@ virtual timer off
3:	bx	lr
	.align	2
1:	.long	.
	.ltorg
ENDPROC(__hyp_stub_install_secondary)

__hyp_stub_do_trap:
	teq	r0, #HVC_SOFT_RESTART
	bne	1f
	bx	r1				@ continue at r1 in HYP mode
1:	ldr	r0, =HVC_STUB_ERR
	eret
	.ltorg
ENDPROC(__hyp_stub_do_trap)

/* Back to HYP mode at addr (r0); only returns if the stub is not there. */
ENTRY(__hyp_soft_restart)
	mov	r1, r0
	mov	r0, #HVC_SOFT_RESTART
	hvc	#0
	bx	lr
ENDPROC(__hyp_soft_restart)

	.align	5
	.globl	__hyp_stub_vectors
__hyp_stub_vectors:
__hyp_stub_reset:	b	.
__hyp_stub_und:		b	.
__hyp_stub_svc:		b	.
__hyp_stub_pabort:	b	.
__hyp_stub_dabort:	b	.
__hyp_stub_trap:	b	__hyp_stub_do_trap
__hyp_stub_irq:		b	.
__hyp_stub_fiq:		b	.
ENDPROC(__hyp_stub_vectors)

	.data
	.align	2
	.globl	__boot_cpu_mode
__boot_cpu_mode:
	.long	0
