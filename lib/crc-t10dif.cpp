// T10 DIF CRC-16 (polynomial 0x8BB7, MSB first) and its front end.
//
// The front end prefers an implementation registered with the cryptographic
// API under "crct10dif". Until that registry exists there is no transform to
// route through, so the generic table routine is the whole data path and the
// "transform" parameter reads "fallback".
#include "morva/crc-t10dif.h"
#include "crc/frontend.h"
#include "crc/tables.h"

KERNEL_BEGIN

extern constinit const crc_tables::table256<u16> t10_dif_crc_table = crc_tables::msb_table<u16>(0x8bb7);
static_assert(crc_tables::msb_entry<u16>(0x8bb7, 1) == 0x8bb7);

u16 crc_t10dif_generic(u16 crc, const unsigned char *buffer, size_t len)
{
	while (len--)
		crc = (u16)((crc << 8) ^ t10_dif_crc_table.t[((crc >> 8) ^ *buffer++) & 0xff]);
	return crc;
}

u16 crc_t10dif_update(u16 crc, const unsigned char *buffer, size_t len)
{
	return crc_t10dif_generic(crc, buffer, len);
}

u16 crc_t10dif(const unsigned char *buffer, size_t len) { return crc_t10dif_update(0, buffer, len); }

int crc_t10dif_transform_show(char *buffer, const struct kernel_param *kp)
{
	return crc_frontend::show_fallback(buffer);
}

KERNEL_END

CRC_TRANSFORM_PARAM(crc_t10dif, ::kernel::crc_t10dif_transform_show);
