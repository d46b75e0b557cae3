// Legacy LZ4 frames (magic 0x184C2102, then length-prefixed blocks of at
// most 8 MB decoded output), decoded by the LZ4 library. The LZ4 build has
// no VFP instructions, so this path needs no register-file bracket.
#include "morva/decompress/generic.h"
#include "morva/vmalloc.h"

#include <lz4.h>

// Decodes a legacy LZ4 stream chunk by chunk, taking input from a whole buffer or a fill callback
// and writing to a flat output or to an allocated chunk buffer handed to flush. After the magic,
// each round reads a 4-byte length, then that many compressed bytes, and decodes them as an
// independent block. The exit labels release in reverse order whatever was allocated here. Success
// returns 0, failure a negative value.
KERNEL_BEGIN

CXX_BEGIN
namespace {
constexpr u32 LZ4_ARCHIVE_MAGICNUMBER = 0x184c2102;
constexpr long LZ4_DEFAULT_UNCOMPRESSED_CHUNK_SIZE = 8 << 20;
// LZ4_COMPRESSBOUND of an 8 MB block.
constexpr long LZ4_MAX_CHUNK = LZ4_DEFAULT_UNCOMPRESSED_CHUNK_SIZE + LZ4_DEFAULT_UNCOMPRESSED_CHUNK_SIZE / 255 + 16;
static_assert(LZ4_MAX_CHUNK == 8421520);

u32 get_le32(const u8 *p) { return (u32)p[0] | ((u32)p[1] << 8) | ((u32)p[2] << 16) | ((u32)p[3] << 24); }
} // namespace
CXX_END

int __init unlz4(unsigned char *input, long in_len, decompress_fill_fn fill, decompress_flush_fn flush,
		 unsigned char *output, long *posp, decompress_error_fn error)
{
	int ret = -1;
	long chunksize;
	long size = in_len;
	u8 *inp, *inp_start, *outp;

	if (output) {
		outp = output;
	} else if (!flush) {
		error("NULL output pointer and no flush function provided");
		goto exit_0;
	} else {
		outp = static_cast<u8 *>(vmalloc(LZ4_DEFAULT_UNCOMPRESSED_CHUNK_SIZE));
		if (!outp) {
			error("Could not allocate output buffer");
			goto exit_0;
		}
	}

	if (input && fill) {
		error("Both input pointer and fill function provided,");
		goto exit_1;
	} else if (input) {
		inp = input;
	} else if (!fill) {
		error("NULL input pointer and missing fill function");
		goto exit_1;
	} else {
		inp = static_cast<u8 *>(vmalloc(LZ4_MAX_CHUNK));
		if (!inp) {
			error("Could not allocate input buffer");
			goto exit_1;
		}
	}
	inp_start = inp;

	if (posp)
		*posp = 0;
	if (fill)
		size = fill(inp, 4);
	if (size < 4) {
		error("data corrupted");
		goto exit_2;
	}
	if (get_le32(inp) != LZ4_ARCHIVE_MAGICNUMBER) {
		error("invalid header");
		goto exit_2;
	}
	// Each fill overwrites the start of inp, so the pointer and the remaining size move only for
	// buffered input.
	if (!fill) {
		inp += 4;
		size -= 4;
	}
	if (posp)
		*posp += 4;

	for (;;) {
		if (fill) {
			size = fill(inp, 4);
			if (size == 0)
				break;
			if (size < 4) {
				error("data corrupted");
				goto exit_2;
			}
		} else if (size < 4) {
			break; // padding or nothing after the last chunk
		}
		// Where long is 32 bits, a length of 0x80000000 or more turns negative, which is why both
		// branches below test for chunksize < 0.
		chunksize = get_le32(inp);
		if (chunksize == LZ4_ARCHIVE_MAGICNUMBER) {
			// A further frame starts.
			if (!fill) {
				inp += 4;
				size -= 4;
			}
			if (posp)
				*posp += 4;
			continue;
		}
		// In buffered input a zero length word is taken as padding: decoding ends with success and
		// *posp does not count the word.
		if (!fill && chunksize == 0)
			break;
		if (posp)
			*posp += 4;

		if (!fill) {
			inp += 4;
			size -= 4;
			if (size < chunksize || chunksize < 0) {
				error("data corrupted");
				goto exit_2;
			}
		} else {
			if (chunksize < 0 || chunksize > LZ4_MAX_CHUNK) {
				error("chunk length is longer than allocated");
				goto exit_2;
			}
			size = fill(inp, chunksize);
			if (size < chunksize) {
				error("data corrupted");
				goto exit_2;
			}
		}

		ret = LZ4_decompress_safe(reinterpret_cast<const char *>(inp), reinterpret_cast<char *>(outp),
					  (int)chunksize, (int)LZ4_DEFAULT_UNCOMPRESSED_CHUNK_SIZE);
		if (ret < 0) {
			error("Decoding failed");
			goto exit_2;
		}
		long dest_len = ret;
		// Back to failure, so that a short flush returns -1; ret becomes 0 only once the loop has
		// ended normally.
		ret = -1;
		if (flush && flush(outp, dest_len) != dest_len)
			goto exit_2;
		// Flat output grows chunk after chunk, while the allocated buffer is reused, so outp still
		// points at its start when vfree gets it.
		if (output)
			outp += dest_len;
		if (posp)
			*posp += chunksize;

		if (!fill) {
			size -= chunksize;
			if (size == 0)
				break;
			inp += chunksize;
		}
	}
	ret = 0;

exit_2:
	if (!input)
		vfree(inp_start);
exit_1:
	if (!output)
		vfree(outp);
exit_0:
	return ret;
}

KERNEL_END
