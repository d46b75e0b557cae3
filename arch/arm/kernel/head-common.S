/*
 * First code at the kernel's virtual address: clear the zero-initialised
 * data, take the initial task's stack and record the boot parameters.
 *   r0 = control register value, r6 = vetted boot pointer, r7 = machine number.
 */
#include "asm/assembler.h"

#define THREAD_SIZE 8192

	.arch armv7-a
	.arm
	.section ".init.text", "ax"
ENTRY(__mmap_switched)
	adr	r3, __mmap_switched_data
	ldmia	r3!, {r4, r5}			@ _edata, _end
	mov	r1, #0
	mov	r2, #0
1:	cmp	r4, r5
	strlo	r1, [r4], #4
	blo	1b
	ldmia	r3, {r4, r5, r8, r9, r10, r12}
	mov	sp, r4
	ldr	r4, =init_task
	mcr	p15, 0, r4, c13, c0, 3		@ TPIDRURO: the running task
	mov	fp, #0
	mrc	p15, 0, r4, c0, c0, 0
	str	r4, [r5]			@ processor_id
	str	r7, [r8]			@ __machine_arch_type
	str	r6, [r9]			@ __atags_pointer
	str	r0, [r10]			@ cr_alignment
	mov	lr, #0
	b	start_kernel
ENDPROC(__mmap_switched)

	.align	2
	.type	__mmap_switched_data, %object
__mmap_switched_data:
	.long	_edata
	.long	_end
	.long	init_thread_union + THREAD_SIZE - 8
	.long	processor_id
	.long	__machine_arch_type
	.long	__atags_pointer
	.long	cr_alignment
	.size	__mmap_switched_data, . - __mmap_switched_data
	.ltorg
