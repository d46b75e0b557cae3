// Exception-table entries from assembly: the address of an instruction that
// may fault on user memory and the address of its fix-up, both absolute
// (the record is struct exception_table_entry).
#pragma once

#ifdef __ASSEMBLY__
// Records the instruction at label `insn` with fix-up `fixup`.
.macro	uaccess_entry insn, fixup
	.pushsection __ex_table, "a"
	.align	2
	.long	\insn, \fixup
	.popsection
.endm
// Speculation barrier (csdb), spelled out for older assemblers.
#define CSDB .inst 0xe320f014
#else
#include "morva/extable.h"
#endif
