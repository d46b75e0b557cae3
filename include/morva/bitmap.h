// Bitmaps: arrays of 32-bit words, bit n in bit n % 32 of word n / 32.
//
// Nothing here is atomic or takes a lock (single-bit atomic changes are
// set_bit and friends). Bits of the last word at and above nbits are tail
// bits; each operation says whether it clears, computes or ignores them
// (the whole-word logic ops compute them, the tests ignore them).
#pragma once
#include "morva/types.h"
#include "morva/bitops.h"
#include "morva/find.h"

// Operates on word arrays that the caller supplies. Most inline functions hand their arguments to
// an out-of-line function with a double underscore, while zeroing, filling, copying and the 8-bit
// accessors do their work in place. Sizes are given in bits and rounded up to whole words, so
// zeroing or copying 33 bits touches 64. No inline function here checks a range or a pointer: the
// arrays must be long enough for the bit counts passed. Code that later reads whole words has to
// know whether the tail bits were cleared, which depends on the function that wrote them last.
#define DECLARE_BITMAP(name, bits) unsigned long name[::kernel::BITS_TO_LONGS(bits)]

KERNEL_BEGIN

constexpr unsigned long BITMAP_FIRST_WORD_MASK(unsigned long start) { return ~0UL << (start & (BITS_PER_LONG - 1)); }
// The term -nbits & 31 is the number of unused bits in the last word: for nbits 5 it is 27, which
// leaves the mask 0x1f. For a multiple of 32, and for 0, the shift is 0 and the mask is all ones,
// so callers must handle the case of no partial word themselves.
constexpr unsigned long BITMAP_LAST_WORD_MASK(unsigned long nbits) { return ~0UL >> (-nbits & (BITS_PER_LONG - 1)); }

unsigned long *bitmap_alloc(unsigned int nbits, gfp_t flags);
unsigned long *bitmap_zalloc(unsigned int nbits, gfp_t flags);
unsigned long *bitmap_alloc_node(unsigned int nbits, gfp_t flags, int node);
unsigned long *bitmap_zalloc_node(unsigned int nbits, gfp_t flags, int node);
struct device;
unsigned long *devm_bitmap_alloc(struct device *dev, unsigned int nbits, gfp_t flags);
unsigned long *devm_bitmap_zalloc(struct device *dev, unsigned int nbits, gfp_t flags);
void devm_bitmap_free(void *data);
void bitmap_free(const unsigned long *bitmap);

bool __bitmap_equal(const unsigned long *bitmap1, const unsigned long *bitmap2, unsigned int nbits);
bool __bitmap_or_equal(const unsigned long *src1, const unsigned long *src2, const unsigned long *src3,
		       unsigned int nbits);
void __bitmap_complement(unsigned long *dst, const unsigned long *src, unsigned int nbits);
void __bitmap_shift_right(unsigned long *dst, const unsigned long *src, unsigned int shift, unsigned int nbits);
void __bitmap_shift_left(unsigned long *dst, const unsigned long *src, unsigned int shift, unsigned int nbits);
void bitmap_cut(unsigned long *dst, const unsigned long *src, unsigned int first, unsigned int cut,
		unsigned int nbits);
bool __bitmap_and(unsigned long *dst, const unsigned long *bitmap1, const unsigned long *bitmap2, unsigned int nbits);
void __bitmap_or(unsigned long *dst, const unsigned long *bitmap1, const unsigned long *bitmap2, unsigned int nbits);
void __bitmap_xor(unsigned long *dst, const unsigned long *bitmap1, const unsigned long *bitmap2, unsigned int nbits);
bool __bitmap_andnot(unsigned long *dst, const unsigned long *bitmap1, const unsigned long *bitmap2,
		     unsigned int nbits);
void __bitmap_replace(unsigned long *dst, const unsigned long *old, const unsigned long *new_bits,
		      const unsigned long *mask, unsigned int nbits);
bool __bitmap_intersects(const unsigned long *bitmap1, const unsigned long *bitmap2, unsigned int nbits);
bool __bitmap_subset(const unsigned long *bitmap1, const unsigned long *bitmap2, unsigned int nbits);
unsigned int __bitmap_weight(const unsigned long *bitmap, unsigned int nbits);
unsigned int __bitmap_weight_and(const unsigned long *bitmap1, const unsigned long *bitmap2, unsigned int nbits);
unsigned int __bitmap_weight_andnot(const unsigned long *bitmap1, const unsigned long *bitmap2, unsigned int nbits);
void __bitmap_set(unsigned long *map, unsigned int start, int len);
void __bitmap_clear(unsigned long *map, unsigned int start, int len);

