// .xz boot images through liblzma's stream decoder.
//
// The decoder modes map onto liblzma like this: single-call mode (no fill,
// no flush) runs the decoder over the whole input into the unbounded output
// with LZMA_FINISH; multi-call mode feeds 4 KB buffers with LZMA_RUN. The
// dictionary limit "all ones" means no limit: the decoder starts with a small
// memory limit only so that it reports, before allocating, a dictionary that
// needs more; that memory is then provided and the limit raised to it.
// liblzma always keeps a dictionary of its own, in both modes. Its "no progress" buffer
// error has the same meaning as the two-calls-without-progress rule of the
// decoder interface. An unknown check type is reported as unsupported
// (LZMA_TELL_UNSUPPORTED_CHECK) and treated as an internal failure.
#include "morva/decompress/generic.h"
#include "morva/slab.h"
#include "morva/vmalloc.h"
#include "asm/neon.h"

#include <lzma.h>

KERNEL_BEGIN

#if KERNEL_MODE_NEON
CXX_BEGIN
namespace {
constexpr size_t XZ_IOBUF_SIZE = 4096;
// Up to this much the decoder may allocate on its own, without sleeping;
// streams that need more (the dictionary) get a pool first.
constexpr uint64_t XZ_NOWAIT_MEMLIMIT = 128 * 1024;

// liblzma allocates from inside lzma_code, that is with the VFP unit
// claimed, where nothing may sleep. Small blocks come from kmalloc without
// sleeping; the large ones from a pool allocated (sleeping) outside the
// claimed section once the decoder reported how much it needs.
struct xz_pool {
	unsigned char *base = nullptr;
	size_t size = 0, used = 0;
	unsigned int live = 0;
	bool contains(const void *p) const
	{
		return base && (const unsigned char *)p >= base && (const unsigned char *)p < base + size;
	}
};

void *xz_alloc(void *opaque, size_t nmemb, size_t size)
{
	auto *pool = static_cast<xz_pool *>(opaque);
	size_t bytes;
	if (__builtin_mul_overflow(nmemb, size, &bytes))
		return nullptr;
	bytes = bytes ? bytes : 1;
	size_t start = (pool->used + 15) & ~(size_t)15;
	if (pool->base && start <= pool->size && bytes <= pool->size - start) {
		pool->used = start + bytes;
		pool->live++;
		return pool->base + start;
	}
	return kmalloc(bytes, GFP_NOWAIT | __GFP_NOWARN);
}

// Pool blocks are reclaimed together once none is live.
void xz_free(void *opaque, void *ptr)
{
	auto *pool = static_cast<xz_pool *>(opaque);
	if (pool->contains(ptr)) {
		if (--pool->live == 0)
			pool->used = 0;
		return;
	}
	kfree(ptr);
}

// Outside the claimed section: a pool for what the decoder needs.
bool xz_grow_pool(xz_pool *pool, lzma_stream *strm)
{
	uint64_t need;
	{
		neon_guard guard;
		need = lzma_memusage(strm);
	}
	if (pool->live || need > SIZE_MAX / 2)
		return false;
	vfree(pool->base);
	*pool = {};
	pool->base = static_cast<unsigned char *>(vmalloc((unsigned long)need));
	if (!pool->base)
		return false;
	pool->size = (size_t)need;
	neon_guard guard;
	return lzma_memlimit_set(strm, need) == LZMA_OK;
}

lzma_ret xz_run(lzma_stream *strm, lzma_action action, xz_pool *pool)
{
	for (;;) {
		lzma_ret ret;
		{
			neon_guard guard;
			ret = lzma_code(strm, action);
		}
		if (ret != LZMA_MEMLIMIT_ERROR)
			return ret;
		if (!xz_grow_pool(pool, strm))
			return LZMA_MEM_ERROR;
	}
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

	xz_pool pool;
	const lzma_allocator allocator = {xz_alloc, xz_free, &pool};
	strm.allocator = &allocator;
	{
		neon_guard guard;
		ret = lzma_stream_decoder(&strm, XZ_NOWAIT_MEMLIMIT, LZMA_TELL_UNSUPPORTED_CHECK);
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
			ret = xz_run(&strm, LZMA_FINISH, &pool);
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
			ret = xz_run(&strm, LZMA_RUN, &pool);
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
	vfree(pool.base);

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
	vfree(pool.base);
	error("XZ decompressor ran out of memory");
	return -1;
#else
	error("XZ decompression needs kernel-mode VFP, not available in this build");
	return -1;
#endif
}

KERNEL_END
