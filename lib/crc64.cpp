// CRC-64: ECMA-182 most significant bit first, and the NVM Express
// polynomial reflected with complement on entry and exit.
#include "morva/crc64.h"
#include "crc/tables.h"

// Two bytewise CRC-64 updates over separate compile-time tables; crc64_be shifts left and uses the
// register as given, while crc64_rocksoft_generic shifts right.
KERNEL_BEGIN

extern constinit const crc_tables::table256<u64> crc64table = crc_tables::msb_table<u64>(0x42f0e1eba9ea3693ull);
extern constinit const crc_tables::table256<u64> crc64rocksofttable =
	crc_tables::reflected_table<u64>(0x9a6c9329ac4bc9b5ull);
static_assert(crc_tables::msb_entry<u64>(0x42f0e1eba9ea3693ull, 1) == 0x42f0e1eba9ea3693ull);
static_assert(crc_tables::reflected_entry<u64>(0x9a6c9329ac4bc9b5ull, 0x80) == 0x9a6c9329ac4bc9b5ull);

u64 crc64_be(u64 crc, const void *p, size_t len)
{
	const u8 *b = static_cast<const u8 *>(p);
	while (len--)
		crc = crc64table.t[(u8)((crc >> 56) ^ *b++)] ^ (crc << 8);
	return crc;
}

u64 crc64_rocksoft_generic(u64 crc, const void *p, size_t len)
{
	const u8 *b = static_cast<const u8 *>(p);
	// This undoes the complement of an earlier return, so chained calls equal one call over the
	// joined data, and a crc of 0 starts from all ones.
	crc = ~crc;
	while (len--)
		crc = crc64rocksofttable.t[(crc & 0xff) ^ *b++] ^ (crc >> 8);
	return ~crc;
}

KERNEL_END
