// Bare-metal start for the exception-entry test, the probes that take
// exceptions from kernel mode with known registers, and the user program.
#include "asm/ptrace.h"

	.syntax unified
	.arm
	.arch	armv7-a
	.arch_extension sec
	.arch_extension virt

	.section .text.start, "ax"
	.globl _start
_start:
	ldr	sp, =init_stack + 8192 - 8 - 72	@ the boot task: below its user frame
	@ the exception-mode stacks: 16 bytes each for IRQ, abort, undefined, FIQ
	ldr	r0, =stacks
	cps	#IRQ_MODE
	mov	sp, r0
	cps	#ABT_MODE
	add	sp, r0, #16
	cps	#UND_MODE
	add	sp, r0, #32
	cps	#FIQ_MODE
	add	sp, r0, #48
	cps	#SVC_MODE
	bl	main
	ldr	r1, =0x20026
	mov	r0, #0x18
	svc	0x123456
1:	b	1b

	.text
	.globl puts_sh
puts_sh:
	mov	r1, r0
	mov	r0, #4
	svc	0x123456
	bx	lr

/* int ctx_save(unsigned long ctx[10]); void ctx_restore(ctx, int val) */
	.globl ctx_save
ctx_save:
	stmia	r0, {r4 - r11, sp, lr}
	mov	r0, #0
	bx	lr

	.globl ctx_restore
ctx_restore:
	ldmia	r0, {r4 - r11, sp, lr}
	mov	r0, r1
	bx	lr

/*
 * void exc_probe(const u32 in[13], u32 out[13], void (*site)(void)):
 * calls site with r0-r12 = in[], sp lowered by probe_sp_adjust and
 * recorded in probe_sp, lr the return into here; stores r0-r12 as they
 * came back in out[] and the stack pointer in probe_sp_after.
 */
	.globl exc_probe
