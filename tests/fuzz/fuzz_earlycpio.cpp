// find_cpio_data over a fuzzed archive, walked file by file with nextoff as
// the boot-time loaders do. The first byte picks the searched path. Every
// result must lie inside the archive, its name must be terminated, and the
// walk must move forward.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include "morva/earlycpio.h"

namespace {
const char *const paths[] = {"", "kernel/x/", "kernel/firmware/acpi/", "init", "a"};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	const char *path = paths[data[0] % (sizeof(paths) / sizeof(paths[0]))];
	size_t len = size - 1;
	// Exactly the archive's bytes, so any read past it is caught.
	uint8_t *archive = static_cast<uint8_t *>(malloc(len ? len : 1));
	memcpy(archive, data + 1, len);

	size_t offset = 0;
	for (int files = 0; offset < len && files < 10000; files++) {
		long nextoff = -1;
		kernel::cpio_data cd = kernel::find_cpio_data(path, archive + offset, len - offset, &nextoff);
		if (!cd.data) {
			if (cd.size)
				__builtin_trap(); // not found is a zero pointer and size
			break;
		}
		uint8_t *p = static_cast<uint8_t *>(cd.data);
		if (p < archive + offset || p > archive + len || cd.size > (size_t)(archive + len - p))
			__builtin_trap(); // the file lies inside the archive
		if (strnlen(cd.name, MAX_CPIO_FILE_NAME) >= MAX_CPIO_FILE_NAME)
			__builtin_trap(); // the name is terminated
		if (nextoff <= 0 || (size_t)nextoff > len - offset)
			__builtin_trap(); // the next header is ahead, inside the archive
		offset += (size_t)nextoff;
	}
	free(archive);
	return 0;
}
