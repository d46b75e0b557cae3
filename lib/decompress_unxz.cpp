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
#include "morva/vmalloc.h"
#include "asm/neon.h"

#include <lzma.h>

KERNEL_BEGIN

#if KERNEL_MODE_NEON
CXX_BEGIN
namespace {
constexpr size_t XZ_IOBUF_SIZE = 4096;

// liblzma allocates from inside lzma_code, that is with the VFP unit
// claimed: these allocations must not sleep. Small blocks come from
// kmalloc without sleeping; the large ones (the dictionary) from a pool set
// aside beforehand, outside the claimed section. The decoder runs with a
// memory limit that makes it stop (LZMA_MEMLIMIT_ERROR) before it allocates
// more than the pool holds; the pool then grows by what the decoder reports
// it needs (vmalloc may sleep), the limit follows, and decoding goes on.
struct xz_pool_chunk {
	struct xz_pool_chunk *next;
	size_t size, used;
};
struct xz_pool {
	struct xz_pool_chunk *chunks;
	uint64_t total;
};

bool in_chunk(const xz_pool_chunk *c, const void *p)
{
	auto a = reinterpret_cast<uintptr_t>(p), b = reinterpret_cast<uintptr_t>(c);
	return a >= b && a - b < c->size;
}

void *xz_alloc(void *opaque, size_t nmemb, size_t size)
{
	auto *pool = static_cast<xz_pool *>(opaque);
	size_t bytes;
	if (__builtin_mul_overflow(nmemb, size, &bytes))
		return nullptr;
	bytes = bytes ? bytes : 1;
	if (bytes > PAGE_SIZE) {
		size_t need = (bytes + 15) & ~(size_t)15;
		for (xz_pool_chunk *c = pool->chunks; c; c = c->next) {
			if (c->size - c->used >= need) {
				void *p = reinterpret_cast<char *>(c) + c->used;
				c->used += need;
				return p;
			}
		}
	}
	return kmalloc(bytes, GFP_NOWAIT | __GFP_NOWARN);
}

// Pool blocks go with the pool (xz_pool_release).
void xz_free(void *opaque, void *ptr)
{
	for (xz_pool_chunk *c = static_cast<xz_pool *>(opaque)->chunks; c; c = c->next)
		if (in_chunk(c, ptr))
			return;
	kfree(ptr);
}

bool xz_pool_grow(xz_pool *pool, uint64_t bytes)
{
	size_t size = (size_t)bytes + 16 * 16 + sizeof(xz_pool_chunk); // room for each block's rounding
	if (bytes > (uint64_t)(~(size_t)0 >> 1))
		return false;
	auto *c = static_cast<xz_pool_chunk *>(vmalloc(size));
	if (!c)
		return false;
	c->size = size;
	c->used = (sizeof(xz_pool_chunk) + 15) & ~(size_t)15;
	c->next = pool->chunks;
	pool->chunks = c;
	pool->total += bytes;
	return true;
}

void xz_pool_release(xz_pool *pool)
{
	while (xz_pool_chunk *c = pool->chunks) {
		pool->chunks = c->next;
		vfree(c);
	}
	pool->total = 0;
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
		uint64_t need, limit;
		{
			neon_guard guard;
			need = lzma_memusage(strm);
			limit = lzma_memlimit_get(strm);
		}
		// Everything the decoder now needs, set aside at once.
		if (!xz_pool_grow(pool, need > limit ? need : limit))
			return LZMA_MEM_ERROR;
		neon_guard guard;
		if (lzma_memlimit_set(strm, pool->total) != LZMA_OK)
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

	xz_pool pool = {nullptr, 0};
	const lzma_allocator allocator = {xz_alloc, xz_free, &pool};
	strm.allocator = &allocator;
	{
		// The smallest limit: the decoder stops before its first large block.
		neon_guard guard;
		ret = lzma_stream_decoder(&strm, 1, LZMA_TELL_UNSUPPORTED_CHECK);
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
	xz_pool_release(&pool);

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
	xz_pool_release(&pool);
	error("XZ decompressor ran out of memory");
	return -1;
#else
	error("XZ decompression needs kernel-mode VFP, not available in this build");
	return -1;
#endif
}

KERNEL_END
