// Built-in console fonts.
#pragma once
#include "morva/types.h"

KERNEL_BEGIN

struct font_desc {
	int idx;
	const char *name;
	unsigned int width, height;
	unsigned int charcount;
	const void *data; // one glyph after another, a byte per row, bit 7 leftmost
	int pref;
};

constexpr int VGA8x8_IDX = 0;
constexpr int VGA8x16_IDX = 1;

// Glyph blocks carry a 16-byte header before the data: checksum, character
// count, size in bytes, reference count.
constexpr unsigned int FONT_EXTRA_WORDS = 4;
inline unsigned int font_data_size(const void *data) { return ((const u32 *)data)[-2]; }

extern const struct font_desc font_vga_8x8;
extern const struct font_desc font_vga_8x16;
// In order: "VGA8x8", "VGA8x16".
extern const struct font_desc *const fonts[];
extern const unsigned int num_fonts;

// The font with exactly this name, or NULL.
const struct font_desc *find_font(const char *name);
// The best font for a screen of xres x yres; font_w and font_h, when
// given, are masks of the acceptable widths and heights (bit n: n + 1).
const struct font_desc *get_default_font(int xres, int yres, const u32 *font_w, const u32 *font_h);

KERNEL_END
