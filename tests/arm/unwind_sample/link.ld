/* The unwind sample: low text, the index and its table, then high text. */
ENTRY(root)
/* Named by the index; never called. */
__aeabi_unwind_cpp_pr0 = 0; __aeabi_unwind_cpp_pr1 = 0;
SECTIONS {
  . = 0x10000;
  .text : { *(.text .text.[!h]*) }
  .ARM.exidx : { *(.ARM.exidx*) }
  .ARM.extab : { *(.ARM.extab*) }
  .text.high : { *(.text.hi_*) }
  .bss : { *(.bss*) *(COMMON) }
  /DISCARD/ : { *(.comment) *(.ARM.attributes) }
}
