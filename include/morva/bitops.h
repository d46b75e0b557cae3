// Bit numbers, masks and single-bit operations on word arrays.
//
// set_bit/clear_bit/change_bit and the test_and_ forms are atomic (the
// test_and_ forms fully ordered); the __ forms are plain read-modify-write
// for data the caller already serialises. Bit nr is bit nr % 32 of word
// nr / 32.
#pragma once
#include "morva/types.h"
#include "morva/compiler.h"
#include "asm/barrier.h"
#include "asm/bitops.h"

// Finds a bit by splitting its number into a word index and a mask, then changes that word either
// through the architecture's atomic primitives or by a plain load and store. The lock-bit and
// acquire forms add memory barriers so that a single bit can guard other data. The scans, counts,
// rotations and sign extensions are pure arithmetic on values and touch no memory. Bit numbers are
// not checked against the length of an array.
#define BITS_PER_BYTE 8
#define BITS_PER_TYPE(type) (sizeof(type) * BITS_PER_BYTE)

KERNEL_BEGIN

constexpr unsigned long BIT(unsigned int nr) { return 1UL << nr; }
// The count is used as it is, unlike in BIT_ULL_MASK, so nr must be below 64; a larger shift is
// undefined.
constexpr unsigned long long BIT_ULL(unsigned int nr) { return 1ULL << nr; }
// Pairs with BIT_WORD to address a bit in an array: bit 37 is mask 1 << 5 in word 1.
constexpr unsigned long BIT_MASK(unsigned int nr) { return 1UL << (nr % BITS_PER_LONG); }
constexpr unsigned long BIT_WORD(unsigned int nr) { return nr / BITS_PER_LONG; }
constexpr unsigned long long BIT_ULL_MASK(unsigned int nr) { return 1ULL << (nr % BITS_PER_LONG_LONG); }
constexpr unsigned long BIT_ULL_WORD(unsigned int nr) { return nr / BITS_PER_LONG_LONG; }
// Rounds up: 0 bits need 0 words, 32 need 1 and 33 need 2.
constexpr unsigned long BITS_TO_LONGS(unsigned long nr) { return (nr + BITS_PER_LONG - 1) / BITS_PER_LONG; }
constexpr unsigned long BITS_TO_U64(unsigned long nr) { return (nr + 63) / 64; }
constexpr unsigned long BITS_TO_U32(unsigned long nr) { return (nr + 31) / 32; }
constexpr unsigned long BITS_TO_BYTES(unsigned long nr) { return (nr + 7) / 8; }

// Bits l..h set (h >= l).
constexpr unsigned long GENMASK(unsigned int h, unsigned int l)
{
	// The left operand drops the bits below l and the right one those above h: GENMASK(7, 4) is
	// 0xfffffff0 & 0xff, which is 0xf0. Both arguments must be below 32 to keep the shift counts
	// valid.
	return (~0UL << l) & (~0UL >> (BITS_PER_LONG - 1 - h));
}
constexpr unsigned long long GENMASK_ULL(unsigned int h, unsigned int l)
{
	return (~0ULL << l) & (~0ULL >> (BITS_PER_LONG_LONG - 1 - h));
}

// Atomic single-bit operations.
__always_inline void set_bit(unsigned int nr, volatile unsigned long *p) { _set_bit(nr, p); }
__always_inline void clear_bit(unsigned int nr, volatile unsigned long *p) { _clear_bit(nr, p); }
__always_inline void change_bit(unsigned int nr, volatile unsigned long *p) { _change_bit(nr, p); }
__always_inline bool test_and_set_bit(unsigned int nr, volatile unsigned long *p) { return _test_and_set_bit(nr, p); }
__always_inline bool test_and_clear_bit(unsigned int nr, volatile unsigned long *p) { return _test_and_clear_bit(nr, p); }
__always_inline bool test_and_change_bit(unsigned int nr, volatile unsigned long *p) { return _test_and_change_bit(nr, p); }
__always_inline bool sync_test_and_set_bit(unsigned int nr, volatile unsigned long *p) { return _sync_test_and_set_bit(nr, p); }

// Lock-bit forms: acquire on taking, release on dropping.
__always_inline bool test_and_set_bit_lock(unsigned int nr, volatile unsigned long *p) { return _test_and_set_bit(nr, p); }
__always_inline void clear_bit_unlock(unsigned int nr, volatile unsigned long *p)
{
	// The barrier must come before the clear: once another CPU sees the bit free it may take the
	// lock, and by then it has to see the writes made under it.
	smp_mb__before_atomic();
	_clear_bit(nr, p);
}

