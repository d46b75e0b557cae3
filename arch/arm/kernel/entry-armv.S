/*
 * Exception entry: the vector tables, the stubs that leave the exception
 * modes, the kernel-mode and user-mode handlers, the user helper routines
 * at the top of the vector page, and __switch_to.
 *
 * The vector tables are linked at 0xffff0000 and the stubs at 0xffff1000
 * (their load addresses lie in the image's init data); early_trap_init
 * copies them there. Each stub saves r0, the corrected return address and
 * the saved status on its mode's 16-byte stack, switches to SVC mode and
 * jumps through a table indexed by the interrupted mode.
 */
#include "entry-header.inc"

	.arch	armv7-a
	.arch_extension sec
	.syntax	unified
	.arm


#define THREAD_SIZE 8192

/* ---------------------------------------------------------------------- */
/* Kernel-mode entry. */

/*
 * Reserve the SVC frame (plus stack_hole bytes), check for a stack
 * overflow, keep the frame 8-byte aligned and fill it from the exception
 * stack at r0. Leaves r4 = return address, r5 = saved status.
 */
.macro	svc_entry, stack_hole = 0, overflow_check = 1
	sub	sp, sp, #(SVC_REGS_SIZE + \stack_hole)
	.if	\overflow_check
	tst	sp, #(1 << 13)			@ below the 16 KiB-aligned stack base?
	bne	.Lstack_overflow_check\@
