// CRC-16, polynomial 0x8005 in reflected form (0xA001).
#include "morva/crc16.h"
#include "crc/tables.h"

// Updates a reflected 16-bit CRC one byte at a time; nothing is inverted, so results chain across
// consecutive buffers and zero length returns crc unchanged.
KERNEL_BEGIN

extern constinit const crc_tables::table256<u16> crc16_table = crc_tables::reflected_table<u16>(0xa001);
static_assert(crc_tables::reflected_entry<u16>(0xa001, 0x80) == 0xa001);

u16 crc16(u16 crc, const u8 *buffer, size_t len)
{
	while (len--)
		crc = (u16)(crc16_table.t[(crc ^ *buffer++) & 0xff] ^ (crc >> 8));
	return crc;
}

KERNEL_END
