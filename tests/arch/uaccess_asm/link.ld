/* The assembly test, linked at RAM base + 64 KiB of the virt board. */
ENTRY(_start)
SECTIONS {
  . = 0x40010000;
  .text : { *(.text.start) *(.text*) }
  .rodata : { *(.rodata*) . = ALIGN(4); __start___ex_table = .; KEEP(*(__ex_table)) __stop___ex_table = .; }
  .data : { *(.data*) }
  .bss : { *(.bss*) *(COMMON) }
  . = ALIGN(8); . += 0x10000; stack_top = .; . += 0x1000; abt_stack_top = .;
}
