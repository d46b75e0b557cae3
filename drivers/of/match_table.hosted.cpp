// Hosted: the link-time match tables as sentinel-ended arrays.
#include "morva/of.h"
#include "morva/bug.h"

// Copies a linker-delimited match table into the caller's buffer and ends it with a zeroed entry,
// so n must exceed the entry count.
KERNEL_BEGIN

const struct of_device_id *of_hosted_match_table(const struct of_device_id *start, const struct of_device_id *stop,
						 struct of_device_id *buf, size_t n)
{
	size_t count = start && stop ? (size_t)(stop - start) : 0;
	BUG_ON(count + 1 > n);
	for (size_t i = 0; i < count; i++)
		buf[i] = start[i];
	buf[count] = {};
	return buf;
}

KERNEL_END
