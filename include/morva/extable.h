// Exception tables: (faulting instruction, fix-up) address pairs, sorted by
// instruction address.
#pragma once
#include "morva/types.h"

KERNEL_BEGIN

struct exception_table_entry {
	unsigned long insn, fixup;
};
static_assert(sizeof(struct exception_table_entry) == 8);

// A module's table as its record holds it, and whether an address lies in
// the module's init memory (init text, data or read-only data): both are
// the module loader's.
struct module;
struct module_extable {
	struct exception_table_entry *extable;
	unsigned int num_exentries;
};
struct module_extable *module_extable_of(struct module *mod);
bool within_module_init(unsigned long addr, const struct module *mod);

void sort_extable(struct exception_table_entry *start, struct exception_table_entry *finish);
// After sorting: drops the entries at either end that point into the
// module's init memory, which is freed once the module is live.
void trim_init_extable(struct module *mod);
const struct exception_table_entry *search_extable(const struct exception_table_entry *base, size_t num,
						   unsigned long value);

KERNEL_END
