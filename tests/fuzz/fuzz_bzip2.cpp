// bzip2 decompressor on arbitrary input, through flush (bounded output).
#include <cstdint>
#include <vector>

#include "morva/decompress/generic.h"

namespace {
// Decodes the same input twice, first whole from memory, then pulled through fill. The callbacks
// carry no context pointer, so they share their position and output count in these globals.
size_t produced;
const uint8_t *src;
size_t src_len, src_pos;

long flush(void *, unsigned long len)
{
	produced += len;
	return produced > (256u << 20) ? 0 : (long)len; // stop runaway expansion
}
long fill(void *buf, unsigned long size)
{
	size_t n = src_len - src_pos < size ? src_len - src_pos : size;
	for (size_t i = 0; i < n; i++)
		static_cast<uint8_t *>(buf)[i] = src[src_pos + i];
	src_pos += n;
	return (long)n;
}
void error(const char *) {}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::vector<uint8_t> in(data, data + size);
	long pos;
	produced = 0;
	kernel::bunzip2(in.data(), (long)in.size(), nullptr, flush, nullptr, &pos, error);
	// flush keeps adding to produced, so it restarts here to give the second decode the full 256
	// MiB allowance.
	produced = 0;
	src = data;
	src_len = size;
	src_pos = 0;
	kernel::bunzip2(nullptr, 0, fill, flush, nullptr, &pos, error);
	return 0;
}
