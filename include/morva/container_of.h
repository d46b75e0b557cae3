// From the address of a member to the record that embeds it.
//
// A macro because it takes the member's name; the result keeps the
// pointer's constness.
#pragma once
#include <cstddef>
#include <type_traits>

namespace kernel::detail {
template <typename T, typename P>
using container_ptr_t = std::conditional_t<std::is_const_v<std::remove_pointer_t<P>>, const T *, T *>;
}

#define container_of(ptr, type, member)                                              \
	(reinterpret_cast<::kernel::detail::container_ptr_t<type, decltype(ptr)>>(           \
		reinterpret_cast<std::conditional_t<                                 \
			std::is_const_v<std::remove_pointer_t<decltype(ptr)>>, const char *, \
			char *>>(ptr) - offsetof(type, member)))

// As container_of, but NULL stays NULL.
#define container_of_or_null(ptr, type, member)                                      \
	((ptr) ? container_of(ptr, type, member) : nullptr)
