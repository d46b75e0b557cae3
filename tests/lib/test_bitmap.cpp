// Bitmap operations and searches against a plain bit-vector model, for every
// size 0..130, including what each operation does with the tail bits.
#include <gtest/gtest.h>
#include <random>
#include <vector>
#include "morva/bitmap.h"
#include "morva/gfp.h"
#include "fakes/fakes.h"

using namespace kernel;

namespace {

// The largest size, 130 bits, needs five words, so at least one whole word past the tested size
// holds random data that a wrong call could read or change.
constexpr unsigned W = 6; // words of every test bitmap (192 bits)
using Model = std::vector<bool>;

struct Maps {
	unsigned long a[W], b[W], c[W];
};

// About a quarter of the words come out zero and a quarter all ones, so that searches and
// comparisons have to cross whole empty or full words; the rest have roughly one bit in four set.
void randomize(unsigned long *m, std::mt19937 &rng)
{
	for (unsigned i = 0; i < W; i++) {
		switch (rng() % 4) {
		case 0: m[i] = 0; break;
		case 1: m[i] = ~0ul; break;
		default: m[i] = rng() & rng(); break;
		}
	}
}

// The helpers take a word as 32 bits: bit 37 is bit 5 of word 1.
bool bit(const unsigned long *m, unsigned n) { return (m[n / 32] >> (n % 32)) & 1; }
Model model(const unsigned long *m, unsigned nbits)
{
	Model v(nbits);
	for (unsigned i = 0; i < nbits; i++)
		v[i] = bit(m, i);
	return v;
}
// The tail is the part of the last word at and above nbits: for 40 bits, bits 8 to 31 of word 1. A
// multiple of 32 has no tail, and the test for it also keeps the read inside the words in use.
unsigned long tail_of(const unsigned long *m, unsigned nbits)
{
	return nbits % 32 ? m[nbits / 32] & ~BITMAP_LAST_WORD_MASK(nbits) : 0;
}

class BitmapModel : public ::testing::TestWithParam<unsigned> {};

// The expected results are worked out bit by bit from the models, which stop at nbits, so any
// influence of the random tail shows up as a mismatch. Seeding with the size makes a failure
// repeatable.
TEST_P(BitmapModel, LogicCompareCount)
{
	const unsigned nbits = GetParam();
	std::mt19937 rng(nbits);
	for (int round = 0; round < 40; round++) {
		Maps m;
		randomize(m.a, rng);
		randomize(m.b, rng);
		randomize(m.c, rng);
		if (round % 5 == 0)
			std::copy(m.a, m.a + W, m.b); // equal below nbits...
		// This must follow the copy: the maps then agree in all nbits bits and differ in each tail
		// bit, so a comparison that fails to mask the last word reports them unequal.
		if (round % 5 == 0 && nbits % 32)
			m.b[nbits / 32] ^= ~BITMAP_LAST_WORD_MASK(nbits); // ...differing only in the tail
		Model A = model(m.a, nbits), B = model(m.b, nbits), C = model(m.c, nbits);

		// These starting values are also the answers for size 0: equal, subset, no intersection,
		// and both empty and full, since wa is 0 and equals nbits.
		bool eq = A == B, inter = false, sub = true, oreq = true;
		unsigned wa = 0, wand = 0, wandnot = 0;
		for (unsigned i = 0; i < nbits; i++) {
			inter |= A[i] && B[i];
			sub &= !A[i] || B[i];
			oreq &= (A[i] || B[i]) == C[i];
			wa += A[i];
			wand += A[i] && B[i];
			wandnot += A[i] && !B[i];
		}
		ASSERT_EQ(__bitmap_equal(m.a, m.b, nbits), eq);
		ASSERT_EQ(__bitmap_intersects(m.a, m.b, nbits), inter);
		ASSERT_EQ(__bitmap_subset(m.a, m.b, nbits), sub);
		ASSERT_EQ(__bitmap_or_equal(m.a, m.b, m.c, nbits), oreq);
		ASSERT_EQ(__bitmap_weight(m.a, nbits), wa);
		ASSERT_EQ(__bitmap_weight_and(m.a, m.b, nbits), wand);
		ASSERT_EQ(__bitmap_weight_andnot(m.a, m.b, nbits), wandnot);
		ASSERT_EQ(bitmap_empty(m.a, nbits), wa == 0);
		ASSERT_EQ(bitmap_full(m.a, nbits), wa == nbits);

		// Apart from the guard word, d starts uninitialised, so a cleared tail has to come from
		// the call itself. For size 0 the guard is d[0], and the operations may write nothing at
		// all.
		unsigned long d[W + 1];
		const unsigned nw = (unsigned)BITS_TO_LONGS(nbits);
		d[nw] = 0x5a5a5a5a; // beyond words(nbits): never written
		ASSERT_EQ(__bitmap_and(d, m.a, m.b, nbits), wand != 0);
		for (unsigned i = 0; i < nbits; i++)
			ASSERT_EQ(bit(d, i), A[i] && B[i]);
		ASSERT_EQ(tail_of(d, nbits), 0ul) << "and clears the tail";
		ASSERT_EQ(__bitmap_andnot(d, m.a, m.b, nbits), wandnot != 0);
		for (unsigned i = 0; i < nbits; i++)
			ASSERT_EQ(bit(d, i), A[i] && !B[i]);
		ASSERT_EQ(tail_of(d, nbits), 0ul);
		// From here whole words are compared. Unlike and and andnot, these four operations carry
		// tail bits into the result: with 40 bits, bits 40 to 63 of d are computed too, so a
		// caller can't rely on them being zero.
		__bitmap_or(d, m.a, m.b, nbits);
		for (unsigned i = 0; i < nw; i++)
			ASSERT_EQ(d[i], m.a[i] | m.b[i]) << "or computes the tail";
		__bitmap_xor(d, m.a, m.b, nbits);
		for (unsigned i = 0; i < nw; i++)
			ASSERT_EQ(d[i], m.a[i] ^ m.b[i]);
		__bitmap_complement(d, m.a, nbits);
		for (unsigned i = 0; i < nw; i++)
			ASSERT_EQ(d[i], ~m.a[i]);
		// The last map selects the source of each bit: b where c is set, a where it is clear.
		__bitmap_replace(d, m.a, m.b, m.c, nbits);
		for (unsigned i = 0; i < nw; i++)
			ASSERT_EQ(d[i], (m.a[i] & ~m.c[i]) | (m.b[i] & m.c[i]));
		ASSERT_EQ(d[nw], 0x5a5a5a5aul);
	}
}

TEST_P(BitmapModel, SetClearShiftCut)
{
	const unsigned nbits = GetParam();
	std::mt19937 rng(nbits + 1000);
	for (int round = 0; round < 40; round++) {
		unsigned long m[W], orig[W];
		randomize(m, rng);
		std::copy(m, m + W, orig);
		// The run may be empty or end exactly at nbits, but does not pass it. Size 0 is handled
		// apart because the modulo would divide by zero.
		unsigned start = nbits ? rng() % nbits : 0;
		unsigned len = nbits ? rng() % (nbits - start + 1) : 0;
		bool set = rng() & 1;
		if (set)
			__bitmap_set(m, start, (int)len);
		else
			__bitmap_clear(m, start, (int)len);
		// All 192 bits are checked, so a change outside the run is caught in the tail and in the
		// unused words as well.
		for (unsigned i = 0; i < W * 32; i++) {
			bool want = (i >= start && i < start + len) ? set : bit(orig, i);
			ASSERT_EQ(bit(m, i), want) << start << "+" << len;
		}

		unsigned long d[W];
		const unsigned nw = (unsigned)BITS_TO_LONGS(nbits);
		// The shift count reaches nbits + 1, which covers shifting everything out.
		unsigned n = rng() % (nbits + 2);
		__bitmap_shift_right(d, orig, n, nbits);
		// With 40 bits and n = 4, bit 36 must be 0 even when source bit 40 is set, because that
		// bit belongs to the tail.
		for (unsigned i = 0; i < nbits; i++)
			ASSERT_EQ(bit(d, i), i + n < nbits && bit(orig, i + n)) << "shr " << n;
		ASSERT_EQ(tail_of(d, nbits), 0ul) << "shr masks the source tail";
		__bitmap_shift_left(d, orig, n, nbits);
		// The left shift is checked over whole words, with no masking: for 40 bits and n = 4, bit
		// 45 of d receives source bit 41.
		for (unsigned i = 0; i < nw * 32; i++)
			ASSERT_EQ(bit(d, i), i >= n && bit(orig, i - n)) << "shl " << n;

		if (nbits) {
			unsigned first = rng() % nbits;
			unsigned cut = rng() % (nbits - first + 1);
			// Cutting removes the bits from first to first + cut - 1 and moves the higher ones
			// down: with first 3 and cut 2, bit 3 receives old bit 5. The top cut positions are
			// left unchecked.
			bitmap_cut(d, orig, first, cut, nbits);
			for (unsigned i = 0; i + cut < nbits; i++) {
				bool want = i < first ? bit(orig, i) : bit(orig, i + cut);
				ASSERT_EQ(bit(d, i), want) << "cut " << first << "+" << cut;
			}
		}
	}
}

TEST_P(BitmapModel, Searches)
{
	const unsigned nbits = GetParam();
	std::mt19937 rng(nbits + 2000);
	for (int round = 0; round < 30; round++) {
		Maps m;
		randomize(m.a, rng);
		randomize(m.b, rng);
		randomize(m.c, rng);
		// The reference search gives nbits when nothing matches, including when off already lies
		// at or beyond the end.
		auto first_from = [&](unsigned off, auto pred) {
			for (unsigned i = off; i < nbits; i++)
				if (pred(i))
					return (unsigned long)i;
			return (unsigned long)nbits;
		};
		auto A = [&](unsigned i) { return bit(m.a, i); };
		auto AB = [&](unsigned i) { return bit(m.a, i) && bit(m.b, i); };
		auto ABC = [&](unsigned i) { return AB(i) && bit(m.c, i); };
		auto AnB = [&](unsigned i) { return bit(m.a, i) && !bit(m.b, i); };
		auto AoB = [&](unsigned i) { return bit(m.a, i) || bit(m.b, i); };
		auto ABnC = [&](unsigned i) { return AB(i) && !bit(m.c, i); };

		ASSERT_EQ(_find_first_and_bit(m.a, m.b, nbits), first_from(0, AB));
		ASSERT_EQ(_find_first_and_and_bit(m.a, m.b, m.c, nbits), first_from(0, ABC));
		// Offsets run one past the size: a search starting there must return nbits, not the
		// offset.
		for (unsigned off = 0; off <= nbits + 1; off++) {
			ASSERT_EQ(_find_next_and_bit(m.a, m.b, nbits, off), first_from(off, AB));
			ASSERT_EQ(_find_next_andnot_bit(m.a, m.b, nbits, off), first_from(off, AnB));
			ASSERT_EQ(_find_next_or_bit(m.a, m.b, nbits, off), first_from(off, AoB));
			ASSERT_EQ(find_next_bit(m.a, nbits, off), first_from(off, A));
		}
		unsigned long last = nbits;
		for (unsigned i = 0; i < nbits; i++)
			if (A(i))
				last = i;
		ASSERT_EQ(_find_last_bit(m.a, nbits), last);

		// Counting starts at 0, and n drops only on a matching bit because the decrement sits
		// behind the predicate. ~0 stands for no such bit.
		auto nth = [&](unsigned long n, auto pred) {
			for (unsigned i = 0; i < nbits; i++)
				if (pred(i) && n-- == 0)
					return (unsigned long)i;
			return ~0ul;
		};
		for (unsigned long n = 0; n <= nbits + 1; n++) {
			// A missing bit may be reported as any value from nbits up, so callers have to test
			// for >= nbits rather than equality.
			auto check = [&](unsigned long got, unsigned long want) {
				if (want == ~0ul)
					ASSERT_GE(got, (unsigned long)nbits) << "n=" << n;
				else
					ASSERT_EQ(got, want) << "n=" << n;
			};
			check(find_nth_bit(m.a, nbits, n), nth(n, A));
			check(find_nth_and_bit(m.a, m.b, nbits, n), nth(n, AB));
			check(find_nth_andnot_bit(m.a, m.b, nbits, n), nth(n, AnB));
			check(find_nth_and_andnot_bit(m.a, m.b, m.c, nbits, n), nth(n, ABnC));
		}

		// The ordinal is the number of set bits below pos: in 0b1011, position 3 gives 2. A clear
		// bit, or pos equal to nbits, gives -1.
		for (unsigned pos = 0; pos <= nbits; pos++) {
			int want = -1;
			if (pos < nbits && A(pos)) {
				want = 0;
				for (unsigned i = 0; i < pos; i++)
					want += A(i);
			}
			ASSERT_EQ(bitmap_pos_to_ord(m.a, pos, nbits), want);
		}

		unsigned long clump, off = 0;
		unsigned long expect = first_from(0, A);
		// Each hit is the byte holding the next set bit, so a first set bit at 13 gives offset 8.
		// The byte is compared unmasked, tail bits included, and the search resumes at the
		// following byte.
		while ((off = find_next_clump8(&clump, m.a, nbits, off)) < nbits) {
			ASSERT_EQ(off, expect & ~7ul);
			ASSERT_EQ(clump, (m.a[off / 32] >> (off % 32)) & 0xff);
			off += 8;
			expect = first_from(off, A);
		}
		ASSERT_EQ(expect, (unsigned long)nbits);
	}
}

TEST_P(BitmapModel, Arr64RoundTrip)
{
	const unsigned nbits = GetParam();
	std::mt19937 rng(nbits + 3000);
	// Each draw yields 32 bits, so two are joined. The last element is all ones so that sizes 129
	// and 130 have source bits past the end to drop.
	u64 in[3] = {((u64)rng() << 32) | rng(), ((u64)rng() << 32) | rng(), ~0ull}, out[3];
	unsigned long m[W];
	// Stale contents in m, and later in out, expose bits that a conversion should have cleared but
	// left alone.
	std::fill(m, m + W, 0xdeadbeeful);
	bitmap_from_arr64(m, in, nbits);
	for (unsigned i = 0; i < nbits; i++)
		ASSERT_EQ(bit(m, i), (in[i / 64] >> (i % 64)) & 1);
	ASSERT_EQ(tail_of(m, nbits), 0ul);
	std::fill(out, out + 3, 0x1234ull);
	bitmap_to_arr64(out, m, nbits);
	for (unsigned i = 0; i < BITS_TO_U64(nbits) * 64; i++)
		ASSERT_EQ((out[i / 64] >> (i % 64)) & 1, i < nbits && bit(m, i)) << i;
}

// The upper bound is exclusive, so sizes stop at 130, on both sides of the word boundaries at 32,
// 64, 96 and 128.
INSTANTIATE_TEST_SUITE_P(AllSizes, BitmapModel, ::testing::Range(0u, 131u));

TEST(Bitmap, SetRunsAndNoopLength)
{
	unsigned long m[2] = {0, 0};
	__bitmap_set(m, 5, 0);
	EXPECT_EQ(m[0], 0ul);
	// The run crosses a word boundary: bits 30 and 31 end word 0, bits 32 and 33 begin word 1.
	__bitmap_set(m, 30, 4);
	EXPECT_EQ(m[0], 0xc0000000ul);
	EXPECT_EQ(m[1], 3ul);
}

TEST(Bitmap, FindNextZeroAreaAligned)
{
	unsigned long m[2] = {0x0000000f, 0};
	for (unsigned long start = 0; start < 40; start++) {
		// Mask 3 with offset 1 asks for positions where i + 1 is a multiple of 4. From start 0 the
		// first free bit is 4, and the next position that fits is 7.
		unsigned long i = bitmap_find_next_zero_area_off(m, 64, start, 5, 3, 1);
		ASSERT_LE(i + 5, 64ul);
		EXPECT_EQ((i + 1) % 4, 0ul);
		EXPECT_GE(i, start);
		for (unsigned long b = i; b < i + 5; b++)
			EXPECT_FALSE(test_bit(b, m));
	}
	// Failure is a result above the size: five bits from 60 would end at 65.
	EXPECT_GT(bitmap_find_next_zero_area_off(m, 64, 60, 5, 0, 0), 64ul);
	unsigned long full[2] = {~0ul, ~0ul};
	EXPECT_GT(bitmap_find_next_zero_area(full, 64, 0, 1, 0), 64ul);
}

TEST(Bitmap, NthAndLastOfEmpty)
{
	unsigned long z[2] = {0, 0};
	EXPECT_GE(__find_nth_bit(z, 64, 3), 64ul);
	EXPECT_EQ(find_nth_bit(z, 64, 64), 64ul);
	EXPECT_EQ(_find_last_bit(z, 64), 64ul);
	EXPECT_EQ(_find_last_bit(z, 0), 0ul);
	// A miss can come back rounded up to a whole word, here 32 for a 20-bit map.
	EXPECT_EQ(__find_nth_bit(z, 20, 1), 32ul);
}

TEST(Bitmap, RemapAndBitremap)
{
	unsigned long src[1] = {0b1011}, old[1] = {0b0011}, nw[1] = {0b110000}, dst[1] = {0}, empty[1] = {0};
	// bits 0,1 of old map to the 0th/1st set bit of new (4, 5); bit 3 is not in old.
	bitmap_remap(dst, src, old, nw, 32);
	EXPECT_EQ(dst[0], (1ul << 4) | (1ul << 5) | (1ul << 3));
	// With no set bit in the new map there is nothing to map onto, so the source is copied as it
	// is.
	bitmap_remap(dst, src, old, empty, 32);
	EXPECT_EQ(dst[0], src[0]);
	unsigned long same[1] = {0b1011};
	// Using one map as both source and destination leaves it unchanged instead of remapping it.
	bitmap_remap(same, same, old, nw, 32);
	EXPECT_EQ(same[0], 0b1011ul);
	EXPECT_EQ(bitmap_bitremap(1, old, nw, 32), 5);
	EXPECT_EQ(bitmap_bitremap(3, old, nw, 32), 3);
	EXPECT_EQ(bitmap_bitremap(1, old, empty, 32), 1);
}

TEST(Bitmap, ToArr64ClearsPastEnd)
{
	unsigned long m[2] = {~0ul, ~0ul};
	u64 out = 0;
	bitmap_to_arr64(&out, m, 40);
	EXPECT_EQ(out, (1ull << 40) - 1);
}

TEST(Bitmap, PopulationCounts)
{
	for (unsigned v : {0u, 1u, 0x80000000u, 0xffffffffu, 0x12345678u, 0xdeadbeefu}) {
		EXPECT_EQ(__sw_hweight32(v), (unsigned)__builtin_popcount(v));
		EXPECT_EQ(__sw_hweight16(v), (unsigned)__builtin_popcount(v & 0xffff));
		EXPECT_EQ(__sw_hweight8(v), (unsigned)__builtin_popcount(v & 0xff));
	}
	EXPECT_EQ(__sw_hweight64(0xffffffff00000001ull), 33ul);
	// The alignment fixes how memweight splits the range: buf + 1 is three bytes short of a word
	// boundary.
	alignas(4) unsigned char buf[12];
	for (unsigned i = 0; i < sizeof(buf); i++)
		buf[i] = (unsigned char)(0x11 * i);
	size_t want = 0;
	for (unsigned i = 1; i < 8; i++)
		want += __builtin_popcount(buf[i]);
	EXPECT_EQ(memweight(buf + 1, 7), want); // 3 bytes, one word, no tail
	EXPECT_EQ(memweight(buf, 0), 0u);
}

TEST(Bitmap, Allocation)
{
	unsigned long *m = bitmap_zalloc(100, GFP_KERNEL);
	ASSERT_NE(m, nullptr);
	EXPECT_TRUE(bitmap_empty(m, 100));
	bitmap_fill(m, 100);
	EXPECT_EQ(bitmap_weight(m, 100), 100u);
	bitmap_free(m);
	fakes::fail_allocations_after(0);
	// This check must not end the test early, since the next line is what lets later allocations
	// succeed again.
	EXPECT_EQ(bitmap_alloc(10, GFP_KERNEL), nullptr);
	fakes::fail_allocations_after(-1);
}

} // namespace
