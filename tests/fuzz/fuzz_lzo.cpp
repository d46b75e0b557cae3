// LZO: the bounded decompressor and the lzop wrapper on arbitrary input,
// and compress/decompress round trips of the input with both coders.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "morva/decompress/generic.h"
#include "morva/lzo.h"

namespace {
std::vector<uint8_t> sink;
long flush(void *buf, unsigned long len)
{
	if (sink.size() < (64u << 20))
		sink.insert(sink.end(), (uint8_t *)buf, (uint8_t *)buf + len);
	return (long)len;
}
void error(const char *) {}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// Decoding arbitrary bytes into buffers of several capacities.
	for (size_t cap : {0u, 17u, 4096u, 300000u}) {
		std::vector<uint8_t> out(cap);
		size_t len = cap;
		int r = kernel::lzo1x_decompress_safe(data, size, out.data(), &len);
		if (len > cap || r > 0 || r < -8)
			abort();
	}

	// Round trips: plain and bounded compressors of both coders.
	std::vector<unsigned char> wrk(LZO1X_1_MEM_COMPRESS);
	std::vector<uint8_t> c(lzo1x_worst_compress(size));
	std::vector<uint8_t> d(size + 1);
	for (int rle = 0; rle < 2; rle++) {
		size_t clen = c.size();
		(rle ? kernel::lzorle1x_1_compress : kernel::lzo1x_1_compress)(data, size, c.data(), &clen, wrk.data());
		size_t dlen = d.size();
		if (kernel::lzo1x_decompress_safe(c.data(), clen, d.data(), &dlen) != 0 || dlen != size ||
		    memcmp(d.data(), data, size))
			abort();
		size_t slen = clen;
		std::vector<uint8_t> s(clen);
		if ((rle ? kernel::lzorle1x_1_compress_safe : kernel::lzo1x_1_compress_safe)(data, size, s.data(), &slen,
											  wrk.data()) != 0 ||
		    slen != clen || memcmp(s.data(), c.data(), clen))
			abort();
	}

	// The lzop container, through the flush path (the output is bounded there).
	std::vector<uint8_t> in(data, data + size);
	sink.clear();
	kernel::unlzo(in.data(), (long)in.size(), nullptr, flush, nullptr, nullptr, error);
	return 0;
}
