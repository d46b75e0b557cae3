// Whole-bitmap operations: logic, comparison, counting, shifting, cutting,
// remapping, 64-bit word conversion, free-area search, population counts
// and allocation.
#include "morva/bitmap.h"
#include "morva/device.h"
#include "morva/bug.h"
#include "morva/slab.h"

// Does set arithmetic on bit arrays stored in unsigned longs, with nbits giving the length in
// bits. Comparisons, counts and the and/andnot results handle full words first and then a partial
// last word under last_mask, so stray bits above nbits do not affect them. Operations such as or,
// xor and complement work on whole words and may leave such bits set in dst. Remapping builds on
// the counting functions, which rank a bit among the set bits. Allocation goes through
// bitmap_size, and the devm_ forms tie the release to a device.
KERNEL_BEGIN

CXX_BEGIN
namespace {
constexpr unsigned int words(unsigned int nbits) { return (unsigned int)BITS_TO_LONGS(nbits); }
// __bitmap_shift_right applies this without testing nbits % BITS_PER_LONG, so it has to be all
// ones when the last word is full.
constexpr unsigned long last_mask(unsigned int nbits) { return BITMAP_LAST_WORD_MASK(nbits); }
} // namespace
CXX_END

bool __bitmap_equal(const unsigned long *bitmap1, const unsigned long *bitmap2, unsigned int nbits)
{
	unsigned int k, lim = nbits / BITS_PER_LONG;
	for (k = 0; k < lim; ++k)
		if (bitmap1[k] != bitmap2[k])
			return false;
	// k now equals lim, the partial word's index. The test avoids reading past the end when nbits
	// fills its words exactly.
	if (nbits % BITS_PER_LONG)
		if ((bitmap1[k] ^ bitmap2[k]) & last_mask(nbits))
			return false;
	return true;
}

bool __bitmap_or_equal(const unsigned long *bitmap1, const unsigned long *bitmap2, const unsigned long *bitmap3,
		       unsigned int nbits)
{
	unsigned int k, lim = nbits / BITS_PER_LONG;
	for (k = 0; k < lim; ++k)
		if ((bitmap1[k] | bitmap2[k]) != bitmap3[k])
			return false;
	if (!(nbits % BITS_PER_LONG))
		return true;
	return !(((bitmap1[k] | bitmap2[k]) ^ bitmap3[k]) & last_mask(nbits));
}

// Bits above nbits in the last word are inverted too, so readers of dst have to mask them.
void __bitmap_complement(unsigned long *dst, const unsigned long *src, unsigned int nbits)
{
	for (unsigned int k = 0; k < words(nbits); ++k)
		dst[k] = ~src[k];
}

// Moves bits towards index 0. With 32-bit longs, shift 35 gives off 1 and rem 3, so dst[0] is
// src[1] >> 3 joined with src[2] << 29. Going upward lets dst be src. off must not exceed the word
// count.
void __bitmap_shift_right(unsigned long *dst, const unsigned long *src, unsigned int shift, unsigned int nbits)
{
	unsigned int k, lim = words(nbits);
	unsigned int off = shift / BITS_PER_LONG, rem = shift % BITS_PER_LONG;
	unsigned long mask = last_mask(nbits);
	for (k = 0; off + k < lim; ++k) {
		unsigned long upper, lower;
		// With shift == 0 src[k + off + 1] is not needed (and may not exist).
		if (!rem || off + k + 1 >= lim)
			upper = 0;
		else {
			upper = src[off + k + 1];
			// Stray bits above nbits would otherwise slide down into the valid range.
			if (off + k + 1 == lim - 1)
				upper &= mask;
			upper <<= (BITS_PER_LONG - rem);
		}
		lower = src[off + k];
		if (off + k == lim - 1)
			lower &= mask;
		lower >>= rem;
		dst[k] = lower | upper;
	}
	if (off)
		__builtin_memset(&dst[lim - off], 0, off * sizeof(unsigned long));
}

