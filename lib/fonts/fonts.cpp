// The list of built-in fonts, lookup by name and the default choice for a
// screen size.
#include "morva/font.h"
#include "morva/string.h"

KERNEL_BEGIN

const struct font_desc *const fonts[] = {&font_vga_8x8, &font_vga_8x16};
const unsigned int num_fonts = sizeof(fonts) / sizeof(fonts[0]);

const struct font_desc *find_font(const char *name)
{
	for (unsigned int i = 0; i < num_fonts; i++)
		if (!strcmp(fonts[i]->name, name))
			return fonts[i];
	return nullptr;
}

const struct font_desc *get_default_font(int xres, int yres, const u32 *font_w, const u32 *font_h)
{
	const struct font_desc *best = nullptr;
	int best_score = -10000;
	for (unsigned int i = 0; i < num_fonts; i++) {
		const struct font_desc *f = fonts[i];
		int score = f->pref;
		// Small screens want small fonts, large ones large fonts.
		if ((yres < 400) == (f->height <= 8))
			score += 1000;
		// Too many characters to read: prefer a bigger font.
		int n = (xres / (int)f->width) * (yres / (int)f->height);
		if (n >= 21000)
			score += 20 - n / 1000;
		if ((!font_w || (*font_w >> (f->width - 1) & 1)) && (!font_h || (*font_h >> (f->height - 1) & 1)))
			score += 1000;
		if (score > best_score) {
			best_score = score;
			best = f;
		}
	}
	return best;
}

KERNEL_END
