/* Static guest programs at 0x10000: text and read-only data, then data
 * and bss on their own pages. */
ENTRY(_start)
SECTIONS
{
	. = 0x10000 + SIZEOF_HEADERS;
	.text : { *(.text .text.*) }
	.rodata : { *(.rodata .rodata.*) }
	.ARM.exidx : { *(.ARM.exidx*) }
	. = ALIGN(0x1000) + (. & 0xfff);
	.data : { *(.data .data.*) }
	.bss : { *(.bss .bss.* COMMON) }
	/DISCARD/ : { *(.comment) *(.note.*) }
}
