// Binary search.
#include "morva/bsearch.h"

// Halves a sorted array until cmp returns zero, dropping the pivot too when the key lies above it,
// else returns null.
KERNEL_BEGIN

void *bsearch(const void *key, const void *base, size_t num, size_t size, cmp_func_t cmp)
{
	const char *pivot;
	while (num > 0) {
		pivot = (const char *)base + (num >> 1) * size;
		int result = cmp(key, pivot);
		if (result == 0)
			return (void *)pivot;
		if (result > 0) {
			base = pivot + size;
			num--;
		}
		num >>= 1;
	}
	return nullptr;
}

KERNEL_END
