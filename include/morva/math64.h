// 64-bit division and scaling. The 32-bit CPU has no 64-bit divide: the
// quotient/remainder step comes from the compiler's run-time routines.
#pragma once
#include "morva/types.h"
#include "asm/div64.h"

KERNEL_BEGIN

u64 div_u64_rem(u64 dividend, u32 divisor, u32 *remainder);
s64 div_s64_rem(s64 dividend, s32 divisor, s32 *remainder);
u64 div64_u64_rem(u64 dividend, u64 divisor, u64 *remainder);
u64 div64_u64(u64 dividend, u64 divisor);
s64 div64_s64(s64 dividend, s64 divisor);
u32 iter_div_u64_rem(u64 dividend, u32 divisor, u64 *remainder);
// floor(a * b / c) with an exact 128-bit product; all ones when the quotient
// does not fit; c == 0 traps.
u64 mul_u64_u64_div_u64(u64 a, u64 b, u64 c);

inline u64 div_u64(u64 dividend, u32 divisor)
{
	u32 remainder;
	return div_u64_rem(dividend, divisor, &remainder);
}

inline s64 div_s64(s64 dividend, s32 divisor)
{
	s32 remainder;
	return div_s64_rem(dividend, divisor, &remainder);
}

inline u64 mul_u32_u32(u32 a, u32 b) { return (u64)a * b; }

// (a * mul) >> shift with the product's full precision (96 bits).
inline u64 mul_u64_u32_shr(u64 a, u32 mul, unsigned int shift)
{
	u32 ah = (u32)(a >> 32), al = (u32)a;
	u64 ret = mul_u32_u32(al, mul) >> shift;
	if (ah)
		ret += mul_u32_u32(ah, mul) << (32 - shift);
	return ret;
}

inline u64 DIV64_U64_ROUND_UP(u64 ll, u64 d) { return div64_u64(ll + d - 1, d); }
inline u64 DIV_ROUND_UP_ULL(u64 ll, u32 d) { return div_u64(ll + d - 1, d); }
inline u64 DIV_U64_ROUND_CLOSEST(u64 dividend, u32 divisor) { return div_u64(dividend + divisor / 2, divisor); }

KERNEL_END
