// Portable Internet checksum forms. The image uses the hand-scheduled
// assembly; these define the results it must fold to, and are what the
// hosted build runs.
#include "asm/checksum.h"
#include "morva/string.h"

KERNEL_BEGIN

// Folds a 64-bit accumulation of 16-bit lanes to 32 bits, end-around.
static u32 fold64(u64 s)
{
	while (s >> 32)
		s = (s & 0xffffffffu) + (s >> 32);
	return (u32)s;
}

static u32 add32(u32 a, u32 b)
{
	u32 r = a + b;
	return r + (r < b);
}

// A little-endian 32-bit word loaded at any offset from the buffer start
// holds two of its 16-bit lanes, so whole words can be summed.
__wsum csum_partial_generic(const void *buff, int len, __wsum sum)
{
	if (len <= 0)
		return sum;
	const u8 *p = (const u8 *)buff;
	u64 acc = 0;
	int i = 0;
	for (; i + 16 <= len; i += 16) {
		u32 w[4];
		__builtin_memcpy(w, p + i, 16);
		acc += (u64)w[0] + w[1] + w[2] + w[3];
	}
	for (; i + 4 <= len; i += 4) {
		u32 w;
		__builtin_memcpy(&w, p + i, 4);
		acc += w;
	}
	for (; i + 1 < len; i += 2)
		acc += (u32)p[i] | (u32)p[i + 1] << 8;
	if (i < len)
		acc += p[i];
	return add32(fold64(acc), sum);
}

__wsum csum_partial_copy_generic(const void *src, void *dst, int len)
{
	if (len <= 0)
		return 0xffffffffu;
	memcpy(dst, src, len);
	return csum_partial_generic(dst, len, 0xffffffffu);
}

__wsum csum_ipv6_magic_generic(const void *saddr, const void *daddr, __be32 len, __be32 proto, __wsum sum)
{
	u64 acc = (u64)sum + len + proto;
	const u8 *s = (const u8 *)saddr, *d = (const u8 *)daddr;
	for (int i = 0; i < 16; i += 4) {
		u32 w;
		memcpy(&w, s + i, 4);
		acc += w;
		memcpy(&w, d + i, 4);
		acc += w;
	}
	return fold64(acc);
}

KERNEL_END
