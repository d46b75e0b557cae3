/*
 * System-call entry, the system-call table and the return to user mode
 * that every entry from user mode leaves by.
 *
 * EABI: number in r7, arguments in r0-r5 (the fifth and sixth are pushed
 * for the handler), result in r0. During a call r8 holds the table; on the
 * way out it says whether the return is from a system call that may be
 * restarted (non-zero) or not (0).
 */
#include "entry-header.inc"
#include "asm/extable.h"

	.arch	armv7-a
	.syntax	unified
	.arm

#define NR_syscalls 464
#define ARM_NR_BASE 0xf0000

/*
 * Services of later parts of the kernel, skipped while absent: the work on
 * the way back to user mode (signals, rescheduling), system-call tracing,
 * and the scheduler's first step in a new task.
 */
	.weak	syscall_trace_enter
	.weak	syscall_trace_exit
	.weak	schedule_tail

	.section ".entry.text", "ax"

/*
 * Fast return after a call (r0 = result, the two pushed words still on
 * the stack). Anything in the low 16 work bits takes the slow path.
 */
	.align	5
ENTRY(ret_fast_syscall)
	disable_irq_notrace
	ldr	r1, [tsk, #TI_FLAGS]
	movs	r1, r1, lsl #16
	bne	fast_work_pending
	install_user_tls tsk, r1
	uaccess_enable r1
	restore_user_regs fast = 1, offset = S_OFF

fast_work_pending:
	str	r0, [sp, #S_R0 + S_OFF]!	@ the result; drop the pushed words
	ldr	r1, [tsk, #TI_FLAGS]
	tst	r1, #_TIF_SYSCALL_WORK
	beq	slow_work_pending
	enable_irq_notrace
	mov	r0, sp
	bl	call_trace_exit
	b	ret_to_user
ENDPROC(ret_fast_syscall)

/*
 * The work loop: do_work_pending(regs, flags, why). 0 returns to user
 * mode; otherwise the call restarts, through restart_syscall when the
 * answer was negative.
 */
slow_work_pending:
	mov	r0, sp
	mov	r2, why
	ldr	r3, =do_work_pending
	cmp	r3, #0
	beq	no_work_pending
	blx	r3
	cmp	r0, #0
	beq	no_work_pending
	movlt	scno, #0			@ restart_syscall
	str	scno, [tsk, #TI_ABI_SYSCALL]
	ldmia	sp, {r0 - r6}
	b	local_restart
ENDPROC(slow_work_pending)

/* The return to user mode of every other entry (tsk = current, why set). */
ENTRY(ret_to_user)
	disable_irq_notrace
ENTRY(ret_to_user_from_irq)
	ldr	r1, [tsk, #TI_FLAGS]
	movs	r2, r1, lsl #16
	bne	slow_work_pending
no_work_pending:
	install_user_tls tsk, r1
	uaccess_enable r1
	restore_user_regs fast = 0, offset = 0
ENDPROC(ret_to_user_from_irq)
ENDPROC(ret_to_user)

/*
 * First run of a new task (r0 = the task switched away from). A kernel
 * thread has its function in r5 and argument in r4; when it returns, the
 * task continues into user mode with its pt_regs.
 */
ENTRY(ret_from_fork)
	ldr	r3, =schedule_tail
	cmp	r3, #0
	blxne	r3
	cmp	r5, #0
	movne	r0, r4
	adrne	lr, 1f
	bxne	r5
1:	get_current tsk
	mov	why, #0
	b	ret_to_user
ENDPROC(ret_from_fork)

/* ---------------------------------------------------------------------- */

/*
 * Call table[nr] with return address ret; an out-of-range number is
 * forced to 0 before the load and no table word beyond is read, even
 * speculatively. reload: take r0-r6 from the frame again (tracing).
 */
.macro	invoke_syscall, table, nr, tmp, ret, reload = 0
	mov	\tmp, \nr
	cmp	\tmp, #NR_syscalls
	movcs	\tmp, #0
	CSDB
	adr	lr, \ret
	.if	\reload
	add	r1, sp, #S_R0 + S_OFF
	ldmiacc	r1, {r0 - r6}
	stmiacc	sp, {r4, r5}
	.endif
	ldrcc	pc, [\table, \tmp, lsl #2]
.endm

/* The branch-history variants save the registers first, then scrub. */
	.align	5
ENTRY(vector_bhb_loop8_swi)
	sub	sp, sp, #PT_REGS_SIZE
	stmia	sp, {r0 - r12}
	mov	r8, #8
1:	b	. + 4
	subs	r8, r8, #1
	bne	1b
	dsb	nsh
	isb
	b	3f
ENDPROC(vector_bhb_loop8_swi)

	.align	5
ENTRY(vector_bhb_bpiall_swi)
	sub	sp, sp, #PT_REGS_SIZE
	stmia	sp, {r0 - r12}
	mcr	p15, 0, r8, c7, c5, 6		@ BPIALL
	isb
	b	3f
ENDPROC(vector_bhb_bpiall_swi)

	.align	5
ENTRY(vector_swi)
	sub	sp, sp, #PT_REGS_SIZE
	stmia	sp, {r0 - r12}			@ r0-r12
3:	add	r8, sp, #S_PC
	stmdb	r8, {sp, lr}^			@ user sp, lr
	mrs	r8, spsr
	str	lr, [sp, #S_PC]
	str	r8, [sp, #S_PSR]
	str	r0, [sp, #S_OLD_R0]
	reload_current tsk, r10
	alignment_trap r10, ip
	enable_irq_notrace
	uaccess_disable ip
	str	scno, [tsk, #TI_ABI_SYSCALL]
	ldr	tbl, =sys_call_table

local_restart:
	ldr	r10, [tsk, #TI_FLAGS]
	stmdb	sp!, {r4, r5}			@ arguments five and six
	tst	r10, #_TIF_SYSCALL_WORK
	bne	__sys_trace
	invoke_syscall tbl, scno, r10, ret_fast_syscall

2:	add	r1, sp, #S_OFF			@ not in the table
	cmp	scno, #ARM_NR_BASE
	mov	r0, scno
	bhs	arm_syscall
	mov	why, #0				@ not a system call for restarts
	b	sys_ni_syscall
ENDPROC(vector_swi)

/* Traced calls: the tracer may change the number or skip the call (-1). */
__sys_trace:
	add	r0, sp, #S_OFF
	bl	call_trace_enter
	mov	scno, r0
	invoke_syscall tbl, scno, r10, __sys_trace_return, reload = 1
	cmn	scno, #1
	bne	2b
	add	sp, sp, #S_OFF
	enable_irq_notrace
	mov	r0, sp
	bl	call_trace_exit
	b	ret_to_user
ENDPROC(__sys_trace)

__sys_trace_return:
	str	r0, [sp, #S_R0 + S_OFF]!
	mov	r0, sp
	bl	call_trace_exit
	b	ret_to_user
ENDPROC(__sys_trace_return)

/* syscall_trace_enter(regs), or the number unchanged without a tracer. */
call_trace_enter:
	ldr	r3, =syscall_trace_enter
	cmp	r3, #0
	moveq	r0, scno
	bxeq	lr
	bx	r3
ENDPROC(call_trace_enter)

call_trace_exit:
	ldr	r3, =syscall_trace_exit
	cmp	r3, #0
	bxeq	lr
	bx	r3
ENDPROC(call_trace_exit)
	.ltorg

/* ---------------------------------------------------------------------- */
/* Wrappers that need the frame. */

/* A restored frame is never restarted: why = 0. */
ENTRY(sys_sigreturn_wrapper)
	add	r0, sp, #S_OFF
	mov	why, #0
	b	sys_sigreturn
ENDPROC(sys_sigreturn_wrapper)

ENTRY(sys_rt_sigreturn_wrapper)
	add	r0, sp, #S_OFF
	mov	why, #0
	b	sys_rt_sigreturn
ENDPROC(sys_rt_sigreturn_wrapper)

/* The page offset, the sixth argument, is already in 4096-byte units. */
ENTRY(sys_mmap2)
	b	sys_mmap_pgoff
ENDPROC(sys_mmap2)

/* ---------------------------------------------------------------------- */

#define CALL(nr, name) .long sys_##name;
#define NI(nr) .long sys_ni_syscall;
	.align	5
	.globl	sys_call_table
	.type	sys_call_table, %object
sys_call_table:
#include "asm/syscall_table.h"
	.size	sys_call_table, . - sys_call_table
	.if	(. - sys_call_table) != NR_syscalls * 4
	.error	"the system-call table must have NR_syscalls entries"
	.endif
