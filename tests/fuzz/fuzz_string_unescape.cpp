// string_unescape with fuzzed flags, size and text; the output must stay
// inside its bound and be terminated.
#include <cstdint>
#include <cstring>
#include <vector>
#include "morva/string_helpers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2)
		return 0;
	unsigned int flags = data[0] & UNESCAPE_ANY;
	size_t bound = data[1]; // 0: unlimited
	std::vector<char> src(data + 2, data + size);
	src.push_back('\0');
	size_t dst_size = bound ? bound : src.size();
	std::vector<char> dst(dst_size);
	int n = kernel::string_unescape(src.data(), dst.data(), bound, flags);
	if (n < 0 || (size_t)n >= dst_size || dst[n] != '\0')
		__builtin_trap();

	std::vector<char> out(4 * size + 1);
	int need = kernel::string_escape_mem(reinterpret_cast<const char *>(data), size, out.data(), out.size(),
					     (data[0] << 1) & 0x1ff, "\"\\");
	if (need < 0)
		__builtin_trap();
	return 0;
}
