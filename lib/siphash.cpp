// SipHash-2-4 and HalfSipHash-1-3. Rounds are inline and unrolled; the
// fixed-width forms feed their words directly instead of loading a buffer.
#include "morva/siphash.h"

namespace {

using kernel::u32;
using kernel::u64;

// The shift count must stay between 1 and 63: a count of 0 would shift right by all 64 bits, which
// is undefined.
constexpr u64 rol64(u64 w, unsigned int s) { return (w << s) | (w >> (64 - s)); }
constexpr u32 rol32(u32 w, unsigned int s) { return (w << s) | (w >> (32 - s)); }

// Holds one hash in progress: the constructor mixes in the key, absorb takes the full message
// words in order, and finish consumes the last word, which carries the length. Finish changes the
// lanes, so a state yields one hash.
struct sip_state {
	u64 v0, v1, v2, v3;

	explicit sip_state(const kernel::siphash_key_t *key)
		: v0(0x736f6d6570736575ULL ^ key->key[0]), v1(0x646f72616e646f6dULL ^ key->key[1]),
		  v2(0x6c7967656e657261ULL ^ key->key[0]), v3(0x7465646279746573ULL ^ key->key[1])
	{
	}

	__attribute__((always_inline)) void round()
	{
		// These first two lines work on separate pairs of lanes; the next two cross the pairs and
		// need both results, so they must come after.
		v0 += v1; v1 = rol64(v1, 13); v1 ^= v0; v0 = rol64(v0, 32);
		v2 += v3; v3 = rol64(v3, 16); v3 ^= v2;
		v0 += v3; v3 = rol64(v3, 21); v3 ^= v0;
		v2 += v1; v1 = rol64(v1, 17); v1 ^= v2; v2 = rol64(v2, 32);
	}

	__attribute__((always_inline)) void absorb(u64 m)
	{
		v3 ^= m;
		round();
		round();
		v0 ^= m;
	}

	__attribute__((always_inline)) u64 finish(u64 b)
	{
		absorb(b);
		// Sets finalisation apart from absorbing further words, so it must come after the last
		// absorb and before the four closing rounds.
		v2 ^= 0xff;
		round();
		round();
		round();
		round();
		return (v0 ^ v1) ^ (v2 ^ v3);
	}
};

struct hsip_state {
	u32 v0, v1, v2, v3;

	explicit hsip_state(const kernel::hsiphash_key_t *key)
		: v0((u32)key->key[0]), v1((u32)key->key[1]), v2(0x6c796765u ^ (u32)key->key[0]),
		  v3(0x74656462u ^ (u32)key->key[1])
	{
	}

	__attribute__((always_inline)) void round()
	{
		v0 += v1; v1 = rol32(v1, 5); v1 ^= v0; v0 = rol32(v0, 16);
		v2 += v3; v3 = rol32(v3, 8); v3 ^= v2;
		v0 += v3; v3 = rol32(v3, 7); v3 ^= v0;
		v2 += v1; v1 = rol32(v1, 13); v1 ^= v2; v2 = rol32(v2, 16);
	}

	__attribute__((always_inline)) void absorb(u32 m)
	{
		v3 ^= m;
		round();
		v0 ^= m;
	}

	__attribute__((always_inline)) u32 finish(u32 b)
	{
		absorb(b);
		v2 ^= 0xff;
		round();
		round();
		round();
		return v1 ^ v3;
	}
};

// Little-endian loads at any alignment.
inline u64 load_le64(const kernel::u8 *p)
{
	u64 v = 0;
	for (int i = 7; i >= 0; i--)
		v = (v << 8) | p[i];
	return v;
}

inline u32 load_le32(const kernel::u8 *p)
{
	// Each byte is widened before its shift; p[3] << 24 as a signed int would overflow from 0x80
	// up.
	return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24;
}

} // namespace

KERNEL_BEGIN

