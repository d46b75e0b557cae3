// ARRAY_SIZE: number of elements of an array; a pointer does not compile.
#pragma once
#include <cstddef>

namespace kernel::detail {
template <typename T, std::size_t N> char (&array_size_helper(T (&)[N]))[N];
}
#define ARRAY_SIZE(arr) (sizeof(::kernel::detail::array_size_helper(arr)))
