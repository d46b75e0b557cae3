// Read-modify-write primitives on 32-bit and 64-bit counters in each order
// of arch::mo; the atomic_t interface is in "morva/atomic.h".
// Image: LDREX/STREX and LDREXD/STREXD loops with barriers on the sides the
// order names. Hosted: the compiler's atomics in that order.
#pragma once
#include "morva/types.h"
#include "asm/barrier.h"
#include "asm/cmpxchg.h"

// Applies one of six operations to a counter in memory atomically and returns the value it held
// before. In the image, fetch_op puts the barriers around fetch_op_relaxed, which picks the
// instruction and the loop width at compile time from op and sizeof(T). The hosted fetch_op takes
// the same arguments and gives the same result through compiler builtins.
KERNEL_BEGIN
CXX_BEGIN

namespace arch {

enum class aop { add, sub, and_, or_, xor_, andnot };

#ifdef MORVA_HOSTED

template <aop op, mo O, typename T> __always_inline T fetch_op(T *p, T i)
{
	constexpr int o = gcc_order(O);
	switch (op) {
	case aop::add: return __atomic_fetch_add(p, i, o);
	case aop::sub: return __atomic_fetch_sub(p, i, o);
	case aop::and_: return __atomic_fetch_and(p, i, o);
	case aop::or_: return __atomic_fetch_or(p, i, o);
	case aop::xor_: return __atomic_fetch_xor(p, i, o);
	// Clears the bits that are set in i, as BIC does in the image: old 0b1110 with i 0b0110 stores
	// 0b1000 and returns 0b1110.
	case aop::andnot: return __atomic_fetch_and(p, ~i, o);
	}
	return 0;
}

#else

// STREX sets res to 0 if it stored and to 1 if the reservation was lost, in which case load,
// operation and store all repeat. The outputs are early-clobber because p and i are still needed
// after old is written.
#define MORVA_ATOMIC32_LOOP(insn)                                                        \
	do {                                                                             \
		asm volatile("ldrex	%0, [%3]\n" insn "	%1, %0, %4\n"                      \
			     "strex	%2, %1, [%3]\n"                                         \
			     : "=&r"(old), "=&r"(val), "=&r"(res)                           \
			     : "r"(p), "Ir"(i)                                              \
			     : "memory", "cc");                                             \
	} while (res)

// The low words (%Q) go first because ADDS or SUBS sets the carry that ADC or SBC uses on the high
// words (%R): 0xffffffff plus 1 gives low 0 with carry, then high 1.
#define MORVA_ATOMIC64_LOOP(lo, hi)                                                      \
	do {                                                                             \
		asm volatile("ldrexd	%0, %H0, [%3]\n" lo "	%Q1, %Q0, %Q4\n" hi                \
			     "	%R1, %R0, %R4\n"                                               \
			     "strexd	%2, %1, %H1, [%3]\n"                                    \
			     : "=&r"(old), "=&r"(val), "=&r"(res)                           \
			     : "r"(p), "r"(i)                                               \
			     : "memory", "cc");                                             \
	} while (res)

template <aop op, typename T> __always_inline T fetch_op_relaxed(T *p, T i)
{
	T old, val;
	unsigned long res;
	prefetchw(p);
	if constexpr (sizeof(T) == 4) {
		if constexpr (op == aop::add) MORVA_ATOMIC32_LOOP("add");
		else if constexpr (op == aop::sub) MORVA_ATOMIC32_LOOP("sub");
		else if constexpr (op == aop::and_) MORVA_ATOMIC32_LOOP("and");
		else if constexpr (op == aop::or_) MORVA_ATOMIC32_LOOP("orr");
		else if constexpr (op == aop::xor_) MORVA_ATOMIC32_LOOP("eor");
		else MORVA_ATOMIC32_LOOP("bic");
	} else {
		static_assert(sizeof(T) == 8);
		if constexpr (op == aop::add) MORVA_ATOMIC64_LOOP("adds", "adc");
		else if constexpr (op == aop::sub) MORVA_ATOMIC64_LOOP("subs", "sbc");
		else if constexpr (op == aop::and_) MORVA_ATOMIC64_LOOP("and", "and");
		else if constexpr (op == aop::or_) MORVA_ATOMIC64_LOOP("orr", "orr");
		else if constexpr (op == aop::xor_) MORVA_ATOMIC64_LOOP("eor", "eor");
		else MORVA_ATOMIC64_LOOP("bic", "bic");
	}
	return old;
}

#undef MORVA_ATOMIC32_LOOP
#undef MORVA_ATOMIC64_LOOP

template <aop op, mo O, typename T> __always_inline T fetch_op(T *p, T i)
{
	mb_before_rmw<O>();
	T r = fetch_op_relaxed<op>(p, i);
	mb_after_rmw<O>();
	return r;
}

#endif

} // namespace arch

CXX_END
KERNEL_END
