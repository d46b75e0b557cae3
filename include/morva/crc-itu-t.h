// CRC-ITU-T: polynomial 0x1021, most significant bit first, no inversion.
#pragma once
#include "morva/types.h"

KERNEL_BEGIN

u16 crc_itu_t(u16 crc, const u8 *buffer, size_t len);
u16 crc_itu_t_byte(u16 crc, u8 data);

KERNEL_END
