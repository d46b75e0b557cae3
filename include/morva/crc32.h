// CRC-32 (0x04C11DB7, both bit orders) and CRC-32C (Castagnoli, reflected).
//
// Every routine continues the CRC register it is given: seeds and final
// complements belong to the caller, so one routine serves several variants.
#pragma once
#include "morva/types.h"

#define CRC32_POLY_LE 0xedb88320u
#define CRC32_POLY_BE 0x04c11db7u
#define CRC32C_POLY_LE 0x82f63b78u

KERNEL_BEGIN

u32 crc32_le_base(u32 crc, const u8 *p, size_t len);
u32 __crc32c_le_base(u32 crc, const u8 *p, size_t len);
u32 crc32_be_base(u32 crc, const u8 *p, size_t len);

// No architecture override in this build: each is its base routine.
u32 crc32_le(u32 crc, const u8 *p, size_t len);
u32 __crc32c_le(u32 crc, const u8 *p, size_t len);
u32 crc32_be(u32 crc, const u8 *p, size_t len);

// The register after len further zero bytes. Combining: CRC(A then B) =
// crc32_le_shift(CRC(A), len(B)) ^ CRC(B from seed 0).
u32 crc32_le_shift(u32 crc, size_t len);
u32 __crc32c_le_shift(u32 crc, size_t len);

inline u32 crc32_le_combine(u32 crc1, u32 crc2, size_t len2) { return crc32_le_shift(crc1, len2) ^ crc2; }
inline u32 __crc32c_le_combine(u32 crc1, u32 crc2, size_t len2) { return __crc32c_le_shift(crc1, len2) ^ crc2; }

KERNEL_END

