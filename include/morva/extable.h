// Exception tables: (faulting instruction, fix-up) address pairs, sorted by
// instruction address.
#pragma once
#include "morva/types.h"

KERNEL_BEGIN

struct exception_table_entry {
	unsigned long insn, fixup;
};
static_assert(sizeof(struct exception_table_entry) == 8);

void sort_extable(struct exception_table_entry *start, struct exception_table_entry *finish);
const struct exception_table_entry *search_extable(const struct exception_table_entry *base, size_t num,
						   unsigned long value);

KERNEL_END
