// NVM Express CRC-64 front end. Like the T10 DIF one it prefers a
// "crc64-rocksoft" implementation from the cryptographic API; until that
// registry exists the generic table routine is the data path and the
// "transform" parameter reads "fallback".
#include "morva/crc64.h"
#include "crc/frontend.h"

KERNEL_BEGIN

u64 crc64_rocksoft_update(u64 crc, const unsigned char *buffer, size_t len)
{
	return crc64_rocksoft_generic(crc, buffer, len);
}

u64 crc64_rocksoft(const unsigned char *buffer, size_t len) { return crc64_rocksoft_update(0, buffer, len); }

int crc64_rocksoft_transform_show(char *buffer, const struct kernel_param *kp)
{
	return crc_frontend::show_fallback(buffer);
}

KERNEL_END

CRC_TRANSFORM_PARAM(crc64_rocksoft, ::kernel::crc64_rocksoft_transform_show);
