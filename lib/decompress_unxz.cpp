// .xz boot images through liblzma's stream decoder.
//
// The decoder modes map onto liblzma like this: single-call mode (no fill,
// no flush) runs the decoder over the whole input into the unbounded output
// with LZMA_FINISH; multi-call mode feeds 4 KB buffers with LZMA_RUN. The
// dictionary limit "all ones" is the memory limit UINT64_MAX; liblzma always
// keeps a dictionary of its own, in both modes. Its "no progress" buffer
// error has the same meaning as the two-calls-without-progress rule of the
// decoder interface. An unknown check type is reported as unsupported
// (LZMA_TELL_UNSUPPORTED_CHECK) and treated as an internal failure.
#include "morva/decompress/generic.h"
#include "morva/slab.h"
#include "asm/neon.h"

#include <lzma.h>

KERNEL_BEGIN

#if KERNEL_MODE_NEON
CXX_BEGIN
namespace {
constexpr size_t XZ_IOBUF_SIZE = 4096;

// liblzma allocates from inside lzma_code, that is with the VFP unit
// claimed: these allocations must not sleep.
void *xz_alloc(void *, size_t nmemb, size_t size)
{
	size_t bytes;
	if (__builtin_mul_overflow(nmemb, size, &bytes))
		return nullptr;
	return kvmalloc(bytes ? bytes : 1, GFP_NOWAIT | __GFP_NOWARN);
}

void xz_free(void *, void *ptr) { kvfree(ptr); }

const lzma_allocator xz_allocator = {xz_alloc, xz_free, nullptr};

lzma_ret xz_run(lzma_stream *strm, lzma_action action)
{
	neon_guard guard;
	return lzma_code(strm, action);
}
} // namespace
CXX_END
#endif

int __init unxz(unsigned char *in, long in_size, decompress_fill_fn fill, decompress_flush_fn flush,
		unsigned char *out, long *in_used, decompress_error_fn error)
{
#if KERNEL_MODE_NEON
	lzma_stream strm = LZMA_STREAM_INIT;
	lzma_ret ret;
	bool must_free_in = false;
	const bool single_call = !fill && !flush;

	if (in_used)
		*in_used = 0;
	if (!out && !flush) {
		error("XZ decompressor ran out of memory"); // no output buffer to write to
		return -1;
	}

	strm.allocator = &xz_allocator;
	{
		neon_guard guard;
		ret = lzma_stream_decoder(&strm, UINT64_MAX, LZMA_TELL_UNSUPPORTED_CHECK);
	}
	if (ret != LZMA_OK) {
		error("XZ decompressor ran out of memory");
		return -1;
	}

	size_t out_size;
	if (!flush) {
		out_size = (size_t)((uintptr_t)0 - (uintptr_t)out) - 1; // unbounded
	} else {
		out_size = XZ_IOBUF_SIZE;
		out = static_cast<unsigned char *>(kmalloc(XZ_IOBUF_SIZE, GFP_KERNEL));
		if (!out)
			goto error_alloc_out;
	}
	if (!in) {
		must_free_in = true;
		in = static_cast<unsigned char *>(kmalloc(XZ_IOBUF_SIZE, GFP_KERNEL));
		if (!in)
			goto error_alloc_in;
	}

	strm.next_in = in;
	strm.avail_in = in_size > 0 ? (size_t)in_size : 0;
	strm.next_out = out;
	strm.avail_out = out_size;

	if (single_call) {
		do
			ret = xz_run(&strm, LZMA_FINISH);
		while (ret == LZMA_OK);
		if (in_used)
			*in_used += (long)(strm.next_in - in);
	} else {
		do {
			if (strm.avail_in == 0 && fill) {
				if (in_used)
					*in_used += (long)(strm.next_in - in);
				long n = fill(in, XZ_IOBUF_SIZE);
				if (n < 0) {
					ret = LZMA_BUF_ERROR; // a read error: nothing more will come
					break;
				}
				strm.next_in = in;
				strm.avail_in = (size_t)n;
			}
			ret = xz_run(&strm, LZMA_RUN);
			size_t pending = out_size - strm.avail_out;
			if (flush && (strm.avail_out == 0 || (ret != LZMA_OK && pending > 0))) {
				if (flush(out, pending) != (long)pending)
					ret = LZMA_BUF_ERROR;
				strm.next_out = out;
				strm.avail_out = out_size;
			}
		} while (ret == LZMA_OK);
		if (in_used)
			*in_used += (long)(strm.next_in - in);
	}

	if (must_free_in)
		kfree(in);
	if (flush)
		kfree(out);
	{
		neon_guard guard;
		lzma_end(&strm);
	}

	switch (ret) {
	case LZMA_STREAM_END:
		return 0;
	case LZMA_MEM_ERROR:
		error("XZ decompressor ran out of memory");
		break;
	case LZMA_FORMAT_ERROR:
		error("Input is not in the XZ format (wrong magic bytes)");
		break;
	case LZMA_OPTIONS_ERROR:
		error("Input was encoded with settings that are not supported by this XZ decoder");
		break;
	case LZMA_DATA_ERROR:
	case LZMA_BUF_ERROR:
		error("XZ-compressed data is corrupt");
		break;
	default:
		error("Bug in the XZ decompressor");
		break;
	}
	return -1;

error_alloc_in:
	if (flush)
		kfree(out);
error_alloc_out:
	{
		neon_guard guard;
		lzma_end(&strm);
	}
	error("XZ decompressor ran out of memory");
	return -1;
#else
	error("XZ decompression needs kernel-mode VFP, not available in this build");
	return -1;
#endif
}

KERNEL_END
