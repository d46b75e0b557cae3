// CRC-32C through the cryptographic API when an implementation is registered
// there, else the table routine.
#pragma once
#include "morva/crc32.h"

KERNEL_BEGIN

// Raw reflected CRC-32C update of crc (same result as __crc32c_le).
u32 crc32c(u32 crc, const void *address, unsigned int length);


KERNEL_END
