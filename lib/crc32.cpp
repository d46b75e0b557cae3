// CRC-32 and CRC-32C, slice-by-8 over eight 1 KB tables per polynomial, and
// the zero-extension (shift) used to combine CRCs of adjacent pieces.
#include "morva/crc32.h"
#include "crc/tables.h"

// Computes three CRC-32 variants through one reflected slice-by-8 loop, crc32_body, which is told
// them apart only by the table set passed in. The big-endian variant fits that loop by
// byte-swapping the register on the way in and out. The register is not complemented here, so seed
// and final inversion are up to the caller and results chain over consecutive buffers. The shift
// functions advance a CRC as if len zero bytes followed, in steps logarithmic in len.
KERNEL_BEGIN

extern constinit const crc_tables::slice8 crc32table_le = crc_tables::slice8_reflected(CRC32_POLY_LE);
extern constinit const crc_tables::slice8 crc32ctable_le = crc_tables::slice8_reflected(CRC32C_POLY_LE);
extern constinit const crc_tables::slice8 crc32table_be = crc_tables::slice8_be(CRC32_POLY_BE);
static_assert(crc_tables::reflected_entry<u32>(CRC32_POLY_LE, 0x80) == CRC32_POLY_LE);
static_assert(crc_tables::msb_entry<u32>(CRC32_POLY_BE, 1) == CRC32_POLY_BE);

// Little-endian 32-bit load from a 4-byte aligned address.
static inline u32 load_le32(const u8 *p)
{
	return (u32)p[0] | ((u32)p[1] << 8) | ((u32)p[2] << 16) | ((u32)p[3] << 24);
}

static u32 crc32_body(u32 crc, const u8 *p, size_t len, const u32 (*t)[256])
{
	while (len && ((uintptr_t)p & 3)) {
		crc = t[0][(crc ^ *p++) & 0xff] ^ (crc >> 8);
		len--;
	}
	for (; len >= 8; len -= 8, p += 8) {
		// A byte with k bytes after it in the group of eight uses table k, so p[0] takes t[7] and
		// p[7] takes t[0]; the old register only affects the first four.
		u32 q = crc ^ load_le32(p);
		crc = t[7][q & 0xff] ^ t[6][(q >> 8) & 0xff] ^ t[5][(q >> 16) & 0xff] ^ t[4][q >> 24];
		q = load_le32(p + 4);
		crc ^= t[3][q & 0xff] ^ t[2][(q >> 8) & 0xff] ^ t[1][(q >> 16) & 0xff] ^ t[0][q >> 24];
	}
	while (len--)
		crc = t[0][(crc ^ *p++) & 0xff] ^ (crc >> 8);
	return crc;
}

u32 crc32_le_base(u32 crc, const u8 *p, size_t len) { return crc32_body(crc, p, len, crc32table_le.t); }
u32 __crc32c_le_base(u32 crc, const u8 *p, size_t len) { return crc32_body(crc, p, len, crc32ctable_le.t); }

u32 crc32_be_base(u32 crc, const u8 *p, size_t len)
{
	return crc_tables::bswap32(crc32_body(crc_tables::bswap32(crc), p, len, crc32table_be.t));
}

u32 crc32_le(u32 crc, const u8 *p, size_t len) { return crc32_le_base(crc, p, len); }
u32 __crc32c_le(u32 crc, const u8 *p, size_t len) { return __crc32c_le_base(crc, p, len); }
u32 crc32_be(u32 crc, const u8 *p, size_t len) { return crc32_be_base(crc, p, len); }

// x * y modulo the polynomial, reflected representation.
static u32 gf2_multiply(u32 x, u32 y, u32 poly)
{
	u32 product = (x & 1) ? y : 0;
	// Horner's scheme from the highest power down: bit 0 of x is the x^31 coefficient, and each
	// right shift multiplies the product by x.
	for (int i = 0; i < 31; i++) {
		product = (product >> 1) ^ ((product & 1) ? poly : 0);
		x >>= 1;
		if (x & 1)
			product ^= y;
	}
	return product;
}

static u32 crc32_generic_shift(u32 crc, size_t len, u32 poly)
{
	for (size_t i = 0; i < (len & 3) * 8; i++)
		crc = (crc >> 1) ^ ((crc & 1) ? poly : 0);
	if (len < 4)
		return crc;
	u32 power = poly; // x^32 modulo the polynomial
	len >>= 2;        // now whole 32-bit words
	// Square-and-multiply over the word count: len 20 is 5 words, binary 101, so crc is multiplied
	// by x^32 and x^128.
	for (;;) {
		if (len & 1)
			crc = gf2_multiply(crc, power, poly);
		len >>= 1;
		if (!len)
			break;
		power = gf2_multiply(power, power, poly);
	}
	return crc;
}

u32 crc32_le_shift(u32 crc, size_t len) { return crc32_generic_shift(crc, len, CRC32_POLY_LE); }
u32 __crc32c_le_shift(u32 crc, size_t len) { return crc32_generic_shift(crc, len, CRC32C_POLY_LE); }

KERNEL_END
