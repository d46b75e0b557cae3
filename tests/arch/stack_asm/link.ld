/* The stack-switch test, linked at RAM base + 64 KiB of the virt board. */
ENTRY(_start)
SECTIONS {
  . = 0x40010000;
  .text : { *(.text.start) *(.text*) }
  .rodata : { *(.rodata*) }
  .data : { *(.data*) }
  .bss : { *(.bss*) *(COMMON) }
  /DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) }
  . = ALIGN(8); . += 0x4000; stack_top = .;
}
