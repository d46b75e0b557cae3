// CRC-ITU-T, polynomial 0x1021, most significant bit first.
#include "morva/crc-itu-t.h"
#include "crc/tables.h"

// Folds bytes into a caller-held register through one compile-time table, so a long message may be
// fed in pieces by passing each result back in as crc.
KERNEL_BEGIN

extern constinit const crc_tables::table256<u16> crc_itu_t_table = crc_tables::msb_table<u16>(0x1021);
static_assert(crc_tables::msb_entry<u16>(0x1021, 1) == 0x1021);

u16 crc_itu_t_byte(u16 crc, u8 data)
{
	return (u16)(crc_itu_t_table.t[((crc >> 8) ^ data) & 0xff] ^ (crc << 8));
}

u16 crc_itu_t(u16 crc, const u8 *buffer, size_t len)
{
	while (len--)
		crc = crc_itu_t_byte(crc, *buffer++);
	return crc;
}

KERNEL_END
