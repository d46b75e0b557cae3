// Integer powers and square roots.
#include "morva/math.h"
#include "morva/bitops.h"

// Computes powers by repeated squaring, and floor square roots one result bit at a time.
KERNEL_BEGIN

u64 int_pow(u64 base, unsigned int exp)
{
	u64 result = 1;
	while (exp) {
		if (exp & 1)
			result *= base;
		exp >>= 1;
		base *= base;
	}
	return result;
}

// Bit-pair method.
unsigned long int_sqrt(unsigned long x)
{
	unsigned long b, m, y = 0;
	if (x <= 1)
		return x;
	m = 1UL << (__fls(x) & ~1UL);
	while (m != 0) {
		b = y + m;
		y >>= 1;
		if (x >= b) {
			x -= b;
			y += m;
		}
		m >>= 2;
	}
	return y;
}

u32 int_sqrt64(u64 x)
{
	u64 b, m, y = 0;
	if (x <= 0xffffffffULL)
		return (u32)int_sqrt((unsigned long)x);
	// Largest power of four not above x: for x = 2^33, fls64 gives 34 and m becomes 2^32.
	m = 1ULL << ((fls64(x) - 1) & ~1U);
	while (m != 0) {
		b = y + m;
		y >>= 1;
		if (x >= b) {
			x -= b;
			y += m;
		}
		m >>= 2;
	}
	return (u32)y;
}

KERNEL_END
