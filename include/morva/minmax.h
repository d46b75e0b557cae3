// min, max, clamp and friends as constexpr templates.
//
// min/max take two values of the same signedness (mixing a negative int with
// an unsigned value is a classic bug, so it does not compile); the result has
// their common type. Use min_t<T>/max_t<T> to compare in a named type.
#pragma once
#include <type_traits>
#include "morva/linkage.h"
#include "morva/array_size.h"

KERNEL_BEGIN
CXX_BEGIN

namespace detail {
template <typename A, typename B>
concept same_signedness = (std::is_same_v<A, B> || !std::is_integral_v<A> || !std::is_integral_v<B> ||
			   std::is_signed_v<A> == std::is_signed_v<B>);
}

template <typename A, typename B>
	requires detail::same_signedness<A, B>
constexpr std::common_type_t<A, B> min(A a, B b)
{
	return a < b ? a : b;
}

template <typename A, typename B>
	requires detail::same_signedness<A, B>
constexpr std::common_type_t<A, B> max(A a, B b)
{
	return a > b ? a : b;
}

template <typename A, typename B, typename C> constexpr auto min3(A a, B b, C c) { return min(min(a, b), c); }
template <typename A, typename B, typename C> constexpr auto max3(A a, B b, C c) { return max(max(a, b), c); }

template <typename T, typename A, typename B> constexpr T min_t(A a, B b)
{
	return static_cast<T>(a) < static_cast<T>(b) ? static_cast<T>(a) : static_cast<T>(b);
}
template <typename T, typename A, typename B> constexpr T max_t(A a, B b)
{
	return static_cast<T>(a) > static_cast<T>(b) ? static_cast<T>(a) : static_cast<T>(b);
}

// Unsigned comparison of values of any integer types.
template <typename A, typename B> constexpr auto umin(A a, B b)
{
	using U = std::make_unsigned_t<std::common_type_t<A, B>>;
	return min_t<U>(a, b);
}
template <typename A, typename B> constexpr auto umax(A a, B b)
{
	using U = std::make_unsigned_t<std::common_type_t<A, B>>;
	return max_t<U>(a, b);
}

// Value limited to [lo, hi].
template <typename V, typename L, typename H> constexpr auto clamp(V val, L lo, H hi)
{
	return min(max(val, lo), hi);
}
template <typename T, typename V, typename L, typename H> constexpr T clamp_t(V val, L lo, H hi)
{
	return min_t<T>(max_t<T>(val, lo), hi);
}

// Smaller of two values, but 0 does not count as smaller ("not set").
template <typename A, typename B> constexpr auto min_not_zero(A a, B b)
{
	return a == 0 ? b : (b == 0 ? a : min(a, b));
}

template <typename T> constexpr void swap(T &a, T &b)
{
	T t = a;
	a = b;
	b = t;
}

template <typename A, typename B> constexpr bool in_range(A val, B start, B len)
{
	return val >= start && val - start < len;
}

CXX_END
KERNEL_END
