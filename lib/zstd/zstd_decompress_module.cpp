// Decompression side of the zstd interface.
#include "zstd_glue.h"

// Forwards decompression requests to the zstd library inside the VFP bracket, or returns a failure
// value without kernel-mode VFP. Contexts and streams are either allocated through caller
// callbacks or placed in a caller's workspace sized by the matching bound function. One-shot calls
// decode whole frames, while a stream is fed piece by piece and reset between sessions.
KERNEL_BEGIN

using namespace zstd_glue;

size_t zstd_dctx_workspace_bound(void) { ZSTD_CALL(ZSTD_estimateDCtxSize(), unavailable); }

zstd_dctx *zstd_create_dctx_advanced(zstd_custom_mem custom_mem)
{
	ZSTD_CALL(reinterpret_cast<zstd_dctx *>(ZSTD_createDCtx_advanced(lib(custom_mem))), nullptr);
}

size_t zstd_free_dctx(zstd_dctx *dctx) { ZSTD_CALL(ZSTD_freeDCtx(lib(dctx)), unavailable); }

zstd_ddict *zstd_create_ddict_byreference(const void *dict, size_t dict_size, zstd_custom_mem custom_mem)
{
	// The dictionary bytes are referenced, not copied, and must outlive the object.
	ZSTD_CALL(reinterpret_cast<zstd_ddict *>(
			  ZSTD_createDDict_advanced(dict, dict_size, ZSTD_dlm_byRef, ZSTD_dct_auto, lib(custom_mem))),
		  nullptr);
}

size_t zstd_free_ddict(zstd_ddict *ddict) { ZSTD_CALL(ZSTD_freeDDict(lib(ddict)), unavailable); }

zstd_dctx *zstd_init_dctx(void *workspace, size_t workspace_size)
{
	if (!workspace)
		return nullptr;
	// The workspace remains the caller's and must outlive the context.
	ZSTD_CALL(reinterpret_cast<zstd_dctx *>(ZSTD_initStaticDCtx(workspace, workspace_size)), nullptr);
}

size_t zstd_decompress_dctx(zstd_dctx *dctx, void *dst, size_t dst_capacity, const void *src, size_t src_size)
{
	// The source must end exactly at a frame boundary; success returns the number of bytes written
	// to dst.
	ZSTD_CALL(ZSTD_decompressDCtx(lib(dctx), dst, dst_capacity, src, src_size), unavailable);
}

size_t zstd_decompress_using_ddict(zstd_dctx *dctx, void *dst, size_t dst_capacity, const void *src,
				   size_t src_size, const zstd_ddict *ddict)
{
	ZSTD_CALL(ZSTD_decompress_usingDDict(lib(dctx), dst, dst_capacity, src, src_size, lib(ddict)), unavailable);
}

size_t zstd_dstream_workspace_bound(size_t max_window_size)
{
	// Choose the largest window among the expected frames, since a static stream cannot grow its
	// workspace.
	ZSTD_CALL(ZSTD_estimateDStreamSize(max_window_size), unavailable);
}

// The static stream accepts any window that fits its workspace, so the
// window size is not needed here.
zstd_dstream *zstd_init_dstream(size_t max_window_size, void *workspace, size_t workspace_size)
{
	if (!workspace)
		return nullptr;
	ZSTD_CALL(reinterpret_cast<zstd_dstream *>(ZSTD_initStaticDStream(workspace, workspace_size)), nullptr);
}

// A session reset: what the library's deprecated stream reset does.
size_t zstd_reset_dstream(zstd_dstream *dstream)
{
	ZSTD_CALL(ZSTD_DCtx_reset(lib(dstream), ZSTD_reset_session_only), unavailable);
}

size_t zstd_decompress_stream(zstd_dstream *dstream, zstd_out_buffer *output, zstd_in_buffer *input)
{
	// Returns 0 when a frame is fully decoded and flushed, and a positive hint while more work
	// remains. If the output filled up, call again even with no new input.
	ZSTD_CALL(ZSTD_decompressStream(lib(dstream), lib(output), lib(input)), unavailable);
}

size_t zstd_find_frame_compressed_size(const void *src, size_t src_size)
{
	// Finds the end of the first frame without decompressing it, so a caller can step over
	// concatenated frames.
	ZSTD_CALL(ZSTD_findFrameCompressedSize(src, src_size), unavailable);
}

size_t zstd_get_frame_header(zstd_frame_header *header, const void *src, size_t src_size)
{
	// Only a result of 0 means the header was filled in. A positive result is the source size
	// needed to read it, so testing for errors alone is not enough.
	ZSTD_CALL(ZSTD_getFrameHeader(reinterpret_cast<ZSTD_frameHeader *>(header), src, src_size), unavailable);
}

KERNEL_END
