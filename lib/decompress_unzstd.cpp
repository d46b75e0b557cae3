// zstd boot images through the zstd interface: a single call for a whole
// image in memory, else streaming through 128 KB buffers.
#include "morva/decompress/generic.h"
#include "morva/slab.h"
#include "morva/vmalloc.h"
#include "morva/zstd.h"
#include "asm/neon.h"

KERNEL_BEGIN

#if KERNEL_MODE_NEON
CXX_BEGIN
namespace {
constexpr long ZSTD_IOBUF_SIZE = 1 << 17;
constexpr unsigned long long ZSTD_WINDOWSIZE_MAX = 1ull << 30;

int handle_zstd_error(size_t ret, decompress_error_fn error)
{
	switch (zstd_get_error_code(ret)) {
	case ZSTD_error_memory_allocation:
		error("ZSTD decompressor ran out of memory");
		break;
	case ZSTD_error_prefix_unknown:
		error("Input is not in the ZSTD format (wrong magic bytes)");
		break;
	case ZSTD_error_dstSize_tooSmall:
	case ZSTD_error_corruption_detected:
	case ZSTD_error_checksum_wrong:
		error("ZSTD-compressed data is corrupt");
		break;
	default:
		error("ZSTD-compressed data is probably corrupt");
		break;
	}
	return -1;
}

// The whole image is in memory: decode its first frame only.
int decompress_single(const u8 *in_buf, long in_len, u8 *out_buf, size_t out_len, long *in_pos,
		      decompress_error_fn error)
{
	size_t wksp_size = zstd_dctx_workspace_bound();
	void *wksp = vmalloc(wksp_size);
	zstd_dctx *dctx = zstd_init_dctx(wksp, wksp_size);
	int err;
	size_t ret;

	if (!dctx) {
		error("Out of memory while allocating zstd_dctx");
		err = -1;
		goto out;
	}
	ret = zstd_find_frame_compressed_size(in_buf, in_len);
	if (zstd_is_error(ret)) {
		err = handle_zstd_error(ret, error);
		goto out;
	}
	in_len = (long)ret;
	ret = zstd_decompress_dctx(dctx, out_buf, out_len, in_buf, in_len);
	if (zstd_is_error(ret)) {
		err = handle_zstd_error(ret, error);
		goto out;
	}
	if (in_pos)
		*in_pos = in_len;
	err = 0;
out:
	vfree(wksp);
	return err;
}
} // namespace
CXX_END
#endif

int __init unzstd(unsigned char *buf, long len, decompress_fill_fn fill, decompress_flush_fn flush,
		  unsigned char *out_buf, long *pos, decompress_error_fn error)
{
#if KERNEL_MODE_NEON
	size_t out_len = (size_t)((uintptr_t)0 - (uintptr_t)out_buf) - 1; // unbounded
	u8 *in_allocated = nullptr, *out_allocated = nullptr;
	void *wksp = nullptr;
	zstd_dstream *dstream;
	zstd_frame_header header;
	zstd_in_buffer in;
	zstd_out_buffer out;
	size_t wksp_size, ret;
	bool output_full = false;
	long in_capacity = ZSTD_IOBUF_SIZE;
	int err = -1;

	if (!out_buf && !flush) {
		error("Out of memory while allocating output buffer"); // nowhere to write
		return -1;
	}
	if (!fill && !flush)
		return decompress_single(buf, len, out_buf, out_len, pos, error);

	if (!buf) {
		in_allocated = static_cast<u8 *>(kmalloc(ZSTD_IOBUF_SIZE, GFP_KERNEL));
		if (!in_allocated) {
			error("Out of memory while allocating input buffer");
			goto out;
		}
		buf = in_allocated;
		len = fill ? fill(buf, ZSTD_IOBUF_SIZE) : 0;
	} else {
		in_capacity = len; // refills go into the caller's buffer: stay inside it
	}
	if (len < 0) {
		error("ZSTD-compressed data is truncated");
		goto out;
	}
	if (flush) {
		out_len = ZSTD_IOBUF_SIZE;
		out_allocated = static_cast<u8 *>(kmalloc(out_len, GFP_KERNEL));
		if (!out_allocated) {
			error("Out of memory while allocating output buffer");
			goto out;
		}
		out_buf = out_allocated;
	}

	in = {buf, (size_t)len, 0};
	out = {out_buf, out_len, 0};

	// The window size sizes the stream's workspace.
	ret = zstd_get_frame_header(&header, in.src, in.size);
	if (ret != 0) {
		// The 32-bit library refuses windows above 1 GiB itself.
		if (zstd_get_error_code(ret) == ZSTD_error_frameParameter_windowTooLarge)
			error("ZSTD-compressed data has too large a window size");
		else if (zstd_is_error(ret))
			err = handle_zstd_error(ret, error);
		else
			error("ZSTD-compressed data has an incomplete frame header");
		goto out;
	}
	if (header.windowSize > ZSTD_WINDOWSIZE_MAX) {
		error("ZSTD-compressed data has too large a window size");
		goto out;
	}

	wksp_size = zstd_dstream_workspace_bound(header.windowSize);
	wksp = vmalloc(wksp_size);
	dstream = zstd_init_dstream(header.windowSize, wksp, wksp_size);
	if (!dstream) {
		error("Out of memory while allocating ZSTD_DStream");
		goto out;
	}

	if (pos)
		*pos = 0;
	for (;;) {
		// More input only when the last step was waiting for it: with a
		// full output buffer the decoder still has bytes to hand out.
		if (in.pos == in.size && !output_full) {
			if (pos)
				*pos += (long)in.pos;
			long n = fill && in_capacity > 0 ? fill(buf, in_capacity) : -1;
			// End of input (0) inside a frame is truncation as well; it
			// would otherwise be asked for again forever.
			if (n <= 0) {
				error("ZSTD-compressed data is truncated");
				goto out;
			}
			in.pos = 0;
			in.size = (size_t)n;
		}
		ret = zstd_decompress_stream(dstream, &out, &in);
		if (zstd_is_error(ret)) {
			err = handle_zstd_error(ret, error);
			goto out;
		}
		output_full = out.pos == out.size;
		if (flush && out.pos > 0) {
			if ((long)out.pos != flush(out.dst, out.pos)) {
				error("Failed to flush()");
				goto out;
			}
			out.pos = 0;
		}
		if (ret == 0)
			break;
	}
	if (pos)
		*pos += (long)in.pos;
	err = 0;

out:
	kfree(in_allocated);
	kfree(out_allocated);
	vfree(wksp);
	return err;
#else
	error("zstd decompression needs kernel-mode VFP, not available in this build");
	return -1;
#endif
}

KERNEL_END
