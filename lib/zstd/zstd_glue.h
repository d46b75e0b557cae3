// Shared glue of the zstd interface: library headers, the layout checks of
// the kernel's records, and the VFP bracket around every library call.
#pragma once
#include "morva/zstd.h"
#include "asm/neon.h"

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <cstddef>

namespace kernel::zstd_glue {

static_assert(sizeof(zstd_compression_parameters) == sizeof(ZSTD_compressionParameters));
static_assert(offsetof(zstd_compression_parameters, strategy) == offsetof(ZSTD_compressionParameters, strategy));
static_assert(sizeof(zstd_frame_parameters) == sizeof(ZSTD_frameParameters));
static_assert(sizeof(zstd_parameters) == sizeof(ZSTD_parameters));
static_assert(offsetof(zstd_parameters, fParams) == offsetof(ZSTD_parameters, fParams));
static_assert(sizeof(zstd_custom_mem) == sizeof(ZSTD_customMem));
static_assert(sizeof(zstd_in_buffer) == sizeof(ZSTD_inBuffer) && offsetof(zstd_in_buffer, pos) == offsetof(ZSTD_inBuffer, pos));
static_assert(sizeof(zstd_out_buffer) == sizeof(ZSTD_outBuffer) && offsetof(zstd_out_buffer, pos) == offsetof(ZSTD_outBuffer, pos));
static_assert(sizeof(zstd_frame_header) == sizeof(ZSTD_frameHeader));
static_assert(offsetof(zstd_frame_header, windowSize) == offsetof(ZSTD_frameHeader, windowSize));
static_assert(offsetof(zstd_frame_header, checksumFlag) == offsetof(ZSTD_frameHeader, checksumFlag));
static_assert((int)ZSTD_error_memory_allocation == (int)::ZSTD_error_memory_allocation);
static_assert((int)ZSTD_error_prefix_unknown == (int)::ZSTD_error_prefix_unknown);
static_assert((int)ZSTD_error_dstSize_tooSmall == (int)::ZSTD_error_dstSize_tooSmall);
static_assert((int)ZSTD_error_corruption_detected == (int)::ZSTD_error_corruption_detected);
static_assert((int)ZSTD_error_checksum_wrong == (int)::ZSTD_error_checksum_wrong);
static_assert((int)ZSTD_error_srcSize_wrong == (int)::ZSTD_error_srcSize_wrong);
static_assert((int)ZSTD_error_frameParameter_windowTooLarge == (int)::ZSTD_error_frameParameter_windowTooLarge);

inline ::ZSTD_CCtx *lib(zstd_cctx *c) { return reinterpret_cast<::ZSTD_CCtx *>(c); }
inline ::ZSTD_DCtx *lib(zstd_dctx *d) { return reinterpret_cast<::ZSTD_DCtx *>(d); }
inline ::ZSTD_CDict *lib(zstd_cdict *d) { return reinterpret_cast<::ZSTD_CDict *>(d); }
inline const ::ZSTD_CDict *lib(const zstd_cdict *d) { return reinterpret_cast<const ::ZSTD_CDict *>(d); }
inline ::ZSTD_DDict *lib(zstd_ddict *d) { return reinterpret_cast<::ZSTD_DDict *>(d); }
inline const ::ZSTD_DDict *lib(const zstd_ddict *d) { return reinterpret_cast<const ::ZSTD_DDict *>(d); }
inline ::ZSTD_customMem lib(zstd_custom_mem m) { return {m.customAlloc, m.customFree, m.opaque}; }
inline ::ZSTD_inBuffer *lib(zstd_in_buffer *b) { return reinterpret_cast<::ZSTD_inBuffer *>(b); }
inline ::ZSTD_outBuffer *lib(zstd_out_buffer *b) { return reinterpret_cast<::ZSTD_outBuffer *>(b); }

// The library's result for "could not run": a generic error code.
constexpr size_t unavailable = (size_t)0 - ZSTD_error_GENERIC;

} // namespace kernel::zstd_glue

// Runs a library call between kernel_neon_begin() and kernel_neon_end(). In
// an image without kernel-mode VFP the library cannot run at all: the call
// is compiled out and the wrapper returns its failure value.
#if KERNEL_MODE_NEON
#define ZSTD_CALL(expr, fail)                      \
	do {                                       \
		::kernel::neon_guard neon_guard_;  \
		return expr;                       \
	} while (0)
#else
#define ZSTD_CALL(expr, fail) return fail
#endif
