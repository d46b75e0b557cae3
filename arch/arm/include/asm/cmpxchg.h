// Exchange and compare-and-exchange of 1, 2, 4 and 8-byte objects in each
// order of arch::mo; "morva/atomic.h" names them. In the image these are
// exclusive load/store loops (LDREX[B|H|D]/STREX[B|H|D]) with barriers on the
// sides the order names; in the hosted build the compiler's atomics in that
// order.
#pragma once
#include "morva/types.h"
#include "asm/barrier.h"

// Swaps a value in memory atomically, either unconditionally or only if it matches an expected
// one, and returns what was there before; 64-bit loads and stores that cannot tear are here too.
// In the image the ordered templates put barriers around the _relaxed ones, which choose the
// exclusive instructions by sizeof(T) after detail::to_bits has turned the values into unsigned
// integers. A compare-and-exchange succeeded if the returned value equals the expected one.
KERNEL_BEGIN
CXX_BEGIN

#ifdef MORVA_HOSTED

// A failed compare-and-exchange orders nothing, whatever O is.
template <arch::mo O, typename T> __always_inline T arch_cmpxchg(T *p, T old, T val)
{
	// On failure the builtin writes the value it found into old; on success old already equals it,
	// so old is the previous value either way. The false selects the strong form, which does not
	// fail spuriously.
	__atomic_compare_exchange_n(p, &old, val, false, arch::gcc_order(O), __ATOMIC_RELAXED);
	return old;
}

template <arch::mo O, typename T> __always_inline T arch_xchg(T *p, T val)
{
	return __atomic_exchange_n(p, val, arch::gcc_order(O));
}

template <typename T> __always_inline T arch_read64_once(const T *p)
{
	static_assert(sizeof(T) == 8);
	return __atomic_load_n(p, __ATOMIC_RELAXED);
}

template <typename T> __always_inline void arch_write64_once(T *p, T v)
{
	static_assert(sizeof(T) == 8);
	__atomic_store_n(p, v, __ATOMIC_RELAXED);
}

