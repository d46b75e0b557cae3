// The Jenkins lookup3 hashes: bytes (jhash) and 32-bit words (jhash2), each
// with an initial value.
#pragma once
#include "morva/types.h"
#include "morva/compiler.h"

// Hashes a key by adding it, 12 bytes at a time, into three 32-bit words that start from the same
// seed. Each full block but the last is stirred by __jhash_mix; the last 1 to 12 bytes go through
// __jhash_final, and c is the result.
KERNEL_BEGIN

#define JHASH_INITVAL 0xdeadbeefu

inline u32 jhash_rol32(u32 w, unsigned int s) { return (w << s) | (w >> (32 - s)); }

// Changes its arguments in place. Every step uses values the previous one has just changed, so the
// order is part of the hash; sums wrap modulo 2^32.
inline void __jhash_mix(u32 &a, u32 &b, u32 &c)
{
	a -= c; a ^= jhash_rol32(c, 4); c += b;
	b -= a; b ^= jhash_rol32(a, 6); a += c;
	c -= b; c ^= jhash_rol32(b, 8); b += a;
	a -= c; a ^= jhash_rol32(c, 16); c += b;
	b -= a; b ^= jhash_rol32(a, 19); a += c;
	c -= b; c ^= jhash_rol32(b, 4); b += a;
}

inline void __jhash_final(u32 &a, u32 &b, u32 &c)
{
	c ^= b; c -= jhash_rol32(b, 14);
	a ^= c; a -= jhash_rol32(c, 11);
	b ^= a; b -= jhash_rol32(a, 25);
	c ^= b; c -= jhash_rol32(b, 16);
	a ^= c; a -= jhash_rol32(c, 4);
	b ^= a; b -= jhash_rol32(a, 14);
	c ^= b; c -= jhash_rol32(b, 24);
}

// Builds the word byte by byte, so neither alignment nor CPU byte order matters: 01 02 03 04 gives
// 0x04030201. The casts keep a byte of 0x80 or more from being shifted into the sign bit of an
// int.
inline u32 jhash_load32(const u8 *k) { return (u32)k[0] | (u32)k[1] << 8 | (u32)k[2] << 16 | (u32)k[3] << 24; }

// length bytes at key, any alignment.
inline u32 jhash(const void *key, u32 length, u32 initval)
{
	const u8 *k = (const u8 *)key;
	u32 a, b, c;
	a = b = c = JHASH_INITVAL + length + initval;
	// Greater than 12, not equal, so that a last full block is left for __jhash_final: 24 bytes
	// take one round and leave 12, 25 take two and leave 1.
	while (length > 12) {
		a += jhash_load32(k);
		b += jhash_load32(k + 4);
		c += jhash_load32(k + 8);
		__jhash_mix(a, b, c);
		length -= 12;
		k += 12;
	}
	switch (length) {
	case 12: c += (u32)k[11] << 24; fallthrough;
	case 11: c += (u32)k[10] << 16; fallthrough;
	case 10: c += (u32)k[9] << 8; fallthrough;
	case 9: c += k[8]; fallthrough;
	case 8: b += (u32)k[7] << 24; fallthrough;
	case 7: b += (u32)k[6] << 16; fallthrough;
	case 6: b += (u32)k[5] << 8; fallthrough;
	case 5: b += k[4]; fallthrough;
	case 4: a += (u32)k[3] << 24; fallthrough;
	case 3: a += (u32)k[2] << 16; fallthrough;
	case 2: a += (u32)k[1] << 8; fallthrough;
	case 1:
		a += k[0];
		__jhash_final(a, b, c);
		break;
	// Reached only for an empty key, which returns the seed unmixed.
	case 0:
		break;
	}
	return c;
}

// length 32-bit words at k.
inline u32 jhash2(const u32 *k, u32 length, u32 initval)
{
	u32 a, b, c;
	// Counts the length in bytes, so on a little-endian CPU the result equals jhash over the same
	// memory: 3 words seed with 12.
	a = b = c = JHASH_INITVAL + (length << 2) + initval;
	while (length > 3) {
		a += k[0];
		b += k[1];
		c += k[2];
		__jhash_mix(a, b, c);
		length -= 3;
		k += 3;
	}
	switch (length) {
	case 3: c += k[2]; fallthrough;
	case 2: b += k[1]; fallthrough;
	case 1:
		a += k[0];
		__jhash_final(a, b, c);
		break;
	case 0:
		break;
	}
	return c;
}

KERNEL_END