// Plain (non-atomic) forms.
__always_inline void __set_bit(unsigned int nr, unsigned long *p) { p[BIT_WORD(nr)] |= BIT_MASK(nr); }
__always_inline void __clear_bit(unsigned int nr, unsigned long *p) { p[BIT_WORD(nr)] &= ~BIT_MASK(nr); }
__always_inline void __change_bit(unsigned int nr, unsigned long *p) { p[BIT_WORD(nr)] ^= BIT_MASK(nr); }
__always_inline bool __test_and_set_bit(unsigned int nr, unsigned long *p)
{
	unsigned long old = p[BIT_WORD(nr)];
	p[BIT_WORD(nr)] = old | BIT_MASK(nr);
	// Conversion to bool turns any nonzero result into true, so bit 31 is reported as reliably as
	// bit 0.
	return old & BIT_MASK(nr);
}
__always_inline bool __test_and_clear_bit(unsigned int nr, unsigned long *p)
{
	unsigned long old = p[BIT_WORD(nr)];
	p[BIT_WORD(nr)] = old & ~BIT_MASK(nr);
	return old & BIT_MASK(nr);
}
__always_inline bool __test_and_change_bit(unsigned int nr, unsigned long *p)
{
	unsigned long old = p[BIT_WORD(nr)];
	p[BIT_WORD(nr)] = old ^ BIT_MASK(nr);
	return old & BIT_MASK(nr);
}
__always_inline void __clear_bit_unlock(unsigned int nr, unsigned long *p)
{
	// Orders the critical section before the release, as in clear_bit_unlock. The clear itself is
	// a plain load and store, so no other CPU may change any bit of this word meanwhile, or its
	// change could be lost.
	smp_mb();
	__clear_bit(nr, p);
}
__always_inline void __assign_bit(unsigned int nr, unsigned long *p, bool value)
{
	if (value)
		__set_bit(nr, p);
	else
		__clear_bit(nr, p);
}
__always_inline void assign_bit(unsigned int nr, volatile unsigned long *p, bool value)
{
	if (value)
		set_bit(nr, p);
	else
		clear_bit(nr, p);
}

__always_inline bool test_bit(unsigned int nr, const volatile unsigned long *p)
{
	// Shifting before masking yields exactly 0 or 1. This is an ordinary load that orders nothing
	// around it.
	return 1UL & (p[BIT_WORD(nr)] >> (nr % BITS_PER_LONG));
}
__always_inline bool test_bit_acquire(unsigned int nr, const volatile unsigned long *p)
{
	bool r = test_bit(nr, p);
	// Placed after the load so that later accesses cannot be performed ahead of the test.
	smp_mb();
	return r;
}

// Little-endian bitmaps are the native ones on this system.
__always_inline bool test_bit_le(unsigned int nr, const void *p) { return test_bit(nr, (const unsigned long *)p); }
// The cast makes this a whole-word access, so p must be word-aligned even if the data is declared
// as bytes.
__always_inline void set_bit_le(unsigned int nr, void *p) { set_bit(nr, (unsigned long *)p); }
__always_inline void clear_bit_le(unsigned int nr, void *p) { clear_bit(nr, (unsigned long *)p); }
__always_inline void __set_bit_le(unsigned int nr, void *p) { __set_bit(nr, (unsigned long *)p); }
__always_inline void __clear_bit_le(unsigned int nr, void *p) { __clear_bit(nr, (unsigned long *)p); }
__always_inline bool test_and_set_bit_le(unsigned int nr, void *p) { return test_and_set_bit(nr, (unsigned long *)p); }
__always_inline bool test_and_clear_bit_le(unsigned int nr, void *p) { return test_and_clear_bit(nr, (unsigned long *)p); }