u64 __siphash_unaligned(const void *data, size_t len, const siphash_key_t *key)
{
	const u8 *p = static_cast<const u8 *>(data);
	const u8 *end = p + (len - len % 8);
	sip_state s(key);
	// The top byte holds the length modulo 256. For 13 bytes the loop absorbs 8, and the 5 left
	// over fill bits 0 to 39 below the 13.
	u64 b = (u64)len << 56;
	for (; p != end; p += 8)
		s.absorb(load_le64(p));
	for (unsigned int i = 0; i < len % 8; i++)
		b |= (u64)p[i] << (8 * i);
	return s.finish(b);
}

u64 siphash_1u64(const u64 first, const siphash_key_t *key)
{
	sip_state s(key);
	s.absorb(first);
	// Gives the same hash as __siphash_unaligned over the 8 little-endian bytes of the word: no
	// tail, just the length.
	return s.finish(8ULL << 56);
}

u64 siphash_2u64(const u64 first, const u64 second, const siphash_key_t *key)
{
	sip_state s(key);
	s.absorb(first);
	s.absorb(second);
	return s.finish(16ULL << 56);
}

u64 siphash_3u64(const u64 first, const u64 second, const u64 third, const siphash_key_t *key)
{
	sip_state s(key);
	s.absorb(first);
	s.absorb(second);
	s.absorb(third);
	return s.finish(24ULL << 56);
}

u64 siphash_4u64(const u64 first, const u64 second, const u64 third, const u64 forth,
		 const siphash_key_t *key)
{
	sip_state s(key);
	s.absorb(first);
	s.absorb(second);
	s.absorb(third);
	s.absorb(forth);
	return s.finish(32ULL << 56);
}

u64 siphash_1u32(const u32 first, const siphash_key_t *key)
{
	sip_state s(key);
	return s.finish((4ULL << 56) | first);
}

u64 siphash_3u32(const u32 first, const u32 second, const u32 third, const siphash_key_t *key)
{
	sip_state s(key);
	// The first value takes the low half, as it would if the three lay in a row in little-endian
	// memory; the third is the 4-byte tail of the 12.
	s.absorb((u64)second << 32 | first);
	return s.finish((12ULL << 56) | third);
}

u32 __hsiphash_unaligned(const void *data, size_t len, const hsiphash_key_t *key)
{
	const u8 *p = static_cast<const u8 *>(data);
	const u8 *end = p + (len - len % 4);
	hsip_state s(key);
	// Same layout in 32 bits: the length modulo 256 on top, and up to 3 tail bytes in bits 0 to
	// 23.
	u32 b = (u32)len << 24;
	for (; p != end; p += 4)
		s.absorb(load_le32(p));
	switch (len & 3) {
	case 3:
		b |= (u32)p[2] << 16;
		[[fallthrough]];
	case 2:
		b |= (u32)p[1] << 8;
		[[fallthrough]];
	case 1:
		b |= p[0];
		break;
	default:
		break;
	}
	return s.finish(b);
}

u32 hsiphash_1u32(const u32 first, const hsiphash_key_t *key)
{
	hsip_state s(key);
	s.absorb(first);
	// Here 4 bytes are a full word, so the value is absorbed and the last word holds the length
	// alone, unlike in siphash_1u32.
	return s.finish(4U << 24);
}

u32 hsiphash_2u32(const u32 first, const u32 second, const hsiphash_key_t *key)
{
	hsip_state s(key);
	s.absorb(first);
	s.absorb(second);
	return s.finish(8U << 24);
}

u32 hsiphash_3u32(const u32 first, const u32 second, const u32 third, const hsiphash_key_t *key)
{
	hsip_state s(key);
	s.absorb(first);
	s.absorb(second);
	s.absorb(third);
	return s.finish(12U << 24);
}

u32 hsiphash_4u32(const u32 first, const u32 second, const u32 third, const u32 forth,
		  const hsiphash_key_t *key)
{
	hsip_state s(key);
	s.absorb(first);
	s.absorb(second);
	s.absorb(third);
	s.absorb(forth);
	return s.finish(16U << 24);
}

KERNEL_END
