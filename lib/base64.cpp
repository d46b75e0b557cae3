// Base64 encoding and decoding.
#include "morva/base64.h"
#include "morva/string.h"

// Converts between bytes and padded base64 text through a bit accumulator. The encoder adds no
// terminator and needs four output characters for every three input bytes or part of them.
KERNEL_BEGIN

const char base64_table[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_encode(const u8 *src, int srclen, char *dst)
{
	u32 ac = 0;
	int bits = 0;
	char *cp = dst;
	for (int i = 0; i < srclen; i++) {
		ac = (ac << 8) | src[i];
		bits += 8;
		do {
			bits -= 6;
			*cp++ = base64_table[(ac >> bits) & 0x3f];
		} while (bits >= 6);
	}
	// One byte 0x4d leaves two bits here, giving "TQ" and then two pads.
	if (bits) {
		*cp++ = base64_table[(ac << (6 - bits)) & 0x3f];
		bits -= 6;
	}
	while (bits < 0) {
		*cp++ = '=';
		bits += 2;
	}
	return (int)(cp - dst);
}

int base64_decode(const char *src, int srclen, u8 *dst)
{
	u32 ac = 0;
	int bits = 0;
	u8 *bp = dst;
	for (int i = 0; i < srclen; i++) {
		const char c = src[i];
		if (c == '=') {
			ac <<= 6;
			bits += 6;
			if (bits >= 8)
				bits -= 8;
			continue;
		}
		// strchr would match the table's terminator for a zero character, so that is rejected
		// first.
		const char *p = c ? strchr(base64_table, c) : nullptr;
		if (!p)
			return -1;
		ac = (ac << 6) | (u32)(p - base64_table);
		bits += 6;
		if (bits >= 8) {
			bits -= 8;
			*bp++ = (u8)(ac >> bits);
		}
	}
	// Leftover bits must be zero: "TQ" decodes without padding, "TR" fails.
	if (ac & ((1u << bits) - 1))
		return -1;
	return (int)(bp - dst);
}

KERNEL_END
