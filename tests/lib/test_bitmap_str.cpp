// Bitmap text: hex masks and range lists parsed and printed, round trips,
// errors, and the page-buffer and piecewise printers.
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include "board/board.h"
#include "fakes/fakes.h"
#include "morva/bitmap-str.h"
#include "morva/bitmap.h"
#include "morva/errno.h"
#include "morva/sprintf.h"

namespace k = kernel;

namespace {

// Bits at and above nbits are ignored, so a stray tail bit would not show here. The word 0x27
// gives "0,1,2,5".
std::string bits_of(const unsigned long *m, int nbits)
{
	std::string s;
	for (int i = 0; i < nbits; i++)
		if (m[i / 32] >> (i % 32) & 1)
			s += (s.empty() ? "" : ",") + std::to_string(i);
	return s;
}

TEST(BitmapParse, HexMasks)
{
	// Groups are read with the last one as word 0, so "1,00000000" sets bit 32.
	struct {
		const char *text;
		int nbits;
		int rc;
		const char *bits; // set bits after a successful parse
	} cases[] = {
		{"1", 64, 0, "0"},
		{"1,00000000", 64, 0, "32"},
		{"80000000 1", 64, 0, "0,63"},
		{"ff\n00", 8, 0, "0,1,2,3,4,5,6,7"}, // the newline ends the text
		{"0001", 16, 0, "0"},
		{"", 64, 0, ""},
		{" , ", 64, 0, ""},
		{"123456789", 64, -EOVERFLOW, nullptr}, // nine digits
		{"000000001", 64, -EOVERFLOW, nullptr}, // leading zeros count
		{"g", 64, -EINVAL, nullptr},
		{"x12345678", 64, -EINVAL, nullptr},
		{"1,2,3", 64, -EOVERFLOW, nullptr}, // three groups for two words
		{"100", 4, -EOVERFLOW, nullptr},    // bit 8 beyond nbits
		{"f", 4, 0, "0,1,2,3"},
		{"1f", 4, -EOVERFLOW, nullptr},
		{"1", 0, -EOVERFLOW, nullptr},
	};
	for (auto &c : cases) {
		// Starting from all ones shows that a successful parse also clears every bit the text does
		// not name, even for empty text.
		unsigned long m[2] = {~0UL, ~0UL};
		EXPECT_EQ(k::bitmap_parse(c.text, (unsigned)std::strlen(c.text), m, c.nbits), c.rc) << c.text;
		// Failing rows have a null bits pointer, which must not reach the string comparison.
		if (c.rc == 0)
			EXPECT_EQ(bits_of(m, c.nbits), c.bits) << c.text;
	}
	// The length bounds the text too.
	unsigned long m[2];
	// Only "1" is read. The whole text would set bits 1 and 32 instead.
	EXPECT_EQ(k::bitmap_parse("1,2", 1, m, 64), 0);
	EXPECT_EQ(bits_of(m, 64), "0");
}

TEST(BitmapParse, RangeLists)
{
	// A suffix :used/group keeps the first used bits of each group: "0-9:2/5" gives 0, 1, 5 and 6.
	// N is the last bit, so "2-N" in 6 bits ends at 5.
	struct {
		const char *text;
		int nbits;
		int rc;
		const char *bits;
	} cases[] = {
		{"0-3,8", 64, 0, "0,1,2,3,8"},
		{"0-9:2/5", 64, 0, "0,1,5,6"},
		{"all", 8, 0, "0,1,2,3,4,5,6,7"},
		{"ALL:1/2", 8, 0, "0,2,4,6"},
		{"N", 40, 0, "39"},
		{"2-N", 6, 0, "2,3,4,5"},
		{"1,,3  5\n7", 8, 0, "1,3,5"},
		{"0-7:3/3", 8, 0, "0,1,2,3,4,5,6,7"},
		{"", 64, 0, ""},
		{" ,, ", 64, 0, ""},
		{"3-1", 64, -EINVAL, nullptr},
		{"0-7:3/0", 64, -EINVAL, nullptr},
		{"0-7:5/4", 64, -EINVAL, nullptr},
		{"0-64", 64, -ERANGE, nullptr},
		{"64", 64, -ERANGE, nullptr},
		{"0-3x", 64, -EINVAL, nullptr},
		{"5-", 64, -EINVAL, nullptr},
		{"-5", 64, -EINVAL, nullptr},
		{"1x", 64, -EINVAL, nullptr},
		{"0-7:3", 64, -EINVAL, nullptr},
		{"0-7:3/4x", 64, -EINVAL, nullptr},
		{"4294967296", 64, -EOVERFLOW, nullptr},
		{"99999999999999999999", 64, -EOVERFLOW, nullptr},
	};
	for (auto &c : cases) {
		unsigned long m[2] = {~0UL, ~0UL};
		EXPECT_EQ(k::bitmap_parselist(c.text, m, c.nbits), c.rc) << c.text;
		if (c.rc == 0)
			EXPECT_EQ(bits_of(m, c.nbits), c.bits) << c.text;
	}
	// Regions before a faulty one stay set.
	unsigned long m[2];
	// A failed parse is not rolled back, so a caller must not take the map as untouched. The map
	// starts uninitialised, so the exact result also shows it was cleared before the first region.
	EXPECT_EQ(k::bitmap_parselist("1,3,9-2", m, 64), -EINVAL);
	EXPECT_EQ(bits_of(m, 64), "1,3");
	// A stride near the top of the 32-bit range ends without wrapping.
	unsigned long big[1];
	// The second group would begin at 4294967295, beyond bit 31, so only the first bit of the
	// first group is set.
	EXPECT_EQ(k::bitmap_parselist("0-31:1/4294967295", big, 32), 0);
	EXPECT_EQ(bits_of(big, 32), "0");
}

TEST(BitmapParse, RoundTrips)
{
	std::srand(7);
	for (int nbits : {1, 7, 31, 32, 33, 64, 95, 96}) {
		for (int round = 0; round < 40; round++) {
			unsigned long m[3] = {(unsigned long)std::rand() * 2654435761u, (unsigned long)std::rand(),
					      (unsigned long)std::rand() << 7};
			// Every fifth round uses an empty map, whose list has to parse back to an empty map.
			if (round % 5 == 0)
				m[0] = m[1] = m[2] = 0;
			k::bitmap_copy_clear_tail(m, m, nbits);
			// The buffers must hold the full text, as truncation would change what is parsed back.
			// A 96-bit mask needs 24 digits and two commas.
			char list[512], mask[64];
			// The field width carries the number of bits, and the l suffix selects the range list
			// over the hex mask.
			k::snprintf(list, sizeof list, "%*pbl", nbits, m);
			k::snprintf(mask, sizeof mask, "%*pb", nbits, m);
			// Both targets start full, so a bit the parser fails to clear breaks the comparison
			// with m.
			unsigned long a[3] = {~0UL, ~0UL, ~0UL}, b[3] = {~0UL, ~0UL, ~0UL};
			ASSERT_EQ(k::bitmap_parselist(list, a, nbits), 0) << list;
			ASSERT_EQ(k::bitmap_parse(mask, (unsigned)std::strlen(mask), b, nbits), 0) << mask;
			EXPECT_TRUE(k::bitmap_equal(a, m, nbits)) << list;
			EXPECT_TRUE(k::bitmap_equal(b, m, nbits)) << mask;
		}
	}
}

TEST(BitmapPrint, PageBufferAndPieces)
{
	unsigned long m[2] = {0x27, 0x1};
	// The page buffer printer stops at the end of the buffer's page.
	char *page = static_cast<char *>(std::aligned_alloc(4096, 8192));
	EXPECT_EQ(k::bitmap_print_to_pagebuf(true, page, m, 40), 9);
	EXPECT_STREQ(page, "0-2,5,32\n");
	// Forty bits print as two digits for the upper 8 bits and eight for the lower word. The count
	// of 12 includes the newline but not the terminator.
	EXPECT_EQ(k::bitmap_print_to_pagebuf(false, page, m, 40), 12);
	EXPECT_STREQ(page, "01,00000027\n");
	// Five bytes remain in the page: four characters and the terminator.
	char *tail = page + 4096 - 5;
	EXPECT_EQ(k::bitmap_print_to_pagebuf(true, tail, m, 40), 4);
	EXPECT_STREQ(tail, "0-2,");
	std::free(page);

	// Pieces of "0-2,5,32\n" with its terminator: 10 bytes.
	char buf[16];
	// A partial piece carries no terminator of its own, so the checks build strings of explicit
	// length.
	std::memset(buf, 'z', sizeof buf);
	EXPECT_EQ(k::bitmap_print_list_to_buf(buf, m, 40, 0, 4), 4);
	EXPECT_EQ(std::string(buf, 4), "0-2,");
	// Asking for 16 bytes from offset 4 returns the 6 that are left, terminator included. Offsets
	// at or past the end, 10 and 100, return 0.
	EXPECT_EQ(k::bitmap_print_list_to_buf(buf, m, 40, 4, 16), 6);
	EXPECT_EQ(std::string(buf, 6), std::string("5,32\n\0", 6));
	EXPECT_EQ(k::bitmap_print_list_to_buf(buf, m, 40, 10, 16), 0);
	EXPECT_EQ(k::bitmap_print_list_to_buf(buf, m, 40, 100, 16), 0);
	// Offset 3 skips "01," in the mask text "01,00000027".
	EXPECT_EQ(k::bitmap_print_bitmask_to_buf(buf, m, 40, 3, 4), 4);
	EXPECT_EQ(std::string(buf, 4), "0000");
	fakes::fail_allocations_after(0);
	// Printing a piece needs an allocation, and its failure comes back as a negative error in
	// place of a length.
	EXPECT_EQ(k::bitmap_print_list_to_buf(buf, m, 40, 0, 4), -ENOMEM);
	fakes::fail_allocations_after(-1);
}

TEST(BitmapParse, FromUserMemory)
{
	const k::u32 base = 0x10000;
	board::user_map(base, 0x1000, board::uprot::read);
	const char list[] = "1-3,7";
	const char mask[] = "f0";
	// The terminators are not stored, so the lengths passed below mark where each text ends.
	ASSERT_TRUE(board::user_poke(base, list, sizeof list - 1));
	ASSERT_TRUE(board::user_poke(base + 0x100, mask, sizeof mask - 1));
	auto uptr = [](k::u32 a) { return (const char *)(uintptr_t)a; };
	unsigned long m[1];
	EXPECT_EQ(k::bitmap_parselist_user(uptr(base), sizeof list - 1, m, 32), 0);
	EXPECT_EQ(bits_of(m, 32), "1,2,3,7");
	EXPECT_EQ(k::bitmap_parse_user(uptr(base + 0x100), sizeof mask - 1, m, 32), 0);
	EXPECT_EQ(bits_of(m, 32), "4,5,6,7");
	// Text running into an absent page is a fault.
	EXPECT_EQ(k::bitmap_parselist_user(uptr(base + 0x1000 - 2), 8, m, 32), -EFAULT);
	// The mapping belongs to the shared board, so it is dropped before other tests run.
	board::user_reset();
}

} // namespace
