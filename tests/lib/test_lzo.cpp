// LZO1X and LZO-RLE: known streams, round trips, bounded compression, and
// every decoder error on truncated, extended and crafted input.
#include <gtest/gtest.h>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "morva/lzo.h"

namespace {

using Bytes = std::vector<uint8_t>;
using CompressFn = int (*)(const unsigned char *, size_t, unsigned char *, size_t *, void *);

struct Coder {
	const char *name;
	CompressFn plain;
	CompressFn safe;
	bool rle;
};
const Coder kCoders[] = {
	{"lzo1x", kernel::lzo1x_1_compress, kernel::lzo1x_1_compress_safe, false},
	{"lzorle", kernel::lzorle1x_1_compress, kernel::lzorle1x_1_compress_safe, true},
};

Bytes compress(CompressFn fn, const Bytes &in)
{
	std::vector<unsigned char> wrk(LZO1X_1_MEM_COMPRESS);
	Bytes out(lzo1x_worst_compress(in.size()));
	size_t len = out.size();
	EXPECT_EQ(fn(in.data(), in.size(), out.data(), &len, wrk.data()), LZO_E_OK);
	EXPECT_LE(len, out.size());
	out.resize(len);
	return out;
}

int decompress(const Bytes &in, size_t capacity, Bytes *out)
{
	out->assign(capacity, 0xee);
	size_t len = capacity;
	int r = kernel::lzo1x_decompress_safe(in.data(), in.size(), out->data(), &len);
	out->resize(len);
	return r;
}

Bytes random_bytes(size_t n, unsigned seed)
{
	std::mt19937 g(seed);
	Bytes v(n);
	for (auto &b : v)
		b = (uint8_t)g();
	return v;
}

// Text-like data with many matches at all distances, and long zero runs.
Bytes mixed_data(size_t n, unsigned seed)
{
	std::mt19937 g(seed);
	const char *words[] = {"alpha ", "beta ", "gamma ", "delta ", "kernel ", "page ", "\n"};
	Bytes v;
	while (v.size() < n) {
		unsigned k = g() % 20;
		if (k == 0)
			v.insert(v.end(), g() % 3000, 0);
		else if (k == 1)
			for (int i = 0; i < 50; i++)
				v.push_back((uint8_t)g());
		else if (k == 2 && v.size() > 40000) {
			size_t d = 16385 + g() % 30000, l = 3 + g() % 300;
			for (size_t i = 0; i < l; i++)
				v.push_back(v[v.size() - d]);
		} else {
			const char *w = words[g() % 7];
			v.insert(v.end(), w, w + strlen(w));
		}
	}
	v.resize(n);
	return v;
}

std::vector<Bytes> corpus()
{
	std::vector<Bytes> c;
	c.push_back({});
	for (size_t n : {1u, 2u, 3u, 4u, 17u, 20u, 21u, 22u, 100u})
		c.push_back(random_bytes(n, (unsigned)n));
	c.push_back(Bytes(4096, 0));
	c.push_back(Bytes(100000, 'x'));
	c.push_back(random_bytes(70000, 9));
	c.push_back(mixed_data(49151, 1));
	c.push_back(mixed_data(49152, 2));
	c.push_back(mixed_data(49153, 3));
	c.push_back(mixed_data(300000, 4));
	Bytes pattern(65536);
	for (size_t i = 0; i < pattern.size(); i++)
		pattern[i] = (uint8_t)(i % 7 == 0 ? 0 : i / 1000);
	c.push_back(pattern);
	return c;
}

TEST(Lzo, EmptyInputStreams)
{
	std::vector<unsigned char> wrk(LZO1X_1_MEM_COMPRESS);
	unsigned char out[16];
	size_t len = sizeof(out);
	ASSERT_EQ(kernel::lzo1x_1_compress(nullptr, 0, out, &len, wrk.data()), 0);
	EXPECT_EQ(Bytes(out, out + len), (Bytes{0x11, 0x00, 0x00}));
	len = sizeof(out);
	ASSERT_EQ(kernel::lzorle1x_1_compress(nullptr, 0, out, &len, wrk.data()), 0);
	EXPECT_EQ(Bytes(out, out + len), (Bytes{0x11, 0x01, 0x11, 0x00, 0x00}));
	for (Bytes s : {Bytes{0x11, 0, 0}, Bytes{0x11, 1, 0x11, 0, 0}}) {
		Bytes o;
		EXPECT_EQ(decompress(s, 10, &o), LZO_E_OK);
		EXPECT_TRUE(o.empty());
	}
}

TEST(Lzo, ShortInputsAreOneLiteralRun)
{
	for (size_t n = 1; n <= 20; n++) {
		Bytes in = random_bytes(n, 100 + (unsigned)n);
		Bytes c = compress(kernel::lzo1x_1_compress, in);
		Bytes want = {(uint8_t)(17 + n)};
		want.insert(want.end(), in.begin(), in.end());
		want.insert(want.end(), {0x11, 0, 0});
		EXPECT_EQ(c, want) << n;
		Bytes o;
		EXPECT_EQ(decompress(c, n, &o), LZO_E_OK);
		EXPECT_EQ(o, in);
	}
}

TEST(Lzo, RoundTripsWithBothCodersAndBothForms)
{
	std::vector<unsigned char> wrk(LZO1X_1_MEM_COMPRESS);
	for (const Coder &k : kCoders) {
		for (const Bytes &in : corpus()) {
			SCOPED_TRACE(std::string(k.name) + " size " + std::to_string(in.size()));
			Bytes c = compress(k.plain, in);
			if (k.rle) {
				ASSERT_TRUE(c.size() >= 2 && c[0] == 17 && c[1] == 1);
			}
			Bytes o;
			ASSERT_EQ(decompress(c, in.size(), &o), LZO_E_OK);
			ASSERT_EQ(o, in);

			// The bounded form agrees with an exact-size buffer and fails
			// one byte short without touching the length.
			Bytes s(c.size());
			size_t len = s.size();
			ASSERT_EQ(k.safe(in.data(), in.size(), s.data(), &len, wrk.data()), LZO_E_OK);
			EXPECT_EQ(len, c.size());
			EXPECT_EQ(s, c);
			len = c.size() - 1;
			EXPECT_EQ(k.safe(in.data(), in.size(), s.data(), &len, wrk.data()), LZO_E_OUTPUT_OVERRUN);
			EXPECT_EQ(len, c.size() - 1);
		}
	}
}

TEST(Lzo, CompressesRepetitiveData)
{
	Bytes in = mixed_data(300000, 4);
	EXPECT_LT(compress(kernel::lzo1x_1_compress, in).size(), in.size() / 3);
	EXPECT_LT(compress(kernel::lzo1x_1_compress, Bytes(100000, 'x')).size(), 1000u);
}

// Zero-run instructions: t = 0x18 | (R & 7), 0xFC | trailing, 0xFF, R >> 3.
TEST(Lzo, RleZeroRunsStayWithinTheirLimit)
{
	Bytes zeros(4096, 0);
	Bytes c = compress(kernel::lzorle1x_1_compress, zeros);
	size_t runs = 0, covered = 0;
	for (size_t i = 2; i + 3 < c.size(); i++) {
		if ((c[i] & 0xf8) == 0x18 && (c[i + 1] & 0xfc) == 0xfc && c[i + 2] == 0xff) {
			size_t r = ((c[i] & 7) | (c[i + 3] << 3)) + 4;
			EXPECT_LE(r, 2051u);
			covered += r;
			runs++;
			i += 3;
		}
	}
	EXPECT_GE(runs, 2u);
	EXPECT_GE(covered, 4096u - 30);
	EXPECT_LT(c.size(), 60u);
	Bytes o;
	EXPECT_EQ(decompress(c, zeros.size(), &o), LZO_E_OK);
	EXPECT_EQ(o, zeros);
	// Plain LZO1X has no zero runs: overlapping matches instead.
	Bytes p = compress(kernel::lzo1x_1_compress, zeros);
	EXPECT_LT(p.size(), 60u);
	EXPECT_EQ(decompress(p, zeros.size(), &o), LZO_E_OK);
	EXPECT_EQ(o, zeros);
}

// A far match of distance 16384 + 0x403F and length 264 would, followed by
// three literals, encode as 0x18 0xFF 0xFF ..: the zero-run code. The
// compressor shortens it to 260 (extension byte 251).
TEST(Lzo, RleNeverEmitsAFarMatchThatReadsAsAZeroRun)
{
	std::mt19937 g(1);
	Bytes x(264);
	for (auto &b : x)
		b = (uint8_t)(1 + g() % 255);
	Bytes in(5, 'a');
	in.insert(in.end(), x.begin(), x.end());
	in.push_back(0x01);
	size_t copy2 = 5 + 16384 + 0x403f;
	in.resize(copy2, 0);
	in.insert(in.end(), x.begin(), x.end());
	in.insert(in.end(), {7, 8, 9});
	in.resize(in.size() + 100, 0);

	Bytes c = compress(kernel::lzorle1x_1_compress, in);
	bool shortened = false;
	for (size_t i = 0; i + 3 < c.size(); i++)
		if (c[i] == 0x18 && c[i + 1] == 251 && (c[i + 2] & 0xfc) == 0xfc && c[i + 3] == 0)
			shortened = true;
	EXPECT_TRUE(shortened);
	Bytes o;
	ASSERT_EQ(decompress(c, in.size(), &o), LZO_E_OK);
	EXPECT_EQ(o, in);
}

TEST(Lzo, TruncatedExtendedAndShortOutput)
{
	for (const Coder &k : kCoders) {
		for (const Bytes &in : {mixed_data(60000, 7), random_bytes(1000, 8), Bytes(5000, 0)}) {
			Bytes c = compress(k.plain, in);
			Bytes o;
			for (size_t cut : {1u, 2u, 3u, 10u}) {
				Bytes t(c.begin(), c.end() - cut);
				EXPECT_EQ(decompress(t, in.size(), &o), LZO_E_INPUT_OVERRUN) << k.name << " cut " << cut;
				EXPECT_TRUE(std::equal(o.begin(), o.end(), in.begin())) << "produced bytes are valid";
			}
			Bytes longer = c;
			longer.push_back(0);
			EXPECT_EQ(decompress(longer, in.size(), &o), LZO_E_INPUT_NOT_CONSUMED);
			EXPECT_EQ(o, in);
			EXPECT_EQ(decompress(c, in.size() - 1, &o), LZO_E_OUTPUT_OVERRUN) << k.name;
			EXPECT_LE(o.size(), in.size() - 1);
			EXPECT_TRUE(std::equal(o.begin(), o.end(), in.begin()));
		}
	}
	Bytes o;
	EXPECT_EQ(decompress({0x11, 0}, 10, &o), LZO_E_INPUT_OVERRUN);
	EXPECT_EQ(o.size(), 0u);
}

TEST(Lzo, CraftedStreams)
{
	Bytes o;
	// 4 literals, then a near match of length 3 at distance 5: before the output.
	EXPECT_EQ(decompress({21, 'a', 'b', 'c', 'd', 0x50, 0x00, 0x11, 0, 0}, 100, &o), LZO_E_LOOKBEHIND_OVERRUN);
	EXPECT_EQ(o, (Bytes{'a', 'b', 'c', 'd'}));
	// The same at distance 4 repeats the pattern.
	EXPECT_EQ(decompress({21, 'a', 'b', 'c', 'd', 0x4c, 0x00, 0x11, 0, 0}, 100, &o), LZO_E_OK);
	EXPECT_EQ(o, (Bytes{'a', 'b', 'c', 'd', 'a', 'b', 'c'}));
	// End marker with a length code other than 1.
	EXPECT_EQ(decompress({21, 'a', 'b', 'c', 'd', 0x12, 0, 0}, 100, &o), LZO_E_ERROR);
	EXPECT_EQ(o.size(), 4u);
	// A zero run in a stream without the LZO-RLE header is a far match.
	Bytes rle = {0x11, 0x01, 21, 'a', 'b', 'c', 'd', 0x18, 0xfc, 0xff, 0x01, 0x11, 0, 0};
	EXPECT_EQ(decompress(rle, 100, &o), LZO_E_OK);
	Bytes want = {'a', 'b', 'c', 'd'};
	want.resize(4 + 12, 0);
	EXPECT_EQ(o, want);
	Bytes plain(rle.begin() + 2, rle.end());
	EXPECT_EQ(decompress(plain, 100, &o), LZO_E_LOOKBEHIND_OVERRUN);
	// Zero run larger than the output room.
	EXPECT_EQ(decompress(rle, 10, &o), LZO_E_OUTPUT_OVERRUN);
	EXPECT_EQ(o.size(), 4u);
}

// A length extension of 16843009 zero bytes is refused before any arithmetic
// on it can wrap; the output length is left as it was.
TEST(Lzo, AbsurdLengthExtension)
{
	Bytes s(1 + 16843009 + 1, 0);
	s.back() = 1;
	unsigned char out[8];
	size_t len = sizeof(out);
	EXPECT_EQ(kernel::lzo1x_decompress_safe(s.data(), s.size(), out, &len), LZO_E_ERROR);
	EXPECT_EQ(len, sizeof(out));
}

} // namespace