// Runs from the top word down so that dst may be src: the words still to be read lie below those
// written. The last word is not masked, so bits shifted past nbits can remain in it.
void __bitmap_shift_left(unsigned long *dst, const unsigned long *src, unsigned int shift, unsigned int nbits)
{
	int k;
	unsigned int lim = words(nbits);
	unsigned int off = shift / BITS_PER_LONG, rem = shift % BITS_PER_LONG;
	for (k = (int)lim - (int)off - 1; k >= 0; --k) {
		unsigned long upper, lower;
		// With rem 0 the carry would need a shift by the full word width, which is undefined.
		if (rem && k > 0)
			lower = src[k - 1] >> (BITS_PER_LONG - rem);
		else
			lower = 0;
		upper = src[k] << rem;
		dst[k + off] = lower | upper;
	}
	if (off)
		__builtin_memset(dst, 0, off * sizeof(unsigned long));
}

// Removes cut bits starting at bit first and moves the higher bits down, one position per pass.
// With first 4 and cut 2, bit 6 lands at bit 4 while bits 0 to 3 stay.
void bitmap_cut(unsigned long *dst, const unsigned long *src, unsigned int first, unsigned int cut, unsigned int nbits)
{
	unsigned int len = words(nbits);
	unsigned long keep = 0, carry;
	// Saved before the memmove, since dst may overlap src, and before the shifting, which disturbs
	// the bits below first.
	if (first % BITS_PER_LONG)
		keep = src[first / BITS_PER_LONG] & (~0UL >> (BITS_PER_LONG - first % BITS_PER_LONG));
	__builtin_memmove(dst, src, len * sizeof(*dst));
	while (cut--) {
		for (unsigned int i = first / BITS_PER_LONG; i < len; i++) {
			if (i < len - 1)
				carry = dst[i + 1] & 1UL;
			else
				carry = 0;
			dst[i] = (dst[i] >> 1) | (carry << (BITS_PER_LONG - 1));
		}
	}
	dst[first / BITS_PER_LONG] &= ~0UL << (first % BITS_PER_LONG);
	dst[first / BITS_PER_LONG] |= keep;
}

// Returns whether the result has a bit set. ORing the words as they are stored saves a second pass
// over dst.
bool __bitmap_and(unsigned long *dst, const unsigned long *bitmap1, const unsigned long *bitmap2, unsigned int nbits)
{
	unsigned int k, lim = nbits / BITS_PER_LONG;
	unsigned long result = 0;
	for (k = 0; k < lim; k++)
		result |= (dst[k] = bitmap1[k] & bitmap2[k]);
	if (nbits % BITS_PER_LONG)
		result |= (dst[k] = bitmap1[k] & bitmap2[k] & last_mask(nbits));
	return result != 0;
}

void __bitmap_or(unsigned long *dst, const unsigned long *bitmap1, const unsigned long *bitmap2, unsigned int nbits)
{
	for (unsigned int k = 0; k < words(nbits); k++)
		dst[k] = bitmap1[k] | bitmap2[k];
}

void __bitmap_xor(unsigned long *dst, const unsigned long *bitmap1, const unsigned long *bitmap2, unsigned int nbits)
{
	for (unsigned int k = 0; k < words(nbits); k++)
		dst[k] = bitmap1[k] ^ bitmap2[k];
}

bool __bitmap_andnot(unsigned long *dst, const unsigned long *bitmap1, const unsigned long *bitmap2,
		     unsigned int nbits)
{
	unsigned int k, lim = nbits / BITS_PER_LONG;
	unsigned long result = 0;
	for (k = 0; k < lim; k++)
		result |= (dst[k] = bitmap1[k] & ~bitmap2[k]);
	if (nbits % BITS_PER_LONG)
		result |= (dst[k] = bitmap1[k] & ~bitmap2[k] & last_mask(nbits));
	return result != 0;
}

void __bitmap_replace(unsigned long *dst, const unsigned long *old, const unsigned long *new_bits,
		      const unsigned long *mask, unsigned int nbits)
{
	for (unsigned int k = 0; k < words(nbits); k++)
		dst[k] = (old[k] & ~mask[k]) | (new_bits[k] & mask[k]);
}

