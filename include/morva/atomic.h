// Atomic counters: atomic_t (int), atomic_long_t (long) and atomic64_t (s64).
//
// One interface for both builds; the primitives underneath are the exclusive
// load/store loops of "asm/atomic.h" with barriers in the image and the
// compiler's atomics in the named order in the hosted build. Ordering:
//   op()            void, unordered (add, sub, and, or, xor, andnot, inc, dec)
//   op_return(), fetch_op(), xchg(), cmpxchg() and the *_and_test / *_unless
//                   tests: fully ordered (a full barrier before and after)
//   ..._relaxed     unordered, ..._acquire / ..._release one-sided.
// A failed cmpxchg orders nothing.
//
// 64-bit values: plain 64-bit loads and stores are not single-copy atomic
// on these 32-bit CPUs, so atomic64_read/atomic64_set and read_u64_once /
// write_u64_once go through the exclusive doubleword pair.
#pragma once
#include <type_traits>
#include "morva/types.h"
#include "morva/compiler.h"
#include "asm/barrier.h"
#include "asm/cmpxchg.h"
#include "asm/atomic.h"

// Generates the same set of operations for int, long and 64-bit counters from one group of macros,
// then adds exchange and compare-and-exchange templates for plain objects. Everything rests on a
// few primitives, arch::fetch_op, arch_xchg and arch_cmpxchg, which take the memory order as a
// template argument. Conditional operations are loops: read the counter, test it, and try to swap
// in the new value, testing again with the value found if another CPU got there first. The helper
// macros are undefined after the three expansions.
KERNEL_BEGIN

typedef struct {
	// Go through the atomic_ functions; a plain counter++ is a separate load and store and can
	// lose an update made by another CPU between them.
	int counter;
} atomic_t;

typedef struct {
	long counter;
} atomic_long_t;

typedef struct {
	// The alignment is required: the exclusive doubleword instructions fault on an address that is
	// not a multiple of 8.
	s64 counter;
} __aligned(8) atomic64_t;

// For static initialisers, before anything else can see the counter; at run time atomic_set does
// the store.
#define ATOMIC_INIT(i) {(i)}
#define ATOMIC_LONG_INIT(i) {(i)}
#define ATOMIC64_INIT(i) {(i)}

// The families are generated: prefix, atomic type, value type, read, write.
#define MORVA_ATOMIC_FAMILY(P, A, T, RD, WR)                                              \
	__always_inline T P##_read(const A *v) { return RD(&v->counter); }                \
	__always_inline void P##_set(A *v, T i) { WR(&v->counter, i); }                   \
	__always_inline T P##_read_acquire(const A *v) { return arch_load_acquire(&v->counter); } \
	__always_inline void P##_set_release(A *v, T i) { arch_store_release(&v->counter, i); } \
	MORVA_ATOMIC_OPS(P, A, T, add, arch::aop::add, wrap_add)                                \
	MORVA_ATOMIC_OPS(P, A, T, sub, arch::aop::sub, wrap_sub)                                \
	MORVA_ATOMIC_BITOPS(P, A, T, and, arch::aop::and_, &)                             \
	MORVA_ATOMIC_BITOPS(P, A, T, or, arch::aop::or_, |)                               \
	MORVA_ATOMIC_BITOPS(P, A, T, xor, arch::aop::xor_, ^)                             \
	MORVA_ATOMIC_BITOPS(P, A, T, andnot, arch::aop::andnot, &~)                       \
	MORVA_ATOMIC_ORDERED_4(P, A, T)

// The four orderings of one operation; `call` names its order O.
#define MORVA_ATOMIC_VARIANT(ret, name, ord, args, call)                                  \
	__always_inline ret name args                                                     \
	{                                                                                 \
		constexpr arch::mo O = arch::mo::ord;                                     \
		return call;                                                              \
	}
