// Built-in console fonts: the list, lookup, the default choice per screen
// size and the code page 437 layout of the generated glyphs.
#include <gtest/gtest.h>
#include <cstring>
#include "morva/font.h"

namespace k = kernel;

namespace {

const unsigned char *glyph(const k::font_desc *f, int c) { return (const unsigned char *)f->data + c * f->height; }

TEST(Fonts, ListAndLookup)
{
	ASSERT_EQ(k::num_fonts, 2u);
	EXPECT_STREQ(k::fonts[0]->name, "VGA8x8");
	EXPECT_STREQ(k::fonts[1]->name, "VGA8x16");
	EXPECT_EQ(k::fonts[0]->idx, 0);
	EXPECT_EQ(k::fonts[1]->idx, 1);
	EXPECT_EQ(k::find_font("VGA8x16"), &k::font_vga_8x16);
	EXPECT_EQ(k::find_font("VGA8x8"), &k::font_vga_8x8);
	EXPECT_EQ(k::find_font("vga8x8"), nullptr);
	EXPECT_EQ(k::find_font("VGA8x1"), nullptr);
	for (const k::font_desc *f : {&k::font_vga_8x8, &k::font_vga_8x16}) {
		EXPECT_EQ(f->width, 8u);
		EXPECT_EQ(f->charcount, 256u);
		EXPECT_EQ(f->pref, 0);
		const k::u32 *hdr = (const k::u32 *)f->data - 4;
		EXPECT_EQ(hdr[0], 0u);
		EXPECT_EQ(hdr[1], 0u);
		EXPECT_EQ(hdr[2], 256 * f->height);
		EXPECT_EQ(hdr[3], 0u);
		EXPECT_EQ(k::font_data_size(f->data), 256 * f->height);
	}
}

TEST(Fonts, DefaultForScreen)
{
	EXPECT_EQ(k::get_default_font(1920, 1080, nullptr, nullptr), &k::font_vga_8x16);
	EXPECT_EQ(k::get_default_font(640, 350, nullptr, nullptr), &k::font_vga_8x8);
	EXPECT_EQ(k::get_default_font(640, 480, nullptr, nullptr), &k::font_vga_8x16);
	// A driver that can only show 8-line glyphs.
	k::u32 w = 1u << 7, h8 = 1u << 7;
	EXPECT_EQ(k::get_default_font(640, 480, &w, &h8), &k::font_vga_8x8);
	// Too dense: 240 x 135 characters of 8x8 cost more than its mask gains.
	EXPECT_EQ(k::get_default_font(1920, 1080, &w, &h8), &k::font_vga_8x16);
	// A short screen keeps the small font however wide it is.
	EXPECT_EQ(k::get_default_font(3840, 399, nullptr, nullptr), &k::font_vga_8x8);
}

TEST(Fonts, CodePage437Layout)
{
	for (const k::font_desc *f : {&k::font_vga_8x8, &k::font_vga_8x16}) {
		unsigned h = f->height;
		for (unsigned r = 0; r < h; r++) {
			EXPECT_EQ(glyph(f, 0x00)[r], 0) << h; // blank
			EXPECT_EQ(glyph(f, 0x20)[r], 0) << h; // space
			EXPECT_EQ(glyph(f, 0xdb)[r], 0xff) << h; // full block
			EXPECT_EQ(glyph(f, 0xdc)[r], r >= h / 2 ? 0xff : 0) << h; // lower half block
			if (r < h / 2 - 1 || r >= h / 2) // upper half block (its last row varies)
				EXPECT_EQ(glyph(f, 0xdf)[r], r < h / 2 ? 0xff : 0) << h << " row " << r;
			EXPECT_EQ(glyph(f, 0xdd)[r], 0xf0) << h; // left half block
			EXPECT_EQ(glyph(f, 0xde)[r], 0x0f) << h; // right half block
		}
		// Every other glyph has ink, and no two letters look alike.
		for (int c = 1; c < 256; c++) {
			if (c == 0x20 || c == 0xff)
				continue; // space and no-break space are blank
			bool ink = false;
			for (unsigned r = 0; r < h; r++)
				ink = ink || glyph(f, c)[r];
			EXPECT_TRUE(ink) << std::hex << c << " in " << f->name;
		}
		for (int a = 'A'; a <= 'Z'; a++)
			for (int b = a + 1; b <= 'Z'; b++)
				EXPECT_NE(std::memcmp(glyph(f, a), glyph(f, b), h), 0) << (char)a << (char)b;
		// A capital letter's top and bottom rows are empty in the 16-line font.
		if (h == 16)
			EXPECT_EQ(glyph(f, 'A')[0] | glyph(f, 'A')[15], 0);
	}
}

} // namespace
