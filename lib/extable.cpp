// Exception-table sort and search.
#include "morva/extable.h"
#include "morva/sort.h"
#include "morva/bsearch.h"

KERNEL_BEGIN

CXX_BEGIN
namespace {

int cmp_ex_sort(const void *a, const void *b)
{
	const struct exception_table_entry *x = (const struct exception_table_entry *)a;
	const struct exception_table_entry *y = (const struct exception_table_entry *)b;
	if (x->insn > y->insn)
		return 1;
	if (x->insn < y->insn)
		return -1;
	return 0;
}

int cmp_ex_search(const void *key, const void *elt)
{
	const struct exception_table_entry *e = (const struct exception_table_entry *)elt;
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

const struct exception_table_entry *search_extable(const struct exception_table_entry *base, size_t num,
						   unsigned long value)
{
	return (const struct exception_table_entry *)bsearch(&value, base, num, sizeof(struct exception_table_entry),
							     cmp_ex_search);
}

KERNEL_END