unsigned long bitmap_find_next_zero_area_off(unsigned long *map, unsigned long size, unsigned long start,
					     unsigned int nr, unsigned long align_mask, unsigned long align_offset);

int bitmap_pos_to_ord(const unsigned long *buf, unsigned int pos, unsigned int nbits);
void bitmap_remap(unsigned long *dst, const unsigned long *src, const unsigned long *old, const unsigned long *new_bits,
		  unsigned int nbits);
int bitmap_bitremap(int oldbit, const unsigned long *old, const unsigned long *new_bits, int bits);

// One u64 spans two bitmap words. bitmap_from_u64 calls this with a single u64 and 64 bits, so its
// dst must have room for two words.
void bitmap_from_arr64(unsigned long *bitmap, const u64 *buf, unsigned int nbits);
void bitmap_to_arr64(u64 *buf, const unsigned long *bitmap, unsigned int nbits);

size_t memweight(const void *ptr, size_t bytes);

// Bytes of a bitmap of nbits bits (whole words).
constexpr size_t bitmap_size(unsigned long nbits) { return BITS_TO_LONGS(nbits) * sizeof(unsigned long); }

inline unsigned long bitmap_find_next_zero_area(unsigned long *map, unsigned long size, unsigned long start,
						unsigned int nr, unsigned long align_mask)
{
	return bitmap_find_next_zero_area_off(map, size, start, nr, align_mask, 0);
}

// Clears whole words, so the tail bits become zero as well; with nbits 0 nothing is written.
inline void bitmap_zero(unsigned long *dst, unsigned int nbits) { __builtin_memset(dst, 0, bitmap_size(nbits)); }
// Sets the tail bits too: filling 5 bits stores 0xffffffff, and code that reads the whole word
// sees bits 5 to 31 set.
inline void bitmap_fill(unsigned long *dst, unsigned int nbits) { __builtin_memset(dst, 0xff, bitmap_size(nbits)); }
inline void bitmap_copy(unsigned long *dst, const unsigned long *src, unsigned int nbits)
{
	// memcpy requires that dst and src do not overlap partly. The tail bits of src are copied as
	// they stand, which is why bitmap_copy_clear_tail exists beside this function.
	__builtin_memcpy(dst, src, bitmap_size(nbits));
}
// Copy, then clear the tail bits of the last word.
inline void bitmap_copy_clear_tail(unsigned long *dst, const unsigned long *src, unsigned int nbits)
{
	bitmap_copy(dst, src, nbits);
	// When nbits is a multiple of 32 there is no partial word, and dst[nbits / 32] would lie one
	// past the words just copied, so the masking must be skipped. For nbits 40 it keeps the low 8
	// bits of word 1, with mask 0xff.
	if (nbits % BITS_PER_LONG)
		dst[nbits / BITS_PER_LONG] &= BITMAP_LAST_WORD_MASK(nbits);
}

// 32-bit word arrays are bitmaps here already.
inline void bitmap_from_arr32(unsigned long *bitmap, const u32 *buf, unsigned int nbits)
{
	// The cast relies on unsigned long being 32 bits wide. Clearing the tail keeps stray high bits
	// of the last buffer word out of the bitmap, where a whole-word operation would pick them up.
	bitmap_copy_clear_tail(bitmap, (const unsigned long *)buf, nbits);
}
inline void bitmap_to_arr32(u32 *buf, const unsigned long *bitmap, unsigned int nbits)
{
	// The tail is cleared on the way out as well, so the receiver of the buffer does not see bits
	// that the bitmap leaves undefined: for nbits 20, the top 12 bits of the last u32 are zero.
	bitmap_copy_clear_tail((unsigned long *)buf, bitmap, nbits);
}

