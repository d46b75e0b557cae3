/*
 * ARMv7 processor support: the per-CPU set-up run before the MMU goes on,
 * the processor function tables and the processor records.
 */
#include "asm/assembler.h"
#include "asm/procinfo.h"
#include "asm/proc-v7-records.h"

#define TTBCR_VALUE 0xb5003500	/* long descriptors, inner-shareable WBWA walks */
#define MAIR0_VALUE 0xeeaa4400	/* indices 0-3: 0x00 0x44 0xaa 0xee */
#define MAIR1_VALUE 0xff000004	/* indices 4-7: 0x04 0x00 0x00 0xff */
#define CR_CLEAR 0x0122c702
#define CR_SET 0x30c0387d

	.arch armv7-a
	.arch_extension mp
	.arm
	.text

ENTRY(cpu_v7_proc_init)
	bx	lr
ENDPROC(cpu_v7_proc_init)

/* I-cache, D-cache and alignment checks off. */
ENTRY(cpu_v7_proc_fin)
	mrc	p15, 0, r0, c1, c0, 0
	bic	r0, r0, #0x1000
	bic	r0, r0, #0x0006
	mcr	p15, 0, r0, c1, c0, 0
	bx	lr
ENDPROC(cpu_v7_proc_fin)

/*
 * cpu_v7_reset(addr, hyp): MMU off and jump to addr; with hyp non-zero
 * through the hypervisor stub so that addr runs in HYP mode.
 */
	.pushsection ".idmap.text", "ax"
	.align	5
ENTRY(cpu_v7_reset)
	mrc	p15, 0, r2, c1, c0, 0
	bic	r2, r2, #0x1
	mcr	p15, 0, r2, c1, c0, 0
	isb
	teq	r1, #0
	bne	__hyp_soft_restart
	bx	r0
ENDPROC(cpu_v7_reset)
	.popsection

ENTRY(cpu_v7_do_idle)
	dsb
	wfi
	mov	r0, #0
	bx	lr
ENDPROC(cpu_v7_do_idle)

/* Nothing to do on SMP (coherent table walks); clean lines on a UP system. */
ENTRY(cpu_v7_dcache_clean_area)
	ALT_SMP(bx lr)
	ALT_UP(mov r0, r0)
	mrc	p15, 0, r3, c0, c0, 1		@ cache type
	lsr	r3, r3, #16
	and	r3, r3, #0xf
	mov	r2, #4
	lsl	r2, r2, r3			@ line size
1:	mcr	p15, 0, r0, c7, c10, 1		@ clean D line to PoC
	add	r0, r0, r2
	subs	r1, r1, r2
	bhi	1b
	dsb	ishst
	bx	lr
ENDPROC(cpu_v7_dcache_clean_area)

/*
 * cpu_v7_switch_mm(pgd_phys, mm): r1:r0 = physical address of the
 * first-level table, r2 = mm. The ASID (low byte of the context id) goes
 * into TTBR0 bits 55:48 with the table, in one write.
 */
