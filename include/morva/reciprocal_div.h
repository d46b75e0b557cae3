// Division by a run-time constant through a precomputed reciprocal.
#pragma once
#include "morva/types.h"

KERNEL_BEGIN

struct reciprocal_value {
	u32 m;
	u8 sh1, sh2;
};

struct reciprocal_value_adv {
	u32 m;
	u8 sh, exp;
	bool is_wide_m;
};

struct reciprocal_value reciprocal_value(u32 d);
struct reciprocal_value_adv reciprocal_value_adv(u32 d, u8 prec);

// a / d for the d that R was made for.
inline u32 reciprocal_divide(u32 a, struct reciprocal_value R)
{
	u32 t = (u32)(((u64)a * R.m) >> 32);
	return (t + ((a - t) >> R.sh1)) >> R.sh2;
}

KERNEL_END