// Bit scans. ffs/fls count from 1 and return 0 for 0; __ffs/__fls are
// undefined for 0; ffz is the first zero bit (undefined for ~0).
constexpr int ffs(int x) { return __builtin_ffs(x); }
// Zero is answered separately because __builtin_clz is undefined for it. fls(1) is 1 and
// fls(0x80000000) is 32.
constexpr int fls(unsigned int x) { return x ? 32 - __builtin_clz(x) : 0; }
constexpr unsigned long __ffs(unsigned long w) { return (unsigned long)__builtin_ctzl(w); }
// Counts from 0, one less than fls: for 0x10 there are 27 leading zeros, and 31 - 27 is 4.
constexpr unsigned long __fls(unsigned long w) { return BITS_PER_LONG - 1 - (unsigned long)__builtin_clzl(w); }
// Inverting turns the first zero into the first one: ffz(0x7) is __ffs(0xfffffff8), which is 3.
constexpr unsigned long ffz(unsigned long w) { return __ffs(~w); }
constexpr int fls64(u64 x) { return x ? 64 - __builtin_clzll(x) : 0; }
constexpr unsigned long __ffs64(u64 w) { return (unsigned long)__builtin_ctzll(w); }
constexpr unsigned int fls_long(unsigned long l) { return (unsigned int)fls((unsigned int)l); }
// Counts from 1 like ffs, but is undefined for 0 because it goes through __ffs.
constexpr unsigned long variable_ffs(unsigned long w) { return __ffs(w) + 1; }

// Order of the smallest power of two >= count (-1 for 0).
constexpr int get_count_order(unsigned int count)
{
	if (count == 0)
		return -1;
	// Subtracting 1 keeps exact powers at their own order: 8 gives fls(7) = 3, 9 gives fls(8) = 4,
	// and 1 gives fls(0) = 0.
	return fls(count - 1);
}
constexpr int get_count_order_long(unsigned long l)
{
	if (l == 0UL)
		return -1;
	return fls_long(l - 1);
}

// Population counts of single words (the table-free parallel count).
unsigned int __sw_hweight32(unsigned int w);
unsigned int __sw_hweight16(unsigned int w);
unsigned int __sw_hweight8(unsigned int w);
unsigned long __sw_hweight64(u64 w);

constexpr unsigned int hweight32(unsigned int w) { return (unsigned int)__builtin_popcount(w); }
constexpr unsigned int hweight16(unsigned int w) { return (unsigned int)__builtin_popcount(w & 0xffff); }
constexpr unsigned int hweight8(unsigned int w) { return (unsigned int)__builtin_popcount(w & 0xff); }
constexpr unsigned long hweight64(u64 w) { return (unsigned long)__builtin_popcountll(w); }
constexpr unsigned long hweight_long(unsigned long w) { return hweight32((unsigned int)w); }

// Rotations (shift taken modulo the width).
constexpr u64 rol64(u64 word, unsigned int shift) { return (word << (shift & 63)) | (word >> ((-shift) & 63)); }
// Masking the negated shift makes the second count 0 instead of 64 when shift is 0, which would be
// undefined; both halves then equal word.
constexpr u64 ror64(u64 word, unsigned int shift) { return (word >> (shift & 63)) | (word << ((-shift) & 63)); }
constexpr u32 rol32(u32 word, unsigned int shift) { return (word << (shift & 31)) | (word >> ((-shift) & 31)); }
constexpr u32 ror32(u32 word, unsigned int shift) { return (word >> (shift & 31)) | (word << ((-shift) & 31)); }
// The operand is promoted to int, so the cast must drop what moves above bit 15: rol16(0x8001, 1)
// forms 0x10002 | 1 and returns 0x0003.
constexpr u16 rol16(u16 word, unsigned int shift) { return (u16)((word << (shift & 15)) | (word >> ((-shift) & 15))); }
constexpr u16 ror16(u16 word, unsigned int shift) { return (u16)((word >> (shift & 15)) | (word << ((-shift) & 15))); }
constexpr u8 rol8(u8 word, unsigned int shift) { return (u8)((word << (shift & 7)) | (word >> ((-shift) & 7))); }
constexpr u8 ror8(u8 word, unsigned int shift) { return (u8)((word >> (shift & 7)) | (word << ((-shift) & 7))); }

// Sign-extends value from bit index (0-based) upward.
constexpr s32 sign_extend32(u32 value, int index)
{
	u8 shift = (u8)(31 - index);
	// The left shift puts bit index at the top and discards everything above it; the signed right
	// shift then copies it downward. For value 0x80 and index 7 the shift is 24, giving 0x80000000
	// and then -128. The index must lie in 0 to 31.
	return (s32)(value << shift) >> shift;
}
constexpr s64 sign_extend64(u64 value, int index)
{
	u8 shift = (u8)(63 - index);
	// The cast to s64 has to precede the right shift, or zeros would be shifted in. Index 31
	// widens a 32-bit signed value.
	return (s64)(value << shift) >> shift;
}

// Returns 1 for an odd number of set bits: 0x07 gives 1, 0x03 gives 0.
constexpr unsigned long parity8(u8 val) { return (unsigned long)__builtin_parity(val); }

KERNEL_END

#include "morva/find.h"
