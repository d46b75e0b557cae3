// Zstandard compression and decompression: a stable kernel interface over
// the zstd library.
//
// Conventions on top of the library's: a pledged source size of 0 means
// "unknown"; parameter records are applied field by field; contexts live in
// caller-provided workspaces or come from a custom allocator. Results are
// sizes; a value in the library's error range is an error (zstd_is_error).
// The records below have the library's layouts (checked where it is built).
#pragma once
#include "morva/types.h"

// Declares the parameter records, buffer cursors, opaque contexts and calls through which kernel
// code compresses and decompresses zstd data. A caller with its own memory picks parameters for a
// level and size, asks the matching bound function how large a workspace they need, then
// initialises a context inside it; the workspace has to outlive that context. One-shot calls take
// a whole input and output, while streaming calls advance the positions in the two buffer records
// and are repeated until the frame ends.
#define ZSTD_CONTENTSIZE_UNKNOWN (0ULL - 1)
// Both sentinels sit at the top of the 64-bit range, 2^64 - 1 and 2^64 - 2, so a content size has
// to be compared with them before it is used as a length.
#define ZSTD_CONTENTSIZE_ERROR (0ULL - 2)

KERNEL_BEGIN

typedef int zstd_error_code;
// Error codes the kernel's callers test.
enum {
	// The library returns an error as the negated code in a size_t: 70 comes back as (size_t)-70,
	// which is 4294967226 where size_t has 32 bits. These positive values are what
	// zstd_get_error_code yields.
	ZSTD_error_no_error = 0,
	ZSTD_error_GENERIC = 1,
	ZSTD_error_prefix_unknown = 10,
	ZSTD_error_frameParameter_windowTooLarge = 16,
	ZSTD_error_corruption_detected = 20,
	ZSTD_error_checksum_wrong = 22,
	ZSTD_error_srcSize_wrong = 72,
	ZSTD_error_memory_allocation = 64,
	ZSTD_error_dstSize_tooSmall = 70,
};

enum zstd_strategy {
	zstd_fast = 1,
	zstd_dfast = 2,
	zstd_greedy = 3,
	zstd_lazy = 4,
	zstd_lazy2 = 5,
	zstd_btlazy2 = 6,
	zstd_btopt = 7,
	zstd_btultra = 8,
	zstd_btultra2 = 9,
};

struct zstd_compression_parameters {
	// The Log fields are base-2 exponents: a windowLog of 20 means a 1 MiB window.
	unsigned int windowLog;
	unsigned int chainLog;
	unsigned int hashLog;
	unsigned int searchLog;
	unsigned int minMatch;
	unsigned int targetLength;
	enum zstd_strategy strategy;
};

struct zstd_frame_parameters {
	int contentSizeFlag;
	int checksumFlag;
	// Inverted sense: nonzero leaves the dictionary ID out of the frame header.
	int noDictIDFlag;
};

struct zstd_parameters {
	struct zstd_compression_parameters cParams;
	struct zstd_frame_parameters fParams;
};

struct zstd_custom_mem {
	void *(*customAlloc)(void *opaque, size_t size);
	void (*customFree)(void *opaque, void *address);
	void *opaque;
};

struct zstd_in_buffer {
	const void *src;
	size_t size;
	// The library reads from src + pos and moves pos forward by what it consumed. Input is used up
	// when pos equals size; until then the same record is passed again.
	size_t pos;
};

struct zstd_out_buffer {
	void *dst;
	size_t size;
	size_t pos;
};

struct zstd_frame_header {
	unsigned long long frameContentSize; // ZSTD_CONTENTSIZE_UNKNOWN when absent
	unsigned long long windowSize;
	unsigned int blockSizeMax;
	int frameType; // 0 frame, 1 skippable frame
	unsigned int headerSize;
	unsigned int dictID;
	unsigned int checksumFlag;
	unsigned int reserved1;
	unsigned int reserved2;
};

typedef struct zstd_compression_parameters zstd_compression_parameters;
typedef struct zstd_frame_parameters zstd_frame_parameters;
typedef struct zstd_parameters zstd_parameters;
typedef struct zstd_custom_mem zstd_custom_mem;
typedef struct zstd_in_buffer zstd_in_buffer;
typedef struct zstd_out_buffer zstd_out_buffer;
typedef struct zstd_frame_header zstd_frame_header;

