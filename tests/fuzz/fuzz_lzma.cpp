// LZMA decompressor on arbitrary input: through flush (bounded output), and
// into a flat buffer when the header announces a size that fits it.
#include <cstdint>
#include <vector>

#include "morva/decompress/generic.h"

namespace {
size_t produced;
long flush(void *, unsigned long len)
{
	produced += len;
	return produced > (64u << 20) ? 0 : (long)len;
}
void error(const char *) {}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// Keep dictionaries small so the private ring stays cheap.
	std::vector<uint8_t> in(data, data + size);
	if (in.size() >= 5)
		in[4] = 0;
	produced = 0;
	long pos;
	kernel::unlzma(in.data(), (long)in.size(), nullptr, flush, nullptr, &pos, error);

	if (in.size() >= 13) {
		constexpr size_t cap = 1 << 16;
		for (int i = 5; i < 13; i++)
			in[i] = 0;
		in[5] = data[5];
		in[6] = data[6] & 0xff;
		size_t announced = in[5] | (in[6] << 8);
		std::vector<uint8_t> out(cap);
		if (announced <= cap)
			kernel::unlzma(in.data(), (long)in.size(), nullptr, nullptr, out.data(), &pos, error);
	}
	return 0;
}
