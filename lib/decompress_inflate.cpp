// gzip boot images and one-shot raw deflate, over zlib's inflate.
//
// zlib takes its memory through the stream's allocator hooks; here they hand
// out pieces of one workspace allocated up front, so a decompression either
// has all its memory at the start or fails there. zlib always keeps its own
// 32 KB history window: it cannot use the output buffer as history, so the
// window-less mode for a flat output buffer does not exist here and the
// workspace always includes the window.
#include "morva/decompress/generic.h"
#include "morva/errno.h"
#include "morva/slab.h"
#include "morva/vmalloc.h"
#include "asm/neon.h"

#include <zlib.h>

KERNEL_BEGIN

#if KERNEL_MODE_NEON
CXX_BEGIN
namespace {

constexpr size_t GZIP_IOBUF_SIZE = 16 * 1024;
constexpr size_t GZIP_OUTBUF_SIZE = 32 * 1024;
// The inflate state (about 7 KB on 32-bit) and the 32 KB window, with room
// for alignment.
constexpr size_t INFLATE_WORKSPACE_SIZE = 16 * 1024 + (1u << MAX_WBITS);

struct workspace {
	unsigned char *base;
	size_t size;
	size_t used;
};

voidpf workspace_alloc(voidpf opaque, uInt items, uInt size)
{
	workspace *ws = static_cast<workspace *>(opaque);
	size_t bytes;
	if (__builtin_mul_overflow((size_t)items, (size_t)size, &bytes))
		return Z_NULL;
	size_t start = (ws->used + 7) & ~(size_t)7;
	if (start > ws->size || ws->size - start < bytes)
		return Z_NULL;
	ws->used = start + bytes;
	return ws->base + start;
}

void workspace_free(voidpf, voidpf) {}

long nofill(void *, unsigned long) { return -1; }

// One stream record with its workspace; the zlib calls run with the VFP unit
// claimed, and never across a fill or flush callback (those may sleep).
struct inflater {
	z_stream *strm = nullptr;
	workspace ws = {nullptr, 0, 0};

