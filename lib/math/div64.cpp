// 64-bit division in several signednesses and the 128-bit scaling.
#include "morva/math64.h"
#include "morva/bitops.h"

// Everything here rests on a 64-by-32 division. The signed forms divide magnitudes and put the
// sign back, the 64-by-64 form shifts a large divisor down to 32 bits and corrects the estimate,
// and the 128-bit scaling uses that form when the product or the reduced fraction fits in 64 bits.
KERNEL_BEGIN

u64 div_u64_rem(u64 dividend, u32 divisor, u32 *remainder)
{
	if (!(dividend >> 32)) {
		u32 d = (u32)dividend;
		*remainder = d % divisor;
		return d / divisor;
	}
	u64 q = dividend;
	*remainder = do_div(q, divisor);
	return q;
}

s64 div_s64_rem(s64 dividend, s32 divisor, s32 *remainder)
{
	u64 quotient;
	u32 rem;
	if (dividend < 0) {
		// Negating as u64, and widening the divisor to s64 first, keeps the most negative inputs
		// defined. The remainder takes the dividend's sign: -7 by 2 gives -3 and -1.
		quotient = div_u64_rem(-(u64)dividend, (u32)(divisor < 0 ? -(s64)divisor : divisor), &rem);
		*remainder = -(s32)rem;
		if (divisor > 0)
			quotient = -quotient;
	} else {
		quotient = div_u64_rem((u64)dividend, (u32)(divisor < 0 ? -(s64)divisor : divisor), &rem);
		*remainder = (s32)rem;
		if (divisor < 0)
			quotient = -quotient;
	}
	return (s64)quotient;
}

u64 div64_u64_rem(u64 dividend, u64 divisor, u64 *remainder)
{
	u32 high = (u32)(divisor >> 32);
	u64 quot;
	if (high == 0) {
		u32 rem32;
		quot = div_u64_rem(dividend, (u32)divisor, &rem32);
		*remainder = rem32;
	} else {
		int n = fls(high);
		// The shifted quotient is exact or one too high. Lowering it by one keeps the subtraction
		// from wrapping, and a single correction below then suffices.
		quot = div_u64(dividend >> n, (u32)(divisor >> n));
		if (quot != 0)
			quot--;
		*remainder = dividend - quot * divisor;
		if (*remainder >= divisor) {
			quot++;
			*remainder -= divisor;
		}
	}
	return quot;
}

u64 div64_u64(u64 dividend, u64 divisor)
{
	u64 rem;
	return div64_u64_rem(dividend, divisor, &rem);
}

s64 div64_s64(s64 dividend, s64 divisor)
{
	u64 ud = dividend < 0 ? -(u64)dividend : (u64)dividend;
	u64 uv = divisor < 0 ? -(u64)divisor : (u64)divisor;
	u64 q = div64_u64(ud, uv);
	return (s64)(((dividend < 0) != (divisor < 0)) ? -q : q);
}

u32 iter_div_u64_rem(u64 dividend, u32 divisor, u64 *remainder)
{
	u32 ret = 0;
	// One pass per unit of quotient, so this suits small quotients; divisor must be nonzero.
	while (dividend >= divisor) {
		// Keep the compiler from turning the loop into a division.
		asm("" : "+rm"(dividend));
		dividend -= divisor;
		ret++;
	}
	*remainder = dividend;
	return ret;
}

u64 mul_u64_u64_div_u64(u64 a, u64 b, u64 c)
{
	if (fls64(a) + fls64(b) <= 64) // ilog2(a) + ilog2(b) <= 62: the product fits
		return div64_u64(a * b, c);

	// Exact 128-bit product from four 32x32 partial products.
	u64 a_lo = (u32)a, a_hi = a >> 32, b_lo = (u32)b, b_hi = b >> 32;
	u64 ll = a_lo * b_lo, lh = a_lo * b_hi, hl = a_hi * b_lo, hh = a_hi * b_hi;
	// Three terms below 2^32 cannot overflow; the upper half of mid is the carry into n_hi.
	u64 mid = (ll >> 32) + (u32)lh + (u32)hl;
	u64 n_lo = (mid << 32) | (u32)ll;
	u64 n_hi = hh + (lh >> 32) + (hl >> 32) + (mid >> 32);

	if (unlikely(c == 0))
		__builtin_trap();

	// Maybe the fraction reduces to a 64-bit dividend.
	int shift = __builtin_ctzll(c);
	if ((n_hi >> shift) == 0) {
		u64 n = shift ? (n_lo >> shift) | (n_hi << (64 - shift)) : n_lo;
		return div64_u64(n, c >> shift);
	}
	if (n_hi >= c)
		return ~0ULL; // the quotient does not fit

	// Normalised shift-and-subtract of 128 by 64 bits.
	shift = __builtin_clzll(c);
	c <<= shift;
	int p = 64 + shift;
	u64 res = 0;
	bool carry;
	do {
		// A set top bit is shifted out, so the real value exceeds c and the wrapped subtraction is
		// still right.
		carry = n_hi >> 63;
		shift = carry ? 1 : __builtin_clzll(n_hi);
		if (p < shift)
			break;
		p -= shift;
		n_hi <<= shift;
		n_hi |= n_lo >> (64 - shift);
		n_lo <<= shift;
		if (carry || (n_hi >= c)) {
			n_hi -= c;
			res |= 1ULL << p;
		}
	} while (n_hi);
	return res;
}

KERNEL_END
