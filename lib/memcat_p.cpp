// Concatenation of null-terminated pointer arrays.
#include "morva/memcat_p.h"
#include "morva/slab.h"

KERNEL_BEGIN

void **__memcat_p(void **a, void **b)
{
	size_t na = 0, nb = 0;

	while (a[na])
		na++;
	while (b[nb])
		nb++;
	// One more slot for the terminating null.
	size_t nr = na + nb + 1;
	if (nr >= (size_t)1 << 30)
		return nullptr;
	auto **res = static_cast<void **>(kmalloc_array(nr, sizeof(void *), GFP_KERNEL));
	if (!res)
		return nullptr;
	// From the end: b's null, b's pointers, then a's.
	res[na + nb] = b[nb];
	for (size_t i = nb; i-- > 0;)
		res[na + i] = b[i];
	for (size_t i = na; i-- > 0;)
		res[i] = a[i];
	return res;
}

KERNEL_END
