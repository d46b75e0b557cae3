// Compiler-level helpers: single-copy reads and writes, the compiler barrier
// and a few attributes.
//
// READ_ONCE/WRITE_ONCE are templates: they read or write the object exactly
// once through a volatile access and never let the compiler tear, merge or
// re-read it. They are single-copy atomic only for objects of at most 32
// bits: a 64-bit object is two words on both CPUs, so lock-free 64-bit
// values go through atomic64_t or the 64-bit helpers of "morva/atomic.h".
#pragma once
#include <type_traits>
#include "morva/linkage.h"

#define __must_check __attribute__((__warn_unused_result__))
#define __maybe_unused __attribute__((__unused__))
#define __pure __attribute__((__pure__))
#define __cold __attribute__((__cold__))
#define __force
#define __rcu
#define __user
#define __iomem
#define __percpu
#define fallthrough __attribute__((__fallthrough__))

KERNEL_BEGIN
CXX_BEGIN

// Compiler barrier: no memory access moves across it at compile time.
__always_inline void barrier() { asm volatile("" : : : "memory"); }

template <typename T> __always_inline T READ_ONCE(const T &x)
{
	static_assert(std::is_trivially_copyable_v<T>, "READ_ONCE needs a plain value");
	return *const_cast<const volatile T *>(&x);
}

template <typename T, typename V> __always_inline void WRITE_ONCE(T &x, V val)
{
	static_assert(std::is_trivially_copyable_v<T>, "WRITE_ONCE needs a plain value");
	*const_cast<volatile T *>(&x) = static_cast<T>(val);
}

// Hides a value from the optimiser (e.g. to keep a pointer computation).
template <typename T> __always_inline T OPTIMIZER_HIDE_VAR(T v)
{
	asm volatile("" : "+r"(v));
	return v;
}

CXX_END
KERNEL_END
