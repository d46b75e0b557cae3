// Integer rounding, powers and roots.
#pragma once
#include <type_traits>
#include "morva/types.h"

// Gives integer powers, roots and rounding. The templates are constexpr, so they also work in
// constant expressions, and most form a sum before dividing or masking, so values near the type's
// maximum can overflow.
KERNEL_BEGIN

u64 int_pow(u64 base, unsigned int exp);
unsigned long int_sqrt(unsigned long x);
u32 int_sqrt64(u64 x);

CXX_BEGIN

template <typename N, typename D> constexpr auto DIV_ROUND_UP(N n, D d) { return (n + d - 1) / d; }
template <typename N, typename D> constexpr auto DIV_ROUND_DOWN_ULL(N n, D d) { return (unsigned long long)n / d; }
// Rounds to the nearest quotient (halves away from zero).
template <typename X, typename D> constexpr auto DIV_ROUND_CLOSEST(X x, D d)
{
	// Signed division truncates toward zero, so half the divisor is added or subtracted by sign:
	// -7 / 2 becomes (-7 - 1) / 2 = -4.
	if constexpr (std::is_signed_v<X> || std::is_signed_v<D>)
		return ((x > 0) == (d > 0)) ? (x + d / 2) / d : (x - d / 2) / d;
	else
		return (x + d / 2) / d;
}
// Power-of-two alignment (y a power of two).
template <typename X, typename Y> constexpr X round_up(X x, Y y) { return ((x - 1) | (X)(y - 1)) + 1; }
template <typename X, typename Y> constexpr X round_down(X x, Y y) { return x & ~(X)(y - 1); }
// Any multiple.
template <typename X, typename Y> constexpr X roundup(X x, Y y) { return (X)(((x + (y - 1)) / y) * y); }
template <typename X, typename Y> constexpr X rounddown(X x, Y y) { return (X)(x - (x % y)); }
// Casting the mask to X before inverting it keeps the high bits of a wider x.
template <typename X, typename A> constexpr X ALIGN(X x, A a) { return (X)((x + (X)(a - 1)) & ~(X)(a - 1)); }
template <typename X, typename A> constexpr X ALIGN_DOWN(X x, A a) { return (X)(x & ~(X)(a - 1)); }
template <typename X, typename A> constexpr bool IS_ALIGNED(X x, A a) { return (x & (X)(a - 1)) == 0; }
// Subtracting the smaller value keeps unsigned types from wrapping.
template <typename T> constexpr T abs_diff(T a, T b) { return a > b ? a - b : b - a; }

CXX_END

KERNEL_END
