// match_token against a table using every conversion, then the converters
// on whatever was captured.
#include <cstdint>
#include <cstring>
#include <string>
#include "morva/parser.h"
#include "morva/slab.h"

namespace {
// The null pattern ends the table, and its token 9 stands for no match.
const struct kernel::match_token table[] = {
	{1, "uid=%u"},        {2, "mode=%o"},     {3, "size=%x,%d"}, {4, "name=%8s:%s"},
	{5, "pct=%d%%"},      {6, "a=%d,%d,%d,%d"}, {7, "x%u%o%x"},   {8, "%s"},
	{9, nullptr},
};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string s(reinterpret_cast<const char *>(data), size);
	s = std::string(s.c_str());
	kernel::substring_t args[MAX_OPT_ARGS] = {};
	int token = kernel::match_token(s.data(), table, args);
	// Tokens 3 and 4 convert two captures: "size=ff,7" yields "ff" and "7". Other matches convert
	// the first capture, and token 9 none, as args then holds nothing to read.
	int n = token == 3 || token == 4 ? 2 : (token >= 9 ? 0 : 1);
	for (int i = 0; i < n; i++) {
		int iv;
		unsigned int uv;
		kernel::u64 qv;
		kernel::match_int(&args[i], &iv);
		kernel::match_octal(&args[i], &iv);
		kernel::match_hex(&args[i], &iv);
		kernel::match_uint(&args[i], &uv);
		kernel::match_u64(&args[i], &qv);
		// Five bytes hold four characters and the terminator, so longer captures take the
		// truncating path.
		char small[5];
		kernel::match_strlcpy(small, &args[i], sizeof small);
		kernel::kfree(kernel::match_strdup(&args[i]));
	}
	// The input serves first as the pattern, then as the string.
	kernel::match_wildcard(s.c_str(), "some*thing?else");
	kernel::match_wildcard("a*b?c*", s.c_str());
	return 0;
}
