// CRC library: catalogue check values, seeds, alignment independence, the
// CRC-32 shift/combine, and agreement with bitwise references and zlib.
#include <gtest/gtest.h>
#include <zlib.h>
#include <cstring>
#include <random>
#include <vector>

#include "morva/crc16.h"
#include "morva/crc-itu-t.h"
#include "morva/crc32.h"
#include "morva/crc32c.h"
#include "morva/crc64.h"
#include "morva/crc-t10dif.h"

namespace {

// Checks the 16, 32 and 64 bit CRC routines against known check values, slow bitwise references,
// zlib and each other. The digits here feed the check values; the other data comes from
// random_bytes with fixed seeds, so a failure repeats. The tests also rely on who inverts the
// register: the crc32 and crc32c routines leave that to the caller, hence the ~ at both ends,
// while crc64_rocksoft does it inside.
const unsigned char kCheck[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};

// Bit-at-a-time references, independent of the table construction.
uint32_t ref_reflected32(uint32_t crc, const uint8_t *p, size_t n, uint32_t poly)
{
	// The reflected form takes each byte in at the low end and shifts right, so the polynomial is
	// written bit-reversed: 0xEDB88320 is 0x04C11DB7 read backwards. There is no inversion here,
	// so the seed and result are the raw register.
	while (n--) {
		crc ^= *p++;
		for (int k = 0; k < 8; k++)
			crc = (crc >> 1) ^ ((crc & 1) ? poly : 0);
	}
	return crc;
}

uint32_t ref_msb32(uint32_t crc, const uint8_t *p, size_t n, uint32_t poly)
{
	while (n--) {
		// The cast comes before the shift because a byte of 0x80 or more, promoted to int, would
		// shift into the sign bit.
		crc ^= (uint32_t)*p++ << 24;
		for (int k = 0; k < 8; k++)
			crc = (crc << 1) ^ ((crc & 0x80000000u) ? poly : 0);
	}
	return crc;
}

std::vector<uint8_t> random_bytes(size_t n, unsigned seed)
{
	// The output of mt19937 is fixed by the C++ standard, so a seed gives the same bytes on each
	// platform.
	std::mt19937 g(seed);
	std::vector<uint8_t> v(n);
	for (auto &b : v)
		b = (uint8_t)g();
	return v;
}

TEST(Crc, CheckValues)
{
	EXPECT_EQ(kernel::crc16(0, kCheck, 9), 0xBB3D);
	EXPECT_EQ(kernel::crc_itu_t(0, kCheck, 9), 0x31C3);
	EXPECT_EQ(kernel::crc_t10dif(kCheck, 9), 0xD0DB);
	EXPECT_EQ(~kernel::crc32_le(~0u, kCheck, 9), 0xCBF43926u);
	EXPECT_EQ(~kernel::__crc32c_le(~0u, kCheck, 9), 0xE3069283u);
	EXPECT_EQ(~kernel::crc32c(~0u, kCheck, 9), 0xE3069283u);
	EXPECT_EQ(~kernel::crc32_be(~0u, kCheck, 9), 0xFC891918u);
	EXPECT_EQ(kernel::crc64_be(0, kCheck, 9), 0x6C40DF5F0B497347ull);
	EXPECT_EQ(kernel::crc64_rocksoft(kCheck, 9), 0xAE8B14860A799888ull);
	// The generic routine takes a finished CRC as its seed, and 0 stands for no data yet.
	EXPECT_EQ(kernel::crc64_rocksoft_generic(0, kCheck, 9), 0xAE8B14860A799888ull);
}

TEST(Crc, LengthZeroReturnsSeed)
{
	// The pointer is valid and the byte nonzero, so a routine that read it despite length 0 would
	// show a changed seed.
	const uint8_t b = 0x5a;
	for (uint32_t seed : {0u, 1u, 0x1234u, 0xffffu}) {
		EXPECT_EQ(kernel::crc16((uint16_t)seed, &b, 0), (uint16_t)seed);
		EXPECT_EQ(kernel::crc_itu_t((uint16_t)seed, &b, 0), (uint16_t)seed);
		EXPECT_EQ(kernel::crc_t10dif_update((uint16_t)seed, &b, 0), (uint16_t)seed);
	}
	for (uint32_t seed : {0u, 0xdeadbeefu, ~0u}) {
		EXPECT_EQ(kernel::crc32_le(seed, &b, 0), seed);
		EXPECT_EQ(kernel::__crc32c_le(seed, &b, 0), seed);
		EXPECT_EQ(kernel::crc32_be(seed, &b, 0), seed);
		EXPECT_EQ(kernel::crc32c(seed, &b, 0), seed);
	}
	for (uint64_t seed : {0ull, 0x0123456789abcdefull, ~0ull}) {
		EXPECT_EQ(kernel::crc64_be(seed, &b, 0), seed);
		// The inversions on entry and exit cancel when no byte lies between them, so the seed
		// comes back here as well.
		EXPECT_EQ(kernel::crc64_rocksoft_generic(seed, &b, 0), seed);
		EXPECT_EQ(kernel::crc64_rocksoft_update(seed, &b, 0), seed);
	}
}

// The slice-by-8 body against bitwise references and zlib, over lengths and
// every leading misalignment.
TEST(Crc, Crc32AgreesWithReferencesAtEveryAlignment)
{
	auto data = random_bytes(1100, 7);
	// Eight consecutive offsets cover each address modulo 8, wherever the vector's storage starts.
	// The furthest read ends at 7 + 1000 = 1007, within the 1100 bytes.
	for (size_t off = 0; off < 8; off++) {
		// The lengths sit just below, at and above multiples of 8, so the bytewise head and tail
		// are tried with and without whole words between them.
		for (size_t len : {0u, 1u, 3u, 7u, 8u, 9u, 15u, 16u, 17u, 63u, 64u, 100u, 1000u}) {
			const uint8_t *p = data.data() + off;
			// The product wraps modulo 2^32, giving each length its own seed, so an error that
			// cancels for 0 or ~0 still shows.
			uint32_t seed = 0x9e3779b9u * (uint32_t)(len + 1);
			EXPECT_EQ(kernel::crc32_le(seed, p, len), ref_reflected32(seed, p, len, 0xEDB88320u)) << off << " " << len;
			EXPECT_EQ(kernel::__crc32c_le(seed, p, len), ref_reflected32(seed, p, len, 0x82F63B78u)) << off << " " << len;
			EXPECT_EQ(kernel::crc32_be(seed, p, len), ref_msb32(seed, p, len, 0x04C11DB7u)) << off << " " << len;
			// zlib inverts inside and starts from 0, so our side adds both inversions to match.
			EXPECT_EQ(~kernel::crc32_le(~0u, p, len), (uint32_t)::crc32(0, p, (uInt)len)) << off << " " << len;
		}
	}
}

TEST(Crc, OtherWidthsDoNotDependOnAlignment)
{
	auto data = random_bytes(300, 11);
	const uint8_t *base = data.data() + 8;
	for (size_t off = 1; off < 8; off++) {
		std::vector<uint8_t> copy(data.begin() + 8, data.begin() + 8 + 200);
		// The same 200 bytes are placed off bytes into a fresh buffer, so just the address differs
		// between the two calls.
		std::vector<uint8_t> shifted(off + 200);
		memcpy(shifted.data() + off, copy.data(), 200);
		const uint8_t *p = shifted.data() + off;
		EXPECT_EQ(kernel::crc16(0x1111, p, 200), kernel::crc16(0x1111, base, 200));
		EXPECT_EQ(kernel::crc_itu_t(0x2222, p, 200), kernel::crc_itu_t(0x2222, base, 200));
		EXPECT_EQ(kernel::crc_t10dif(p, 200), kernel::crc_t10dif(base, 200));
		EXPECT_EQ(kernel::crc64_be(5, p, 200), kernel::crc64_be(5, base, 200));
		EXPECT_EQ(kernel::crc64_rocksoft(p, 200), kernel::crc64_rocksoft(base, 200));
	}
}

// Incremental updates compose: each routine continues the register.
TEST(Crc, IncrementalUpdatesCompose)
{
	auto d = random_bytes(257, 3);
	// Cuts at 0 and 257 leave one part empty, which must act as a no-op.
	for (size_t cut : {0u, 1u, 100u, 256u, 257u}) {
		const uint8_t *p = d.data();
		size_t rest = d.size() - cut;
		EXPECT_EQ(kernel::crc16(kernel::crc16(0, p, cut), p + cut, rest), kernel::crc16(0, p, d.size()));
		EXPECT_EQ(kernel::crc_t10dif_update(kernel::crc_t10dif(p, cut), p + cut, rest), kernel::crc_t10dif(p, d.size()));
		// The first result is a finished, inverted CRC; the update undoes that inversion before it
		// continues.
		EXPECT_EQ(kernel::crc64_rocksoft_update(kernel::crc64_rocksoft(p, cut), p + cut, rest),
			  kernel::crc64_rocksoft(p, d.size()));
		EXPECT_EQ(kernel::crc32_be(kernel::crc32_be(~0u, p, cut), p + cut, rest), kernel::crc32_be(~0u, p, d.size()));
	}
}

// CRC(A||B) = shift(CRC(A), len B) ^ CRC(B from 0), for every split.
TEST(Crc, ShiftCombinesAtEverySplit)
{
	auto d = random_bytes(73, 5);
	const uint32_t seed = 0xffffffffu;
	uint32_t whole_le = kernel::crc32_le(seed, d.data(), d.size());
	uint32_t whole_c = kernel::__crc32c_le(seed, d.data(), d.size());
	// At split 73 the second part is empty: b is 0 and a shift by 0 must return a unchanged.
	for (size_t split = 0; split <= d.size(); split++) {
		size_t lb = d.size() - split;
		uint32_t a = kernel::crc32_le(seed, d.data(), split);
		// The second part starts from 0 because the seed is already carried by a. Seeding both
		// would count it twice after the xor.
		uint32_t b = kernel::crc32_le(0, d.data() + split, lb);
		EXPECT_EQ(kernel::crc32_le_shift(a, lb) ^ b, whole_le) << split;
		EXPECT_EQ(kernel::crc32_le_combine(a, b, lb), whole_le) << split;
		uint32_t ac = kernel::__crc32c_le(seed, d.data(), split);
		uint32_t bc = kernel::__crc32c_le(0, d.data() + split, lb);
		EXPECT_EQ(kernel::__crc32c_le_shift(ac, lb) ^ bc, whole_c) << split;
	}
	// Long zero extensions: the shift equals running the CRC over zero bytes.
	std::vector<uint8_t> zeros(100000, 0);
	// These lengths include whole powers of two and ones with odd bytes left over. The largest
	// equals the size of zeros and can't grow without it.
	for (size_t n : {4u, 5u, 1024u, 4099u, 100000u}) {
		EXPECT_EQ(kernel::crc32_le_shift(0x12345678u, n), kernel::crc32_le(0x12345678u, zeros.data(), n)) << n;
		EXPECT_EQ(kernel::__crc32c_le_shift(0x12345678u, n), kernel::__crc32c_le(0x12345678u, zeros.data(), n)) << n;
	}
}

TEST(Crc, TransformParametersReadFallbackWithoutAnImplementation)
{
	char page[4096];
	// Filling the page with x makes the string comparison fail unless the call writes its own
	// terminator. The returned 9 counts eight letters and the newline, not the terminator.
	memset(page, 'x', sizeof(page));
	EXPECT_EQ(kernel::crc_t10dif_transform_show(page, nullptr), 9);
	EXPECT_STREQ(page, "fallback\n");
	memset(page, 'x', sizeof(page));
	EXPECT_EQ(kernel::crc64_rocksoft_transform_show(page, nullptr), 9);
	EXPECT_STREQ(page, "fallback\n");
}

} // namespace
