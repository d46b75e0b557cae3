// Exception-table sort and search.
#include "morva/extable.h"
#include "morva/sort.h"
#include "morva/bsearch.h"

// Orders exception tables by instruction address and looks addresses up in them by binary search.
// sort_extable has to run before trim_init_extable and search_extable, since both rely on
// ascending order.
KERNEL_BEGIN

CXX_BEGIN
namespace {

int cmp_ex_sort(const void *a, const void *b)
{
	const struct exception_table_entry *x = (const struct exception_table_entry *)a;
	const struct exception_table_entry *y = (const struct exception_table_entry *)b;
	// Compared rather than subtracted, as the difference of two unsigned longs may not fit the int
	// result.
	if (x->insn > y->insn)
		return 1;
	if (x->insn < y->insn)
		return -1;
	return 0;
}

int cmp_ex_search(const void *key, const void *elt)
{
	const struct exception_table_entry *e = (const struct exception_table_entry *)elt;
	// The key is a bare address, not a table entry, so this comparison cannot double as the one
	// for sorting. Its order must agree with cmp_ex_sort.
	unsigned long k = *(const unsigned long *)key;
	if (k > e->insn)
		return 1;
	if (k < e->insn)
		return -1;
	return 0;
}

} // namespace
CXX_END

void sort_extable(struct exception_table_entry *start, struct exception_table_entry *finish)
{
	sort(start, (size_t)(finish - start), sizeof(struct exception_table_entry), cmp_ex_sort, nullptr);
}

void trim_init_extable(struct module *m)
{
	struct module_extable *t = module_extable_of(m);
	// Entries for init code lie together in a sorted table, so trimming the two ends is enough
	// when they come first or last. The count is tested before the entry is read, which covers an
	// empty table and one that is trimmed away entirely.
	while (t->num_exentries && within_module_init(t->extable[0].insn, m)) {
		t->extable++;
		t->num_exentries--;
	}
	while (t->num_exentries && within_module_init(t->extable[t->num_exentries - 1].insn, m))
		t->num_exentries--;
}

const struct exception_table_entry *search_extable(const struct exception_table_entry *base, size_t num,
						   unsigned long value)
{
	return (const struct exception_table_entry *)bsearch(&value, base, num, sizeof(struct exception_table_entry),
							     cmp_ex_search);
}

KERNEL_END
