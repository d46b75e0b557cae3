// base64_decode of fuzzed text, and encode/decode round trips of fuzzed bytes.
#include <cstdint>
#include <cstring>
#include <vector>
#include "morva/base64.h"

// Traps when a base64 property fails. Input taken as text may decode to at most size * 3 / 4
// bytes, so 5 characters give at most 3; input taken as bytes must encode to BASE64_CHARS(size)
// characters and decode back unchanged.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 4096)
		return 0;
	std::vector<kernel::u8> out(size + 1);
	int n = kernel::base64_decode(reinterpret_cast<const char *>(data), (int)size, out.data());
	if (n > (int)(size * 3 / 4))
		__builtin_trap();

	std::vector<char> text(BASE64_CHARS(size) + 1);
	int len = kernel::base64_encode(data, (int)size, text.data());
	if (len != (int)BASE64_CHARS(size))
		__builtin_trap();
	std::vector<kernel::u8> back(size + 1);
	int m = kernel::base64_decode(text.data(), len, back.data());
	if (m != (int)size || std::memcmp(back.data(), data, size) != 0)
		__builtin_trap();
	return 0;
}
