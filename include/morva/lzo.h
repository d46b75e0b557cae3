// LZO1X-1 compression and decompression, with the LZO-RLE zero-run variant.
#pragma once
#include "morva/types.h"

#define LZO1X_1_MEM_COMPRESS (8192 * sizeof(unsigned short))
#define LZO1X_MEM_COMPRESS LZO1X_1_MEM_COMPRESS
// Worst-case compressed size of x input bytes (LZO-RLE adds two header bytes).
#define lzo1x_worst_compress(x) ((x) + ((x) / 16) + 64 + 3 + 2)

// Result codes.
#define LZO_E_OK 0
#define LZO_E_ERROR (-1)
#define LZO_E_OUT_OF_MEMORY (-2)
#define LZO_E_NOT_COMPRESSIBLE (-3)
#define LZO_E_INPUT_OVERRUN (-4)
#define LZO_E_OUTPUT_OVERRUN (-5)
#define LZO_E_LOOKBEHIND_OVERRUN (-6)
#define LZO_E_EOF_NOT_FOUND (-7)
#define LZO_E_INPUT_NOT_CONSUMED (-8)
#define LZO_E_NOT_YET_IMPLEMENTED (-9)
#define LZO_E_INVALID_ARGUMENT (-10)

KERNEL_BEGIN

// The plain compressors trust the output buffer to hold the worst case; the
// _safe forms take the capacity in *out_len and return LZO_E_OUTPUT_OVERRUN
// (leaving *out_len alone) when the result would not fit.
int lzo1x_1_compress(const unsigned char *src, size_t src_len, unsigned char *dst, size_t *dst_len, void *wrkmem);
int lzorle1x_1_compress(const unsigned char *src, size_t src_len, unsigned char *dst, size_t *dst_len, void *wrkmem);
int lzo1x_1_compress_safe(const unsigned char *src, size_t src_len, unsigned char *dst, size_t *dst_len,
			  void *wrkmem);
int lzorle1x_1_compress_safe(const unsigned char *src, size_t src_len, unsigned char *dst, size_t *dst_len,
			     void *wrkmem);

// *dst_len: capacity on entry, bytes produced on return.
int lzo1x_decompress_safe(const unsigned char *in, size_t in_len, unsigned char *out, size_t *out_len);

KERNEL_END