// Acquire load and release store of a 4 or 8-byte counter.
template <typename T> __always_inline T arch_load_acquire(const T *p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
template <typename T> __always_inline void arch_store_release(T *p, T v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

#else

namespace detail {
// Other sizes have no definition, so to_bits on a 3-byte object does not compile.
template <unsigned N> struct uint_of;
template <> struct uint_of<1> { typedef u8 type; };
template <> struct uint_of<2> { typedef u16 type; };
template <> struct uint_of<4> { typedef u32 type; };
template <> struct uint_of<8> { typedef u64 type; };

template <typename T> __always_inline typename uint_of<sizeof(T)>::type to_bits(T v)
{
	return __builtin_bit_cast(typename uint_of<sizeof(T)>::type, v);
}
template <typename T, typename U> __always_inline T from_bits(U v) { return __builtin_bit_cast(T, v); }
} // namespace detail

// PLDW hints that the line is about to be written and changes no data. The directive makes the
// assembler accept it, as it belongs to the multiprocessing extensions.
__always_inline void prefetchw(const volatile void *p) { asm volatile(".arch_extension mp\n\tpldw\t%a0" : : "p"(p)); }

template <typename T> __always_inline T arch_cmpxchg_relaxed(T *p, T old_v, T new_v)
{
	using namespace detail;
	// Unsigned bits matter for the narrow sizes: LDREXB zero-extends, so a signed char of -1 has
	// to be compared as 0xff; sign-extended to 0xffffffff it would never match.
	auto old = to_bits(old_v), val = to_bits(new_v);
	decltype(old) prev;
	unsigned long res;
	prefetchw(p);
	if constexpr (sizeof(T) == 1) {
		do {
			// res is zeroed first because a mismatch skips the store and would leave it unset; 0
			// then ends the loop with nothing stored. After a match, a lost reservation sets res
			// to 1 and the value is loaded and compared again.
			asm volatile("ldrexb	%1, [%2]\n"
				     "mov	%0, #0\n"
				     "teq	%1, %3\n"
				     "strexbeq %0, %4, [%2]\n"
				     : "=&r"(res), "=&r"(prev)
				     : "r"(p), "Ir"((u32)old), "r"(val)
				     : "memory", "cc");
		} while (res);
	} else if constexpr (sizeof(T) == 2) {
		do {
			asm volatile("ldrexh	%1, [%2]\n"
				     "mov	%0, #0\n"
				     "teq	%1, %3\n"
				     "strexheq %0, %4, [%2]\n"
				     : "=&r"(res), "=&r"(prev)
				     : "r"(p), "Ir"((u32)old), "r"(val)
				     : "memory", "cc");
		} while (res);
	} else if constexpr (sizeof(T) == 4) {
		do {
			asm volatile("ldrex	%1, [%2]\n"
				     "mov	%0, #0\n"
				     "teq	%1, %3\n"
				     "strexeq %0, %4, [%2]\n"
				     : "=&r"(res), "=&r"(prev)
				     : "r"(p), "Ir"(old), "r"(val)
				     : "memory", "cc");
		} while (res);
	} else {
		static_assert(sizeof(T) == 8, "cmpxchg of 1, 2, 4 or 8 bytes");
		do {
			// The high words are compared only if the low ones match, and BNE skips the store
			// unless both do. The +Qo operand tells the compiler that *p is read and written, in
			// place of the memory clobber of the narrower sizes.
			asm volatile("ldrexd	%1, %H1, [%3]\n"
				     "mov	%0, #0\n"
				     "teq	%1, %4\n"
				     "teqeq	%H1, %H4\n"
				     "bne	1f\n"
				     "strexd	%0, %5, %H5, [%3]\n"
				     "1:"
				     : "=&r"(res), "=&r"(prev), "+Qo"(*p)
				     : "r"(p), "r"(old), "r"(val)
				     : "cc");
		} while (res);
	}
	return from_bits<T>(prev);
}

template <typename T> __always_inline T arch_xchg_relaxed(T *p, T v)
{
	using namespace detail;
	auto val = to_bits(v);
	decltype(val) prev;
	unsigned long res;
	prefetchw(p);
	if constexpr (sizeof(T) == 1) {
		do {
			// Nothing is compared, so the loop ends only when a store succeeds; prev is then the
			// value that store replaced.
			asm volatile("ldrexb	%0, [%3]\n"
				     "strexb	%1, %2, [%3]\n"
				     : "=&r"(prev), "=&r"(res)
				     : "r"(val), "r"(p)
				     : "memory", "cc");
		} while (res);
	} else if constexpr (sizeof(T) == 2) {
		do {
			asm volatile("ldrexh	%0, [%3]\n"
				     "strexh	%1, %2, [%3]\n"
				     : "=&r"(prev), "=&r"(res)
				     : "r"(val), "r"(p)
				     : "memory", "cc");
		} while (res);
	} else if constexpr (sizeof(T) == 4) {
		do {
			asm volatile("ldrex	%0, [%3]\n"
				     "strex	%1, %2, [%3]\n"
				     : "=&r"(prev), "=&r"(res)
				     : "r"(val), "r"(p)
				     : "memory", "cc");
		} while (res);
	} else {
		static_assert(sizeof(T) == 8, "xchg of 1, 2, 4 or 8 bytes");
		do {
			asm volatile("ldrexd	%0, %H0, [%3]\n"
				     "strexd	%1, %2, %H2, [%3]\n"
				     : "=&r"(prev), "=&r"(res)
				     : "r"(val), "r"(p)
				     : "memory", "cc");
		} while (res);
	}
	return from_bits<T>(prev);
}

// Single-copy atomic 64-bit read and write (LDREXD/STREXD; plain LDRD/STRD
// are not guaranteed single-copy atomic on every ARMv7 core).
template <typename T> __always_inline T arch_read64_once(const T *p)
{
	static_assert(sizeof(T) == 8);
	u64 v;
	asm volatile("ldrexd	%0, %H0, [%1]" : "=&r"(v) : "r"(p), "Qo"(*p));
	return detail::from_bits<T>(v);
}

template <typename T> __always_inline void arch_write64_once(T *p, T v)
{
	static_assert(sizeof(T) == 8);
	u64 val = detail::to_bits(v), tmp;
	unsigned long res;
	prefetchw(p);
	do {
		// The loaded value is discarded: LDREXD is there to take the reservation without which
		// STREXD cannot store.
		asm volatile("ldrexd	%1, %H1, [%3]\n"
			     "strexd	%0, %4, %H4, [%3]"
			     : "=&r"(res), "=&r"(tmp), "+Qo"(*p)
			     : "r"(p), "r"(val)
			     : "cc");
	} while (res);
}

// The ordered forms: a failed compare-and-exchange orders nothing.
template <arch::mo O, typename T> __always_inline T arch_cmpxchg(T *p, T old, T val)
{
	arch::mb_before_rmw<O>();
	T r = arch_cmpxchg_relaxed(p, old, val);
	// Equality means the store took place. On a mismatch only the trailing barrier is skipped; for
	// release and full the leading one has already run.
	if (r == old)
		arch::mb_after_rmw<O>();
	return r;
}

template <arch::mo O, typename T> __always_inline T arch_xchg(T *p, T val)
{
	arch::mb_before_rmw<O>();
	T r = arch_xchg_relaxed(p, val);
	arch::mb_after_rmw<O>();
	return r;
}

// Acquire load and release store of a 4 or 8-byte counter: a full barrier
// after the load, before the store.
template <typename T> __always_inline T arch_load_acquire(const T *p)
{
	T v;
	// A plain 8-byte load could combine halves of two different values, so that size goes through
	// LDREXD.
	if constexpr (sizeof(T) == 8)
		v = arch_read64_once(p);
	else
		v = READ_ONCE(*p);
	smp_mb();
	return v;
}

template <typename T> __always_inline void arch_store_release(T *p, T v)
{
	smp_mb();
	if constexpr (sizeof(T) == 8)
		arch_write64_once(p, v);
	else
		WRITE_ONCE(*p, v);
}

#endif

CXX_END
KERNEL_END
