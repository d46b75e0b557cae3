// Selection of a boot-image decompressor by the image's magic bytes.
#include "morva/decompress/generic.h"
#include "morva/string.h"

KERNEL_BEGIN

CXX_BEGIN
namespace {
struct compress_format {
	unsigned char magic[2];
	const char *name;
	decompress_fn decompressor;
};

// Searched in order; the entry without a name ends the table. The second
// gzip magic reaches gunzip, which accepts only 1F 8B.
const compress_format compressed_formats[] __initconst = {
	{{0x1f, 0x8b}, "gzip", gunzip},
	{{0x1f, 0x9e}, "gzip", gunzip},
	{{0x42, 0x5a}, "bzip2", bunzip2},
	{{0x5d, 0x00}, "lzma", unlzma},
	{{0xfd, 0x37}, "xz", unxz},
	{{0x89, 0x4c}, "lzo", unlzo},
	{{0x02, 0x21}, "lz4", unlz4},
	{{0x28, 0xb5}, "zstd", unzstd},
	{{0, 0}, nullptr, nullptr},
};
} // namespace
CXX_END

decompress_fn __init decompress_method(const unsigned char *input, long len, const char **name)
{
	if (len < 2) {
		if (name)
			*name = nullptr;
		return nullptr;
	}
	const compress_format *cf = compressed_formats;
	for (; cf->name; cf++)
		if (!memcmp(input, cf->magic, 2))
			break;
	if (name)
		*name = cf->name;
	return cf->decompressor;
}

KERNEL_END
