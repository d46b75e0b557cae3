/*
 * Boot entry. The firmware jumps to stext with the MMU and D-cache off,
 * r0 = 0, r1 = machine number, r2 = physical address of the device tree (or
 * a tag list). Until the MMU is on everything here runs at the physical load
 * address: addresses are computed PC-relatively, and the C helpers of
 * head-rules.cpp (pure functions of their arguments) run on a scratch
 * stack at the top of the page-table area, before the tables are built.
 *
 * Registers kept across stext:
 *   r6 = vetted boot pointer, r7 = machine number, r8 = PHYS_OFFSET,
 *   r9 = Main ID, r10 = processor record (physical),
 *   r11 = physical - virtual address of the image.
 */
#include "asm/assembler.h"
#include "asm/memory.h"
#include "asm/procinfo.h"
#include "asm/ptrace.h"

#define PG_DIR_SIZE 0x5000
#define SWAPPER_PG_DIR (KERNEL_RAM_VADDR - PG_DIR_SIZE)
#define DT_VIRT_BASE 0xff800000
#define PMD_SECT_MASK 0x1fffff

	.arch armv7-a
	.arch_extension virt
	.arch_extension sec
	.arm

	.section ".head.text", "ax"
ENTRY(stext)
	mov	r7, r1				@ machine number
	mov	r6, r2				@ boot pointer
	bl	__hyp_stub_install

	/* SVC mode, IRQ and FIQ masked (and aborts too when leaving HYP). */
	mrs	r9, cpsr
	eor	r9, r9, #HYP_MODE
	tst	r9, #MODE_MASK
	bic	r9, r9, #MODE_MASK
	orr	r9, r9, #(PSR_I_BIT | PSR_F_BIT | SVC_MODE)
	bne	1f
	orr	r9, r9, #PSR_A_BIT
	adr	lr, 2f
	msr	spsr_cxsf, r9
	msr	elr_hyp, lr
	eret
