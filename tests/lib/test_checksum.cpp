// Internet checksums against a plain RFC 1071 reference: every alignment,
// short lengths, the copy forms and the user copy's fault contract.
#include <gtest/gtest.h>
#include <cstring>
#include <vector>

#include "board/board.h"
#include "morva/checksum.h"

namespace k = kernel;

namespace {

// 16-bit one's-complement sum of little-endian words from the first byte.
uint16_t ref_sum(const unsigned char *p, size_t len, uint32_t seed)
{
	uint64_t s = (seed & 0xffff) + (seed >> 16);
	for (size_t i = 0; i + 1 < len; i += 2)
		s += p[i] | p[i + 1] << 8;
	if (len & 1)
		s += p[len - 1];
	while (s >> 16)
		s = (s & 0xffff) + (s >> 16);
	return uint16_t(s);
}

uint16_t folded(k::__wsum s) { return uint16_t(~k::csum_fold(s)); }

std::vector<unsigned char> pattern(size_t n, uint32_t x = 0x9e3779b9)
{
	std::vector<unsigned char> v(n);
	for (auto &b : v) {
		x = x * 1103515245u + 12345u;
		b = (unsigned char)(x >> 16);
	}
	return v;
}

TEST(Checksum, PartialMatchesReferenceAtEveryAlignment)
{
	for (uint32_t seed : {0u, 0xffffffffu, 0x1234fedcu}) {
		for (size_t align = 0; align < 4; align++) {
			for (size_t len = 0; len <= 40; len++) {
				// An exact-size heap block, so ASan catches any overread.
				auto data = pattern(len + align, uint32_t(len * 31 + align));
				std::vector<unsigned char> buf(data);
				const unsigned char *p = buf.data() + align;
				EXPECT_EQ(folded(k::csum_partial(p, int(len), seed)), ref_sum(p, len, seed))
					<< "align " << align << " len " << len;
			}
		}
	}
	// All-0xff data stresses the carries.
	std::vector<unsigned char> ones(1501, 0xff);
	EXPECT_EQ(folded(k::csum_partial(ones.data() + 1, 1500, 0xffffffffu)), ref_sum(ones.data() + 1, 1500, 0xffffffffu));
}

TEST(Checksum, EdgeValues)
{
	unsigned char b = 0xab;
	EXPECT_EQ(k::csum_partial(&b, 0, 0x87654321u), 0x87654321u); // bit for bit
	EXPECT_EQ(folded(k::csum_partial(&b, 1, 0)), 0xab);
	unsigned char dst[4];
	EXPECT_EQ(k::csum_partial_copy_nocheck(&b, dst, 0), 0xffffffffu);
	// IPv6 pseudo-header of zeros adds nothing.
	unsigned char zero[16] = {};
	EXPECT_EQ(folded(k::__csum_ipv6_magic(zero, zero, 0, 0, 0x1234)), 0x1234);
	// UDP pseudo-header: proto 17 as a big-endian word, length 8.
	unsigned char s6[16], d6[16];
	for (int i = 0; i < 16; i++) {
		s6[i] = (unsigned char)(0x20 + i);
		d6[i] = (unsigned char)(0xf0 - i);
	}
	unsigned char hdr[40] = {};
	std::memcpy(hdr, s6, 16);
	std::memcpy(hdr + 16, d6, 16);
	hdr[35] = 8;  // length, network order
	hdr[39] = 17; // next header
	EXPECT_EQ(folded(k::__csum_ipv6_magic(s6, d6, 0x08000000u, 0x11000000u, 0)), ref_sum(hdr, 40, 0));
	EXPECT_EQ(k::csum_add(0xffffffffu, 1), 1u);
	EXPECT_EQ(k::csum_sub(5, 5), 0xffffffffu);
}

TEST(Checksum, CopyFormsCopyAndSum)
{
	for (size_t sa = 0; sa < 4; sa++)
		for (size_t da = 0; da < 4; da++)
			for (size_t len = 0; len <= 40; len++) {
				auto src = pattern(len + sa, uint32_t(len + 7 * sa));
				std::vector<unsigned char> dst(len + da, 0);
				k::__wsum s = k::csum_partial_copy_nocheck(src.data() + sa, dst.data() + da, int(len));
				EXPECT_EQ(folded(s), ref_sum(src.data() + sa, len, 0xffffffffu)) << sa << da << len;
				if (len)
					EXPECT_EQ(0, std::memcmp(dst.data() + da, src.data() + sa, len));
			}
}

class ChecksumUser : public ::testing::Test {
protected:
	board::machine m;
	void SetUp() override { board::user_reset(); }
	void TearDown() override { board::user_reset(); }
	static const void *u(uint32_t a) { return reinterpret_cast<const void *>(uintptr_t(a)); }
};

TEST_F(ChecksumUser, CopyFromUser)
{
	board::user_map(0x10000, 0x1000, board::uprot::read); // next page absent
	auto data = pattern(0x1000);
	ASSERT_TRUE(board::user_poke(0x10000, data.data(), data.size()));
	for (size_t align = 0; align < 4; align++)
		for (size_t len = 0; len <= 40; len++) {
			std::vector<unsigned char> dst(len + 3);
			k::__wsum s = k::csum_and_copy_from_user(u(uint32_t(0x10100 + align)), dst.data() + 3, int(len));
			EXPECT_NE(s, 0u); // success is never 0
			EXPECT_EQ(folded(s), ref_sum(data.data() + 0x100 + align, len, 0xffffffffu));
			EXPECT_EQ(0, std::memcmp(dst.data() + 3, data.data() + 0x100 + align, len));
		}
	// The last page unmapped: 0, with the bytes before it already copied.
	std::vector<unsigned char> dst(64, 0xee);
	EXPECT_EQ(k::csum_and_copy_from_user(u(0x10fe0), dst.data(), 64), 0u);
	EXPECT_EQ(0, std::memcmp(dst.data(), data.data() + 0xfe0, 32));
	// Not user memory at all.
	EXPECT_EQ(k::csum_and_copy_from_user(u(0xbefffff0), dst.data(), 32), 0u);
}

} // namespace
