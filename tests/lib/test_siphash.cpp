// SipHash-2-4 against the published vectors (key bytes 00..0f, message
// bytes 00, 01, ... of every length 0-63), HalfSipHash-1-3 against vectors of
// the same construction (key bytes 00..07), and every fixed-width form
// against the buffer form.
#include <gtest/gtest.h>
#include <cstring>
#include "morva/siphash.h"

namespace k = kernel;

namespace {

// The index is the message length: entry 0 belongs to the empty message and entry 63 to the bytes
// 00 to 3e. The order therefore must not change, as the vector test looks results up by len.
constexpr unsigned long long sip_vectors[64] = {
	0x726fdb47dd0e0e31ULL, 0x74f839c593dc67fdULL, 0x0d6c8009d9a94f5aULL,
	0x85676696d7fb7e2dULL, 0xcf2794e0277187b7ULL, 0x18765564cd99a68dULL,
	0xcbc9466e58fee3ceULL, 0xab0200f58b01d137ULL, 0x93f5f5799a932462ULL,
	0x9e0082df0ba9e4b0ULL, 0x7a5dbbc594ddb9f3ULL, 0xf4b32f46226bada7ULL,
	0x751e8fbc860ee5fbULL, 0x14ea5627c0843d90ULL, 0xf723ca908e7af2eeULL,
	0xa129ca6149be45e5ULL, 0x3f2acc7f57c29bdbULL, 0x699ae9f52cbe4794ULL,
	0x4bc1b3f0968dd39cULL, 0xbb6dc91da77961bdULL, 0xbed65cf21aa2ee98ULL,
	0xd0f2cbb02e3b67c7ULL, 0x93536795e3a33e88ULL, 0xa80c038ccd5ccec8ULL,
	0xb8ad50c6f649af94ULL, 0xbce192de8a85b8eaULL, 0x17d835b85bbb15f3ULL,
	0x2f2e6163076bcfadULL, 0xde4daaaca71dc9a5ULL, 0xa6a2506687956571ULL,
	0xad87a3535c49ef28ULL, 0x32d892fad841c342ULL, 0x7127512f72f27cceULL,
	0xa7f32346f95978e3ULL, 0x12e0b01abb051238ULL, 0x15e034d40fa197aeULL,
	0x314dffbe0815a3b4ULL, 0x027990f029623981ULL, 0xcadcd4e59ef40c4dULL,
	0x9abfd8766a33735cULL, 0x0e3ea96b5304a7d0ULL, 0xad0c42d6fc585992ULL,
	0x187306c89bc215a9ULL, 0xd4a60abcf3792b95ULL, 0xf935451de4f21df2ULL,
	0xa9538f0419755787ULL, 0xdb9acddff56ca510ULL, 0xd06c98cd5c0975ebULL,
	0xe612a3cb9ecba951ULL, 0xc766e62cfcadaf96ULL, 0xee64435a9752fe72ULL,
	0xa192d576b245165aULL, 0x0a8787bf8ecb74b2ULL, 0x81b3e73d20b49b6fULL,
	0x7fa8220ba3b2eceaULL, 0x245731c13ca42499ULL, 0xb78dbfaf3a8d83bdULL,
	0xea1ad565322a1a0bULL, 0x60e61c23a3795013ULL, 0x6606d7e446282b93ULL,
	0x6ca4ecb15c5f91e1ULL, 0x9f626da15c9625f3ULL, 0xe51b38608ef25f57ULL,
	0x958a324ceb064572ULL,
};

// Indexed by message length like the table above, but with 32-bit results.
constexpr unsigned int hsip_vectors[64] = {
	0x5814c896U, 0xe7e864caU, 0xbc4b0e30U, 0x01539939U, 0x7e059ea6U, 0x88e3d89bU,
	0xa0080b65U, 0x9d38d9d6U, 0x577999b1U, 0xc839caedU, 0xe4fa32cfU, 0x959246eeU,
	0x6b28096cU, 0x66dd9cd6U, 0x16658a7cU, 0xd0257b04U, 0x8b31d501U, 0x2b1cd04bU,
	0x06712339U, 0x522aca67U, 0x911bb605U, 0x90a65f0eU, 0xf826ef7bU, 0x62512debU,
	0x57150ad7U, 0x5d473507U, 0x1ec47442U, 0xab64afd3U, 0x0a4100d0U, 0x6d2ce652U,
	0x2331b6a3U, 0x08d8791aU, 0xbc6dda8dU, 0xe0f6c934U, 0xb0652033U, 0x9b9851ccU,
	0x7c46fb7fU, 0x732ba8cbU, 0xf142997aU, 0xfcc9aa1bU, 0x05327eb2U, 0xe110131cU,
	0xf9e5e7c0U, 0xa7d708a6U, 0x11795ab1U, 0x65671619U, 0x9f5fff91U, 0xd89c5267U,
	0x007783ebU, 0x95766243U, 0xab639262U, 0x9c7e1390U, 0xc368dda6U, 0x38ddc455U,
	0xfa13d379U, 0x979ea4e8U, 0x53ecd77eU, 0x2ee80657U, 0x33dbb66aU, 0xae3f0577U,
	0x88b4c4ccU, 0x3e7f480bU, 0x74c1ebf8U, 0x87178304U,
};

// Builds the two 64-bit key words from the bytes 00 to 0f, reading each half as a little-endian
// number. Shifts are used instead of a memory copy, so the result does not depend on the host's
// byte order.
k::siphash_key_t vector_key()
{
	k::siphash_key_t key;
	unsigned char raw[16];
	for (int i = 0; i < 16; i++)
		raw[i] = (unsigned char)i;
	key.key[0] = key.key[1] = 0;
	// Going from byte 7 down to 0 leaves the first byte lowest: key[0] becomes 0x0706050403020100
	// and key[1] 0x0f0e0d0c0b0a0908.
	for (int i = 7; i >= 0; i--) {
		key.key[0] = key.key[0] << 8 | raw[i];
		key.key[1] = key.key[1] << 8 | raw[8 + i];
	}
	return key;
}

TEST(Siphash, PublishedVectorsAtEveryAlignment)
{
	const k::siphash_key_t key = vector_key();
	// The aligned start makes off the true misalignment. The furthest byte written is 7 + 62 = 69,
	// within the 72 available.
	alignas(8) unsigned char buf[64 + 8];
	for (size_t off = 0; off < 8; off++)
		for (size_t len = 0; len < 64; len++) {
			// The message moves with off, so it is written anew on each pass. From the second
			// offset on, leftovers of earlier passes lie behind the message, and a hash that read
			// too far would most likely miss its vector.
			for (size_t i = 0; i < len; i++)
				buf[off + i] = (unsigned char)i;
			EXPECT_EQ(k::__siphash_unaligned(buf + off, len, &key), sip_vectors[len])
				<< "len " << len << " off " << off;
		}
}

TEST(Hsiphash, VectorsAtEveryAlignment)
{
	// The key bytes 00 to 07 as two little-endian 32-bit words.
	const k::hsiphash_key_t key = {{0x03020100UL, 0x07060504UL}};
	alignas(8) unsigned char buf[64 + 8];
	for (size_t off = 0; off < 8; off++)
		for (size_t len = 0; len < 64; len++) {
			for (size_t i = 0; i < len; i++)
				buf[off + i] = (unsigned char)i;
			EXPECT_EQ(k::__hsiphash_unaligned(buf + off, len, &key), hsip_vectors[len])
				<< "len " << len << " off " << off;
		}
}

// One xorshift step: it updates x in place and returns the new value. The state must start
// nonzero, because zero maps to itself and the sequence would never leave it.
unsigned long long next(unsigned long long &x)
{
	x ^= x << 13;
	x ^= x >> 7;
	x ^= x << 17;
	return x;
}

TEST(Siphash, FixedWidthFormsMatchBuffer)
{
	// A fixed seed gives the same keys and words on every run, so a failure can be repeated.
	unsigned long long seed = 0x9e3779b97f4a7c15ULL;
	for (int iter = 0; iter < 200; iter++) {
		// Braced initializers are evaluated left to right, so the order of the draws is fixed. As
		// plain function arguments they could be drawn in any order.
		k::siphash_key_t key = {{next(seed), next(seed)}};
		k::u64 w[4] = {next(seed), next(seed), next(seed), next(seed)};
		unsigned char bytes[32];
		std::memcpy(bytes, w, sizeof w); // the host is little-endian, as the target
		// Each fixed-width form must equal the buffer form over the same leading bytes: one word
		// covers 8 bytes, four cover 32.
		EXPECT_EQ(k::siphash_1u64(w[0], &key), k::__siphash_unaligned(bytes, 8, &key));
		EXPECT_EQ(k::siphash_2u64(w[0], w[1], &key), k::__siphash_unaligned(bytes, 16, &key));
		EXPECT_EQ(k::siphash_3u64(w[0], w[1], w[2], &key), k::__siphash_unaligned(bytes, 24, &key));
		EXPECT_EQ(k::siphash_4u64(w[0], w[1], w[2], w[3], &key), k::__siphash_unaligned(bytes, 32, &key));
		k::u32 h[4];
		// h receives the first 16 bytes of w, so h[0] and h[1] are the low and high halves of
		// w[0]. The 32-bit forms can thus be checked against prefixes of the same byte array.
		std::memcpy(h, w, sizeof h);
		EXPECT_EQ(k::siphash_1u32(h[0], &key), k::__siphash_unaligned(bytes, 4, &key));
		EXPECT_EQ(k::siphash_2u32(h[0], h[1], &key), k::__siphash_unaligned(bytes, 8, &key));
		// Twelve bytes are one full 8-byte word plus a 4-byte tail, so the odd counts also check
		// how the last partial word is combined with the length.
		EXPECT_EQ(k::siphash_3u32(h[0], h[1], h[2], &key), k::__siphash_unaligned(bytes, 12, &key));
		EXPECT_EQ(k::siphash_4u32(h[0], h[1], h[2], h[3], &key), k::__siphash_unaligned(bytes, 16, &key));

		// The cast keeps the low bits where unsigned long is narrower than 64 bits; without it the
		// braces would reject the narrowing.
		k::hsiphash_key_t hkey = {{(unsigned long)next(seed), (unsigned long)next(seed)}};
		EXPECT_EQ(k::hsiphash_1u32(h[0], &hkey), k::__hsiphash_unaligned(bytes, 4, &hkey));
		EXPECT_EQ(k::hsiphash_2u32(h[0], h[1], &hkey), k::__hsiphash_unaligned(bytes, 8, &hkey));
		EXPECT_EQ(k::hsiphash_3u32(h[0], h[1], h[2], &hkey), k::__hsiphash_unaligned(bytes, 12, &hkey));
		// The 32-bit hash is held to the same rule, from 4 bytes for one word up to 16 for four.
		EXPECT_EQ(k::hsiphash_4u32(h[0], h[1], h[2], h[3], &hkey),
			  k::__hsiphash_unaligned(bytes, 16, &hkey));
	}
}

TEST(Siphash, EmptyInputDependsOnKey)
{
	// The keys differ in their second word only, so that word must affect the result even with no
	// message. The null pointer also requires that a length of zero reads no data.
	k::siphash_key_t a = {{1, 2}}, b = {{1, 3}};
	EXPECT_NE(k::__siphash_unaligned(nullptr, 0, &a), k::__siphash_unaligned(nullptr, 0, &b));
	k::hsiphash_key_t ha = {{1, 2}}, hb = {{1, 3}};
	EXPECT_NE(k::__hsiphash_unaligned(nullptr, 0, &ha), k::__hsiphash_unaligned(nullptr, 0, &hb));
}

} // namespace
