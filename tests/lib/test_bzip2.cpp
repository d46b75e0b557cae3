// bzip2 decompressor: host-tool images in every mode, hand-built blocks for
// the header and table checks, CRC failures, and damaged input.
#include "test_decompress_helpers.h"
#include "fakes/fakes.h"
#include "morva/crc32.h"

using namespace dtest;

namespace {

const std::set<std::string> kMessages = {"Data integrity error when decompressing.", "Compressed file ends unexpectedly"};

// Data with runs of exactly 4 (encoded with a repeat count of 0), of 5-300,
// and plain text.
Bytes run_data(size_t n, unsigned seed)
{
	std::mt19937 g(seed);
	Bytes v;
	while (v.size() < n) {
		unsigned k = g() % 6;
		uint8_t c = (uint8_t)('a' + g() % 4);
		size_t len = k == 0 ? 4 : k == 1 ? 5 + g() % 300 : 1 + g() % 3;
		v.insert(v.end(), len, c);
	}
	v.resize(n);
	return v;
}

struct bit_writer {
	Bytes out;
	int nbits = 0;
	void put(uint32_t v, int n)
	{
		for (int i = n - 1; i >= 0; i--) {
			if (nbits % 8 == 0)
				out.push_back(0);
			if ((v >> i) & 1)
				out.back() |= (uint8_t)(0x80 >> (nbits % 8));
			nbits++;
		}
	}
};

// One level-1 block over the byte values in 'bytes', with every code of
// length 'len' (so a symbol's code is its number), then the end marker.
struct block_spec {
	std::vector<uint8_t> bytes = {'a', 'b'};
	int groups = 2;
	int selectors = 1;
	std::vector<int> selector_ones = {0};
	int len = 2;
	std::vector<int> symbols; // RUNA 0, RUNB 1, literal mtf+1, EOB appended
	uint32_t block_crc = 0;
	uint32_t stream_crc = 0;
	bool randomised = false;
	uint32_t orig_ptr = 0;
};

Bytes build(const block_spec &b)
{
	bit_writer w;
	for (char c : std::string("BZh1"))
		w.put((uint8_t)c, 8);
	w.put(0x314159, 24);
	w.put(0x265359, 24);
	w.put(b.block_crc, 32);
	w.put(b.randomised, 1);
	w.put(b.orig_ptr, 24);
	uint16_t used = 0;
	for (uint8_t c : b.bytes)
		used |= (uint16_t)(0x8000 >> (c / 16));
	w.put(used, 16);
	for (int r = 0; r < 16; r++) {
		if (!(used & (0x8000 >> r)))
			continue;
		uint16_t m = 0;
		for (uint8_t c : b.bytes)
			if (c / 16 == r)
				m |= (uint16_t)(0x8000 >> (c % 16));
		w.put(m, 16);
	}
	w.put(b.groups, 3);
	w.put(b.selectors, 15);
	for (int ones : b.selector_ones) {
		for (int i = 0; i < ones; i++)
			w.put(1, 1);
		w.put(0, 1);
	}
	int sym_count = (int)b.bytes.size() + 2;
	for (int g = 0; g < b.groups; g++) {
		w.put(b.len, 5);
		for (int s = 0; s < sym_count; s++)
			w.put(0, 1);
	}
	for (int s : b.symbols)
		w.put(s, b.len);
	w.put(sym_count - 1, b.len); // end of block
	w.put(0x177245, 24);
	w.put(0x385090, 24);
	w.put(b.stream_crc, 32);
	return w.out;
}

// Bijective base-2 digits (RUNA = 0 weighs 1, RUNB = 1 weighs 2) of a run.
std::vector<int> run_symbols(uint32_t n)
{
	std::vector<int> d;
	while (n) {
		if (n & 1) {
			d.push_back(0);
			n = (n - 1) / 2;
		} else {
			d.push_back(1);
			n = (n - 2) / 2;
		}
	}
	return d;
}

int decode(const Bytes &image, Bytes *out = nullptr)
{
	run_result r = run(kernel::bunzip2, image, mode::fill_flush, 0);
	if (out)
		*out = r.out;
	return r.ret;
}

TEST(Bunzip2, HostImagesInEveryMode)
{
	for (const char *tool : {"bzip2 -1 -c", "bzip2 -9 -c"}) {
		for (const Bytes &in : {run_data(1, 1), run_data(4096, 2), run_data(250000, 3), text_like(400000, 4),
					random_bytes(120000, 5)}) {
			Bytes image = run_tool(tool, in);
			for (mode m : all_modes) {
				for (size_t chunk : {0u, 333u}) {
					SCOPED_TRACE(std::string(tool) + " " + mode_name(m) + " " + std::to_string(in.size()));
					run_result r = run(kernel::bunzip2, image, m, in.size(), chunk);
					ASSERT_EQ(r.ret, 0) << last_error();
					EXPECT_TRUE(io.errors.empty());
					EXPECT_TRUE(r.out == in);
					if (m == mode::memory)
						EXPECT_EQ(r.pos, (long)image.size());
				}
			}
		}
	}
}

TEST(Bunzip2, EmptyStreamsAndHeaders)
{
	Bytes empty = run_tool("bzip2 -c", {});
	Bytes out;
	EXPECT_EQ(decode(empty, &out), 0);
	EXPECT_TRUE(out.empty());
	Bytes level1 = {'B', 'Z', 'h', '1', 0x17, 0x72, 0x45, 0x38, 0x50, 0x90, 0, 0, 0, 0};
	EXPECT_EQ(decode(level1, &out), 0);
	EXPECT_TRUE(out.empty());
	for (uint8_t c : {'0', 'a', ':'}) {
		Bytes bad = level1;
		bad[3] = c;
		EXPECT_EQ(decode(bad), -2);
		EXPECT_TRUE(io.errors.empty());
	}
	Bytes junk = level1;
	junk[4] = 0x18; // neither block nor end marker
	EXPECT_EQ(decode(junk), -2);
}

TEST(Bunzip2, TableChecks)
{
	block_spec ok;
	ok.symbols = {2, 0}; // 'b', then a run of one 'b'
	EXPECT_EQ(decode(build(ok)), -1) << "decodes; only the CRC is wrong";
	EXPECT_EQ(last_error(), "Data integrity error when decompressing.");

	block_spec r = ok;
	r.randomised = true;
	EXPECT_EQ(decode(build(r)), -7);
	for (int groups : {1, 7}) {
		block_spec g = ok;
		g.groups = groups;
		EXPECT_EQ(decode(build(g)), -5) << groups;
	}
	block_spec s = ok;
	s.selectors = 0;
	s.selector_ones = {};
	EXPECT_EQ(decode(build(s)), -5);
	block_spec ones = ok;
	ones.selector_ones = {2}; // as many 1-bits as groups
	EXPECT_EQ(decode(build(ones)), -5);
	ones.selector_ones = {1};
	EXPECT_EQ(decode(build(ones)), -1);
	block_spec few = ok;
	few.symbols.assign(60, 2); // 61 symbols need two selectors
	EXPECT_EQ(decode(build(few)), -5);
	block_spec origin = ok;
	origin.orig_ptr = 5; // beyond the two bytes of the block
	EXPECT_EQ(decode(build(origin)), -5);
	origin.orig_ptr = 100000; // beyond the buffer
	EXPECT_EQ(decode(build(origin)), -5);
	EXPECT_TRUE(io.errors.empty());
}

// A zero run as long as the whole buffer is refused; one that fills it
// exactly after another byte is accepted (and then fails only its CRC).
TEST(Bunzip2, ZeroRunLimits)
{
	block_spec full;
	full.len = 5;
	full.selectors = 32767;
	full.selector_ones.assign(32767, 0);
	full.symbols = run_symbols(100000);
	EXPECT_EQ(decode(build(full)), -5);

	block_spec exact = full;
	exact.symbols = {2}; // one 'b'
	for (int d : run_symbols(99999))
		exact.symbols.push_back(d);
	EXPECT_EQ(decode(build(exact)), -1);
	EXPECT_EQ(last_error(), "Data integrity error when decompressing.");

	block_spec over = exact;
	over.symbols = {2, 2};
	for (int d : run_symbols(99999))
		over.symbols.push_back(d);
	EXPECT_EQ(decode(build(over)), -5);
}

// Finds the end-of-stream marker (48 bits, not byte aligned) from the end.
size_t eos_bit(const Bytes &b)
{
	auto bit = [&](size_t i) { return (b[i / 8] >> (7 - i % 8)) & 1; };
	const uint64_t marker = 0x177245385090ull;
	for (size_t start = b.size() * 8 - 80; start > 32; start--) {
		uint64_t v = 0;
		for (int i = 0; i < 48; i++)
			v = (v << 1) | bit(start + i);
		if (v == marker)
			return start;
	}
	return 0;
}

TEST(Bunzip2, CrcFailures)
{
	Bytes in = text_like(8192, 6); // two whole 4096-byte output chunks
	Bytes image = run_tool("bzip2 -c", in);

	Bytes bad_block = image;
	bad_block[12] ^= 0x40; // the block's stored CRC
	Bytes out;
	EXPECT_EQ(decode(bad_block, &out), -1);
	EXPECT_EQ(last_error(), "Data integrity error when decompressing.");
	EXPECT_EQ(out, in) << "the block's output is still produced";

	size_t eos = eos_bit(image);
	ASSERT_GT(eos, 0u);
	Bytes bad_stream = image;
	size_t flip = eos + 48 + 7;
	bad_stream[flip / 8] ^= (uint8_t)(0x80 >> (flip % 8));
	EXPECT_EQ(decode(bad_stream, &out), -1);
	EXPECT_EQ(last_error(), "Data integrity error when decompressing.");
	EXPECT_EQ(out, in);
	run_result r = run(kernel::bunzip2, bad_stream, mode::memory, in.size());
	EXPECT_EQ(r.ret, -1);

	// Only the first of two streams is decoded.
	Bytes two = image;
	Bytes other = run_tool("bzip2 -c", text_like(1000, 7));
	two.insert(two.end(), other.begin(), other.end());
	EXPECT_EQ(decode(two, &out), 0);
	EXPECT_EQ(out, in);
}

TEST(Bunzip2, CallbackAndAllocationFailures)
{
	Bytes in = text_like(100000, 8);
	Bytes image = run_tool("bzip2 -c", in);
	reset_io(&image);
	io.flush_short = 1;
	Bytes copy = image;
	EXPECT_EQ(kernel::bunzip2(copy.data(), (long)copy.size(), nullptr, flush_cb, nullptr, nullptr, error_cb), -4);
	EXPECT_EQ(last_error(), "Compressed file ends unexpectedly");

	reset_io(&image);
	EXPECT_EQ(kernel::bunzip2(copy.data(), (long)copy.size(), nullptr, nullptr, nullptr, nullptr, error_cb), -6);
	EXPECT_EQ(last_error(), "Could not allocate output buffer");

	const char *expected[] = {"Could not allocate output buffer", "Could not allocate input buffer", "", ""};
	int live = fakes::live_allocations();
	for (int n = 0; n < 4; n++) {
		reset_io(&image);
		fakes::fail_allocations_after(n);
		EXPECT_EQ(kernel::bunzip2(nullptr, 0, fill_cb, flush_cb, nullptr, nullptr, error_cb), -6);
		fakes::fail_allocations_after(-1);
		EXPECT_EQ(last_error(), expected[n]) << n;
		EXPECT_EQ(fakes::live_allocations(), live);
	}
}

TEST(Bunzip2, DamagedImagesFailCleanly)
{
	Bytes in = text_like(150000, 9);
	// Memory mode writes without bound: a damaged block can expand past any
	// buffer, which the convention leaves to the caller.
	check_damage(kernel::bunzip2, run_tool("bzip2 -c", in), in.size(), kMessages, false, 5, false);
}

} // namespace
