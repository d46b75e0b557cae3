// The unzstd boot decompressor on arbitrary input.
#include "decompress_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	decompress_fuzz::run(kernel::unzstd, data, size);
	return 0;
}
