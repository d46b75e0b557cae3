// Compression side of the zstd interface.
#include "zstd_glue.h"

// Forwards compression requests to the zstd library inside the VFP bracket, or returns a failure
// value in an image without kernel-mode VFP. Contexts, dictionaries and streams are the library's
// own objects behind cast pointers. A parameters record goes to zstd_compress_cctx or
// zstd_init_cstream, which both load it through zstd_cctx_init. Streaming starts with
// zstd_init_cstream, feeds and flushes data, closes the frame with zstd_end_stream, and can then
// start another frame after zstd_reset_cstream.
KERNEL_BEGIN

using namespace zstd_glue;

// Without VFP the three level queries all give 0, which is not an error code, so callers cannot
// detect the failure from the result.
int zstd_min_clevel(void) { ZSTD_CALL(ZSTD_minCLevel(), 0); }
int zstd_max_clevel(void) { ZSTD_CALL(ZSTD_maxCLevel(), 0); }
int zstd_default_clevel(void) { ZSTD_CALL(ZSTD_defaultCLevel(), 0); }

// The failure value is a huge size_t, so the result needs a zstd_is_error check before it is used
// as an allocation size.
size_t zstd_compress_bound(size_t src_size) { ZSTD_CALL(ZSTD_compressBound(src_size), unavailable); }

zstd_parameters zstd_get_params(int level, unsigned long long estimated_src_size)
{
#if KERNEL_MODE_NEON
	neon_guard guard;
	// The final 0 is the dictionary size: these parameters are tuned for compression without a
	// dictionary.
	ZSTD_parameters p = ZSTD_getParams(level, estimated_src_size, 0);
	zstd_parameters r;
	// The two records are distinct types, so the bytes are copied; the layout asserts in
	// zstd_glue.h keep the sizes equal.
	__builtin_memcpy(&r, &p, sizeof(r));
	return r;
#else
	return zstd_parameters{};
#endif
}

zstd_compression_parameters zstd_get_cparams(int level, unsigned long long estimated_src_size, size_t dict_size)
{
#if KERNEL_MODE_NEON
	neon_guard guard;
	ZSTD_compressionParameters p = ZSTD_getCParams(level, estimated_src_size, dict_size);
	zstd_compression_parameters r;
	__builtin_memcpy(&r, &p, sizeof(r));
	return r;
#else
	return zstd_compression_parameters{};
#endif
}

#if KERNEL_MODE_NEON
static ZSTD_compressionParameters lib_cparams(const zstd_compression_parameters *c)
{
	ZSTD_compressionParameters p;
	__builtin_memcpy(&p, c, sizeof(p));
	return p;
}

// Applies a parameters record field by field; the first error stops it.
static size_t zstd_cctx_init(ZSTD_CCtx *cctx, const zstd_parameters *parameters, unsigned long long pledged_src_size)
{
	const zstd_compression_parameters &c = parameters->cParams;
	const zstd_frame_parameters &f = parameters->fParams;
	// The library takes every value as an int. The dictionary flag changes sense on the way:
	// noDictIDFlag 1 becomes ZSTD_c_dictIDFlag 0.
	const struct {
		ZSTD_cParameter param;
		int value;
	} settings[] = {
		{ZSTD_c_windowLog, (int)c.windowLog},
		{ZSTD_c_hashLog, (int)c.hashLog},
		{ZSTD_c_chainLog, (int)c.chainLog},
		{ZSTD_c_searchLog, (int)c.searchLog},
		{ZSTD_c_minMatch, (int)c.minMatch},
		{ZSTD_c_targetLength, (int)c.targetLength},
		{ZSTD_c_strategy, (int)c.strategy},
		{ZSTD_c_contentSizeFlag, f.contentSizeFlag},
		{ZSTD_c_checksumFlag, f.checksumFlag},
		{ZSTD_c_dictIDFlag, !f.noDictIDFlag},
	};
	// The reset comes first because it also clears the pledged size and all parameters, and would
	// undo the steps below. There is no guard here, so the caller must already hold one.
	size_t ret = ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters);
	if (ZSTD_isError(ret))
		return ret;
	// A pledge of 0 means a frame known to be empty; an unknown length has to arrive as
	// ZSTD_CONTENTSIZE_UNKNOWN.
	ret = ZSTD_CCtx_setPledgedSrcSize(cctx, pledged_src_size);
	if (ZSTD_isError(ret))
		return ret;
	// On an error the settings before it stay applied; the reset at the start of the next call
	// discards them.
	for (const auto &s : settings) {
		ret = ZSTD_CCtx_setParameter(cctx, s.param, s.value);
		if (ZSTD_isError(ret))
			return ret;
	}
	return 0;
}
#endif

size_t zstd_cctx_workspace_bound(const zstd_compression_parameters *cparams)
{
	ZSTD_CALL(ZSTD_estimateCCtxSize_usingCParams(lib_cparams(cparams)), unavailable);
}

// Larger than the plain context bound, since a stream also keeps input and output buffers in its
// workspace.
size_t zstd_cstream_workspace_bound(const zstd_compression_parameters *cparams)
{
	ZSTD_CALL(ZSTD_estimateCStreamSize_usingCParams(lib_cparams(cparams)), unavailable);
}

