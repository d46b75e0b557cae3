/*
 * The exception-entry test on the virt board (RAM at 0x40000000): kernel
 * code and data in the first 2 MiB, the user program in the next 2 MiB
 * (reachable only through TTBR0, so only with user access on), and the
 * vector pages' memory at 0x405f0000 (seen at 0xffff0000 as well).
 */
ENTRY(_start)

/* System calls the test does not answer are not implemented. */
#include "asm/syscall_provide.lds.h"

SECTIONS
{
	/DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.comment) *(.note*) }

	. = 0x40010000;
	.text : {
		KEEP(*(.text.start))
		__entry_text_start = .;
		*(.entry.text)
		__entry_text_end = .;
		*(.text .text.*)
	}
	.rodata : { *(.rodata .rodata.*) }
	.data : { *(.data .data.*) }
	__bug_table : { *(__bug_table) }
	.bss (NOLOAD) : { *(.bss .bss.*) *(COMMON) }
	ASSERT(. <= 0x40200000, "the kernel side must fit its 2 MiB")

	.user 0x40200000 : AT(0x40200000) { *(.user.text) *(.user.data) }
	.user.bss (NOLOAD) : { *(.user.bss) }
	/* The vector tables run at 0xffff0000, the stubs at 0xffff1000. */
	/* Loaded at 0x40300000, where early_trap_init copies them from. */
	__vectors_lma = 0x40300000;
	.vectors 0xffff0000 : AT(__vectors_lma) { KEEP(*(.vectors)) }
	.vectors.bhb.loop8 0xffff0000 : AT(LOADADDR(.vectors) + SIZEOF(.vectors)) { KEEP(*(.vectors.bhb.loop8)) }
	.vectors.bhb.bpiall 0xffff0000 : AT(LOADADDR(.vectors.bhb.loop8) + SIZEOF(.vectors.bhb.loop8)) {
		KEEP(*(.vectors.bhb.bpiall))
	}
	.stubs 0xffff1000 : AT(LOADADDR(.vectors.bhb.bpiall) + SIZEOF(.vectors.bhb.bpiall)) { KEEP(*(.stubs)) }
	__vectors_start = LOADADDR(.vectors);
	__vectors_bhb_loop8_start = LOADADDR(.vectors.bhb.loop8);
	__vectors_bhb_bpiall_start = LOADADDR(.vectors.bhb.bpiall);
	__stubs_start_lma = LOADADDR(.stubs);
	__stubs_end_lma = __stubs_start_lma + SIZEOF(.stubs);

	vectors_phys = 0x405f0000;
}