ENTRY(cpu_v7_switch_mm)
	ldr	r3, [r2, #MM_CONTEXT_ID]	@ context id, low word
	and	r3, r3, #0xff
	orr	r1, r1, r3, lsl #16
	mcrr	p15, 0, r0, r1, c2		@ TTBR0
	isb
	bx	lr
ENDPROC(cpu_v7_switch_mm)

/*
 * cpu_v7_set_pte_ext(ptep, pte): r0 = ptep, r3:r2 = pte (64-bit, even pair).
 */
ENTRY(cpu_v7_set_pte_ext)
	tst	r2, #1				@ valid?
	beq	1f
	tst	r3, #(1 << 25)			@ no-access bit 57
	bicne	r2, r2, #1
	bne	1f
	tst	r3, #(1 << 26)			@ software read-only bit 58
	orrne	r2, r2, #(1 << 7)
	bne	1f
	tst	r3, #(1 << 23)			@ dirty bit 55
	orreq	r2, r2, #(1 << 7)
	bicne	r2, r2, #(1 << 7)
1:	strd	r2, r3, [r0]			@ single-copy atomic with LPAE
	bx	lr
ENDPROC(cpu_v7_set_pte_ext)

/*
 * Per-CPU set-up, called with the MMU off from stext:
 *   r4/r5 = physical address of the page tables, r8 = its page frame.
 * Returns the control register value in r0. Keeps r4-r8 and r11.
 */
ENTRY(__v7_ca5mp_setup)
ENTRY(__v7_ca9mp_setup)
ENTRY(__v7_cr7mp_setup)
ENTRY(__v7_cr8mp_setup)
	mov	r10, #(1 << 0)			@ SMP and cache/TLB maintenance broadcast
	b	1f
ENTRY(__v7_ca7mp_setup)
ENTRY(__v7_ca12mp_setup)
ENTRY(__v7_ca15mp_setup)
ENTRY(__v7_b15mp_setup)
ENTRY(__v7_ca17mp_setup)
	mov	r10, #0
1:	mov	r12, lr
	bl	v7_invalidate_l1
	mov	lr, r12
	mrc	p15, 0, r0, c1, c0, 1		@ auxiliary control
	orr	r10, r10, #(1 << 6)		@ SMP bit
	orr	r10, r0, r10
	teq	r10, r0
	mcrne	p15, 0, r10, c1, c0, 1		@ only write when it changes
	b	__v7_setup_cont

ENTRY(__v7_setup)
	mov	r12, lr
	bl	v7_invalidate_l1
	mov	lr, r12

__v7_setup_cont:
	/* Per-model errata steps (Cortex-A8, A9, A12, A15, A17): none needed. */
	mov	r10, #0
	mcr	p15, 0, r10, c7, c5, 0		@ invalidate I-cache
	mcr	p15, 0, r10, c8, c7, 0		@ invalidate TLB
	dsb

	ldr	r0, =TTBCR_VALUE
	mcr	p15, 0, r0, c2, c0, 2		@ TTBCR
	lsr	r0, r8, #20			@ TTBR1 from the page frame
	lsl	r1, r8, #12
	mcrr	p15, 1, r1, r0, c2
	ldr	r0, =MAIR0_VALUE
	ldr	r1, =MAIR1_VALUE
	mcr	p15, 0, r0, c10, c2, 0		@ MAIR0
	mcr	p15, 0, r1, c10, c2, 1		@ MAIR1
	dsb

	mrc	p15, 0, r0, c0, c1, 0		@ ID_PFR0
	ubfx	r0, r0, #12, #4
	teq	r0, #1				@ ThumbEE?
	bne	2f
	mov	r0, #0
	mcr	p14, 6, r0, c1, c0, 0		@ TEEHBR: handler base 0
	mrc	p14, 6, r0, c0, c0, 0		@ TEECR
	orr	r0, r0, #1			@ no unprivileged access
	mcr	p14, 6, r0, c0, c0, 0
2:
	mrc	p15, 0, r0, c1, c0, 0		@ control register
	ldr	r1, =CR_CLEAR
	bic	r0, r0, r1
	ldr	r1, =CR_SET
	orr	r0, r0, r1
	bx	lr
	.ltorg
ENDPROC(__v7_setup)

/* Processor function tables. */
	.section ".rodata"
	.align	2
.macro	define_processor_functions name, check_bugs
	.globl	\name\()_processor_functions
	.type	\name\()_processor_functions, %object
\name\()_processor_functions:
	.long	v7_early_abort
	.long	v7_pabort
	.long	cpu_v7_proc_init
	.long	\check_bugs
	.long	cpu_v7_proc_fin
	.long	cpu_v7_reset
	.long	cpu_v7_do_idle
	.long	cpu_v7_dcache_clean_area
	.long	cpu_v7_switch_mm
	.long	cpu_v7_set_pte_ext
	.long	36				@ suspend size
	.long	0
	.long	0
	.size	\name\()_processor_functions, . - \name\()_processor_functions
.endm

	define_processor_functions v7, cpu_v7_bugs_init
	define_processor_functions v7_bpiall, cpu_v7_bugs_init
	define_processor_functions ca15, cpu_v7_ca15_ibe

	.section ".rodata.str", "aMS", %progbits, 1
cpu_arch_name:	.asciz	"armv7"
cpu_elf_name:	.asciz	"v7"
cpu_v7_name:	.asciz	"ARMv7 Processor"

/* Processor records, searched in order. */
	.section ".proc.info.init", "a"
	.align	2
.macro	v7_proc name, val, mask, setup, procfns, hwcap, cache
	.globl	\name
	.type	\name, %object
\name:
	.long	\val
	.long	\mask
	.long	V7_MM_MMUFLAGS
	.long	V7_IO_MMUFLAGS
	.long	\setup - \name
	.long	cpu_arch_name
	.long	cpu_elf_name
	.long	\hwcap
	.long	cpu_v7_name
	.long	\procfns
	.long	v7wbi_tlb_fns
	.long	0				@ user-page operations: with the memory core
	.long	\cache
	.size	\name, . - \name
.endm

#define V7_RECORD(name, val, mask, setup, procfns, hwcap, cache) \
	v7_proc name, val, mask, setup, procfns, hwcap, cache;
	V7_PROC_RECORDS(V7_RECORD)
