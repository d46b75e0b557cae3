// Internet checksum helpers over the architecture's primitives.
#pragma once
#include "asm/checksum.h"
#include "asm/uaccess.h"

KERNEL_BEGIN

inline __wsum csum_add(__wsum csum, __wsum addend)
{
	u32 res = csum + addend;
	return res + (res < addend);
}

inline __wsum csum_sub(__wsum csum, __wsum addend) { return csum_add(csum, ~addend); }
inline __wsum csum_unfold(__sum16 n) { return (__wsum)n; }

// 0 (a fault) for a range that is not user memory.
inline __wsum csum_and_copy_from_user(const void __user *src, void *dst, int len)
{
	if (len < 0 || !user_range_ok(src, (unsigned long)len))
		return 0;
	return csum_partial_copy_from_user(src, dst, len);
}


KERNEL_END
