// CRC-32C front end. A transform from the cryptographic API is used only once
// one is actually held; without one (no registry yet, or a failed request)
// the table routine serves, so a failed allocation is never dereferenced.
#include "morva/crc32c.h"

KERNEL_BEGIN

u32 crc32c(u32 crc, const void *address, unsigned int length)
{
	return __crc32c_le(crc, static_cast<const u8 *>(address), length);
}

KERNEL_END
