// bitmap_parselist and bitmap_parse of fuzzed text: no access outside the
// bitmap, no bit at or beyond nbits, and every accepted list prints back to
// a list that parses to the same bitmap.
#include <cstdint>
#include <cstring>
#include <vector>
#include "morva/bitmap-str.h"
#include "morva/bitmap.h"
#include "morva/sprintf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > 2048)
		return 0;
	int nbits = data[0] + 1; // 1..256
	std::vector<char> text(data + 1, data + size);
	text.push_back('\0');
	size_t words = (size_t)(nbits + 31) / 32;
	// Exactly the words the bitmap needs, so ASan sees any overrun.
	std::vector<unsigned long> m(words), back(words);
	int rc = kernel::bitmap_parselist(text.data(), m.data(), nbits);
	if (rc != 0 && rc != -22 && rc != -34 && rc != -75)
		__builtin_trap();
	if (nbits % 32 && (m[words - 1] & ~kernel::BITMAP_LAST_WORD_MASK(nbits)))
		__builtin_trap();
	if (rc == 0) {
		std::vector<char> out(4 * 256 + 2);
		kernel::snprintf(out.data(), out.size(), "%*pbl", nbits, m.data());
		if (kernel::bitmap_parselist(out.data(), back.data(), nbits) != 0 ||
		    !kernel::bitmap_equal(back.data(), m.data(), nbits))
			__builtin_trap();
	}
	rc = kernel::bitmap_parse(text.data(), (unsigned int)(size - 1), m.data(), nbits);
	if (rc != 0 && rc != -22 && rc != -75)
		__builtin_trap();
	return 0;
}
