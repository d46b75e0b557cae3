// Device-tree cells: big-endian 32-bit words, and numbers made of them.
#pragma once
#include "morva/types.h"

KERNEL_BEGIN

inline u32 be32_to_cpup(const __be32 *p) { return __builtin_bswap32(*p); }
inline u32 be32_to_cpu(__be32 v) { return __builtin_bswap32(v); }
inline __be32 cpu_to_be32(u32 v) { return __builtin_bswap32(v); }

// Cells of a property value as one number (only the last two cells count).
inline u64 of_read_number(const __be32 *cell, int size)
{
	u64 r = 0;
	for (; size--; cell++)
		r = (r << 32) | be32_to_cpup(cell);
	return r;
}

inline unsigned long of_read_ulong(const __be32 *cell, int size) { return (unsigned long)of_read_number(cell, size); }

KERNEL_END