bool __bitmap_intersects(const unsigned long *bitmap1, const unsigned long *bitmap2, unsigned int nbits)
{
	unsigned int k, lim = nbits / BITS_PER_LONG;
	for (k = 0; k < lim; ++k)
		if (bitmap1[k] & bitmap2[k])
			return true;
	if (nbits % BITS_PER_LONG)
		if ((bitmap1[k] & bitmap2[k]) & last_mask(nbits))
			return true;
	return false;
}

bool __bitmap_subset(const unsigned long *bitmap1, const unsigned long *bitmap2, unsigned int nbits)
{
	unsigned int k, lim = nbits / BITS_PER_LONG;
	for (k = 0; k < lim; ++k)
		if (bitmap1[k] & ~bitmap2[k])
			return false;
	if (nbits % BITS_PER_LONG)
		if ((bitmap1[k] & ~bitmap2[k]) & last_mask(nbits))
			return false;
	return true;
}

CXX_BEGIN
namespace {
// Counts bits in words that fetch computes on demand, so the two-bitmap variants need no
// temporary. The 32-bit helper makes this rely on 32-bit longs.
template <typename Fetch> unsigned int weight(unsigned int nbits, Fetch fetch)
{
	unsigned int k, w = 0, lim = nbits / BITS_PER_LONG;
	for (k = 0; k < lim; k++)
		w += __sw_hweight32((unsigned int)fetch(k));
	if (nbits % BITS_PER_LONG)
		w += __sw_hweight32((unsigned int)(fetch(k) & last_mask(nbits)));
	return w;
}
} // namespace
CXX_END

unsigned int __bitmap_weight(const unsigned long *bitmap, unsigned int nbits)
{
	return weight(nbits, [=](unsigned int k) { return bitmap[k]; });
}

unsigned int __bitmap_weight_and(const unsigned long *bitmap1, const unsigned long *bitmap2, unsigned int nbits)
{
	return weight(nbits, [=](unsigned int k) { return bitmap1[k] & bitmap2[k]; });
}

unsigned int __bitmap_weight_andnot(const unsigned long *bitmap1, const unsigned long *bitmap2, unsigned int nbits)
{
	return weight(nbits, [=](unsigned int k) { return bitmap1[k] & ~bitmap2[k]; });
}

// Sets len bits from start. With 32-bit longs, start 30 and len 5 first set bits 30 and 31; len is
// then 3, and the last mask for size 35 picks bits 0 to 2 of the next word.
void __bitmap_set(unsigned long *map, unsigned int start, int len)
{
	unsigned long *p = map + BIT_WORD(start);
	const unsigned int size = start + (unsigned int)len;
	int bits_to_set = (int)(BITS_PER_LONG - (start % BITS_PER_LONG));
	unsigned long mask_to_set = BITMAP_FIRST_WORD_MASK(start);

	while (len - bits_to_set >= 0) {
		*p |= mask_to_set;
		len -= bits_to_set;
		bits_to_set = BITS_PER_LONG;
		mask_to_set = ~0UL;
		p++;
	}
	// If the range lies inside one word both masks apply: start 4 and len 3 give bits 4 to 6.
	if (len) {
		mask_to_set &= BITMAP_LAST_WORD_MASK(size);
		*p |= mask_to_set;
	}
}

void __bitmap_clear(unsigned long *map, unsigned int start, int len)
{
	unsigned long *p = map + BIT_WORD(start);
	const unsigned int size = start + (unsigned int)len;
	int bits_to_clear = (int)(BITS_PER_LONG - (start % BITS_PER_LONG));
	unsigned long mask_to_clear = BITMAP_FIRST_WORD_MASK(start);

	while (len - bits_to_clear >= 0) {
		*p &= ~mask_to_clear;
		len -= bits_to_clear;
		bits_to_clear = BITS_PER_LONG;
		mask_to_clear = ~0UL;
		p++;
	}
	if (len) {
		mask_to_clear &= BITMAP_LAST_WORD_MASK(size);
		*p &= ~mask_to_clear;
	}
}