inline bool bitmap_and(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int nbits)
{
	return __bitmap_and(dst, a, b, nbits);
}
inline void bitmap_or(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int nbits)
{
	__bitmap_or(dst, a, b, nbits);
}
inline void bitmap_xor(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int nbits)
{
	__bitmap_xor(dst, a, b, nbits);
}
inline bool bitmap_andnot(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int nbits)
{
	return __bitmap_andnot(dst, a, b, nbits);
}
inline void bitmap_complement(unsigned long *dst, const unsigned long *src, unsigned int nbits)
{
	__bitmap_complement(dst, src, nbits);
}
inline bool bitmap_equal(const unsigned long *a, const unsigned long *b, unsigned int nbits)
{
	return __bitmap_equal(a, b, nbits);
}
inline bool bitmap_or_equal(const unsigned long *a, const unsigned long *b, const unsigned long *c, unsigned int nbits)
{
	return __bitmap_or_equal(a, b, c, nbits);
}
inline bool bitmap_intersects(const unsigned long *a, const unsigned long *b, unsigned int nbits)
{
	return __bitmap_intersects(a, b, nbits);
}
inline bool bitmap_subset(const unsigned long *a, const unsigned long *b, unsigned int nbits)
{
	return __bitmap_subset(a, b, nbits);
}
// Relies on the search returning nbits when it finds no set bit below that limit. Set tail bits
// therefore do not make a bitmap count as non-empty.
inline bool bitmap_empty(const unsigned long *src, unsigned int nbits) { return find_first_bit(src, nbits) == nbits; }
// Works like bitmap_empty with the search inverted: no zero bit below nbits means full, whatever
// the tail bits hold.
inline bool bitmap_full(const unsigned long *src, unsigned int nbits) { return find_first_zero_bit(src, nbits) == nbits; }
inline unsigned int bitmap_weight(const unsigned long *src, unsigned int nbits) { return __bitmap_weight(src, nbits); }
inline unsigned int bitmap_weight_and(const unsigned long *a, const unsigned long *b, unsigned int nbits)
{
	return __bitmap_weight_and(a, b, nbits);
}
inline unsigned int bitmap_weight_andnot(const unsigned long *a, const unsigned long *b, unsigned int nbits)
{
	return __bitmap_weight_andnot(a, b, nbits);
}
inline void bitmap_set(unsigned long *map, unsigned int start, unsigned int nbits)
{
	// The length is passed on as a signed int, so nbits must not exceed 0x7fffffff, or it would
	// arrive as a negative count. The same holds for bitmap_clear.
	__bitmap_set(map, start, (int)nbits);
}
inline void bitmap_clear(unsigned long *map, unsigned int start, unsigned int nbits)
{
	__bitmap_clear(map, start, (int)nbits);
}
inline void bitmap_shift_right(unsigned long *dst, const unsigned long *src, unsigned int shift, unsigned int nbits)
{
	__bitmap_shift_right(dst, src, shift, nbits);
}
inline void bitmap_shift_left(unsigned long *dst, const unsigned long *src, unsigned int shift, unsigned int nbits)
{
	__bitmap_shift_left(dst, src, shift, nbits);
}
inline void bitmap_replace(unsigned long *dst, const unsigned long *old, const unsigned long *new_bits,
			   const unsigned long *mask, unsigned int nbits)
{
	__bitmap_replace(dst, old, new_bits, mask, nbits);
}

// Bits 0..63 from a 64-bit value (low word first).
inline void bitmap_from_u64(unsigned long *dst, u64 mask) { bitmap_from_arr64(dst, &mask, 64); }

// The 8-bit value at bit start (a multiple of 8).
inline unsigned long bitmap_get_value8(const unsigned long *map, unsigned long start)
{
	// Because start is a multiple of 8, the offset inside the word is at most 24 and the 8 bits
	// never cross into the next word. For start 40 this reads word 1, shifts it right by 8 and
	// keeps bits 8 to 15.
	return (map[BIT_WORD(start)] >> (start % BITS_PER_LONG)) & 0xff;
}
// Replaces the byte in two separate read-modify-write steps. The caller must keep other writers
// away from the whole word, not just from these 8 bits, and a concurrent reader can see the byte
// as zero in between.
inline void bitmap_set_value8(unsigned long *map, unsigned long value, unsigned long start)
{
	const unsigned long index = BIT_WORD(start);
	const unsigned long offset = start % BITS_PER_LONG;
	// The old byte has to be cleared first, since the OR below can only add bits: writing 0x01
	// over 0xf0 would otherwise leave 0xf1.
	map[index] &= ~(0xFFUL << offset);
	// The value is not masked, so it must be at most 0xff; 0x101 at start 0 would also set bit 8,
	// which belongs to the next byte.
	map[index] |= value << offset;
}

KERNEL_END
