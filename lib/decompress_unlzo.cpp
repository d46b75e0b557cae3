// lzop containers around LZO1X blocks (big-endian header fields, blocks of
// at most 256 KB). Checksums in the header and blocks are skipped.
#include "morva/decompress/generic.h"
#include "morva/lzo.h"
#include "morva/slab.h"
#include "morva/string.h"

KERNEL_BEGIN

CXX_BEGIN
namespace {
const unsigned char lzop_magic[] = {0x89, 0x4c, 0x5a, 0x4f, 0x00, 0x0d, 0x0a, 0x1a, 0x0a};

constexpr u32 LZO_BLOCK_SIZE = 256 * 1024;
constexpr u32 HEADER_HAS_FILTER = 0x00000800;
constexpr long HEADER_SIZE_MIN = 9 + 7 + 4 + 8 + 1 + 4;
constexpr long HEADER_SIZE_MAX = 9 + 7 + 1 + 8 + 8 + 4 + 1 + 255 + 4;
static_assert(HEADER_SIZE_MIN == 33 && HEADER_SIZE_MAX == 297);
static_assert(lzo1x_worst_compress(LZO_BLOCK_SIZE) == 278597);

u16 get_be16(const u8 *p) { return (u16)((p[0] << 8) | p[1]); }
u32 get_be32(const u8 *p) { return ((u32)p[0] << 24) | ((u32)p[1] << 16) | ((u32)p[2] << 8) | p[3]; }

bool parse_header(const u8 *input, long *skip, long in_len)
{
	const u8 *parse = input;
	const u8 *end = input + (in_len > 0 ? in_len : 0);

	if (in_len < HEADER_SIZE_MIN)
		return false;
	for (unsigned char m : lzop_magic)
		if (*parse++ != m)
			return false;
	// Version, library version, version needed, method; a level byte from
	// version 0x0940 on.
	u16 version = get_be16(parse);
	parse += 7;
	if (version >= 0x0940)
		parse++;
	if (get_be32(parse) & HEADER_HAS_FILTER)
		parse += 8; // flags and filter
	else
		parse += 4; // flags
	// Mode, modification time, name length and header checksum.
	if (end - parse < 8 + 1 + 4)
		return false;
	parse += 8;
	if (version >= 0x0940)
		parse += 4; // high half of the modification time
	long l = *parse++;
	if (end - parse < l + 4)
		return false;
	parse += l + 4; // name and header checksum
	*skip = parse - input;
	return true;
}
} // namespace
CXX_END

int __init unlzo(unsigned char *input, long in_len, decompress_fill_fn fill, decompress_flush_fn flush,
		 unsigned char *output, long *posp, decompress_error_fn error)
{
	long skip = 0;
	u32 src_len, dst_len;
	size_t tmp;
	u8 *in_buf, *in_buf_save, *out_buf;
	int ret = -1;

	if (output) {
		out_buf = output;
	} else if (!flush) {
		error("NULL output pointer and no flush function provided");
		goto exit;
	} else {
		out_buf = static_cast<u8 *>(kmalloc(LZO_BLOCK_SIZE, GFP_KERNEL));
		if (!out_buf) {
			error("Could not allocate output buffer");
			goto exit;
		}
	}

	if (input && fill) {
		error("Both input pointer and fill function provided, don't know what to do");
		goto exit_1;
	} else if (input) {
		in_buf = input;
	} else if (!fill) {
		error("NULL input pointer and missing fill function");
		goto exit_1;
	} else {
		in_buf = static_cast<u8 *>(kmalloc(lzo1x_worst_compress(LZO_BLOCK_SIZE), GFP_KERNEL));
		if (!in_buf) {
			error("Could not allocate input buffer");
			goto exit_1;
		}
	}
	in_buf_save = in_buf;

	if (posp)
		*posp = 0;
	if (fill) {
		// Read the largest header after its own length, so that what
		// follows it can move to the start with a forward copy.
		in_buf += HEADER_SIZE_MAX;
		in_len = fill(in_buf, HEADER_SIZE_MAX);
	}
	if (!parse_header(in_buf, &skip, in_len)) {
		error("invalid header");
		goto exit_2;
	}
	in_buf += skip;
	in_len -= skip;
	if (fill) {
		memmove(in_buf_save, in_buf, in_len);
		in_buf = in_buf_save;
	}
	if (posp)
		*posp = skip;

	for (;;) {
		if (fill && in_len < 4) {
			skip = fill(in_buf + in_len, 4 - in_len);
			if (skip > 0)
				in_len += skip;
		}
		if (in_len < 4) {
			error("file corrupted");
			goto exit_2;
		}
		dst_len = get_be32(in_buf);
		in_buf += 4;
		in_len -= 4;
		if (dst_len == 0) {
			if (posp)
				*posp += 4;
			break;
		}
		if (dst_len > LZO_BLOCK_SIZE) {
			error("dest len longer than block size");
			goto exit_2;
		}

		if (fill && in_len < 8) {
			skip = fill(in_buf + in_len, 8 - in_len);
			if (skip > 0)
				in_len += skip;
		}
		if (in_len < 8) {
			error("file corrupted");
			goto exit_2;
		}
		src_len = get_be32(in_buf);
		in_buf += 8; // compressed length and the (unchecked) checksum
		in_len -= 8;
		if (src_len == 0 || src_len > dst_len) {
			error("file corrupted");
			goto exit_2;
		}

		if (fill && in_len < (long)src_len) {
			skip = fill(in_buf + in_len, src_len - in_len);
			if (skip > 0)
				in_len += skip;
		}
		if (in_len < (long)src_len) {
			error("file corrupted");
			goto exit_2;
		}

		tmp = dst_len;
		if (src_len == dst_len) {
			memcpy(out_buf, in_buf, src_len); // stored block
		} else {
			int r = lzo1x_decompress_safe(in_buf, src_len, out_buf, &tmp);
			if (r != LZO_E_OK || dst_len != tmp) {
				error("Compressed data violation");
				goto exit_2;
			}
		}

		if (flush && flush(out_buf, dst_len) != (long)dst_len)
			goto exit_2;
		if (output)
			out_buf += dst_len;
		if (posp)
			*posp += src_len + 12;

		in_buf += src_len;
		in_len -= src_len;
		if (fill) {
			// Move what is still buffered to the start; the source lies
			// after the destination, so a forward byte copy is enough.
			for (long i = 0; i < in_len; i++)
				in_buf_save[i] = in_buf[i];
			in_buf = in_buf_save;
		}
	}
	ret = 0;

exit_2:
	if (!input)
		kfree(in_buf_save);
exit_1:
	if (!output)
		kfree(out_buf);
exit:
	return ret;
}

KERNEL_END
