// build_id_parse_buf over a fuzzed note section. A found ID is zero-filled
// to the full 20 bytes after its size; nothing past the buffer is read.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "morva/buildid.h"
#include "morva/errno.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// Exactly the notes' bytes, so any read past them is caught.
	uint8_t *notes = static_cast<uint8_t *>(malloc(size ? size : 1));
	memcpy(notes, data, size);
	unsigned char id[BUILD_ID_SIZE_MAX];
	memset(id, 0xa5, sizeof(id));
	int ret = kernel::build_id_parse_buf(notes, id, (kernel::u32)size);
	if (ret != 0 && ret != -EINVAL && ret != -ERANGE)
		__builtin_trap();
	if (ret == 0) {
		// The ID is bytes of the buffer, then zeroes.
		size_t n = BUILD_ID_SIZE_MAX;
		while (n > 0 && id[n - 1] == 0)
			n--;
		if (n && !memmem(notes, size, id, n))
			__builtin_trap();
	}
	free(notes);
	return 0;
}
