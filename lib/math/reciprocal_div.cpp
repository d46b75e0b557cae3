// Reciprocals for division by run-time constants.
#include "morva/reciprocal_div.h"
#include "morva/math64.h"
#include "morva/bitops.h"
#include "morva/panic.h"

// Precomputes a multiplier and shifts that can stand in for division by a fixed nonzero divisor;
// the second form also tells when the multiplier exceeds 32 bits.
KERNEL_BEGIN

struct reciprocal_value reciprocal_value(u32 d)
{
	struct reciprocal_value R;
	int l = fls(d - 1); // ceil(log2 d)
	u64 m = ((1ULL << 32) * ((1ULL << l) - d));
	m = div64_u64(m, d) + 1;
	R.m = (u32)m;
	// For d = 1, l is 0 and both shifts are 0; otherwise sh1 is 1 and sh2 is l - 1.
	R.sh1 = (u8)(l < 1 ? l : 1);
	R.sh2 = (u8)((l > 1 ? l : 1) - 1);
	return R;
}

struct reciprocal_value_adv reciprocal_value_adv(u32 d, u8 prec)
{
	struct reciprocal_value_adv R;
	u32 l = (u32)fls(d - 1);
	if (l == 32)
		warn_slowpath_fmt("lib/math/reciprocal_div", __LINE__, TAINT_WARN,
				  "ceil(log2(0x%08x)) == 32, %s doesn't support such divisor", d, "reciprocal_value_adv");
	// 2^(32+l) / d and (2^(32+l) + 2^(32+l-prec)) / d, computed exactly
	// (2^(32+l) needs 65 bits when l is 32).
	u64 unit = 1ULL << (32 + l - prec);
	u64 mlow = mul_u64_u64_div_u64(unit, 1ULL << prec, d);
	u64 mhigh = mul_u64_u64_div_u64(unit, (1ULL << prec) + 1, d);
	u32 post_shift = l;
	// Halve both bounds while they differ: d = 5 with prec 32 ends at m = 0xCCCCCCCD and sh = 2.
	for (; post_shift > 0; post_shift--) {
		u64 lo = mlow >> 1, hi = mhigh >> 1;
		if (lo >= hi)
			break;
		mlow = lo;
		mhigh = hi;
	}
	R.m = (u32)mhigh;
	R.sh = (u8)post_shift;
	R.exp = (u8)l;
	R.is_wide_m = mhigh > 0xffffffffULL;
	return R;
}

KERNEL_END
