// Integer math: 64-bit division, scaling, gcd/lcm, powers, roots,
// logarithms, reciprocals and rational approximation.
#include <gtest/gtest.h>
#include <random>
#include "morva/gcd.h"
#include "morva/log2.h"
#include "morva/math.h"
#include "morva/math64.h"
#include "morva/rational.h"
#include "morva/reciprocal_div.h"
#include "fakes/fakes.h"

using namespace kernel;

namespace {

// Reference: schoolbook 128-bit product and bit-at-a-time division (no
// __int128 on 32-bit targets). Returns all ones when the quotient overflows.
u64 ref_muldiv(u64 a, u64 b, u64 c)
{
	// Builds the product in hi:lo from the top bit of b down: double the sum, then add a if the
	// bit is set. Two 64-bit factors always fit in 128 bits.
	u64 hi = 0, lo = 0;
	for (int i = 63; i >= 0; i--) {
		hi = (hi << 1) | (lo >> 63);
		lo <<= 1;
		if ((b >> i) & 1) {
			u64 nlo = lo + a;
			// An unsigned sum smaller than one of its terms has wrapped, which is the carry into
			// hi.
			hi += nlo < lo;
			lo = nlo;
		}
	}
	u64 rem = 0, q = 0;
	bool overflow = false;
	for (int i = 127; i >= 0; i--) {
		// Keeps the bit that the shift pushes out of rem. When it is set, the real remainder is at
		// least 2^64 and so above c, and the wrapping subtraction still leaves the right value.
		bool top = rem >> 63;
		rem = (rem << 1) | (((i >= 64 ? hi >> (i - 64) : lo >> i)) & 1);
		// A set top bit is about to be shifted out, so the quotient needs more than 64 bits.
		if (q >> 63)
			overflow = true;
		q <<= 1;
		if (top || rem >= c) {
			rem -= c;
			q |= 1;
		}
	}
	return overflow ? ~0ull : q;
}

TEST(Math64, Division)
{
	s32 r;
	EXPECT_EQ(div_s64_rem(-7, 2, &r), -3);
	EXPECT_EQ(r, -1);
	EXPECT_EQ(div_s64_rem(7, -2, &r), -3);
	EXPECT_EQ(r, 1);
	// (2^32 + 1)(2^32 - 1) is 2^64 - 1, so this divides exactly with a divisor wider than 32 bits.
	EXPECT_EQ(div64_u64(~0ull, (1ull << 32) + 1), (1ull << 32) - 1);
	EXPECT_EQ(div64_s64(-100, 7), -14);
	EXPECT_EQ(div64_s64(-100, -7), 14);
	u32 r32;
	EXPECT_EQ(div_u64_rem(0x123456789ull, 10, &r32), 0x123456789ull / 10);
	EXPECT_EQ(r32, 0x123456789ull % 10);
	u64 r64;
	EXPECT_EQ(iter_div_u64_rem(3000000005ull, 1000000000, &r64), 3u);
	EXPECT_EQ(r64, 5ull);
	u64 n = 1000000007ull * 3;
	// do_div replaces n with the quotient and returns the remainder: 3000000021 becomes 3, with 21
	// returned.
	EXPECT_EQ(do_div(n, 1000000000u), 21u);
	EXPECT_EQ(n, 3ull);

	std::mt19937_64 rng(1);
	for (int i = 0; i < 20000; i++) {
		// The random shift spreads the operands over all bit widths; unshifted draws would nearly
		// all be close to 64 bits wide.
		u64 a = rng() >> (rng() % 64), b = rng() >> (rng() % 64);
		if (!b)
			continue;
		ASSERT_EQ(div64_u64_rem(a, b, &r64), a / b) << a << " / " << b;
		ASSERT_EQ(r64, a % b);
		s64 sa = (s64)a, sb = (s64)b;
		// Dividing the smallest s64 by -1 overflows, which is undefined in C++, so that divisor is
		// left out.
		if (sb != -1) {
			ASSERT_EQ(div64_s64(sa, sb), sa / sb);
		}
	}
}

TEST(Math64, MulDiv)
{
	// 2^65 / 2 is 2^64, one more than fits, so the result saturates to all ones.
	EXPECT_EQ(mul_u64_u64_div_u64(1ull << 63, 4, 2), ~0ull);
	EXPECT_EQ(mul_u64_u64_div_u64(1ull << 40, 1ull << 40, 1ull << 20), 1ull << 60);
	EXPECT_EQ(mul_u64_u64_div_u64(3, 5, 2), 7ull);
	// (2^64-1)^2 / (2^64-1) = 2^64-1, through the long division.
	EXPECT_EQ(mul_u64_u64_div_u64(~0ull, ~0ull, ~0ull), ~0ull);
	EXPECT_EQ(mul_u64_u64_div_u64(0xffffffffffull, 0xfedcba987654ull, 0x123456789abcdull),
		  ref_muldiv(0xffffffffffull, 0xfedcba987654ull, 0x123456789abcdull));
	std::mt19937_64 rng(2);
	for (int i = 0; i < 20000; i++) {
		// Setting the low bit keeps the divisor from being zero.
		u64 a = rng(), b = rng() >> (rng() % 64), c = (rng() >> (rng() % 64)) | 1;
		u64 want = ref_muldiv(a, b, c);
		ASSERT_EQ(mul_u64_u64_div_u64(a, b, c), want) << a << " " << b << " " << c;
	}
}

TEST(MathDeathTest, MulDivByZeroTraps) { EXPECT_DEATH(mul_u64_u64_div_u64(1ull << 62, 8, 0), ""); }

TEST(Math, GcdLcmPowSqrt)
{
	EXPECT_EQ(gcd(12, 18), 6ul);
	EXPECT_EQ(gcd(0, 5), 5ul);
	EXPECT_EQ(gcd(5, 0), 5ul);
	EXPECT_EQ(gcd(48, 180), 12ul);
	EXPECT_EQ(gcd(17, 1), 1ul);
	EXPECT_EQ(gcd(64, 96), 32ul);
	EXPECT_EQ(lcm(4, 6), 12ul);
	EXPECT_EQ(lcm(0, 6), 0ul);
	EXPECT_EQ(lcm_not_zero(0, 6), 6ul);
	EXPECT_EQ(lcm_not_zero(6, 0), 6ul);
	EXPECT_EQ(lcm_not_zero(0, 0), 0ul);
	EXPECT_EQ(int_pow(3, 0), 1ull);
	EXPECT_EQ(int_pow(3, 5), 243ull);
	// 2^64 wraps to 0 in 64 bits.
	EXPECT_EQ(int_pow(2, 64), 0ull);
	EXPECT_EQ(int_sqrt(15), 3ul);
	EXPECT_EQ(int_sqrt(16), 4ul);
	EXPECT_EQ(int_sqrt(0xffffffff), 65535ul);
	EXPECT_EQ(int_sqrt64(1ull << 40), 1u << 20);
	EXPECT_EQ(int_sqrt64(~0ull), 0xffffffffu);
	// The root is rounded down, so x must lie between s squared and the next square.
	for (unsigned long x = 0; x < 100000; x += 7) {
		unsigned long s = int_sqrt(x);
		ASSERT_LE(s * s, x);
		ASSERT_GT((s + 1) * (s + 1), x);
	}
	static_assert(ilog2(1) == 0 && ilog2(1ull << 40) == 40);
	static_assert(roundup_pow_of_two(5) == 8 && rounddown_pow_of_two(5) == 4 && order_base_2(5) == 3);
	static_assert(DIV_ROUND_UP(7, 2) == 4 && round_up(5u, 4) == 8u && DIV_ROUND_CLOSEST(-7, 2) == -4);
}

TEST(Math, Logarithms)
{
	// Results carry 24 fractional bits, so log2(2) = 1 is 2^24 = 16777216.
	EXPECT_EQ(intlog2(1), 0u);
	EXPECT_EQ(intlog2(2), 16777216u);
	// The true value is about 1.5849625. The expected one is slightly lower, so this pins the
	// approximation itself, and a more accurate method would fail here.
	EXPECT_EQ(intlog2(3), (unsigned)(1.5849609375 * (1 << 24)));
	EXPECT_EQ(intlog2(10), (unsigned)(3.321929931640625 * (1 << 24)));
	EXPECT_EQ(intlog10(10), (1u << 24) + 9);
	EXPECT_EQ(intlog10(100), (1u << 25) + 18);
	fakes::reset_warnings();
	EXPECT_EQ(intlog2(0), 0u);
	EXPECT_EQ(intlog10(0), 0u);
	EXPECT_EQ(fakes::warn_count(), 2) << "warns every time";
	EXPECT_EQ(fakes::last_warn().file, "lib/math/int_log");
}

TEST(Math, Reciprocal)
{
	struct reciprocal_value R = reciprocal_value(3);
	// 2^32 / 3 is 1431655765.33, rounded up.
	EXPECT_EQ(R.m, 1431655766u);
	EXPECT_EQ(R.sh1, 1);
	EXPECT_EQ(R.sh2, 1);
	EXPECT_EQ(reciprocal_divide(100, R), 33u);
	R = reciprocal_value(1);
	EXPECT_EQ(R.m, 1u);
	EXPECT_EQ(R.sh1 + R.sh2, 0);
	std::mt19937 rng(3);
	for (u32 d : {1u, 2u, 3u, 7u, 10u, 641u, 4096u, 1000000007u, 0x80000001u, 0xffffffffu}) {
		R = reciprocal_value(d);
		for (int i = 0; i < 2000; i++) {
			u32 a = rng();
			ASSERT_EQ(reciprocal_divide(a, R), a / d) << a << " / " << d;
		}
		// Random dividends would rarely hit the largest one, so it is tried for each divisor.
		ASSERT_EQ(reciprocal_divide(0xffffffffu, R), 0xffffffffu / d);
	}
	for (u32 d : {3u, 7u, 10u, 25u, 641u}) {
		struct reciprocal_value_adv A = reciprocal_value_adv(d, 32);
		// A wide multiplier does not fit in 32 bits, so the plain multiply and shift below would
		// not give the quotient.
		if (A.is_wide_m)
			continue;
		for (int i = 0; i < 2000; i++) {
			u32 a = rng();
			ASSERT_EQ((u32)(((u64)a * A.m) >> (32 + A.sh)), a / d) << a << " / " << d;
		}
	}
	fakes::reset_warnings();
	reciprocal_value_adv(0x80000001u, 32);
	EXPECT_EQ(fakes::warn_count(), 1);
}

TEST(Math, RationalApproximation)
{
	struct {
		// n/d is the input, mn and md are the largest numerator and denominator allowed, and bn/bd
		// is the expected result. With limits 1 and 10, for example, 3/2 comes back as 1/1.
		unsigned long n, d, mn, md, bn, bd;
	} cases[] = {
		{31415, 10000, 255, 255, 245, 78}, {3, 2, 1, 10, 1, 1},   {7, 0, 9, 9, 1, 0},
		{1, 3, 100, 100, 1, 3},            {22, 7, 1000, 1000, 22, 7}, {1000, 1, 255, 255, 255, 1},
	};
	for (auto &c : cases) {
		unsigned long bn, bd;
		rational_best_approximation(c.n, c.d, c.mn, c.md, &bn, &bd);
		EXPECT_EQ(bn, c.bn) << c.n << "/" << c.d;
		EXPECT_EQ(bd, c.bd) << c.n << "/" << c.d;
	}
}

} // namespace
