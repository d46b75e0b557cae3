// Bit searches over bitmaps. Every search returns a bit number below size,
// or size when there is none (the nth forms: size or more, see below).
#pragma once
#include "morva/types.h"
#include "asm/bitops.h"

// Searches one bitmap, or two or three combined by AND, AND-NOT or OR, without the caller building
// the combined map first. Callers use the inline wrappers, which forward to the underscore-named
// routines; find_next_bit, find_next_zero_bit and the nth wrappers first settle an out-of-range
// offset or n themselves. The loop macros at the end feed each result back in as the next start
// and stop once it reaches size.
KERNEL_BEGIN

unsigned long _find_first_and_bit(const unsigned long *addr1, const unsigned long *addr2, unsigned long size);
unsigned long _find_first_and_and_bit(const unsigned long *addr1, const unsigned long *addr2,
				      const unsigned long *addr3, unsigned long size);
unsigned long _find_next_and_bit(const unsigned long *addr1, const unsigned long *addr2, unsigned long nbits,
				 unsigned long start);
unsigned long _find_next_andnot_bit(const unsigned long *addr1, const unsigned long *addr2, unsigned long nbits,
				    unsigned long start);
unsigned long _find_next_or_bit(const unsigned long *addr1, const unsigned long *addr2, unsigned long nbits,
				unsigned long start);
unsigned long _find_last_bit(const unsigned long *addr, unsigned long size);
unsigned long __find_nth_bit(const unsigned long *addr, unsigned long size, unsigned long n);
unsigned long __find_nth_and_bit(const unsigned long *addr1, const unsigned long *addr2, unsigned long size,
				 unsigned long n);
unsigned long __find_nth_andnot_bit(const unsigned long *addr1, const unsigned long *addr2, unsigned long size,
				    unsigned long n);
unsigned long __find_nth_and_andnot_bit(const unsigned long *addr1, const unsigned long *addr2,
					const unsigned long *addr3, unsigned long size, unsigned long n);
// Finds the next set bit, rounds its number down to a multiple of 8 and stores that whole byte in
// *clump. With bit 13 as the first one set, the result is 8 and the clump holds bits 8-15;
// for_each_set_clump8 then resumes at 16.
unsigned long find_next_clump8(unsigned long *clump, const unsigned long *addr, unsigned long size,
			       unsigned long offset);

inline unsigned long find_first_bit(const unsigned long *addr, unsigned long size)
{
	return _find_first_bit_le(addr, size);
}
inline unsigned long find_first_zero_bit(const unsigned long *addr, unsigned long size)
{
	return _find_first_zero_bit_le(addr, size);
}
inline unsigned long find_next_bit(const unsigned long *addr, unsigned long size, unsigned long offset)
{
	// The range loops can step past the end, so offset may exceed size. With size 8 and a run of
	// bits 6-7, for_each_set_bitrange gets re = 8 and restarts at rs = 9; this test turns that
	// into 8 and the loop ends.
	return offset >= size ? size : _find_next_bit_le(addr, size, offset);
}
inline unsigned long find_next_zero_bit(const unsigned long *addr, unsigned long size, unsigned long offset)
{
	// Needed for rs + 1 in for_each_set_bitrange: once rs is size, the end of the run is still
	// looked up, from size + 1.
	return offset >= size ? size : _find_next_zero_bit_le(addr, size, offset);
}
// An empty map gives size, not a negative number, so test the result before using it as an index.
inline unsigned long find_last_bit(const unsigned long *addr, unsigned long size) { return _find_last_bit(addr, size); }

inline unsigned long find_first_and_bit(const unsigned long *a, const unsigned long *b, unsigned long size)
{
	return _find_first_and_bit(a, b, size);
}
inline unsigned long find_first_and_and_bit(const unsigned long *a, const unsigned long *b, const unsigned long *c,
					    unsigned long size)
{
	return _find_first_and_and_bit(a, b, c, size);
}
inline unsigned long find_next_and_bit(const unsigned long *a, const unsigned long *b, unsigned long size,
				       unsigned long offset)
{
	// Offset goes through unchecked: after a hit on the last bit for_each_and_bit passes offset ==
	// size, and _find_next_and_bit itself must answer size.
	return _find_next_and_bit(a, b, size, offset);
}
inline unsigned long find_next_andnot_bit(const unsigned long *a, const unsigned long *b, unsigned long size,
					  unsigned long offset)
{
	// Matches bits set in a and clear in b, so the order of the maps matters: a = 0b1110 and b =
	// 0b0100 give 1, then 3.
	return _find_next_andnot_bit(a, b, size, offset);
}
inline unsigned long find_next_or_bit(const unsigned long *a, const unsigned long *b, unsigned long size,
				      unsigned long offset)
{
	return _find_next_or_bit(a, b, size, offset);
}