1:	msr	cpsr_c, r9
2:
	/* r11 = physical - virtual, r8 = PHYS_OFFSET, scratch stack below the image. */
	adr	r0, 3f
	ldr	r1, [r0]
	sub	r11, r0, r1
	ldr	r8, =KERNEL_RAM_VADDR
	add	r8, r8, r11
	mov	sp, r8
	sub	r8, r8, #TEXT_OFFSET

	mrc	p15, 0, r9, c0, c0, 0		@ Main ID
	mov	r0, r9
	ldr	r1, =__proc_info_begin
	add	r1, r1, r11
	ldr	r2, =__proc_info_end
	add	r2, r2, r11
	bl	__lookup_processor_type
	movs	r10, r0
	beq	__error_p			@ unknown CPU

	mrc	p15, 0, r0, c0, c1, 4		@ ID_MMFR0
	and	r0, r0, #0xf
	cmp	r0, #5
	blo	__error_lpae			@ no long-descriptor tables

	mov	r0, r6
	bl	__vet_atags
	mov	r6, r0

	bl	__fixup_smp
	bl	__fixup_pv_table
	bl	__create_page_tables

	/*
	 * The set-up routine returns the control register value in r0 to
	 * __enable_mmu; sp carries the virtual continuation.
	 */
	ldr	sp, =__mmap_switched
	ldr	lr, =__enable_mmu
	add	lr, lr, r11			@ physical
	ldr	r12, [r10, #PROCINFO_INITFUNC]
	add	r12, r12, r10
	ldr	r4, =SWAPPER_PG_DIR
	add	r4, r4, r11			@ swapper_pg_dir, physical
	mov	r5, #0
	lsr	r8, r4, #12			@ its page frame
	mov	pc, r12
	.align	2
3:	.long	.
	.ltorg
ENDPROC(stext)

/*
 * SMP-on-UP: keep the SMP instructions only on a multiprocessor system.
 */
__fixup_smp:
	push	{lr}
	mov	r0, r9
	mrc	p15, 0, r1, c0, c0, 5		@ MPIDR
	mov	r2, #0
	bic	r3, r9, #0x00ff0000
	bic	r3, r3, #0x0000000f
	ldr	r12, =0x4100c090		@ only a Cortex-A9 has the base register
	teq	r3, r12
	mrceq	p15, 4, r2, c15, c0, 0		@ configuration base address
	bl	__cpu_is_smp
	teq	r0, #0
	popne	{pc}
	pop	{lr}
__fixup_smp_apply:
	push	{lr}
	ldr	r0, =__smpalt_begin
	add	r0, r0, r11
	ldr	r1, =__smpalt_end
	add	r1, r1, r11
	bl	__fixup_smp_on_up
	ldr	r0, =smp_on_up
	add	r0, r0, r11
	mov	r1, #1
	str	r1, [r0]
	pop	{pc}
ENDPROC(__fixup_smp)

/*
 * Store the physical/virtual offset and patch every stub with it.
 */
__fixup_pv_table:
	push	{lr}
	ldr	r0, =__pv_phys_pfn_offset
	add	r0, r0, r11
	lsr	r1, r8, #12
	str	r1, [r0]
	ldr	r0, =__pv_offset
	add	r0, r0, r11
	mov	r2, r11				@ PHYS_OFFSET - PAGE_OFFSET
	ldr	r1, =PAGE_OFFSET
	cmp	r8, r1
	mvnlo	r3, #0				@ sign of the offset
	movhs	r3, #0
	str	r2, [r0]
	str	r3, [r0, #4]
	lsls	r1, r2, #11			@ must be a multiple of 2 MiB
	bne	__error
	ldr	r0, =__pv_table_begin
	add	r0, r0, r11
	ldr	r1, =__pv_table_end
	add	r1, r1, r11
	bl	__fixup_a_pv_table
	pop	{pc}
ENDPROC(__fixup_pv_table)

/*
 * Initial page tables (LPAE): swapper_pg_dir's four first-level entries
 * point at four second-level tables, one per GiB; 2 MiB blocks map the
 * identity section of __turn_mmu_on, the kernel and the device tree.
 *   r8 = PHYS_OFFSET, r10 = processor record, r6 = boot pointer.
 */
__create_page_tables:
	ldr	r4, =SWAPPER_PG_DIR
	add	r4, r4, r11			@ physical
	mov	r0, r4
	add	r1, r4, #PG_DIR_SIZE
	mov	r2, #0
	mov	r3, #0
1:	strd	r2, r3, [r0], #8
	cmp	r0, r1
	blo	1b

	/* First level: table | 3, bit 55 marks an entry shared with the kernel table. */
	add	r0, r4, #0x1000
	orr	r0, r0, #3
	mov	r1, #0x00800000
	mov	r2, r4
	mov	r3, #4
2:	strd	r0, r1, [r2], #8
	add	r0, r0, #0x1000
	subs	r3, r3, #1
	bne	2b

	/* r5 = second-level tables, r7 is kept, r12 = block flags. */
	add	r5, r4, #0x1000
	ldr	r12, [r10, #PROCINFO_MM_MMUFLAGS]

	/* Identity map of __turn_mmu_on. */
	adr	r0, __turn_mmu_on_loc
	ldmia	r0, {r1, r2, r3}
	sub	r0, r0, r1			@ phys - virt
	add	r2, r2, r0			@ __turn_mmu_on, physical
	add	r3, r3, r0			@ __turn_mmu_on_end, physical
	lsr	r2, r2, #21
	lsr	r3, r3, #21
3:	lsl	r0, r2, #21
	orr	r0, r0, r12
	mov	r1, #0
	add	r9, r5, r2, lsl #3		@ block n: table n / 512, entry n % 512
	strd	r0, r1, [r9]
	add	r2, r2, #1
	cmp	r2, r3
	bls	3b

	/* Kernel: PAGE_OFFSET upwards maps PHYS_OFFSET upwards. */
	ldr	r0, =_end - 1
	add	r0, r0, r11			@ last byte, physical
	lsr	r0, r0, #21
	lsl	r0, r0, #21
	add	r0, r0, #(1 << 21)		@ end of its block
	ldr	r1, =kernel_sec_start
	add	r1, r1, r11
	mov	r3, #0
	str	r8, [r1]
	str	r3, [r1, #4]
	ldr	r1, =kernel_sec_end
	add	r1, r1, r11
	str	r0, [r1]
	str	r3, [r1, #4]
	ldr	r9, =PAGE_OFFSET
	add	r9, r5, r9, lsr #(21 - 3)	@ entry of PAGE_OFFSET
	mov	r2, r8
4:	orr	r1, r2, r12
	str	r1, [r9], #4
	str	r3, [r9], #4			@ r3 = 0: upper word
	add	r2, r2, #(1 << 21)
	cmp	r2, r0
	blo	4b

	/* The device tree: two blocks at DT_VIRT_BASE. */
	movs	r0, r6
	beq	5f
	lsr	r0, r0, #21
	lsl	r0, r0, #21
	orr	r0, r0, r12
	ldr	r9, =DT_VIRT_BASE
	add	r9, r5, r9, lsr #(21 - 3)
	str	r0, [r9], #4
	str	r3, [r9], #4
	add	r0, r0, #(1 << 21)
	str	r0, [r9], #4
	str	r3, [r9]
5:	mrc	p15, 0, r9, c0, c0, 0		@ Main ID again
	bx	lr
	.align	2
__turn_mmu_on_loc:
	.long	.
	.long	__turn_mmu_on
	.long	__turn_mmu_on_end
	.ltorg
ENDPROC(__create_page_tables)

__error_lpae:
__error_p:
__error:
1:	b	1b
ENDPROC(__error)

/*
 * r0 = control register value from the set-up routine, r5:r4 = table.
 */
	.text
__enable_mmu:
	bic	r0, r0, #2			@ no alignment checks
	mcrr	p15, 0, r4, r5, c2		@ TTBR0
	b	__turn_mmu_on
ENDPROC(__enable_mmu)

/*
 * Turn the MMU on and jump to the virtual address in sp. Identity mapped.
 */
	.pushsection ".idmap.text", "ax"
	.align	5
ENTRY(__turn_mmu_on)
	mov	r0, r0
	isb
	mcr	p15, 0, r0, c1, c0, 0		@ control register
	mrc	p15, 0, r3, c0, c0, 0		@ read ID register to synchronise
	isb
	mov	r3, r3
	mov	r3, sp
	mov	pc, r3
__turn_mmu_on_end:
ENDPROC(__turn_mmu_on)
	.popsection

	.data
	.align	2
	.globl	smp_on_up
smp_on_up:
	.long	0
