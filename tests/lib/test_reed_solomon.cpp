// Reed-Solomon codec: sharing of codecs, parameter checks, encoding bounds,
// correction up to nroots/2 symbol errors and detection beyond.
#include <gtest/gtest.h>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "morva/rslib.h"
#include "morva/errno.h"

using kernel::rs_control;

namespace {

constexpr int kPoly8 = 0x11d;   // x^8 + x^4 + x^3 + x^2 + 1

struct Block {
	std::vector<uint8_t> data;
	std::vector<uint16_t> par;
};

Block encode(rs_control *rs, std::mt19937 &rng, int len, int nroots)
{
	Block b{std::vector<uint8_t>(len), std::vector<uint16_t>(nroots, 0)};
	for (auto &d : b.data)
		d = rng() & 0xff;
	EXPECT_EQ(0, kernel::encode_rs8(rs, b.data.data(), len, b.par.data(), 0));
	return b;
}

// Flip `n` distinct symbols across data and parity; returns their positions.
std::vector<int> corrupt(Block &b, std::mt19937 &rng, int n)
{
	int total = b.data.size() + b.par.size();
	std::vector<int> pos;
	while ((int)pos.size() < n) {
		int p = rng() % total;
		if (std::find(pos.begin(), pos.end(), p) != pos.end())
			continue;
		pos.push_back(p);
		uint8_t flip = 1 + rng() % 255;
		if (p < (int)b.data.size())
			b.data[p] ^= flip;
		else
			b.par[p - b.data.size()] ^= flip;
	}
	return pos;
}

TEST(ReedSolomon, EqualParametersShareOneCodec)
{
	rs_control *a = kernel::init_rs(8, kPoly8, 0, 1, 8);
	rs_control *b = kernel::init_rs(8, kPoly8, 0, 1, 8);
	rs_control *c = kernel::init_rs(8, kPoly8, 1, 1, 8);
	ASSERT_TRUE(a && b && c);
	EXPECT_EQ(a->codec, b->codec);
	EXPECT_NE(a->codec, c->codec);
	EXPECT_EQ(2, a->codec->users);
	kernel::free_rs(a);
	// The tables stay for the remaining user.
	EXPECT_EQ(1, b->codec->users);
	EXPECT_EQ(255, b->codec->index_of[0]);
	kernel::free_rs(b);
	kernel::free_rs(c);
	kernel::free_rs(nullptr);
}

TEST(ReedSolomon, RejectsBadParameters)
{
	struct { int symsize, poly, fcr, prim, nroots; } cases[] = {
		{0, kPoly8, 0, 1, 8},     // no symbol bits
		{8, kPoly8, 256, 1, 8},   // fcr outside the field
		{8, kPoly8, 0, 0, 8},     // prim must be at least 1
		{8, kPoly8, 0, 256, 8},
		{8, kPoly8, 0, 1, 256},   // nroots outside the field
		{8, 0x100, 0, 1, 8},      // x^8: not primitive
		{8, 0x11b, 0, 1, 8},      // irreducible but not primitive
	};
	for (auto &c : cases)
		EXPECT_EQ(nullptr, kernel::init_rs(c.symsize, c.poly, c.fcr, c.prim, c.nroots))
			<< c.symsize << " " << c.poly << " " << c.fcr << " " << c.prim << " " << c.nroots;
}

TEST(ReedSolomon, EncodeLengthBounds)
{
	rs_control *rs = kernel::init_rs(8, kPoly8, 0, 1, 16);
	ASSERT_TRUE(rs);
	std::vector<uint8_t> data(255, 0x5a);
	std::vector<uint16_t> par(16, 0);
	EXPECT_EQ(0, kernel::encode_rs8(rs, data.data(), 255 - 16, par.data(), 0));
	EXPECT_EQ(-ERANGE, kernel::encode_rs8(rs, data.data(), 255 - 16 + 1, par.data(), 0));
	kernel::free_rs(rs);
}

TEST(ReedSolomon, EncodingInPiecesEqualsOneCall)
{
	rs_control *rs = kernel::init_rs(8, kPoly8, 0, 1, 6);
	ASSERT_TRUE(rs);
	std::vector<uint8_t> data(100);
	for (int i = 0; i < 100; i++)
		data[i] = i * 7 + 3;
	std::vector<uint16_t> whole(6, 0), pieces(6, 0);
	kernel::encode_rs8(rs, data.data(), 100, whole.data(), 0);
	kernel::encode_rs8(rs, data.data(), 40, pieces.data(), 0);
	kernel::encode_rs8(rs, data.data() + 40, 60, pieces.data(), 0);
	EXPECT_EQ(whole, pieces);
	kernel::free_rs(rs);
}

TEST(ReedSolomon, CorrectsUpToHalfTheRootsOverManyBlocks)
{
	const int nroots = 8, len = 64;
	rs_control *rs = kernel::init_rs(8, kPoly8, 0, 1, nroots);
	ASSERT_TRUE(rs);
	std::mt19937 rng(1234);
	for (int iter = 0; iter < 10000; iter++) {
		Block good = encode(rs, rng, len, nroots);
		Block bad = good;
		int nerr = rng() % (nroots / 2 + 1);
		corrupt(bad, rng, nerr);
		int ret = kernel::decode_rs8(rs, bad.data.data(), bad.par.data(), len, nullptr, 0,
					     nullptr, 0, nullptr);
		ASSERT_EQ(nerr, ret) << "block " << iter;
		ASSERT_EQ(good.data, bad.data) << "block " << iter;
		ASSERT_EQ(good.par, bad.par) << "block " << iter;
	}
	kernel::free_rs(rs);
}

TEST(ReedSolomon, ReportsFailureBeyondCapability)
{
	const int nroots = 8, len = 64;
	rs_control *rs = kernel::init_rs(8, kPoly8, 0, 1, nroots);
	ASSERT_TRUE(rs);
	std::mt19937 rng(99);
	int failures = 0, trials = 2000;
	for (int iter = 0; iter < trials; iter++) {
		Block good = encode(rs, rng, len, nroots);
		Block bad = good;
		corrupt(bad, rng, nroots / 2 + 1 + rng() % 4);
		Block before = bad;
		int ret = kernel::decode_rs8(rs, bad.data.data(), bad.par.data(), len, nullptr, 0,
					     nullptr, 0, nullptr);
		if (ret == -EBADMSG) {
			failures++;
			// An uncorrectable block is left exactly as received.
			ASSERT_EQ(before.data, bad.data);
			ASSERT_EQ(before.par, bad.par);
		} else {
			// A miscorrection must at least land on a valid code word.
			ASSERT_GT(ret, 0);
			std::vector<uint16_t> par(nroots, 0);
			kernel::encode_rs8(rs, bad.data.data(), len, par.data(), 0);
			ASSERT_EQ(par, bad.par);
			ASSERT_NE(good.data, bad.data);
		}
	}
	EXPECT_GT(failures, trials * 9 / 10);
	kernel::free_rs(rs);
}

TEST(ReedSolomon, ErasuresAndCorrectionReport)
{
	const int nroots = 10, len = 200;
	rs_control *rs = kernel::init_rs(8, kPoly8, 1, 1, nroots);
	ASSERT_TRUE(rs);
	std::mt19937 rng(7);
	Block good = encode(rs, rng, len, nroots);

	// Known erasures: up to nroots of them are correctable.
	Block bad = good;
	int eras[10];
	for (int i = 0; i < nroots; i++) {
		eras[i] = i * 19;
		bad.data[eras[i]] ^= 0x81;
	}
	EXPECT_EQ(nroots, kernel::decode_rs8(rs, bad.data.data(), bad.par.data(), len, nullptr,
					     nroots, eras, 0, nullptr));
	EXPECT_EQ(good.data, bad.data);

	// With corr and eras_pos the data stays as it is and the positions are
	// relative to the start of the data.
	bad = good;
	bad.data[3] ^= 0x10;
	bad.data[150] ^= 0x01;
	Block before = bad;
	int pos[10] = {};
	uint16_t corr[10] = {};
	int n = kernel::decode_rs8(rs, bad.data.data(), bad.par.data(), len, nullptr, 0, pos, 0, corr);
	ASSERT_EQ(2, n);
	EXPECT_EQ(before.data, bad.data);
	std::vector<std::pair<int, int>> got = {{pos[0], corr[0]}, {pos[1], corr[1]}};
	std::sort(got.begin(), got.end());
	EXPECT_EQ((std::vector<std::pair<int, int>>{{3, 0x10}, {150, 0x01}}), got);
	kernel::free_rs(rs);
}

TEST(ReedSolomon, InvertedDataAndGeneratorFunction)
{
	// A field given by a generator function equals the same field given by
	// its polynomial.
	auto next = [](int x) -> int {
		if (x == 0)
			return 1;
		x <<= 1;
		if (x & 0x100)
			x ^= kPoly8;
		return x & 0xff;
	};
	rs_control *f = kernel::init_rs_non_canonical(8, next, 0, 1, 4);
	rs_control *p = kernel::init_rs(8, kPoly8, 0, 1, 4);
	ASSERT_TRUE(f && p);
	EXPECT_NE(f->codec, p->codec);
	EXPECT_EQ(0, memcmp(f->codec->alpha_to, p->codec->alpha_to, 256 * sizeof(uint16_t)));

	// Data stored inverted (erased flash reads as all ones) encodes like its inverse.
	std::vector<uint8_t> data(50), inv(50);
	for (int i = 0; i < 50; i++) {
		data[i] = i;
		inv[i] = ~i;
	}
	std::vector<uint16_t> a(4, 0), b(4, 0);
	kernel::encode_rs8(p, data.data(), 50, a.data(), 0);
	kernel::encode_rs8(p, inv.data(), 50, b.data(), 0xff);
	EXPECT_EQ(a, b);
	inv[10] ^= 0x42;
	EXPECT_EQ(1, kernel::decode_rs8(p, inv.data(), b.data(), 50, nullptr, 0, nullptr, 0xff, nullptr));
	EXPECT_EQ((uint8_t)~10, inv[10]);
	kernel::free_rs(f);
	kernel::free_rs(p);
}

} // namespace