// Returns the start of the first aligned run of nr zero bits at or after start, or a value above
// size if there is none. align_mask must be a power of two minus one.
unsigned long bitmap_find_next_zero_area_off(unsigned long *map, unsigned long size, unsigned long start,
					     unsigned int nr, unsigned long align_mask, unsigned long align_offset)
{
	unsigned long index, end, i;
again:
	index = _find_next_zero_bit_le(map, (unsigned int)size, (unsigned int)start);
	// Rounds up until index + align_offset is a multiple of align_mask + 1. With mask 7, index 5
	// becomes 8 for offset 0 and 6 for offset 2.
	index = ((index + align_offset + align_mask) & ~align_mask) - align_offset;
	end = index + nr;
	if (end > size)
		return end;
	// Rounding may have landed on used bits, so the whole candidate range is checked. A set bit at
	// i rules out starts up to i.
	i = _find_next_bit_le(map, (unsigned int)end, (unsigned int)index);
	if (i < end) {
		start = i + 1;
		goto again;
	}
	return index;
}

int bitmap_pos_to_ord(const unsigned long *buf, unsigned int pos, unsigned int nbits)
{
	if (pos >= nbits || !test_bit(pos, buf))
		return -1;
	return (int)__bitmap_weight(buf, pos);
}

// Maps the n-th set bit of old to the n-th set bit of new_bits, wrapping if new_bits has fewer.
// With old {4,5,7} and new_bits {1,3}, source bit 7 has rank 2, and 2 % 2 picks bit 1. Bits
// outside old keep their place.
void bitmap_remap(unsigned long *dst, const unsigned long *src, const unsigned long *old, const unsigned long *new_bits,
		  unsigned int nbits)
{
	unsigned int oldbit, w;
	if (dst == src)
		return;
	// Cleared before old and new_bits are read, so dst must not share storage with them.
	bitmap_zero(dst, nbits);
	w = __bitmap_weight(new_bits, nbits);
	for_each_set_bit(oldbit, src, nbits) {
		int n = bitmap_pos_to_ord(old, oldbit, nbits);
		if (n < 0 || w == 0)
			_set_bit(oldbit, dst);
		else
			_set_bit((unsigned int)find_nth_bit(new_bits, nbits, (unsigned int)n % w), dst);
	}
}

int bitmap_bitremap(int oldbit, const unsigned long *old, const unsigned long *new_bits, int bits)
{
	int w = (int)__bitmap_weight(new_bits, (unsigned int)bits);
	int n = bitmap_pos_to_ord(old, (unsigned int)oldbit, (unsigned int)bits);
	if (n < 0 || w == 0)
		return oldbit;
	return (int)find_nth_bit(new_bits, (unsigned int)bits, (unsigned int)(n % w));
}

void bitmap_from_arr64(unsigned long *bitmap, const u64 *buf, unsigned int nbits)
{
	int n;
	for (n = (int)nbits; n > 0; n -= 64) {
		u64 val = *buf++;
		*bitmap++ = (unsigned long)val;
		// The upper half is stored only if it holds valid bits, so 40 bits write 2 words and 96
		// bits write 3.
		if (n > 32)
			*bitmap++ = (unsigned long)(val >> 32);
	}
	// Clear the tail of the last word written.
	if (nbits % BITS_PER_LONG)
		bitmap[-1] &= last_mask(nbits);
}

void bitmap_to_arr64(u64 *buf, const unsigned long *bitmap, unsigned int nbits)
{
	const unsigned long *end = bitmap + words(nbits);
	while (bitmap < end) {
		*buf = *bitmap++;
		if (bitmap < end)
			*buf |= (u64)(*bitmap++) << 32;
		buf++;
	}
	if (nbits % 64)
		buf[-1] &= GENMASK_ULL((nbits - 1) % 64, 0);
}

