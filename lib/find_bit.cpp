// Searches over one to three bitmaps that the assembly routines do not
// cover: combined next-bit searches, the last set bit, the n-th set bit and
// 8-bit clumps.
#include "morva/bitmap.h"

// Searches bitmaps one word at a time, with the combining of several maps left to a small function
// that returns the word at an index. Three templates hold the search loops for the first, next and
// n-th bit, and the exported functions supply the and, andnot or or of their maps. Sizes and
// positions are in bits. A miss gives size, but the n-th bit searches may return more than size,
// so their callers must test for >= size.
KERNEL_BEGIN

CXX_BEGIN
namespace {

template <typename Fetch> unsigned long find_first(Fetch fetch, unsigned long size)
{
	for (unsigned long idx = 0; idx * BITS_PER_LONG < size; idx++) {
		unsigned long val = fetch(idx);
		if (val) {
			// The last word may hold set bits past size, and these are clamped instead of masked.
			// With size 70, a lowest bit of 10 in word 1 gives 74, which becomes 70; no valid bit
			// is lost, since a lower one would have been found first.
			unsigned long r = idx * BITS_PER_LONG + __ffs(val);
			return r < size ? r : size;
		}
	}
	return size;
}

template <typename Fetch> unsigned long find_next(Fetch fetch, unsigned long size, unsigned long start)
{
	if (start >= size)
		return size;
	unsigned long idx = start / BITS_PER_LONG;
	// Bits below start are dropped from the first word only; later words are taken whole.
	unsigned long tmp = fetch(idx) & BITMAP_FIRST_WORD_MASK(start);
	while (!tmp) {
		idx++;
		if (idx * BITS_PER_LONG >= size)
			return size;
		tmp = fetch(idx);
	}
	unsigned long r = idx * BITS_PER_LONG + __ffs(tmp);
	return r < size ? r : size;
}

// Position of the n-th set bit of word (n from 0), or BITS_PER_LONG.
unsigned long fns(unsigned long word, unsigned long n)
{
	// Each step clears the lowest set bit. For word 0b10110 and n = 1, bit 1 is cleared and the
	// lowest one left is bit 2.
	while (word && n--)
		word &= word - 1;
	return word ? __ffs(word) : BITS_PER_LONG;
}

template <typename Fetch> unsigned long find_nth(Fetch fetch, unsigned long size, unsigned long n)
{
	unsigned long idx, w, tmp = 0;
	for (idx = 0; (idx + 1) * BITS_PER_LONG <= size; idx++) {
		// Here n counts the set bits still to skip. If even a map full of ones from this word on
		// would end too early, the search stops without reading further.
		if (idx * BITS_PER_LONG + n >= size)
			return size;
		tmp = fetch(idx);
		w = hweight_long(tmp);
		if (w > n)
			goto found;
		n -= w;
	}
	// A partial last word is the candidate; otherwise the last word fetched
	// stays, which can only yield size or more.
	if (size % BITS_PER_LONG)
		tmp = fetch(idx) & BITMAP_LAST_WORD_MASK(size);
found:
	// No clamp: a missing bit yields size or more.
	return idx * BITS_PER_LONG + fns(tmp, n);
}

} // namespace
CXX_END

unsigned long _find_first_and_bit(const unsigned long *addr1, const unsigned long *addr2, unsigned long size)
{
	return find_first([=](unsigned long i) { return addr1[i] & addr2[i]; }, size);
}

unsigned long _find_first_and_and_bit(const unsigned long *addr1, const unsigned long *addr2,
				      const unsigned long *addr3, unsigned long size)
{
	return find_first([=](unsigned long i) { return addr1[i] & addr2[i] & addr3[i]; }, size);
}

unsigned long _find_next_and_bit(const unsigned long *addr1, const unsigned long *addr2, unsigned long nbits,
				 unsigned long start)
{
	return find_next([=](unsigned long i) { return addr1[i] & addr2[i]; }, nbits, start);
}

unsigned long _find_next_andnot_bit(const unsigned long *addr1, const unsigned long *addr2, unsigned long nbits,
				    unsigned long start)
{
	return find_next([=](unsigned long i) { return addr1[i] & ~addr2[i]; }, nbits, start);
}

unsigned long _find_next_or_bit(const unsigned long *addr1, const unsigned long *addr2, unsigned long nbits,
				unsigned long start)
{
	return find_next([=](unsigned long i) { return addr1[i] | addr2[i]; }, nbits, start);
}

unsigned long _find_last_bit(const unsigned long *addr, unsigned long size)
{
	if (size) {
		// Only the highest word needs masking: for size 70 the search starts in word 1 with its
		// low 6 bits. The mask is reset to all ones before moving down a word.
		unsigned long val = BITMAP_LAST_WORD_MASK(size);
		unsigned long idx = (size - 1) / BITS_PER_LONG;
		do {
			val &= addr[idx];
			if (val)
				return idx * BITS_PER_LONG + __fls(val);
			val = ~0UL;
		} while (idx--);
	}
	return size;
}

unsigned long __find_nth_bit(const unsigned long *addr, unsigned long size, unsigned long n)
{
	return find_nth([=](unsigned long i) { return addr[i]; }, size, n);
}

unsigned long __find_nth_and_bit(const unsigned long *addr1, const unsigned long *addr2, unsigned long size,
				 unsigned long n)
{
	return find_nth([=](unsigned long i) { return addr1[i] & addr2[i]; }, size, n);
}

unsigned long __find_nth_andnot_bit(const unsigned long *addr1, const unsigned long *addr2, unsigned long size,
				    unsigned long n)
{
	return find_nth([=](unsigned long i) { return addr1[i] & ~addr2[i]; }, size, n);
}

unsigned long __find_nth_and_andnot_bit(const unsigned long *addr1, const unsigned long *addr2,
					const unsigned long *addr3, unsigned long size, unsigned long n)
{
	return find_nth([=](unsigned long i) { return addr1[i] & addr2[i] & ~addr3[i]; }, size, n);
}

unsigned long find_next_clump8(unsigned long *clump, const unsigned long *addr, unsigned long size,
			       unsigned long offset)
{
	offset = find_next_bit(addr, size, offset);
	if (offset == size)
		return size;
	// The result is rounded down to the start of its byte, so it can lie below the offset passed
	// in: from 10, a set bit at 13 returns 8 with the value of bits 8 to 15. To go on, a caller
	// must add 8 to the result.
	offset = offset & ~7UL;
	*clump = bitmap_get_value8(addr, offset);
	return offset;
}

KERNEL_END
