// Memory barriers. SMP ordering uses the inner-shareable domain; the
// mandatory forms (mb, rmb, wmb) order device accesses as well.
#pragma once
#include "morva/compiler.h"
#include "morva/types.h"

KERNEL_BEGIN
CXX_BEGIN

#ifdef MORVA_HOSTED
__always_inline void smp_mb() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
__always_inline void smp_rmb() { __atomic_thread_fence(__ATOMIC_ACQUIRE); }
__always_inline void smp_wmb() { __atomic_thread_fence(__ATOMIC_RELEASE); }
__always_inline void mb() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
__always_inline void rmb() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
__always_inline void wmb() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
__always_inline void dma_rmb() { __atomic_thread_fence(__ATOMIC_ACQUIRE); }
__always_inline void dma_wmb() { __atomic_thread_fence(__ATOMIC_RELEASE); }
__always_inline void isb() { __atomic_signal_fence(__ATOMIC_SEQ_CST); }
__always_inline void dsb() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
__always_inline void dmb() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
#else
__always_inline void isb() { asm volatile("isb" : : : "memory"); }
__always_inline void dsb() { asm volatile("dsb sy" : : : "memory"); }
__always_inline void dmb() { asm volatile("dmb sy" : : : "memory"); }
__always_inline void smp_mb() { asm volatile("dmb ish" : : : "memory"); }
__always_inline void smp_rmb() { asm volatile("dmb ish" : : : "memory"); }
__always_inline void smp_wmb() { asm volatile("dmb ishst" : : : "memory"); }
__always_inline void mb() { asm volatile("dsb sy" : : : "memory"); }
__always_inline void rmb() { asm volatile("dsb sy" : : : "memory"); }
__always_inline void wmb() { asm volatile("dsb st" : : : "memory"); }
__always_inline void dma_rmb() { asm volatile("dmb osh" : : : "memory"); }
__always_inline void dma_wmb() { asm volatile("dmb oshst" : : : "memory"); }
#endif

namespace arch {
// The order a read-modify-write atomic promises: none, one-sided (acquire:
// later accesses stay after it; release: earlier ones stay before it), or
// full (both, a barrier on each side).
enum class mo { relaxed, acquire, release, full };

#ifdef MORVA_HOSTED
// The compiler's name for each order; full is sequentially consistent.
constexpr int gcc_order(mo o)
{
	return o == mo::relaxed	  ? __ATOMIC_RELAXED
	       : o == mo::acquire ? __ATOMIC_ACQUIRE
	       : o == mo::release ? __ATOMIC_RELEASE
				  : __ATOMIC_SEQ_CST;
}
#else
// The exclusive load/store loops order nothing: an ordered form is the
// relaxed loop with a full barrier on each side its order names.
template <mo O> __always_inline void mb_before_rmw()
{
	if constexpr (O == mo::release || O == mo::full)
		smp_mb();
}
template <mo O> __always_inline void mb_after_rmw()
{
	if constexpr (O == mo::acquire || O == mo::full)
		smp_mb();
}
#endif
} // namespace arch

// Around atomic operations that do not order by themselves.
__always_inline void smp_mb__before_atomic() { smp_mb(); }
__always_inline void smp_mb__after_atomic() { smp_mb(); }
__always_inline void smp_mb__after_spinlock() { smp_mb(); }

// Release store and acquire load of a word-sized or smaller object.
template <typename T, typename V> __always_inline void smp_store_release(T *p, V v)
{
	static_assert(sizeof(T) <= 4, "release store of a 64-bit value: use atomic64_set_release");
#ifdef MORVA_HOSTED
	T t = static_cast<T>(v);
	__atomic_store(p, &t, __ATOMIC_RELEASE);
#else
	smp_mb();
	WRITE_ONCE(*p, v);
#endif
}

template <typename T> __always_inline T smp_load_acquire(const T *p)
{
	static_assert(sizeof(T) <= 4, "acquire load of a 64-bit value: use atomic64_read_acquire");
#ifdef MORVA_HOSTED
	T v;
	__atomic_load(p, &v, __ATOMIC_ACQUIRE);
#else
	T v = READ_ONCE(*p);
	smp_mb();
#endif
	return v;
}

template <typename T, typename V> __always_inline void smp_store_mb(T &x, V v)
{
	WRITE_ONCE(x, v);
	smp_mb();
}

// Speculation barrier for bounds-checked array indices: ARMv7 cores here do
// not speculate loads past a failed bounds check, so the mask is the index
// itself when in range and 0 otherwise, computed without a branch.
__always_inline unsigned long array_index_mask_nospec(unsigned long index, unsigned long size)
{
	return ~(long)(index | (size - 1UL - index)) >> (BITS_PER_LONG - 1);
}

CXX_END
KERNEL_END

#define array_index_nospec(index, size) ((index) & ::kernel::array_index_mask_nospec((index), (size)))