// One line here yields four functions, the unsuffixed name being the fully ordered one. Calls such
// as (arch::fetch_op<aop, O>(...)) are passed in parentheses because the preprocessor does not
// treat angle brackets as grouping and would split the argument at the comma between them.
#define MORVA_ATOMIC_VARIANTS(ret, name, args, call)                                      \
	MORVA_ATOMIC_VARIANT(ret, name##_relaxed, relaxed, args, call)                    \
	MORVA_ATOMIC_VARIANT(ret, name##_acquire, acquire, args, call)                    \
	MORVA_ATOMIC_VARIANT(ret, name##_release, release, args, call)                    \
	MORVA_ATOMIC_VARIANT(ret, name, full, args, call)

// The void form is relaxed and drops the old value; fetch_ returns the value from before the
// operation. With a counter of 6, atomic_fetch_andnot(2, v) returns 6 and leaves 4. The names and,
// or and xor are operators in C++, and work here because they are pasted into longer identifiers.
#define MORVA_ATOMIC_BITOPS(P, A, T, op, aop, sym)                                        \
	__always_inline void P##_##op(T i, A *v) { arch::fetch_op<aop, arch::mo::relaxed>(&v->counter, i); } \
	MORVA_ATOMIC_VARIANTS(T, P##_fetch_##op, (T i, A * v), (arch::fetch_op<aop, O>(&v->counter, i)))

// The primitive returns the old value, so _return applies the operation once more to that value
// instead of reading the counter again, which could pick up another CPU's change. With a counter
// of 5, atomic_add_return(3, v) fetches 5 and returns 8. The bitwise operations get no _return
// form.
#define MORVA_ATOMIC_OPS(P, A, T, op, aop, sym)                                           \
	MORVA_ATOMIC_BITOPS(P, A, T, op, aop, sym)                                        \
	MORVA_ATOMIC_VARIANTS(T, P##_##op##_return, (T i, A * v),                         \
			      (sym(arch::fetch_op<aop, O>(&v->counter, i), i)))

// Order matters inside: try_cmpxchg builds on cmpxchg, and the conditional loops on try_cmpxchg.
// Arithmetic takes the value first and the counter second, while xchg, cmpxchg and the _unless
// functions take the counter first. inc_not_zero on 5 swaps in 6, gets the old 5 back and returns
// true; on 0 it stops before the swap and returns false. Leaving a loop that way involves just a
// plain read, so it orders nothing. dec_if_positive on 0 returns -1 and leaves the counter at 0.
// dec_and_test is true just for the caller that takes the counter to 0.
#define MORVA_ATOMIC_ORDERED_4(P, A, T)                                                   \
	__always_inline void P##_inc(A *v) { P##_add(1, v); }                             \
	__always_inline void P##_dec(A *v) { P##_sub(1, v); }                             \
	MORVA_ATOMIC_VARIANTS(T, P##_inc_return, (A * v),                                 \
			      (wrap_add(arch::fetch_op<arch::aop::add, O>(&v->counter, (T)1), (T)1))) \
	MORVA_ATOMIC_VARIANTS(T, P##_dec_return, (A * v),                                 \
			      (wrap_sub(arch::fetch_op<arch::aop::sub, O>(&v->counter, (T)1), (T)1))) \
	MORVA_ATOMIC_VARIANTS(T, P##_fetch_inc, (A * v), (arch::fetch_op<arch::aop::add, O>(&v->counter, (T)1))) \
	MORVA_ATOMIC_VARIANTS(T, P##_fetch_dec, (A * v), (arch::fetch_op<arch::aop::sub, O>(&v->counter, (T)1))) \
	MORVA_ATOMIC_VARIANTS(T, P##_xchg, (A * v, T n), arch_xchg<O>(&v->counter, n))    \
	MORVA_ATOMIC_VARIANTS(T, P##_cmpxchg, (A * v, T o, T n), arch_cmpxchg<O>(&v->counter, o, n)) \
	MORVA_ATOMIC_TRY(P, A, T, _relaxed)                                               \
	MORVA_ATOMIC_TRY(P, A, T, _acquire)                                               \
	MORVA_ATOMIC_TRY(P, A, T, _release)                                               \
	MORVA_ATOMIC_TRY(P, A, T, )                                                       \
	__always_inline bool P##_sub_and_test(T i, A *v) { return P##_sub_return(i, v) == 0; } \
	__always_inline bool P##_dec_and_test(A *v) { return P##_dec_return(v) == 0; }    \
	__always_inline bool P##_inc_and_test(A *v) { return P##_inc_return(v) == 0; }    \
	__always_inline bool P##_add_negative(T i, A *v) { return P##_add_return(i, v) < 0; } \
	__always_inline bool P##_add_negative_relaxed(T i, A *v)                          \
	{                                                                                 \
		return P##_add_return_relaxed(i, v) < 0;                                  \
	}                                                                                 \
	/* Adds a unless the counter is u; returns the old value. */                     \
	__always_inline T P##_fetch_add_unless(A *v, T a, T u)                            \
	{                                                                                 \
		T c = P##_read(v);                                                        \
		do {                                                                      \
			if (unlikely(c == u))                                             \
				break;                                                    \
		} while (!P##_try_cmpxchg(v, &c, wrap_add(c, a)));                            \
		return c;                                                                 \
	}                                                                                 \
	__always_inline bool P##_add_unless(A *v, T a, T u) { return P##_fetch_add_unless(v, a, u) != u; } \
	__always_inline bool P##_inc_not_zero(A *v) { return P##_add_unless(v, 1, 0); }   \
	__always_inline bool P##_inc_unless_negative(A *v)                                \
	{                                                                                 \
		T c = P##_read(v);                                                        \
		do {                                                                      \
			if (unlikely(c < 0))                                              \
				return false;                                             \
		} while (!P##_try_cmpxchg(v, &c, wrap_add(c, (T)1)));                            \
		return true;                                                              \
	}                                                                                 \
	__always_inline bool P##_dec_unless_positive(A *v)                                \
	{                                                                                 \
		T c = P##_read(v);                                                        \
		do {                                                                      \
			if (unlikely(c > 0))                                              \
				return false;                                             \
		} while (!P##_try_cmpxchg(v, &c, wrap_sub(c, (T)1)));                            \
		return true;                                                              \
	}                                                                                 \
	/* Decrements when the result stays >= 0; returns old value - 1 either way. */ \
	__always_inline T P##_dec_if_positive(A *v)                                       \
	{                                                                                 \
		T c = P##_read(v), d;                                                     \
		do {                                                                      \
			d = wrap_sub(c, (T)1);                                                   \
			if (unlikely(d < 0))                                              \
				break;                                                    \
		} while (!P##_try_cmpxchg(v, &c, d));                                     \
		return d;                                                                 \
	}

// try_cmpxchg: on failure *old is updated with the value found.
#define MORVA_ATOMIC_TRY(P, A, T, ord)                                                    \
	__always_inline bool P##_try_cmpxchg##ord(A *v, T *old, T n)                      \
	{                                                                                 \
		T o = *old, r = P##_cmpxchg##ord(v, o, n);                                \
		if (unlikely(r != o))                                                     \
			*old = r;                                                         \
		return likely(r == o);                                                    \
	}

// These helpers must be declared before the families are expanded, since the generated functions
// call them with concrete types.
CXX_BEGIN
// Counters wrap like the hardware does; signed overflow in C++ would not.
template <typename T> __always_inline T wrap_add(T a, T b)
{
	// Unsigned arithmetic is modular, so the sum is defined for every input: for int, 2147483647 +
	// 1 becomes -2147483648.
	return (T)((std::make_unsigned_t<T>)a + (std::make_unsigned_t<T>)b);
}
template <typename T> __always_inline T wrap_sub(T a, T b)
{
	// Likewise at the other end: for int, -2147483648 - 1 becomes 2147483647.
	return (T)((std::make_unsigned_t<T>)a - (std::make_unsigned_t<T>)b);
}
// A single load that the compiler may not repeat or merge with another, but with no ordering; use
// the _acquire read when data published before the counter is read next.
template <typename T> __always_inline T morva_atomic_read32(const T *p) { return READ_ONCE(*p); }
// A plain store, not a read-modify-write: an update by another CPU just before it is overwritten
// unseen.
template <typename T, typename V> __always_inline void morva_atomic_write32(T *p, V v) { WRITE_ONCE(*p, v); }
CXX_END

MORVA_ATOMIC_FAMILY(atomic, atomic_t, int, morva_atomic_read32, morva_atomic_write32)
MORVA_ATOMIC_FAMILY(atomic_long, atomic_long_t, long, morva_atomic_read32, morva_atomic_write32)
MORVA_ATOMIC_FAMILY(atomic64, atomic64_t, s64, arch_read64_once, arch_write64_once)

#undef MORVA_ATOMIC_FAMILY
#undef MORVA_ATOMIC_VARIANT
#undef MORVA_ATOMIC_VARIANTS
#undef MORVA_ATOMIC_BITOPS
#undef MORVA_ATOMIC_OPS
#undef MORVA_ATOMIC_ORDERED_4
#undef MORVA_ATOMIC_TRY

CXX_BEGIN

// Generic exchange and compare-and-exchange on any 1, 2, 4 or 8-byte object,
// with the same ordering names as above.
template <typename T, typename V> __always_inline T xchg_relaxed(T *p, V v)
{
	// The new value has its own type and is cast to T, so T is deduced from the pointer alone and
	// a literal such as 0 or nullptr can be stored. This holds for the other exchanges too.
	return arch_xchg<arch::mo::relaxed>(p, (T)v);
}
// Later accesses cannot move ahead of the exchange, as needed when taking ownership of something.
template <typename T, typename V> __always_inline T xchg_acquire(T *p, V v)
{
	return arch_xchg<arch::mo::acquire>(p, (T)v);
}
// Earlier accesses cannot sink below the exchange, so whoever acquires the new value also sees
// what was written before it.
template <typename T, typename V> __always_inline T xchg_release(T *p, V v)
{
	return arch_xchg<arch::mo::release>(p, (T)v);
}
template <typename T, typename V> __always_inline T xchg(T *p, V v) { return arch_xchg<arch::mo::full>(p, (T)v); }

// Returns the value found; the swap took place if that equals o. Equality does not show that the
// object was unchanged in between, as it may have been altered and put back.
template <typename T, typename O, typename N> __always_inline T cmpxchg_relaxed(T *p, O o, N n)
{
	// Both values are narrowed to T before the comparison: for a u8 object an expected 0x1ff is
	// compared as 0xff.
	return arch_cmpxchg<arch::mo::relaxed>(p, (T)o, (T)n);
}
template <typename T, typename O, typename N> __always_inline T cmpxchg_acquire(T *p, O o, N n)
{
	return arch_cmpxchg<arch::mo::acquire>(p, (T)o, (T)n);
}
template <typename T, typename O, typename N> __always_inline T cmpxchg_release(T *p, O o, N n)
{
	return arch_cmpxchg<arch::mo::release>(p, (T)o, (T)n);
}
template <typename T, typename O, typename N> __always_inline T cmpxchg(T *p, O o, N n)
{
	return arch_cmpxchg<arch::mo::full>(p, (T)o, (T)n);
}
// With 3 in memory and *old at 2, the swap fails, *old becomes 3 and the result is false, so a
// loop can compute its next value without reading memory again.
template <typename T, typename N> __always_inline bool try_cmpxchg(T *p, T *old, N n)
{
	// The expected value is kept in a local, because *old may be overwritten before the final
	// comparison.
	T o = *old, r = cmpxchg(p, o, (T)n);
	if (r != o)
		*old = r;
	return r == o;
}
template <typename T, typename N> __always_inline bool try_cmpxchg_relaxed(T *p, T *old, N n)
{
	T o = *old, r = cmpxchg_relaxed(p, o, (T)n);
	// On success *old is left alone and still holds the value that was replaced.
	if (r != o)
		*old = r;
	return r == o;
}
// Acquire ordering comes with a successful swap; the value stored in *old after a failure carries
// none.
template <typename T, typename N> __always_inline bool try_cmpxchg_acquire(T *p, T *old, N n)
{
	T o = *old, r = cmpxchg_acquire(p, o, (T)n);
	if (r != o)
		*old = r;
	return r == o;
}
// Suits publishing an object: fill it in first, then swap in its pointer, so that a reader
// acquiring the pointer sees the contents.
template <typename T, typename N> __always_inline bool try_cmpxchg_release(T *p, T *old, N n)
{
	T o = *old, r = cmpxchg_release(p, o, (T)n);
	if (r != o)
		*old = r;
	return r == o;
}

// 64-bit values shared without a lock (page-table entries, sequence words):
// single-copy atomic read and write.
template <typename T> __always_inline T read_u64_once(const T *p) { return arch_read64_once(p); }
// Two separate word stores could be seen half done: going from 0x00000000ffffffff to
// 0x0000000100000000, a reader might find 0 or 0x00000001ffffffff.
template <typename T, typename V> __always_inline void write_u64_once(T *p, V v) { arch_write64_once(p, (T)v); }
template <typename T, typename O, typename N> __always_inline T cmpxchg64(T *p, O o, N n)
{
	// cmpxchg accepts narrower objects as well; the assertion turns a call on a 32-bit variable
	// into a build error.
	static_assert(sizeof(T) == 8);
	return cmpxchg(p, o, n);
}
// For updates where only the 64-bit value itself matters; any ordering against other data must
// come from the caller.
template <typename T, typename O, typename N> __always_inline T cmpxchg64_relaxed(T *p, O o, N n)
{
	static_assert(sizeof(T) == 8);
	return cmpxchg_relaxed(p, o, n);
}

CXX_END

KERNEL_END
