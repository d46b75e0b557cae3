// next_arg over a fuzzed command line until it is used up, and argv_split
// of the same text.
#include <cstdint>
#include <cstring>
#include <vector>
#include "morva/cmdline.h"
#include "morva/gfp.h"
#include "morva/string.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::vector<char> line(data, data + size);
	line.push_back('\0');
	char *args = kernel::skip_spaces(line.data());
	size_t words = 0;
	while (*args) {
		char *param, *val;
		char *next = kernel::next_arg(args, &param, &val);
		if (next <= args || next > line.data() + size)
			__builtin_trap(); // must make progress inside the line
		args = next;
		words++;
	}
	int argc = -1;
	char **argv = kernel::argv_split(GFP_KERNEL, reinterpret_cast<const char *>(line.data()), &argc);
	if (argv) {
		int n = 0;
		while (argv[n])
			n++;
		if (n != argc)
			__builtin_trap();
		kernel::argv_free(argv);
	}
	std::vector<int> ints(8);
	std::vector<char> copy(data, data + size);
	copy.push_back('\0');
	kernel::get_options(copy.data(), (int)ints.size(), ints.data());
	kernel::memparse(copy.data(), nullptr);
	return 0;
}
