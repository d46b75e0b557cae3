// CRC-16: polynomial 0x8005, reflected (least significant bit first), no inversion.
#pragma once
#include "morva/types.h"

KERNEL_BEGIN

u16 crc16(u16 crc, const u8 *buffer, size_t len);

KERNEL_END
