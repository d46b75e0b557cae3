// LZMA decompressor: images from the host's xz in .lzma format with several
// literal/position settings, known and unknown sizes, hand-encoded streams
// for the distance checks, and damaged input.
#include "test_decompress_helpers.h"
#include "fakes/fakes.h"

using namespace dtest;

namespace {

const std::set<std::string> kMessages = {"bad header", "LZMA data is corrupt", "unexpected EOF"};

// Sets the header's uncompressed-size field.
Bytes with_size(Bytes image, uint64_t size)
{
	for (int i = 0; i < 8; i++)
		image[5 + i] = (uint8_t)(size >> (8 * i));
	return image;
}

// The range encoder, to build streams with chosen symbols.
struct rc_encoder {
	uint64_t low = 0;
	uint32_t range = 0xffffffff;
	uint8_t cache = 0;
	uint64_t cache_size = 1;
	Bytes out;

	void shift_low()
	{
		if ((uint32_t)low < 0xff000000u || (low >> 32) != 0) {
			uint8_t carry = (uint8_t)(low >> 32);
			uint8_t temp = cache;
			do {
				out.push_back((uint8_t)(temp + carry));
				temp = 0xff;
			} while (--cache_size != 0);
			cache = (uint8_t)((uint32_t)low >> 24);
		}
		cache_size++;
		low = (uint32_t)low << 8;
	}
	void bit(uint16_t &p, int b)
	{
		uint32_t bound = (range >> 11) * p;
		if (!b) {
			range = bound;
			p += (2048 - p) >> 5;
		} else {
			low += bound;
			range -= bound;
			p -= p >> 5;
		}
		while (range < (1u << 24)) {
			range <<= 8;
			shift_low();
		}
	}
	void flush()
	{
		for (int i = 0; i < 5; i++)
			shift_low();
	}
};

Bytes header(uint8_t props, uint32_t dict, uint64_t size)
{
	Bytes h = {props};
	for (int i = 0; i < 4; i++)
		h.push_back((uint8_t)(dict >> (8 * i)));
	for (int i = 0; i < 8; i++)
		h.push_back((uint8_t)(size >> (8 * i)));
	return h;
}

// Probability model of the default properties (lc 3, lp 0, pb 2), enough
// for the first symbols of a stream.
struct model {
	std::vector<uint16_t> p = std::vector<uint16_t>(1846 + 0x300 * 8, 1024);
	void literal(rc_encoder &e, uint8_t prev, uint8_t byte)
	{
		uint16_t *lit = p.data() + 1846 + 0x300 * (prev >> 5);
		int m = 1;
		for (int i = 7; i >= 0; i--) {
			int b = (byte >> i) & 1;
			e.bit(lit[m], b);
			m = m * 2 + b;
		}
	}
};

TEST(Unlzma, HostImagesInEveryMode)
{
	const char *tools[] = {"xz --format=lzma -c", "xz --format=lzma -1 -c",
			       "xz --format=lzma --lzma1=preset=6,lc=0,lp=2,pb=0 -c",
			       "xz --format=lzma --lzma1=preset=2,lc=4,lp=0,pb=4 -c", "lzma -9 -c"};
	for (const char *tool : tools) {
		for (const Bytes &in : {text_like(1, 1), text_like(5000, 2), text_like(300000, 3), random_bytes(70000, 4),
					Bytes(200000, 'z')}) {
			Bytes image = run_tool(tool, in);
			for (mode m : all_modes) {
				for (size_t chunk : {0u, 777u}) {
					SCOPED_TRACE(std::string(tool) + " " + mode_name(m) + " " + std::to_string(in.size()));
					run_result r = run(kernel::unlzma, image, m, in.size(), chunk);
					ASSERT_EQ(r.ret, 0) << last_error();
					EXPECT_TRUE(io.errors.empty()) << last_error();
					EXPECT_TRUE(r.out == in);
					// The range decoder may leave the last flushed bytes unread.
					if (m == mode::memory) {
						EXPECT_LE(r.pos, (long)image.size());
						EXPECT_GE(r.pos, (long)image.size() - 4);
					}
				}
			}
		}
	}
}

TEST(Unlzma, SizesAndDictionaryBuffer)
{
	Bytes in = text_like(100000, 5);
	Bytes image = run_tool("xz --format=lzma -c", in);
	ASSERT_EQ(image[5], 0xff) << "xz writes an unknown size";
	// A known size stops there, before the end marker.
	Bytes known = with_size(image, in.size());
	for (mode m : all_modes) {
		run_result r = run(kernel::unlzma, known, m, in.size());
		EXPECT_EQ(r.ret, 0) << last_error();
		EXPECT_EQ(r.out, in);
	}
	Bytes half = with_size(image, 1000);
	run_result r = run(kernel::unlzma, half, mode::fill_flush, 1000);
	EXPECT_EQ(r.ret, 0);
	EXPECT_EQ(r.out, Bytes(in.begin(), in.begin() + 1000));

	// The dictionary (8 MB here) is larger than the output: the private
	// buffer is the output's size and is handed over once.
	r = run(kernel::unlzma, known, mode::input_flush, in.size());
	EXPECT_EQ(r.ret, 0);
	EXPECT_EQ(io.flushes, 1);
	// A small dictionary makes the ring wrap and flush often.
	Bytes small = run_tool("xz --format=lzma --lzma1=preset=6,dict=4KiB -c", in);
	r = run(kernel::unlzma, small, mode::fill_flush, in.size());
	EXPECT_EQ(r.ret, 0) << last_error();
	EXPECT_EQ(r.out, in);
	EXPECT_GE(io.flushes, (int)(in.size() / 4096));
}

TEST(Unlzma, HeaderChecks)
{
	Bytes five(5, 0);
	Bytes bad = header(0xe1, 4096, 0);
	bad.insert(bad.end(), five.begin(), five.end());
	EXPECT_EQ(run(kernel::unlzma, bad, mode::memory, 0).ret, -1);
	EXPECT_EQ(last_error(), "bad header");
	Bytes widest = header(0xe0, 4096, 0); // lc 8, lp 4, pb 4
	widest.insert(widest.end(), five.begin(), five.end());
	for (mode m : all_modes) {
		EXPECT_EQ(run(kernel::unlzma, widest, m, 0).ret, 0) << last_error();
		EXPECT_TRUE(io.errors.empty());
	}
	// Dictionary size 0 counts as 1.
	Bytes zero_dict = header(0x5d, 0, 0);
	zero_dict.insert(zero_dict.end(), five.begin(), five.end());
	EXPECT_EQ(run(kernel::unlzma, zero_dict, mode::fill_flush, 0).ret, 0);
}

// Hand-encoded streams: is-match 1, is-rep 1, rep-G0 0, rep0-long 0 is a
// single byte at distance rep0 = 1, which does not exist yet.
TEST(Unlzma, RepeatedDistanceBeforeAnyOutput)
{
	model md;
	rc_encoder e;
	e.bit(md.p[0], 1);   // is-match, state 0, pos state 0
	e.bit(md.p[192], 1); // is-rep
	e.bit(md.p[204], 0); // rep-G0
	e.bit(md.p[240], 0); // rep0-long: a single byte
	e.flush();
	Bytes s = header(0x5d, 1 << 16, 10);
	s.insert(s.end(), e.out.begin(), e.out.end());
	for (mode m : all_modes) {
		EXPECT_EQ(run(kernel::unlzma, s, m, 10).ret, -1);
		EXPECT_EQ(last_error(), "LZMA data is corrupt") << mode_name(m);
	}

	// After one literal the same symbol is valid: it repeats the byte.
	model ok;
	rc_encoder e2;
	e2.bit(ok.p[0], 0);
	ok.literal(e2, 0, 'Q');
	e2.bit(ok.p[1 + 0 * 16], 1); // is-match at state 0, pos state 1
	e2.bit(ok.p[192], 1);
	e2.bit(ok.p[204], 0);
	e2.bit(ok.p[240 + 1], 0);
	e2.flush();
	Bytes s2 = header(0x5d, 1 << 16, 2);
	s2.insert(s2.end(), e2.out.begin(), e2.out.end());
	run_result r = run(kernel::unlzma, s2, mode::fill_flush, 2);
	EXPECT_EQ(r.ret, 0) << last_error();
	EXPECT_EQ(r.out, (Bytes{'Q', 'Q'}));
}

TEST(Unlzma, TruncatedAndFlushFailures)
{
	Bytes in = text_like(60000, 6);
	Bytes image = run_tool("xz --format=lzma -c", in);
	for (size_t cut : {5u, 13u, 20u, 200u}) {
		Bytes t(image.begin(), image.begin() + cut);
		for (mode m : all_modes) {
			EXPECT_EQ(run(kernel::unlzma, t, m, in.size()).ret, -1) << cut << " " << mode_name(m);
			EXPECT_EQ(last_error(), "unexpected EOF") << cut << " " << mode_name(m);
		}
	}
	Bytes cut(image.begin(), image.end() - 3);
	EXPECT_EQ(run(kernel::unlzma, cut, mode::memory, in.size()).ret, -1);

	Bytes small = run_tool("xz --format=lzma --lzma1=preset=1,dict=4KiB -c", in);
	reset_io(&small);
	io.flush_short = 1;
	Bytes copy = small;
	EXPECT_EQ(kernel::unlzma(copy.data(), (long)copy.size(), nullptr, flush_cb, nullptr, nullptr, error_cb), -1);
	EXPECT_EQ(last_error(), "LZMA data is corrupt");

	copy = image;
	EXPECT_EQ(kernel::unlzma(copy.data(), (long)copy.size(), nullptr, nullptr, nullptr, nullptr, error_cb), -1);

	int live = fakes::live_allocations();
	for (int n = 0; n < 3; n++) {
		reset_io(&image);
		fakes::fail_allocations_after(n);
		EXPECT_EQ(kernel::unlzma(nullptr, 0, fill_cb, flush_cb, nullptr, nullptr, error_cb), -1);
		fakes::fail_allocations_after(-1);
		EXPECT_EQ(last_error(), n == 0 ? "Could not allocate input buffer" : "") << n;
		EXPECT_EQ(fakes::live_allocations(), live);
	}
}

TEST(Unlzma, DamagedImagesFailCleanly)
{
	Bytes in = text_like(150000, 7);
	Bytes image = with_size(run_tool("xz --format=lzma -c", in), in.size());
	// With the size known, memory mode stays inside the output buffer.
	check_damage(kernel::unlzma, image, in.size(), kMessages, false, 3, true);
}

} // namespace
