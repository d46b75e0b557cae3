// Error decoding of the zstd interface.
#include "zstd_glue.h"

KERNEL_BEGIN

using namespace zstd_glue;

// The error range is the library's ABI: the last 120 values of size_t.
unsigned int zstd_is_error(size_t code) { return code > (size_t)0 - 120; }

zstd_error_code zstd_get_error_code(size_t code) { return zstd_is_error(code) ? (zstd_error_code)(0 - code) : 0; }

const char *zstd_get_error_name(size_t code)
{
	ZSTD_CALL(ZSTD_getErrorName(code), "zstd library unavailable without kernel-mode VFP");
}

KERNEL_END
