// Shared driver for the boot-decompressor harnesses: runs one decompressor
// over arbitrary input the three ways the boot code calls it: the whole image
// in memory, the image read through fill in one go, and through fill in small
// odd-sized chunks (refill boundaries inside headers and blocks). Output
// always goes through flush, which caps the total so a tiny input that
// announces a huge expansion cannot run away.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "morva/decompress/generic.h"

namespace decompress_fuzz {

inline size_t produced;
inline const uint8_t *src;
inline size_t src_len, src_pos, chunk;

inline long flush(void *, unsigned long len)
{
	produced += len;
	return produced > (64u << 20) ? 0 : (long)len;
}

inline long fill(void *buf, unsigned long size)
{
	size_t n = src_len - src_pos;
	if (n > size)
		n = size;
	if (chunk && n > chunk)
		n = chunk;
	for (size_t i = 0; i < n; i++)
		static_cast<uint8_t *>(buf)[i] = src[src_pos + i];
	src_pos += n;
	return (long)n;
}

inline void error(const char *message)
{
	if (!message || !*message)
		abort(); // every failure is reported with a message
}

inline void run(kernel::decompress_fn fn, const uint8_t *data, size_t size)
{
	std::vector<uint8_t> in(data, data + size);
	long pos = 0;
	produced = 0;
	fn(in.data(), (long)in.size(), nullptr, flush, nullptr, &pos, error);
	if (pos < 0 || (size_t)pos > size)
		abort();

	for (size_t c : {size_t(0), size_t(7)}) {
		produced = 0;
		src = data;
		src_len = size;
		src_pos = 0;
		chunk = c;
		fn(nullptr, 0, fill, flush, nullptr, &pos, error);
	}
}

} // namespace decompress_fuzz
