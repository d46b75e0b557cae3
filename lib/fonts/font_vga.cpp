// The IBM VGA text-mode fonts for code page 437, 8x8 and 8x16. The glyphs
// are generated at build time from packaged console fonts (see README).
#include "morva/font.h"
#include "font_vga.h"

namespace kernel {
namespace {
template <unsigned int N> struct glyph_block {
	u32 header[FONT_EXTRA_WORDS];
	unsigned char data[N];
};

template <unsigned int N> constexpr glyph_block<N> make_block(const unsigned char (&glyphs)[N])
{
	glyph_block<N> b{{0, 0, N, 0}, {}};
	for (unsigned int i = 0; i < N; i++)
		b.data[i] = glyphs[i];
	return b;
}

constexpr glyph_block<2048> vga8x8 = make_block(vga8x8_glyphs);
constexpr glyph_block<4096> vga8x16 = make_block(vga8x16_glyphs);
} // namespace
} // namespace kernel

KERNEL_BEGIN

const struct font_desc font_vga_8x8 = {VGA8x8_IDX, "VGA8x8", 8, 8, 256, vga8x8.data, 0};
const struct font_desc font_vga_8x16 = {VGA8x16_IDX, "VGA8x16", 8, 16, 256, vga8x16.data, 0};

KERNEL_END