.Lstack_ok\@:
	.endif
	tst	sp, #4
	subne	sp, sp, #4
	stmib	sp, {r1 - r12}
	ldmia	r0, {r3 - r5}			@ r0, return address, status
	add	r7, sp, #S_SP
	mov	r6, #-1				@ ORIG_r0
	add	r2, sp, #(SVC_REGS_SIZE + \stack_hole)
	addne	r2, r2, #4			@ the interrupted sp
	str	r3, [sp]
	mov	r3, lr
	stmia	r7, {r2 - r6}			@ sp, lr, pc, cpsr, ORIG_r0
	get_current tsk
	mrc	p15, 0, r0, c2, c0, 2
	str	r0, [sp, #SVC_TTBCR]		@ the interrupted user-access state
	.if	\overflow_check
	.subsection 1
.Lstack_overflow_check\@:
	@ Bit 13 also marks stacks of the linear map (the boot task's): only a
	@ stack at or above high_memory can have overflowed. ip is parked in
	@ the free fourth word of the exception stack.
	str	ip, [r0, #12]
	ldr	ip, =high_memory
	ldr	ip, [ip]
	cmp	sp, ip
	ldr	ip, [r0, #12]
	blo	.Lstack_ok\@
	add	sp, sp, #(SVC_REGS_SIZE + \stack_hole)
	b	__bad_stack
	.previous
	.endif
.endm

/*
 * Back to the interrupted kernel code with status rpsr: IRQs off (unless
 * coming from an FIQ), user-access state restored, exclusive monitor
 * cleared, all registers and the status from the frame.
 */
.macro	svc_exit, rpsr, irq = 0
	.if	\irq == 0
	disable_irq_notrace
	.endif
	ldr	r1, [sp, #SVC_TTBCR]
	mcr	p15, 0, r1, c2, c0, 2
	isb
	msr	spsr_cxsf, \rpsr
	sub	r0, sp, #4
	strex	r1, r2, [r0]
	ldmia	sp, {r0 - pc}^
.endm

/* The FIQ return: through FIQ-banked r8/r9, no SVC register disturbed. */
.macro	svc_exit_via_fiq
	ldr	r1, [sp, #SVC_TTBCR]
	mcr	p15, 0, r1, c2, c0, 2
	isb
	mov	r0, sp
	ldmib	r0, {r1 - r14}			@ r1-r12, sp_svc, lr_svc
	msr	cpsr_c, #(FIQ_MODE | PSR_I_BIT | PSR_F_BIT)
	add	r8, r0, #S_PC
	ldr	r9, [r0, #S_PSR]
	msr	spsr_cxsf, r9
	ldr	r0, [r0, #S_R0]
	ldmia	r8, {pc}^
.endm

/* The processor's abort decoders, with the frame in r2, pc r4, status r5. */
.macro	dabt_helper
	ldr	ip, =processor
	mov	r0, r4
	mov	r1, r5
	mov	lr, pc
	ldr	pc, [ip, #0]			@ processor._data_abort
.endm

.macro	pabt_helper
	ldr	ip, =processor
	mov	r0, r4
	mov	lr, pc
	ldr	pc, [ip, #4]			@ processor._prefetch_abort
.endm

/*
 * generic_handle_arch_irq(regs), on this CPU's IRQ stack unless already on
 * it (a nested entry) or on a stack of the linear map.
 */
.macro	irq_handler, from_user
	mov	r1, sp
	ldr_this_cpu r2, irq_stack_ptr, r0
	.if	\from_user == 0
	sub	r0, r2, r1
	cmp	r0, #THREAD_SIZE
	bls	0f				@ within the IRQ stack already
	ldr	r0, =high_memory
	ldr	r0, [r0]
	cmp	r1, r0
	bls	0f				@ a stack of the linear map
	.endif
	ldr	r0, =generic_handle_arch_irq
	bl	call_with_stack
	b	1f
0:	mov	r0, r1
	bl	generic_handle_arch_irq
1:
.endm

	.section ".entry.text", "ax"

	.align	5
__dabt_svc:
	svc_entry
	mov	r2, sp
	dabt_helper
	svc_exit r5
ENDPROC(__dabt_svc)

	.align	5
__irq_svc:
	svc_entry
	irq_handler from_user = 0
	svc_exit r5
ENDPROC(__irq_svc)

	.align	5
__und_svc:
	@ 64 bytes below the interrupted sp stay free for code that emulates
	@ stores below it.
	svc_entry stack_hole = 64
	mov	r0, sp
	mov	r1, #4				@ kernel code is ARM
	bl	__und_fault
	ldr	r5, [sp, #S_PSR]		@ the handler may have changed it
	svc_exit r5
ENDPROC(__und_svc)

	.align	5
__pabt_svc:
	svc_entry
	mov	r2, sp
	pabt_helper
	svc_exit r5
ENDPROC(__pabt_svc)

	.align	5
__fiq_svc:
	svc_entry
	mov	r0, sp
	bl	handle_fiq_as_nmi
	svc_exit_via_fiq
ENDPROC(__fiq_svc)

/* An FIQ taken in abort mode: keep that mode's lr and status around it. */
	.align	5
__fiq_abt:
	svc_entry
	msr	cpsr_c, #(ABT_MODE | PSR_I_BIT | PSR_F_BIT)
	mov	r0, lr
	mrs	r1, spsr
	msr	cpsr_c, #(SVC_MODE | PSR_I_BIT | PSR_F_BIT)
	stmfd	sp!, {r0, r1}
	add	r0, sp, #8
	bl	handle_fiq_as_nmi
	ldmfd	sp!, {r0, r1}
	msr	cpsr_c, #(ABT_MODE | PSR_I_BIT | PSR_F_BIT)
	mov	lr, r0
	msr	spsr_cxsf, r1
	msr	cpsr_c, #(SVC_MODE | PSR_I_BIT | PSR_F_BIT)
	svc_exit_via_fiq
ENDPROC(__fiq_abt)

/*
 * Kernel stack overflow: sp is the interrupted stack pointer, r0 the
 * exception stack. The frame goes on this CPU's overflow stack, with the
 * interrupted sp saved above it.
 */
	.align	5
__bad_stack:
	str	ip, [r0, #12]
	set_current sp				@ park sp; current is reloaded below
	mrc	p15, 0, ip, c13, c0, 4
	ldr	sp, =overflow_stack_ptr
	ldr	sp, [sp, ip]
	get_current ip
	str	ip, [sp, #-8]!			@ the interrupted sp (8-byte aligned)
	ldr	ip, [r0, #12]
	sub	sp, sp, #SVC_REGS_SIZE
	stmib	sp, {r1 - r12}
	ldmia	r0, {r3 - r5}
	ldr	r2, [sp, #SVC_REGS_SIZE]
	add	r7, sp, #S_SP
	mov	r6, #-1
	str	r3, [sp]
	mov	r3, lr
	stmia	r7, {r2 - r6}
	reload_current tsk, r0
	mrc	p15, 0, r0, c2, c0, 2
	str	r0, [sp, #SVC_TTBCR]
	mov	r0, sp
	bl	handle_bad_stack
	.inst	0xe7f001f2
ENDPROC(__bad_stack)

/* __und_fault(regs, correction): pc back to the instruction, then the hooks. */
ENTRY(__und_fault)
	ldr	r2, [r0, #S_PC]
	sub	r2, r2, r1
	str	r2, [r0, #S_PC]
	b	do_undefinstr
ENDPROC(__und_fault)

/* ---------------------------------------------------------------------- */
/* Exceptions from modes that never take them: report and die. */

.macro	inv_entry, reason
	sub	sp, sp, #PT_REGS_SIZE
	stmib	sp, {r1 - lr}
	mov	r1, #\reason
.endm

__pabt_invalid:
	inv_entry BAD_PREFETCH
	b	common_invalid
ENDPROC(__pabt_invalid)

__dabt_invalid:
	inv_entry BAD_DATA
	b	common_invalid
ENDPROC(__dabt_invalid)

__irq_invalid:
	inv_entry BAD_IRQ
	b	common_invalid
ENDPROC(__irq_invalid)

__und_invalid:
	inv_entry BAD_UNDEFINSTR
common_invalid:
	ldmia	r0, {r4 - r6}			@ r0, return address, status
	add	r0, sp, #S_PC
	mov	r7, #-1
	str	r4, [sp]
	stmia	r0, {r5 - r7}
	mov	r0, sp
	b	bad_mode
ENDPROC(__und_invalid)

/* ---------------------------------------------------------------------- */
/* User-mode entry. */

/*
 * Build pt_regs at the top of the kernel stack from the exception stack at
 * r0 and the user registers; current from __entry_task; user access off
 * unless uaccess = 0. Leaves r4 = return address, r5 = status.
 */
.macro	usr_entry, uaccess = 1
	sub	sp, sp, #PT_REGS_SIZE
	stmib	sp, {r1 - r12}
	ldmia	r0, {r3 - r5}
	add	r0, sp, #S_PC
	mov	r6, #-1
	str	r3, [sp]
	stmia	r0, {r4 - r6}			@ pc, cpsr, ORIG_r0
	stmdb	r0, {sp, lr}^			@ user sp, lr
	alignment_trap r7, r8
	reload_current tsk, r7
	.if	\uaccess
	uaccess_disable ip
	.endif
.endm

	.align	5
__dabt_usr:
	usr_entry uaccess = 0			@ the abort decoder turns it off
	mov	r2, sp
	dabt_helper
	b	ret_from_exception
ENDPROC(__dabt_usr)

	.align	5
__irq_usr:
	usr_entry
	irq_handler from_user = 1
	get_current tsk
	mov	why, #0
	b	ret_to_user_from_irq
ENDPROC(__irq_usr)

	.align	5
__und_usr:
	usr_entry uaccess = 0
	enable_irq_notrace
	uaccess_disable ip
	mov	r0, sp
	tst	r5, #PSR_T_BIT
	moveq	r1, #4
	movne	r1, #2				@ Thumb: lr is 2 past the instruction
	bl	__und_fault
	b	ret_from_exception
ENDPROC(__und_usr)

	.align	5
__pabt_usr:
	usr_entry
	mov	r2, sp
	pabt_helper
	b	ret_from_exception
ENDPROC(__pabt_usr)

/* Aborts and undefined instructions return to user mode here. */
ENTRY(ret_from_exception)
	get_current tsk
	mov	why, #0
	b	ret_to_user
ENDPROC(ret_from_exception)

	.align	5
__fiq_usr:
	usr_entry
	mov	r0, sp
	bl	handle_fiq_as_nmi
	get_current tsk
	install_user_tls tsk, r0
	uaccess_enable r0
	restore_user_regs fast = 0, offset = 0
ENDPROC(__fiq_usr)

/* ---------------------------------------------------------------------- */
/*
 * __switch_to(prev task, prev thread_info, next thread_info) -> prev task.
 * Runs with IRQs off under the run-queue lock.
 */
ENTRY(__switch_to)
	add	ip, r1, #TI_CPU_SAVE
	stmia	ip!, {r4 - r11}
	str	sp, [ip], #4
	str	lr, [ip]
	mrc	p15, 0, r4, c13, c0, 2		@ TPIDRURW
	str	r4, [r1, #TI_TP_VALUE + 4]
	ldr	r4, [r2, #TI_TP_VALUE + 4]
	mcr	p15, 0, r4, c13, c0, 2
	mov	r5, r0
	mov	r4, r2
	ldr	r0, =thread_notify_head
	mov	r1, #THREAD_NOTIFY_SWITCH
	bl	atomic_notifier_call_chain
	mov	r0, r5
	add	ip, r4, #TI_CPU_SAVE
	set_current r4				@ next: task and thread_info coincide
	ldmia	ip!, {r4 - r11}
	ldr	sp, [ip], #4
	ldr	r1, [sp]			@ fault on an unmapped stack here
	ldr	pc, [ip]
ENDPROC(__switch_to)
	.ltorg

/* ---------------------------------------------------------------------- */
/*
 * User helper routines, copied to the top of the vector page (0xffff0f60);
 * each has a fixed address and is entered from user code.
 */
	.section ".rodata.kuser", "a"
	.align	5
	.globl	__kuser_helper_start
__kuser_helper_start:

__kuser_cmpxchg64:				@ 0xffff0f60
	stmfd	sp!, {r4, r5, r6, r7}
	ldrd	r4, r5, [r0]			@ expected
	ldrd	r6, r7, [r1]			@ new
	dmb	ish
1:	ldrexd	r0, r1, [r2]
	eors	r3, r0, r4
	eorseq	r3, r1, r5
	strexdeq r3, r6, r7, [r2]
	teqeq	r3, #1
	beq	1b
	dmb	ish
	rsbs	r0, r3, #0			@ 0 and carry set on success
	ldmfd	sp!, {r4, r5, r6, r7}
	bx	lr

	.org	__kuser_helper_start + 0x40
__kuser_memory_barrier:				@ 0xffff0fa0
	dmb	ish
	bx	lr

	.org	__kuser_helper_start + 0x60
__kuser_cmpxchg:				@ 0xffff0fc0
	dmb	ish
1:	ldrex	r3, [r2]
	subs	r3, r3, r0
	strexeq	r3, r1, [r2]
	teqeq	r3, #1
	beq	1b
	rsbs	r0, r3, #0			@ 0 and carry set on success
	b	__kuser_memory_barrier		@ the closing barrier keeps the flags

	.org	__kuser_helper_start + 0x80
__kuser_get_tls:				@ 0xffff0fe0
	ldr	r0, [pc, #(16 - 8)]		@ replaced by the thread-register read
	bx	lr
	mrc	p15, 0, r0, c13, c0, 3		@ the replacement, copied by early_trap_init

	.org	__kuser_helper_start + 0x9c
__kuser_helper_version:				@ 0xffff0ffc
	.word	5

	.org	__kuser_helper_start + 0xa0	@ exactly the top 160 bytes of the page
	.globl	__kuser_helper_end
__kuser_helper_end:

/* ---------------------------------------------------------------------- */
/* The stubs (linked at 0xffff1000). */

/*
 * One stub per exception, entered at one of three points: the plain one,
 * the branch-predictor invalidating one that falls into it, and the
 * branch-history loop that joins it after the register save.
 *
 * The FIQ stub is different: a driver may replace the plain stub with its
 * own handler code (set_fiq_handler), so nothing may jump into its middle.
 * Its branch-history entry runs the loop unrolled, touching no register,
 * and enters the plain stub at its start.
 */
.macro	vector_stub, name, mode, correction = 0
	.align	5
vector_bhb_loop8_\name:
	.ifc	\name, fiq
	.rept	8
	b	. + 4
	b	. + 4
	.endr
	dsb	nsh
	b	vector_\name
	.else
	.if	\correction
	sub	lr, lr, #\correction
	.endif
	stmia	sp, {r0, lr}
	mov	r0, #8
3:	b	. + 4
	subs	r0, r0, #1
	bne	3b
	dsb	nsh
	b	1f
	.endif

	.align	5
vector_bhb_bpiall_\name:
	mcr	p15, 0, r0, c7, c5, 6		@ BPIALL
	@ falls into the plain stub; its exception return flushes the pipeline
vector_\name:
	.if	\correction
	sub	lr, lr, #\correction
	.endif
	stmia	sp, {r0, lr}
1:	mrs	lr, spsr
	str	lr, [sp, #8]
	mrs	r0, cpsr
	eor	r0, r0, #(\mode ^ SVC_MODE)
	msr	spsr_cxsf, r0
	and	lr, lr, #0x0f
	mov	r0, sp
	ldr	lr, [pc, lr, lsl #2]
	movs	pc, lr				@ to the handler, in SVC mode
	@ the mode table follows
.endm

	.section ".stubs", "ax", %progbits
__stubs_start:
	@ the supervisor-call entries the vector page loads pc from
	.word	vector_swi
	.word	vector_bhb_loop8_swi
	.word	vector_bhb_bpiall_swi

vector_rst:
	svc	#0x9f0000
	b	vector_und

	vector_stub irq, IRQ_MODE, 4
	.long	__irq_usr			@  0 (USR_26 / USR_32)
	.long	__irq_invalid			@  1 (FIQ_26 / FIQ_32)
	.long	__irq_invalid			@  2 (IRQ_26 / IRQ_32)
	.long	__irq_svc			@  3 (SVC_26 / SVC_32)
	.rept	12
	.long	__irq_invalid
	.endr

	vector_stub dabt, ABT_MODE, 8
	.long	__dabt_usr
	.long	__dabt_invalid
	.long	__dabt_invalid
	.long	__dabt_svc
	.rept	12
	.long	__dabt_invalid
	.endr

	vector_stub pabt, ABT_MODE, 4
	.long	__pabt_usr
	.long	__pabt_invalid
	.long	__pabt_invalid
	.long	__pabt_svc
	.rept	12
	.long	__pabt_invalid
	.endr

	vector_stub und, UND_MODE
	.long	__und_usr
	.long	__und_invalid
	.long	__und_invalid
	.long	__und_svc
	.rept	12
	.long	__und_invalid
	.endr

vector_addrexcptn:
	b	vector_addrexcptn

	vector_stub fiq, FIQ_MODE, 4
	.long	__fiq_usr
	.rept	6
	.long	__fiq_svc			@  1-6
	.endr
	.long	__fiq_abt			@  7 (abort)
	.rept	8
	.long	__fiq_svc
	.endr

	.globl	vector_fiq
__stubs_end:

/* ---------------------------------------------------------------------- */
/* The three vector tables (linked at 0xffff0000). */

.macro	vector_table, prefix, swi_slot
	b	vector_rst
	b	vector_\prefix\()und
	ldr	pc, . + 0x1000 - 8 + \swi_slot * 4
	b	vector_\prefix\()pabt
	b	vector_\prefix\()dabt
	b	vector_addrexcptn
	b	vector_\prefix\()irq
	b	vector_\prefix\()fiq
.endm

	.section ".vectors", "ax", %progbits
	vector_table , 0

	.section ".vectors.bhb.loop8", "ax", %progbits
	vector_table bhb_loop8_, 1

	.section ".vectors.bhb.bpiall", "ax", %progbits
	vector_table bhb_bpiall_, 2