	int init(int window_bits)
	{
		strm->zalloc = workspace_alloc;
		strm->zfree = workspace_free;
		strm->opaque = &ws;
		neon_guard guard;
		return inflateInit2(strm, window_bits);
	}
	int run(int flush_mode)
	{
		neon_guard guard;
		return inflate(strm, flush_mode);
	}
	void end()
	{
		neon_guard guard;
		inflateEnd(strm);
	}
};

int __gunzip(unsigned char *buf, long len, decompress_fill_fn fill, decompress_flush_fn flush, unsigned char *out_buf,
	     long out_len, long *pos, decompress_error_fn error)
{
	int rc = -1;
	unsigned char *zbuf;
	inflater z;

	if (flush) {
		out_len = GZIP_OUTBUF_SIZE;
		out_buf = static_cast<unsigned char *>(kmalloc(out_len, GFP_KERNEL));
	} else if (!out_len) {
		// Unbounded: the distance to the top of the address space.
		out_len = (long)(((uintptr_t)0 - (uintptr_t)out_buf) - 1);
	}
	if (!out_buf) {
		error("Out of memory while allocating output buffer");
		goto gunzip_nomem1;
	}

	zbuf = buf ? buf : static_cast<unsigned char *>(kmalloc(GZIP_IOBUF_SIZE, GFP_KERNEL));
	if (!zbuf) {
		error("Out of memory while allocating input buffer");
		goto gunzip_nomem2;
	}

	z.strm = static_cast<z_stream *>(kzalloc(sizeof(*z.strm), GFP_KERNEL));
	if (!z.strm) {
		error("Out of memory while allocating z_stream");
		goto gunzip_nomem3;
	}

	z.ws.size = INFLATE_WORKSPACE_SIZE;
	z.ws.base = static_cast<unsigned char *>(vmalloc(z.ws.size));
	if (!z.ws.base) {
		error("Out of memory while allocating workspace");
		goto gunzip_nomem4;
	}

	if (!fill)
		fill = nofill;
	if (len == 0)
		len = fill(zbuf, GZIP_IOBUF_SIZE);

	// Header: magic, deflate method, flags; the file name is skipped when
	// present, no other optional field is.
	if (len < 10 || zbuf[0] != 0x1f || zbuf[1] != 0x8b || zbuf[2] != 0x08) {
		if (pos)
			*pos = 0;
		error("Not a gzip file");
		goto gunzip_5;
	}
	z.strm->next_in = zbuf + 10;
	z.strm->avail_in = (uInt)(len - 10);
	if (zbuf[3] & 0x8) {
		do {
			if (z.strm->avail_in == 0) {
				error("header error");
				goto gunzip_5;
			}
			--z.strm->avail_in;
		} while (*z.strm->next_in++);
	}

	z.strm->next_out = out_buf;
	z.strm->avail_out = (uInt)out_len;

	rc = z.init(-MAX_WBITS);
	while (rc == Z_OK) {
		if (z.strm->avail_in == 0) {
			len = fill(zbuf, GZIP_IOBUF_SIZE);
			if (len < 0) {
				rc = -1;
				error("read error");
				break;
			}
			z.strm->next_in = zbuf;
			z.strm->avail_in = (uInt)len;
		}
		rc = z.run(Z_NO_FLUSH);

		if (flush && z.strm->next_out > out_buf) {
			long l = z.strm->next_out - out_buf;
			if (l != flush(out_buf, l)) {
				rc = -1;
				error("write error");
				break;
			}
			z.strm->next_out = out_buf;
			z.strm->avail_out = (uInt)out_len;
		}

		if (rc == Z_STREAM_END) {
			rc = 0;
			break;
		} else if (rc != Z_OK) {
			error("uncompression error");
			rc = -1;
		}
	}

	z.end();
	// The trailer (CRC-32 and length) is counted but neither read nor
	// checked: boot images are trusted input. An image cut short inside
	// the trailer counts only the bytes that are there, so a caller
	// stepping to the next member never steps past its buffer.
	if (pos)
		*pos = (long)(z.strm->next_in - zbuf) + (z.strm->avail_in < 8 ? (long)z.strm->avail_in : 8);

gunzip_5:
	vfree(z.ws.base);
gunzip_nomem4:
	kfree(z.strm);
gunzip_nomem3:
	if (!buf)
		kfree(zbuf);
gunzip_nomem2:
	if (flush)
		kfree(out_buf);
gunzip_nomem1:
	return rc;
}

} // namespace
CXX_END
#endif

int __init gunzip(unsigned char *input, long len, decompress_fill_fn fill, decompress_flush_fn flush,
		  unsigned char *output, long *pos, decompress_error_fn error)
{
#if KERNEL_MODE_NEON
	return __gunzip(input, len, fill, flush, output, 0, pos, error);
#else
	error("gzip decompression needs kernel-mode VFP, not available in this build");
	return -1;
#endif
}

int zlib_inflate_blob(void *output, unsigned int output_size, const void *input, unsigned int input_len)
{
#if KERNEL_MODE_NEON
	inflater z;
	int rc = -ENOMEM;

	z.strm = static_cast<z_stream *>(kzalloc(sizeof(*z.strm), GFP_KERNEL));
	if (!z.strm)
		return -ENOMEM;
	z.ws.size = INFLATE_WORKSPACE_SIZE;
	z.ws.base = static_cast<unsigned char *>(kmalloc(z.ws.size, GFP_KERNEL));
	if (!z.ws.base)
		goto out;

	z.strm->next_in = static_cast<Bytef *>(const_cast<void *>(input));
	z.strm->avail_in = input_len;
	z.strm->next_out = static_cast<Bytef *>(output);
	z.strm->avail_out = output_size;

	rc = z.init(-MAX_WBITS);
	if (rc != Z_OK) {
		rc = -EINVAL;
		goto out;
	}
	rc = z.run(Z_FINISH);
	if (rc == Z_STREAM_END)
		rc = (int)(output_size - z.strm->avail_out);
	else
		rc = -EINVAL;
	z.end();
out:
	kfree(z.ws.base);
	kfree(z.strm);
	return rc;
#else
	return -EINVAL;
#endif
}

KERNEL_END