// n-th set bit (n from 0). When there is none the result is size or more:
// callers test result >= size.
inline unsigned long find_nth_bit(const unsigned long *addr, unsigned long size, unsigned long n)
{
	// A map of size bits has at most size set bits, so a larger n is answered without a scan. With
	// bits 1, 2 and 4 set and size 8, n = 1 gives 2; n = 3 passes this test but finds nothing.
	return n >= size ? size : __find_nth_bit(addr, size, n);
}
inline unsigned long find_nth_and_bit(const unsigned long *a, const unsigned long *b, unsigned long size,
				      unsigned long n)
{
	// n counts only bits set in both maps: a = 0b1110 and b = 0b0111 share bits 1 and 2, so n = 1
	// gives 2.
	return n >= size ? size : __find_nth_and_bit(a, b, size, n);
}
inline unsigned long find_nth_andnot_bit(const unsigned long *a, const unsigned long *b, unsigned long size,
					 unsigned long n)
{
	return n >= size ? size : __find_nth_andnot_bit(a, b, size, n);
}
inline unsigned long find_nth_and_andnot_bit(const unsigned long *a, const unsigned long *b, const unsigned long *c,
					     unsigned long size, unsigned long n)
{
	// Counts bits set in both a and b but clear in c; only the last map is inverted.
	return n >= size ? size : __find_nth_and_andnot_bit(a, b, c, size, n);
}

// Little-endian names: the native layout here.
inline unsigned long find_next_zero_bit_le(const void *addr, unsigned long size, unsigned long offset)
{
	// Bit n is bit n % 8 of byte n / 8. On a little-endian CPU that is also bit n of the word
	// array, so the cast is enough and no bytes are swapped.
	return find_next_zero_bit((const unsigned long *)addr, size, offset);
}
inline unsigned long find_next_bit_le(const void *addr, unsigned long size, unsigned long offset)
{
	return find_next_bit((const unsigned long *)addr, size, offset);
}
inline unsigned long find_first_zero_bit_le(const void *addr, unsigned long size)
{
	return find_first_zero_bit((const unsigned long *)addr, size);
}

// The macros below are not scoped by the namespace, hence their full ::kernel:: names. They assign
// to their cursor arguments and evaluate the others on each pass, so pass plain variables and
// expressions without side effects.
KERNEL_END

#define for_each_set_bit(bit, addr, size)                                                     \
	for ((bit) = 0; (bit) = ::kernel::find_next_bit((addr), (size), (bit)), (bit) < (size); (bit)++)
#define for_each_set_bit_from(bit, addr, size)                                                \
	for (; (bit) = ::kernel::find_next_bit((addr), (size), (bit)), (bit) < (size); (bit)++)
#define for_each_clear_bit(bit, addr, size)                                                   \
	for ((bit) = 0; (bit) = ::kernel::find_next_zero_bit((addr), (size), (bit)), (bit) < (size); (bit)++)
#define for_each_clear_bit_from(bit, addr, size)                                              \
	for (; (bit) = ::kernel::find_next_zero_bit((addr), (size), (bit)), (bit) < (size); (bit)++)
#define for_each_and_bit(bit, addr1, addr2, size)                                             \
	for ((bit) = 0; (bit) = ::kernel::find_next_and_bit((addr1), (addr2), (size), (bit)), (bit) < (size); (bit)++)
#define for_each_andnot_bit(bit, addr1, addr2, size)                                          \
	for ((bit) = 0; (bit) = ::kernel::find_next_andnot_bit((addr1), (addr2), (size), (bit)), (bit) < (size); \
	     (bit)++)
#define for_each_or_bit(bit, addr1, addr2, size)                                              \
	for ((bit) = 0; (bit) = ::kernel::find_next_or_bit((addr1), (addr2), (size), (bit)), (bit) < (size); (bit)++)
// Runs of set bits [rs, re).
#define for_each_set_bitrange(rs, re, addr, size)                                             \
	for ((rs) = 0; (rs) = ::kernel::find_next_bit((addr), (size), (rs)),                  \
	    (re) = ::kernel::find_next_zero_bit((addr), (size), (rs) + 1), (rs) < (size);      \
	     (rs) = (re) + 1)
#define for_each_clear_bitrange(rs, re, addr, size)                                           \
	for ((rs) = 0; (rs) = ::kernel::find_next_zero_bit((addr), (size), (rs)),             \
	    (re) = ::kernel::find_next_bit((addr), (size), (rs) + 1), (rs) < (size);           \
	     (rs) = (re) + 1)
#define for_each_set_clump8(start, clump, bits, size)                                         \
	for ((start) = ::kernel::find_next_clump8(&(clump), (bits), (size), 0); (start) < (size); \
	     (start) = ::kernel::find_next_clump8(&(clump), (bits), (size), (start) + 8))
