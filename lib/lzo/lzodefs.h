// Shared definitions of the LZO coder.
#pragma once
#include "morva/lzo.h"

namespace kernel::lzo {

constexpr unsigned M1_MAX_OFFSET = 0x0400;
constexpr unsigned M2_MAX_OFFSET = 0x0800;
constexpr unsigned M3_MAX_OFFSET = 0x4000;
constexpr unsigned M4_MAX_OFFSET_V0 = 0xbfff;
constexpr unsigned M4_MAX_OFFSET_V1 = 0xbffe; // 0xbfff encodes a zero run
constexpr unsigned M2_MAX_LEN = 8;
constexpr unsigned M3_MAX_LEN = 33;
constexpr unsigned M4_MAX_LEN = 9;
constexpr unsigned M1_MARKER = 0;
constexpr unsigned M3_MARKER = 32;
constexpr unsigned M4_MARKER = 16;
constexpr unsigned MIN_ZERO_RUN_LENGTH = 4;
constexpr unsigned MAX_ZERO_RUN_LENGTH = 2047 + MIN_ZERO_RUN_LENGTH;
constexpr unsigned D_BITS = 13;
constexpr unsigned D_SIZE = 1u << D_BITS;
constexpr unsigned D_MASK = D_SIZE - 1;
constexpr unsigned D_HIGH = (D_MASK >> 1) + 1;
constexpr unsigned char LZO_VERSION_RLE = 1;
constexpr unsigned char STREAM_HEADER = 17;

// Unaligned loads and stores as single-word accesses (never fused into
// doubleword forms, which fault on misaligned addresses).
inline u32 get_unaligned_le32(const void *p)
{
	u32 v;
	__builtin_memcpy(&v, p, 4);
	return v;
}

inline u16 get_unaligned_le16(const void *p)
{
	const u8 *b = static_cast<const u8 *>(p);
	return (u16)(b[0] | (b[1] << 8));
}

} // namespace kernel::lzo
