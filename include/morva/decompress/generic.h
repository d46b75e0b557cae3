// Boot-image decompressors: one calling convention for every format.
//
//   input     the whole compressed image, or NULL when fill supplies it
//   len       bytes at input
//   fill      optional: reads up to size bytes into buffer, returns the
//             count, 0 at the end, negative on error
//   flush     optional: consumes len output bytes and must return len
//   output    where to write when flush is NULL (written without bound:
//             the caller guarantees room)
//   pos       optional: input bytes consumed (meaning per format)
//   error     called with a fixed message before a failure return
//
// Result: 0 on success, negative on failure.
#pragma once
#include "morva/types.h"

KERNEL_BEGIN

typedef long (*decompress_fill_fn)(void *buffer, unsigned long size);
typedef long (*decompress_flush_fn)(void *buffer, unsigned long len);
typedef void (*decompress_error_fn)(const char *message);
typedef int (*decompress_fn)(unsigned char *input, long len, decompress_fill_fn fill, decompress_flush_fn flush,
			     unsigned char *output, long *pos, decompress_error_fn error);

// The decompressor for the image's first two bytes and its name ("gzip",
// "bzip2", ...), or NULL (name NULL too) when unknown or len < 2.
decompress_fn decompress_method(const unsigned char *input, long len, const char **name);

int gunzip(unsigned char *input, long len, decompress_fill_fn fill, decompress_flush_fn flush,
	   unsigned char *output, long *pos, decompress_error_fn error);
int bunzip2(unsigned char *input, long len, decompress_fill_fn fill, decompress_flush_fn flush,
	    unsigned char *output, long *pos, decompress_error_fn error);
int unlzma(unsigned char *input, long len, decompress_fill_fn fill, decompress_flush_fn flush,
	   unsigned char *output, long *pos, decompress_error_fn error);
int unxz(unsigned char *input, long len, decompress_fill_fn fill, decompress_flush_fn flush,
	 unsigned char *output, long *pos, decompress_error_fn error);
int unlzo(unsigned char *input, long len, decompress_fill_fn fill, decompress_flush_fn flush,
	  unsigned char *output, long *pos, decompress_error_fn error);
int unlz4(unsigned char *input, long len, decompress_fill_fn fill, decompress_flush_fn flush,
	  unsigned char *output, long *pos, decompress_error_fn error);
int unzstd(unsigned char *input, long len, decompress_fill_fn fill, decompress_flush_fn flush,
	   unsigned char *output, long *pos, decompress_error_fn error);

// Inflates one raw deflate stream into a buffer: bytes produced, -ENOMEM, or
// -EINVAL when initialisation fails or the stream does not end in the output.
int zlib_inflate_blob(void *output, unsigned int output_size, const void *input, unsigned int input_len);

KERNEL_END