exc_probe:
	push	{r4 - r11, lr}
	sub	sp, sp, #4
	ldr	r3, =probe_out
	str	r1, [r3]
	ldr	r3, =probe_site
	str	r2, [r3]
	ldr	r3, =probe_sp_adjust
	ldr	r3, [r3]
	sub	sp, sp, r3
	ldr	r3, =probe_sp
	str	sp, [r3]
	ldm	r0, {r0 - r12}
	ldr	lr, =probe_site
	ldr	lr, [lr]
	blx	lr
	str	r12, [sp, #-4]!
	ldr	r12, =probe_out
	ldr	r12, [r12]
	stm	r12, {r0 - r11}
	ldr	r0, [sp], #4
	str	r0, [r12, #48]
	ldr	r0, =probe_sp_after
	str	sp, [r0]
	ldr	r0, =probe_sp_adjust
	ldr	r0, [r0]
	add	sp, sp, r0
	add	sp, sp, #4
	pop	{r4 - r11, pc}

/* Sites: each takes one exception and returns to lr. */
	.globl site_und, und_insn
site_und:
und_insn:
	.inst	0xe7f000f0			@ permanently undefined
	bx	lr

	.globl site_dabt, dabt_insn
site_dabt:
dabt_insn:
	ldr	r0, [r8]			@ r8: an unmapped address
	bx	lr

	.globl site_pabt
site_pabt:
	bx	r8				@ the handler resumes at lr

	.globl site_irq
site_irq:
	wfi					@ masked: wakes once the timer is pending
	cpsie	i			@ and the interrupt is taken here
	nop
	cpsid	i
	bx	lr

/* Undefined instruction with sp in the 8 KiB below a task stack. */
	.globl overflow_probe, overflow_insn
overflow_probe:
	ldr	r1, =overflow_task_stack
	sub	sp, r1, #8
overflow_insn:
	.inst	0xe7f000f0
	b	.

/* Undefined instruction in system mode (a mode the vectors refuse). */
	.globl sysmode_probe, sysmode_insn
sysmode_probe:
	mov	r1, sp
	cps	#SYSTEM_MODE
	mov	sp, r1
sysmode_insn:
	.inst	0xe7f000f0
	b	.
	.ltorg

/* ---------------------------------------------------------------------- */
/* The user program: each step stores what it saw in uresults[]. */

#define RES(n) [r11, #((n) * 4)]

.macro	sys, nr
	mov	r7, #(\nr & 0xff)
	.if	(\nr) > 0xff
	orr	r7, r7, #(\nr & 0xff00)
	orr	r7, r7, #(\nr & 0xff0000)
	.endif
	svc	#0
.endm

/* r1-r6, r8-r10, r12 and lr get markers; checked after the call. */
.macro	mark
	ldr	r1, =0xa1
	ldr	r2, =0xa2
	ldr	r3, =0xa3
	ldr	r4, =0xa4
	ldr	r5, =0xa5
	ldr	r6, =0xa6
	ldr	r8, =0xa8
	ldr	r9, =0xa9
	ldr	r10, =0xaa
	ldr	r12, =0xac
	ldr	lr, =0xae
	str	sp, RES(63)
.endm

/* Bit n of r0 when register n no longer holds marker. */
.macro	lost, reg, marker, bit
	cmp	\reg, #\marker
	orrne	r0, r0, #(1 << \bit)
.endm

/* Bit n of the result for each register n that lost its marker. */
.macro	check, slot
	str	r0, RES(62)
	mov	r0, #0
	lost	r1, 0xa1, 1
	lost	r2, 0xa2, 2
	lost	r3, 0xa3, 3
	lost	r4, 0xa4, 4
	lost	r5, 0xa5, 5
	lost	r6, 0xa6, 6
	lost	r8, 0xa8, 8
	lost	r9, 0xa9, 9
	lost	r10, 0xaa, 10
	lost	r12, 0xac, 12
	lost	lr, 0xae, 14
	ldr	r1, RES(63)
	cmp	r1, sp
	orrne	r0, r0, #(1 << 13)
	str	r0, RES(\slot)
	ldr	r0, RES(62)
.endm

	.section .user.text, "ax"
	.globl user_main
user_main:
	ldr	r11, =uresults
	str	r0, RES(0)			@ 0 from copy_thread
	mrc	p15, 0, r1, c13, c0, 3
	str	r1, RES(1)			@ tp_value[0]
	mrc	p15, 0, r1, c13, c0, 2
	str	r1, RES(2)			@ tp_value[1]

	mark
	sys	20				@ getpid
	check	4
	str	r0, RES(3)

	ldr	r0, =1
	ldr	r1, =2
	ldr	r2, =3
	ldr	r3, =4
	ldr	r4, =5
	ldr	r5, =6
	sys	192				@ mmap2: six arguments
	str	r0, RES(5)

	sys	464				@ past the table
	str	r0, RES(6)

	ldr	r0, =0x44440000
	sys	0xf0005				@ set TLS
	str	r0, RES(7)
	mrc	p15, 0, r1, c13, c0, 3
	str	r1, RES(8)
	ldr	r0, =0xffff0fe0			@ __kuser_get_tls
	blx	r0
	str	r0, RES(9)
	ldr	r0, =0xffff0ffc			@ __kuser_helper_version
	ldr	r0, [r0]
	str	r0, RES(10)

	@ __kuser_cmpxchg: a match stores, a mismatch does not
	ldr	r2, =ucell
	mov	r0, #5
	str	r0, [r2]
	mov	r1, #9
	ldr	r3, =0xffff0fc0
	blx	r3
	str	r0, RES(11)
	movcs	r0, #1
	movcc	r0, #0
	str	r0, RES(12)
	ldr	r0, [r2]
	str	r0, RES(13)
	mov	r0, #4				@ expected 4, memory holds 9
	mov	r1, #7
	ldr	r3, =0xffff0fc0
	blx	r3
	str	r0, RES(14)
	movcs	r0, #1
	movcc	r0, #0
	str	r0, RES(15)
	ldr	r0, [r2]
	str	r0, RES(16)

	@ __kuser_cmpxchg64 (r4-r7 must survive)
	ldr	r4, =0xb4
	ldr	r5, =0xb5
	ldr	r6, =0xb6
	ldr	r7, =0xb7
	ldr	r0, =uold64
	ldr	r1, =unew64
	ldr	r2, =ucell64
	ldr	r3, =0xffff0f60
	blx	r3
	str	r0, RES(17)
	movcs	r0, #1
	movcc	r0, #0
	str	r0, RES(18)
	ldr	r0, =uold64			@ again: the cell now holds the new value,
	ldr	r1, =unew64			@ whose low word equals the expected one
	ldr	r2, =ucell64
	ldr	r3, =0xffff0f60
	blx	r3
	str	r0, RES(19)
	movcs	r0, #1
	movcc	r0, #0
	str	r0, RES(20)
	mov	r0, #0
	lost	r4, 0xb4, 4
	lost	r5, 0xb5, 5
	lost	r6, 0xb6, 6
	lost	r7, 0xb7, 7
	str	r0, RES(21)
	ldr	r0, =0xffff0fa0			@ __kuser_memory_barrier
	blx	r0
	mov	r0, #1
	str	r0, RES(22)

	@ undefined instructions: ARM, then Thumb; the handler skips them
	mark
	.globl user_und_insn
user_und_insn:
	.inst	0xe7f000f0
	check	23
	ldr	r0, =user_thumb		@ a Thumb address
	blx	r0
	str	r0, RES(24)

	@ a data abort the handler resolves with r0 = its marker
	ldr	r8, =0x80000000
	mov	r0, #0
	.globl user_dabt_insn
user_dabt_insn:
	ldr	r0, [r8]
	str	r0, RES(25)

	@ an interrupt taken in user mode
	sys	64				@ getppid: arms the timer
	ldr	r1, =kirq_user
1:	ldr	r0, [r1]
	cmp	r0, #0
	beq	1b
	str	r0, RES(26)

	@ work on the way out, restarts
	mark
	sys	199				@ getuid: work pending
	check	28
	str	r0, RES(27)
	ldr	r0, =0x51
	ldr	r1, =0x52
	ldr	r6, =0x56
	sys	200				@ getgid: restarted once
	str	r0, RES(29)
	sys	202				@ getegid: restarted through restart_syscall
	str	r0, RES(30)

	@ tracing: skip a call, then renumber one
	sys	201				@ geteuid: trace the next call
	ldr	r0, =0x1234
	sys	20
	str	r0, RES(31)
	sys	201
	sys	464
	str	r0, RES(32)

	ldr	r0, =0x600d
	sys	1				@ exit
	b	.

	.thumb
	.thumb_func
	.globl user_thumb, user_thumb_und_insn
user_thumb:
user_thumb_und_insn:
	.short	0xde00				@ udf #0
	movs	r0, #1
	bx	lr
	.arm
	.ltorg

/* A second user program for the other vector tables: one call and exit. */
	.globl user_mini
user_mini:
	ldr	r11, =uresults
	mark
	sys	20
	check	41
	str	r0, RES(40)
	sys	1
	b	.
	.ltorg

	.section .user.data, "aw"
	.align	3
	.globl uresults
uresults:
	.space	64 * 4
ucell:	.word	0
	.align	3			@ the exclusive doubleword access needs 8
uold64:	.word	0x11111111, 0x22222222
unew64:	.word	0x11111111, 0x33333333
ucell64: .word	0x11111111, 0x22222222

	.section .user.bss, "aw", %nobits
	.align	3
	.globl user_stack
user_stack:
	.space	4096
	.globl user_stack_top
user_stack_top:
