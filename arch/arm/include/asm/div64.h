// do_div: divides a 64-bit lvalue by a 32-bit divisor in place and returns
// the remainder. The quotient and remainder come from one call of the
// compiler's run-time 64-by-64 routine (__aeabi_uldivmod in libgcc).
#pragma once
#include "morva/types.h"

KERNEL_BEGIN
CXX_BEGIN

inline u32 do_div(u64 &n, u32 base)
{
	u64 q = n / base;
	u32 rem = (u32)(n - q * base);
	n = q;
	return rem;
}

CXX_END
KERNEL_END