// Opaque library contexts.
typedef struct zstd_cctx_s zstd_cctx;
// Streaming and one-shot names share one struct, so a zstd_cstream pointer is also a zstd_cctx
// pointer.
typedef struct zstd_cctx_s zstd_cstream;
typedef struct zstd_dctx_s zstd_dctx;
typedef struct zstd_dctx_s zstd_dstream;
typedef struct zstd_cdict_s zstd_cdict;
typedef struct zstd_ddict_s zstd_ddict;

// Errors and limits.
unsigned int zstd_is_error(size_t code);
zstd_error_code zstd_get_error_code(size_t code);
const char *zstd_get_error_name(size_t code);
int zstd_min_clevel(void);
int zstd_max_clevel(void);
int zstd_default_clevel(void);

// Compression.
size_t zstd_compress_bound(size_t src_size);
zstd_parameters zstd_get_params(int level, unsigned long long estimated_src_size);
zstd_compression_parameters zstd_get_cparams(int level, unsigned long long estimated_src_size, size_t dict_size);
size_t zstd_cctx_workspace_bound(const zstd_compression_parameters *parameters);
size_t zstd_cstream_workspace_bound(const zstd_compression_parameters *cparams);
zstd_cctx *zstd_init_cctx(void *workspace, size_t workspace_size);
zstd_cctx *zstd_create_cctx_advanced(zstd_custom_mem custom_mem);
size_t zstd_free_cctx(zstd_cctx *cctx);
// The dictionary bytes are referenced, not copied, so dict has to stay valid and unchanged until
// zstd_free_cdict.
zstd_cdict *zstd_create_cdict_byreference(const void *dict, size_t dict_size, zstd_compression_parameters cparams,
					  zstd_custom_mem custom_mem);
size_t zstd_free_cdict(zstd_cdict *cdict);
size_t zstd_compress_cctx(zstd_cctx *cctx, void *dst, size_t dst_capacity, const void *src, size_t src_size,
			  const zstd_parameters *parameters);
size_t zstd_compress_using_cdict(zstd_cctx *cctx, void *dst, size_t dst_capacity, const void *src,
				 size_t src_size, const zstd_cdict *cdict);
zstd_cstream *zstd_init_cstream(const zstd_parameters *parameters, unsigned long long pledged_src_size,
				void *workspace, size_t workspace_size);
size_t zstd_reset_cstream(zstd_cstream *cstream, unsigned long long pledged_src_size);
size_t zstd_compress_stream(zstd_cstream *cstream, zstd_out_buffer *output, zstd_in_buffer *input);
size_t zstd_flush_stream(zstd_cstream *cstream, zstd_out_buffer *output);
// A nonzero, non-error result means data is still waiting for output space: drain the buffer and
// call again until it returns 0, or the frame is left incomplete.
size_t zstd_end_stream(zstd_cstream *cstream, zstd_out_buffer *output);

// Decompression.
size_t zstd_dctx_workspace_bound(void);
zstd_dctx *zstd_create_dctx_advanced(zstd_custom_mem custom_mem);
size_t zstd_free_dctx(zstd_dctx *dctx);
zstd_ddict *zstd_create_ddict_byreference(const void *dict, size_t dict_size, zstd_custom_mem custom_mem);
size_t zstd_free_ddict(zstd_ddict *ddict);
zstd_dctx *zstd_init_dctx(void *workspace, size_t workspace_size);
size_t zstd_decompress_dctx(zstd_dctx *dctx, void *dst, size_t dst_capacity, const void *src, size_t src_size);
size_t zstd_decompress_using_ddict(zstd_dctx *dctx, void *dst, size_t dst_capacity, const void *src,
				   size_t src_size, const zstd_ddict *ddict);
size_t zstd_dstream_workspace_bound(size_t max_window_size);
// Size the workspace with zstd_dstream_workspace_bound for the same max_window_size; a frame that
// needs a larger window fails to decode.
zstd_dstream *zstd_init_dstream(size_t max_window_size, void *workspace, size_t workspace_size);
size_t zstd_reset_dstream(zstd_dstream *dstream);
size_t zstd_decompress_stream(zstd_dstream *dstream, zstd_out_buffer *output, zstd_in_buffer *input);
size_t zstd_find_frame_compressed_size(const void *src, size_t src_size);
// Returns 0 once the header is filled in; a positive value that is not an error is the number of
// source bytes needed to read it.
size_t zstd_get_frame_header(zstd_frame_header *header, const void *src, size_t src_size);

KERNEL_END