// Parallel bit count: pairs, nibbles, then bytes folded into the low byte.
unsigned int __sw_hweight32(unsigned int w)
{
	// Subtracting a pair's upper bit leaves its count: 11 is 3 - 1 = 2, and 10 is 2 - 1 = 1.
	unsigned int res = w - ((w >> 1) & 0x55555555);
	res = (res & 0x33333333) + ((res >> 2) & 0x33333333);
	res = (res + (res >> 4)) & 0x0F0F0F0F;
	res = res + (res >> 8);
	return (res + (res >> 16)) & 0x000000FF;
}

unsigned int __sw_hweight16(unsigned int w)
{
	unsigned int res = w - ((w >> 1) & 0x5555);
	res = (res & 0x3333) + ((res >> 2) & 0x3333);
	res = (res + (res >> 4)) & 0x0F0F;
	return (res + (res >> 8)) & 0x00FF;
}

unsigned int __sw_hweight8(unsigned int w)
{
	unsigned int res = w - ((w >> 1) & 0x55);
	res = (res & 0x33) + ((res >> 2) & 0x33);
	return (res + (res >> 4)) & 0x0F;
}

unsigned long __sw_hweight64(u64 w) { return __sw_hweight32((unsigned int)(w >> 32)) + __sw_hweight32((unsigned int)w); }

// Counts single bytes up to long alignment, then whole longs, then the remaining bytes. With
// 4-byte longs, 10 bytes starting 3 past a boundary split into 1, 8 and 1.
size_t memweight(const void *ptr, size_t bytes)
{
	size_t ret = 0;
	size_t longs;
	const unsigned char *bitmap = (const unsigned char *)ptr;

	for (; bytes > 0 && ((uintptr_t)bitmap) % sizeof(long); bytes--, bitmap++)
		ret += __sw_hweight8(*bitmap);

	longs = bytes / sizeof(long);
	if (longs) {
		BUG_ON(longs >= 0x7fffffffu / BITS_PER_LONG);
		ret += __bitmap_weight((const unsigned long *)bitmap, (unsigned int)(longs * BITS_PER_LONG));
		bytes -= longs * sizeof(long);
		bitmap += longs * sizeof(long);
	}
	for (; bytes > 0; bytes--, bitmap++)
		ret += __sw_hweight8(*bitmap);
	return ret;
}

unsigned long *bitmap_alloc(unsigned int nbits, gfp_t flags)
{
	return (unsigned long *)__kmalloc_noprof(bitmap_size(nbits), flags);
}

unsigned long *bitmap_zalloc(unsigned int nbits, gfp_t flags) { return bitmap_alloc(nbits, flags | __GFP_ZERO); }

unsigned long *bitmap_alloc_node(unsigned int nbits, gfp_t flags, int node)
{
	return (unsigned long *)__kmalloc_node_noprof(bitmap_size(nbits), flags, node);
}

unsigned long *bitmap_zalloc_node(unsigned int nbits, gfp_t flags, int node)
{
	return bitmap_alloc_node(nbits, flags | __GFP_ZERO, node);
}

void bitmap_free(const unsigned long *bitmap) { kfree(bitmap); }

// Device-managed forms: freed when the driver detaches.
void devm_bitmap_free(void *data) { kfree(data); }

unsigned long *devm_bitmap_alloc(struct device *dev, unsigned int nbits, gfp_t flags)
{
	unsigned long *bitmap = bitmap_alloc(nbits, flags);
	if (!bitmap)
		return nullptr;
	// Without a registered action nothing would release the bitmap later, so it is freed here.
	if (__devm_add_action(dev, devm_bitmap_free, bitmap, "devm_bitmap_free")) {
		bitmap_free(bitmap);
		return nullptr;
	}
	return bitmap;
}

unsigned long *devm_bitmap_zalloc(struct device *dev, unsigned int nbits, gfp_t flags)
{
	return devm_bitmap_alloc(dev, nbits, flags | __GFP_ZERO);
}

KERNEL_END
