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

// Lock annotations: clang checks them under -Wthread-safety (the fuzz build),
// gcc ignores them.
#if defined(__clang__)
#define __thread_annotation(x) __attribute__((x))
#else
#define __thread_annotation(x)
#endif
#define __capability(name) __thread_annotation(capability(name))
#define __scoped_capability __thread_annotation(scoped_lockable)
#define __guarded_by(lock) __thread_annotation(guarded_by(lock))
#define __pt_guarded_by(lock) __thread_annotation(pt_guarded_by(lock))
#define __must_hold(...) __thread_annotation(requires_capability(__VA_ARGS__))
#define __must_hold_shared(...) __thread_annotation(requires_shared_capability(__VA_ARGS__))
#define __must_not_hold(...) __thread_annotation(locks_excluded(__VA_ARGS__))
#define __acquires(...) __thread_annotation(acquire_capability(__VA_ARGS__))
#define __acquires_shared(...) __thread_annotation(acquire_shared_capability(__VA_ARGS__))
#define __releases(...) __thread_annotation(release_capability(__VA_ARGS__))
#define __releases_shared(...) __thread_annotation(release_shared_capability(__VA_ARGS__))
#define __cond_acquires(ret, ...) __thread_annotation(try_acquire_capability(ret, __VA_ARGS__))
#define __cond_acquires_shared(ret, ...) __thread_annotation(try_acquire_shared_capability(ret, __VA_ARGS__))
#define __returns_lock(lock) __thread_annotation(lock_returned(lock))
#define __no_thread_safety_analysis __thread_annotation(no_thread_safety_analysis)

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
