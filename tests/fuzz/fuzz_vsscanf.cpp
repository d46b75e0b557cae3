// vsscanf over fuzzed format and input: input bytes up to the first NUL
// are the format, the rest the text. Every conversion gets a buffer large
// enough for anything the text can produce.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>
#include "morva/sprintf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	const char *begin = reinterpret_cast<const char *>(data);
	const char *nul = static_cast<const char *>(std::memchr(begin, 0, size));
	if (!nul)
		return 0;
	std::string fmt(begin, nul);
	std::string text(nul + 1, begin + size);
	text = std::string(text.c_str()); // up to its first NUL

	constexpr int NARGS = 12;
	size_t conversions = 0;
	for (char c : fmt)
		conversions += c == '%';
	if (conversions > NARGS)
		return 0;
	size_t room = text.size() + 9;
	std::vector<std::vector<unsigned long long>> bufs(NARGS, std::vector<unsigned long long>(room / 8 + 1));
	void *p[NARGS];
	for (int i = 0; i < NARGS; i++)
		p[i] = bufs[i].data();
	kernel::sscanf(text.c_str(), fmt.c_str(), p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9],
		       p[10], p[11]);
	return 0;
}