zstd_cctx *zstd_init_cctx(void *workspace, size_t workspace_size)
{
	if (!workspace)
		return nullptr;
	// The context lives inside the workspace, which the caller owns and must keep until the last
	// use. The library returns null if the space is too small or not 8-byte aligned.
	ZSTD_CALL(reinterpret_cast<zstd_cctx *>(ZSTD_initStaticCCtx(workspace, workspace_size)), nullptr);
}

zstd_cctx *zstd_create_cctx_advanced(zstd_custom_mem custom_mem)
{
	// The caller's allocation callbacks run inside the VFP bracket.
	ZSTD_CALL(reinterpret_cast<zstd_cctx *>(ZSTD_createCCtx_advanced(lib(custom_mem))), nullptr);
}

size_t zstd_free_cctx(zstd_cctx *cctx) { ZSTD_CALL(ZSTD_freeCCtx(lib(cctx)), unavailable); }

zstd_cdict *zstd_create_cdict_byreference(const void *dict, size_t dict_size, zstd_compression_parameters cparams,
					  zstd_custom_mem custom_mem)
{
	// ZSTD_dlm_byRef makes the dictionary point at the caller's bytes, so they must stay unchanged
	// until zstd_free_cdict.
	ZSTD_CALL(reinterpret_cast<zstd_cdict *>(ZSTD_createCDict_advanced(dict, dict_size, ZSTD_dlm_byRef,
									  ZSTD_dct_auto, lib_cparams(&cparams),
									  lib(custom_mem))),
		  nullptr);
}

size_t zstd_free_cdict(zstd_cdict *cdict) { ZSTD_CALL(ZSTD_freeCDict(lib(cdict)), unavailable); }

size_t zstd_compress_cctx(zstd_cctx *cctx, void *dst, size_t dst_capacity, const void *src, size_t src_size,
			  const zstd_parameters *parameters)
{
#if KERNEL_MODE_NEON
	// One guard spans both the parameter setup and the compression.
	neon_guard guard;
	size_t ret = zstd_cctx_init(lib(cctx), parameters, src_size);
	if (ZSTD_isError(ret))
		return ret;
	return ZSTD_compress2(lib(cctx), dst, dst_capacity, src, src_size);
#else
	return unavailable;
#endif
}

size_t zstd_compress_using_cdict(zstd_cctx *cctx, void *dst, size_t dst_capacity, const void *src,
				 size_t src_size, const zstd_cdict *cdict)
{
	// The compression parameters come from the dictionary, fixed when it was created.
	ZSTD_CALL(ZSTD_compress_usingCDict(lib(cctx), dst, dst_capacity, src, src_size, lib(cdict)), unavailable);
}

zstd_cstream *zstd_init_cstream(const zstd_parameters *parameters, unsigned long long pledged_src_size,
				void *workspace, size_t workspace_size)
{
	if (!workspace)
		return nullptr;
#if KERNEL_MODE_NEON
	neon_guard guard;
	ZSTD_CStream *cstream = ZSTD_initStaticCStream(workspace, workspace_size);
	if (!cstream)
		return nullptr;
	// Callers pass 0 for an unknown length. Handed on as 0, it would promise an empty frame, and
	// any data would then break the pledge.
	if (pledged_src_size == 0)
		pledged_src_size = ZSTD_CONTENTSIZE_UNKNOWN;
	// The error code is reduced to null. Nothing needs freeing, as the stream occupies only the
	// caller's workspace.
	if (ZSTD_isError(zstd_cctx_init(cstream, parameters, pledged_src_size)))
		return nullptr;
	return reinterpret_cast<zstd_cstream *>(cstream);
#else
	return nullptr;
#endif
}

size_t zstd_reset_cstream(zstd_cstream *cstream, unsigned long long pledged_src_size)
{
#if KERNEL_MODE_NEON
	neon_guard guard;
	if (pledged_src_size == 0)
		pledged_src_size = ZSTD_CONTENTSIZE_UNKNOWN;
	// Only the session is reset, so the parameters loaded by zstd_init_cstream carry over to the
	// next frame. The pledge must follow, because this reset clears it.
	size_t ret = ZSTD_CCtx_reset(lib(cstream), ZSTD_reset_session_only);
	if (ZSTD_isError(ret))
		return ret;
	ret = ZSTD_CCtx_setPledgedSrcSize(lib(cstream), pledged_src_size);
	return ZSTD_isError(ret) ? ret : 0;
#else
	return unavailable;
#endif
}

size_t zstd_compress_stream(zstd_cstream *cstream, zstd_out_buffer *output, zstd_in_buffer *input)
{
	// The library advances pos in the caller's own records. A result that is not an error is only
	// a hint for the next input size.
	ZSTD_CALL(ZSTD_compressStream(lib(cstream), lib(output), lib(input)), unavailable);
}

size_t zstd_flush_stream(zstd_cstream *cstream, zstd_out_buffer *output)
{
	// A positive result is the number of bytes still held back; call again with more output room
	// until it is 0.
	ZSTD_CALL(ZSTD_flushStream(lib(cstream), lib(output)), unavailable);
}

size_t zstd_end_stream(zstd_cstream *cstream, zstd_out_buffer *output)
{
	// As with flushing, the frame is complete only once this returns 0.
	ZSTD_CALL(ZSTD_endStream(lib(cstream), lib(output)), unavailable);
}

KERNEL_END
