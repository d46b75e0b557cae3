// Base-2 logarithms and powers of two of integers.
#pragma once
#include "morva/bitops.h"

KERNEL_BEGIN

// floor(log2(n)); -1 for 0.
constexpr int ilog2(u64 n) { return fls64(n) - 1; }
constexpr bool is_power_of_2(unsigned long n) { return n != 0 && (n & (n - 1)) == 0; }
// Smallest power of two >= n (n >= 1).
constexpr unsigned long roundup_pow_of_two(unsigned long n) { return n <= 1 ? 1UL : 1UL << fls_long(n - 1); }
// Largest power of two <= n (n >= 1).
constexpr unsigned long rounddown_pow_of_two(unsigned long n) { return 1UL << (fls_long(n) - 1); }
// ceil(log2(n)); 0 for n <= 1.
constexpr int order_base_2(unsigned long n) { return n > 1 ? ilog2(n - 1) + 1 : 0; }
constexpr int bits_per(unsigned long n) { return n < 2 ? 1 : ilog2(n) + 1; }

// log2(v) and log10(v) in fixed point, scaled by 2^24; v == 0 warns and gives 0.
unsigned int intlog2(u32 value);
unsigned int intlog10(u32 value);

KERNEL_END
