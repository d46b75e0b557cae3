// Hexadecimal conversion, hex dumps and MAC address text.
#pragma once
#include "morva/types.h"
#include "morva/string.h"

// Converts bytes to hexadecimal text and back, for single digits, whole buffers, dump lines and
// MAC addresses. The inline helpers mask a byte down to a nibble, so the index into the digit
// tables stays within 0 to 15.
enum {
	DUMP_PREFIX_NONE,
	DUMP_PREFIX_ADDRESS,
	DUMP_PREFIX_OFFSET,
};

KERNEL_BEGIN

int hex_to_bin(unsigned char ch);
int hex2bin(u8 *dst, const char *src, size_t count);
char *bin2hex(char *dst, const void *src, size_t count);

int hex_dump_to_buffer(const void *buf, size_t len, int rowsize, int groupsize, char *linebuf,
		       size_t linebuflen, bool ascii);
void print_hex_dump(const char *level, const char *prefix_str, int prefix_type, int rowsize,
		    int groupsize, const void *buf, size_t len, bool ascii);

bool mac_pton(const char *s, u8 *mac);

inline char hex_asc_lo(u8 x) { return hex_asc[x & 0x0f]; }
inline char hex_asc_hi(u8 x) { return hex_asc[(x & 0xf0) >> 4]; }
inline char hex_asc_upper_lo(u8 x) { return hex_asc_upper[x & 0x0f]; }
inline char hex_asc_upper_hi(u8 x) { return hex_asc_upper[(x & 0xf0) >> 4]; }
// Writes exactly two characters, high nibble first, and no terminator. The returned pointer is
// just past them, so calls can be chained.
inline char *hex_byte_pack(char *buf, u8 byte)
{
	*buf++ = hex_asc_hi(byte);
	*buf++ = hex_asc_lo(byte);
	return buf;
}

KERNEL_END
