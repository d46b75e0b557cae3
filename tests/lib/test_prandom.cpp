// taus113 state steps, byte output and seeding.
#include <gtest/gtest.h>
#include <cstring>
#include "morva/prandom.h"
#include "asm/setup.h"

namespace k = kernel;

namespace {

TEST(Prandom, KnownOutputs)
{
	// Values from an independent implementation of the recurrences.
	k::rnd_state s = {0x12345678, 0x9abcdef0, 0x0badf00d, 0xdeadbeef};
	EXPECT_EQ(k::prandom_u32_state(&s), 0x523d3b79u);
	EXPECT_EQ(k::prandom_u32_state(&s), 0x6476ab6au);
	EXPECT_EQ(k::prandom_u32_state(&s), 0xa7850f50u);
	EXPECT_EQ(k::prandom_u32_state(&s), 0x916c777au);
	EXPECT_EQ(s.s1, 0x4f16741du);
	EXPECT_EQ(s.s2, 0xbcdef782u);
	EXPECT_EQ(s.s3, 0xb5ac9b52u);
	EXPECT_EQ(s.s4, 0xd7086fb7u);
}

TEST(Prandom, BytesUseWholeResultsThenOneMore)
{
	k::rnd_state a = {0x12345678, 0x9abcdef0, 0x0badf00d, 0xdeadbeef}, b = a;
	unsigned char buf[9];
	std::memset(buf, 0xee, sizeof buf);
	k::prandom_bytes_state(&a, buf + 1, 7); // unaligned, two steps
	k::u32 w0 = k::prandom_u32_state(&b), w1 = k::prandom_u32_state(&b);
	EXPECT_EQ(std::memcmp(buf + 1, &w0, 4), 0);
	EXPECT_EQ(buf[5], (unsigned char)w1);
	EXPECT_EQ(buf[6], (unsigned char)(w1 >> 8));
	EXPECT_EQ(buf[7], (unsigned char)(w1 >> 16));
	EXPECT_EQ(buf[0], 0xee);
	EXPECT_EQ(buf[8], 0xee);
	EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0); // exactly two steps taken
}

TEST(Prandom, SeedingKeepsEveryComponentAboveItsMinimum)
{
	k::rnd_state st[k::NR_CPUS];
	std::memset(st, 0, sizeof st);
	k::prandom_seed_full_state(st);
	for (unsigned int i = 0; i < k::NR_CPUS; i++) {
		// After 10 discarded steps the state is no longer the raw seed,
		// and a degenerate (zero) component would have stayed zero.
		EXPECT_NE(st[i].s1, 0u);
		EXPECT_NE(st[i].s2, 0u);
		EXPECT_NE(st[i].s3, 0u);
		EXPECT_NE(st[i].s4, 0u);
	}
	EXPECT_NE(std::memcmp(&st[0], &st[1], sizeof st[0]), 0);
}

} // namespace
