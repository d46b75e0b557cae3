// SipHash-2-4 (128-bit key, 64-bit result) and HalfSipHash-1-3 (64-bit key,
// 32-bit result): keyed hashes for values that must not be predictable.
#pragma once
#include "morva/types.h"

#define SIPHASH_ALIGNMENT __alignof__(u64)
// Follows unsigned long, the word type of the hsiphash key, so it is smaller than
// SIPHASH_ALIGNMENT where a long has 32 bits.
#define HSIPHASH_ALIGNMENT __alignof__(unsigned long)

KERNEL_BEGIN

typedef struct {
	u64 key[2];
} siphash_key_t;

typedef struct {
	// Two longs make the 64-bit key only while a long has 32 bits; a wider long would change the
	// key size.
	unsigned long key[2];
} hsiphash_key_t;

u64 __siphash_unaligned(const void *data, size_t len, const siphash_key_t *key);
u64 siphash_1u64(const u64 a, const siphash_key_t *key);
u64 siphash_2u64(const u64 a, const u64 b, const siphash_key_t *key);
u64 siphash_3u64(const u64 a, const u64 b, const u64 c, const siphash_key_t *key);
u64 siphash_4u64(const u64 a, const u64 b, const u64 c, const u64 d, const siphash_key_t *key);
u64 siphash_1u32(const u32 a, const siphash_key_t *key);
u64 siphash_3u32(const u32 a, const u32 b, const u32 c, const siphash_key_t *key);

u32 __hsiphash_unaligned(const void *data, size_t len, const hsiphash_key_t *key);
u32 hsiphash_1u32(const u32 a, const hsiphash_key_t *key);
u32 hsiphash_2u32(const u32 a, const u32 b, const hsiphash_key_t *key);
u32 hsiphash_3u32(const u32 a, const u32 b, const u32 c, const hsiphash_key_t *key);
u32 hsiphash_4u32(const u32 a, const u32 b, const u32 c, const u32 d, const hsiphash_key_t *key);

inline u64 siphash_2u32(const u32 a, const u32 b, const siphash_key_t *key)
{
	// The first value goes in the low half: a = 1 and b = 2 give 0x0000000200000001, the way the
	// two lie in little-endian memory. The cast must come before the shift, since shifting a
	// 32-bit value by 32 is undefined.
	return siphash_1u64((u64)b << 32 | a, key);
}
inline u64 siphash_4u32(const u32 a, const u32 b, const u32 c, const u32 d, const siphash_key_t *key)
{
	// The pairs keep their order, a with b and then c with d, so swapping arguments changes the
	// input.
	return siphash_2u64((u64)b << 32 | a, (u64)d << 32 | c, key);
}
inline u64 siphash(const void *data, size_t len, const siphash_key_t *key)
{
	// Every length takes the unaligned routine, so callers need not align data.
	return __siphash_unaligned(data, len, key);
}
inline u32 hsiphash(const void *data, size_t len, const hsiphash_key_t *key)
{
	return __hsiphash_unaligned(data, len, key);
}

// Combining both halves means one nonzero word is enough for false.
inline bool siphash_key_is_zero(const siphash_key_t *key) { return !(key->key[0] | key->key[1]); }

KERNEL_END
