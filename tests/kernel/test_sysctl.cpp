// The sysctl value handlers: parsing, bounds, the position policy, partial
// and cut reads and writes, the unit conversions and the large bitmap, as
// tables of writes and reads on kernel buffers.
#include <gtest/gtest.h>

#include <string>

#include "arch/logcap.h"
#include "morva/errno.h"
#include "morva/panic.h"
#include "morva/sysctl.h"

namespace k = kernel;

namespace {

// Each test calls a sysctl value handler directly on a table row built over its own variables,
// with no file layer in between. row builds the table entry, write_text and read_text call its
// proc_handler with the text, a length and a position, and io_result carries back what the handler
// left in them. The handlers also depend on the global sysctl_writes_strict, which some tests
// change, so the fixture sets it to 1 before and after each test.
struct io_result {
	int ret;
	size_t count;
	k::loff_t pos;
	std::string text; // what a read produced
};

// The handler takes a writable buffer, so it gets a copy of text. len goes in as the full size and
// comes back as count, which shows a partial write: "1 2 3" into two ints returns 4 of 5 bytes.
io_result write_text(const k::ctl_table &t, const std::string &text, k::loff_t pos = 0)
{
	std::string buf = text;
	size_t len = buf.size();
	k::loff_t p = pos;
	int ret = t.proc_handler(&t, 1, buf.data(), &len, &p);
	return {ret, len, p, ""};
}

// room is the exact buffer size, so a small value forces a cut read. After a failure text is
// empty, whatever length the handler left.
io_result read_text(const k::ctl_table &t, size_t room = 256, k::loff_t pos = 0)
{
	std::string buf(room, '\0');
	size_t len = room;
	k::loff_t p = pos;
	int ret = t.proc_handler(&t, 0, buf.data(), &len, &p);
	return {ret, len, p, buf.substr(0, ret == 0 ? len : 0)};
}

// The row keeps the data pointer, so the variable must outlive it and a test may change the value
// between calls. maxlen counts bytes for the integer handlers, but bits for the bitmap.
k::ctl_table row(const char *name, void *data, int maxlen, k::proc_handler *h, void *min = nullptr,
		 void *max = nullptr)
{
	return {name, data, maxlen, 0644, h, nullptr, min, max};
}

struct Sysctl : ::testing::Test {
	void SetUp() override { k::sysctl_writes_strict = 1; }
	void TearDown() override { k::sysctl_writes_strict = 1; }
};

TEST_F(Sysctl, IntegerWrites)
{
	// Both elements start at -7, so a -7 in v0 or v1 means the write did not touch that element.
	// consumed matters only where ret is 0. "  5\n" consumes 4: two spaces, the digit and the
	// newline.
	const struct {
		const char *text;
		int ret;
		size_t consumed;
		int v0, v1;
	} cases[] = {
		{"  5\n", 0, 4, 5, -7},
		{"\n", -EINVAL, 0, -7, -7},
		{"1 2 3", 0, 4, 1, 2},    // the 3 stays unconsumed
		{"1 x", -EINVAL, 0, 1, -7}, // the first element is stored
		{"0x10", 0, 4, 16, -7},
		{"010", 0, 3, 8, -7},
		{"-", -EINVAL, 0, -7, -7},
		{"5abc", -EINVAL, 0, -7, -7},
		{"123456789012345678901", -EINVAL, 0, -7, -7},
		{"-2147483648", 0, 11, -2147483648, -7},
		{"-2147483649", -EINVAL, 0, -7, -7},
		{"2147483648", -EINVAL, 0, -7, -7},
		{"4 -4\t", 0, 5, 4, -4},
		{"7,8", -EINVAL, 0, -7, -7}, // a comma is no separator
	};
	for (const auto &c : cases) {
		int v[2] = {-7, -7};
		k::ctl_table t = row("vec", v, sizeof(v), k::proc_dointvec);
		io_result r = write_text(t, c.text);
		EXPECT_EQ(r.ret, c.ret) << c.text;
		if (c.ret == 0) {
			EXPECT_EQ(r.count, c.consumed) << c.text;
			EXPECT_EQ(r.pos, (k::loff_t)c.consumed) << c.text;
		}
		EXPECT_EQ(v[0], c.v0) << c.text;
		EXPECT_EQ(v[1], c.v1) << c.text;
	}
}

TEST_F(Sysctl, IntegerReadsArePartialAndOnce)
{
	int v[3] = {12345, -6, 0};
	k::ctl_table t = row("vec", v, sizeof(v), k::proc_dointvec);
	EXPECT_EQ(read_text(t).text, "12345\t-6\t0\n");
	// The cut read moves the position to 2, and a read from there gives nothing, so the rest of
	// the number is never delivered.
	io_result r = read_text(t, 2);
	EXPECT_EQ(r.text, "12");
	EXPECT_EQ(r.pos, 2);
	EXPECT_EQ(read_text(t, 256, 2).count, 0u) << "a read at a non-zero position produces nothing";
	int one = 12345;
	k::ctl_table single = row("one", &one, sizeof(one), k::proc_dointvec);
	EXPECT_EQ(read_text(single, 6).text, "12345\n");
	EXPECT_EQ(read_text(single, 5).text, "12345") << "no room for the newline";
}

TEST_F(Sysctl, WritePositionPolicy)
{
	int v = 1;
	k::ctl_table t = row("strict_test", &v, sizeof(v), k::proc_dointvec);
	// Position 5 plus one byte gives 6: the writer sees success although v keeps its value.
	io_result r = write_text(t, "9", 5);
	EXPECT_EQ(r.ret, 0);
	EXPECT_EQ(r.pos, 6) << "ignored, reported consumed";
	EXPECT_EQ(v, 1);

	k::sysctl_writes_strict = 0;
	// Clears earlier log lines, so a match below must come from the next write.
	logcap::reset();
	EXPECT_EQ(write_text(t, "9", 5).ret, 0);
	EXPECT_EQ(v, 9) << "a write at position 0";
	bool warned = false;
	for (const std::string &l : logcap::lines())
		warned |= l.find("wrote to strict_test when file position was not 0!") != std::string::npos;
	EXPECT_TRUE(warned);

	k::sysctl_writes_strict = -1;
	EXPECT_EQ(write_text(t, "3", 5).ret, 0);
	EXPECT_EQ(v, 3);
}

TEST_F(Sysctl, Bounds)
{
	// The limits are inclusive: -1 equals lo and is accepted, 2 is above hi and is refused.
	int v = 0, lo = -1, hi = 1;
	k::ctl_table t = row("mm", &v, sizeof(v), k::proc_dointvec_minmax, &lo, &hi);
	EXPECT_EQ(write_text(t, "-1").ret, 0);
	EXPECT_EQ(v, -1);
	EXPECT_EQ(write_text(t, "2").ret, -EINVAL);
	EXPECT_EQ(v, -1) << "nothing out of bounds is stored";

	unsigned int u = 5, umin = 2, umax = 10;
	k::ctl_table tu = row("u", &u, sizeof(u), k::proc_douintvec);
	// The sign itself is refused; converted to 32 bits, -1 would otherwise become the valid
	// maximum 4294967295.
	EXPECT_EQ(write_text(tu, "-1").ret, -EINVAL);
	EXPECT_EQ(write_text(tu, "4294967295").ret, 0);
	EXPECT_EQ(u, 4294967295u);
	EXPECT_EQ(write_text(tu, "4294967296").ret, -EINVAL);
	k::ctl_table tum = row("um", &u, sizeof(u), k::proc_douintvec_minmax, &umin, &umax);
	EXPECT_EQ(write_text(tum, "11").ret, -EINVAL);
	io_result r = write_text(tum, " 7 \n");
	EXPECT_EQ(r.ret, 0);
	EXPECT_EQ(r.count, 4u) << "the whole write counts";
	EXPECT_EQ(r.pos, 0) << "the position does not move";
	EXPECT_EQ(u, 7u);
	unsigned int pair[2] = {};
	k::ctl_table tpair = row("pair", pair, sizeof(pair), k::proc_douintvec);
	EXPECT_EQ(write_text(tpair, "1").ret, -EINVAL) << "single values only";

	// With no limits in the row the type's own range applies. 256 has to be refused, because cut
	// to eight bits it would store 0.
	k::u8 b = 3;
	k::ctl_table t8 = row("b", &b, 1, k::proc_dou8vec_minmax);
	EXPECT_EQ(write_text(t8, "256").ret, -EINVAL);
	EXPECT_EQ(write_text(t8, "255").ret, 0);
	EXPECT_EQ(b, 255);
	EXPECT_EQ(read_text(t8).text, "255\n");
	// A maxlen other than one byte is refused for reads as well as writes.
	k::ctl_table t8bad = row("b2", &b, 2, k::proc_dou8vec_minmax);
	EXPECT_EQ(write_text(t8bad, "1").ret, -EINVAL);
	EXPECT_EQ(read_text(t8bad).ret, -EINVAL);

	bool flag = false;
	k::ctl_table tb = row("flag", &flag, 1, k::proc_dobool);
	EXPECT_EQ(write_text(tb, "42").ret, 0);
	EXPECT_TRUE(flag);
	EXPECT_EQ(read_text(tb).text, "1\n");

	unsigned long ul[2] = {}, ulmax = 100;
	k::ctl_table tl = row("ul", ul, sizeof(ul), k::proc_doulongvec_minmax, nullptr, &ulmax);
	EXPECT_EQ(write_text(tl, "5 100").ret, 0);
	EXPECT_EQ(read_text(tl).text, "5\t100\n");
	EXPECT_EQ(write_text(tl, "101").ret, -EINVAL);
	EXPECT_EQ(write_text(tl, "-1").ret, -EINVAL);
}

TEST_F(Sysctl, UnitConversions)
{
	int j = 0;
	k::ctl_table t = row("j", &j, sizeof(j), k::proc_dointvec_jiffies);
	// One second is 100 jiffies here, so 21474837 would become 2147483700, above the largest int,
	// 2147483647.
	EXPECT_EQ(write_text(t, "21474837").ret, -EINVAL);
	EXPECT_EQ(write_text(t, "3").ret, 0);
	EXPECT_EQ(j, 300);
	// Reading rounds down: 299 / 100 gives 2 seconds.
	j = 299;
	EXPECT_EQ(read_text(t).text, "2\n");

	k::ctl_table ms = row("ms", &j, sizeof(j), k::proc_dointvec_ms_jiffies);
	// A jiffy is 10 ms, so 25 ms needs 2.5 jiffies and is stored as 3, which reads back as 30.
	EXPECT_EQ(write_text(ms, "25").ret, 0);
	EXPECT_EQ(j, 3) << "milliseconds round up to whole jiffies";
	EXPECT_EQ(read_text(ms).text, "30\n");

	k::ctl_table uh = row("uh", &j, sizeof(j), k::proc_dointvec_userhz_jiffies);
	EXPECT_EQ(write_text(uh, "250").ret, 0);
	EXPECT_EQ(j, 250);

	// Unsigned-long milliseconds over jiffies: large values neither wrap on
	// write nor on read.
	unsigned long lj = 0;
	k::ctl_table lms = row("lms", &lj, sizeof(lj), k::proc_doulongvec_ms_jiffies_minmax);
	EXPECT_EQ(write_text(lms, "42949673000").ret, -EINVAL) << "does not fit an unsigned long";
	EXPECT_EQ(write_text(lms, "50000000").ret, 0);
	EXPECT_EQ(lj, 5000000u);
	EXPECT_EQ(read_text(lms).text, "50000000\n");
	// Multiplying by 1000 before dividing by 100 would pass through 4300000000, which does not fit
	// in 32 bits.
	lj = 4300000;
	EXPECT_EQ(read_text(lms).text, "43000000\n") << "about 11.9 hours of jiffies and more";
}

TEST_F(Sysctl, Strings)
{
	// Eight bytes hold seven characters and the terminator; a longer write is cut but still
	// succeeds.
	char s[8] = "";
	k::ctl_table t = row("s", s, sizeof(s), k::proc_dostring);
	EXPECT_EQ(write_text(t, "abcdefghij").ret, 0);
	EXPECT_STREQ(s, "abcdefg");
	io_result r = read_text(t);
	EXPECT_EQ(r.text, "abcdefg\n");
	EXPECT_EQ(read_text(t, 256, r.pos).count, 0u);
	// The value ends at the newline, so "cd" is dropped.
	EXPECT_EQ(write_text(t, "ab\ncd").ret, 0);
	EXPECT_STREQ(s, "ab");
	// Strict: continuing at the end appends, beyond it changes nothing.
	EXPECT_EQ(write_text(t, "cd", 2).ret, 0);
	EXPECT_STREQ(s, "abcd");
	EXPECT_EQ(write_text(t, "zz", 9).ret, 0);
	EXPECT_STREQ(s, "abcd");
	k::sysctl_writes_strict = -1;
	EXPECT_EQ(write_text(t, "xy", 3).ret, 0);
	EXPECT_STREQ(s, "xy") << "other policies start over";
}

TEST_F(Sysctl, LargeBitmap)
{
	// The handler expects the address of a pointer to the bitmap, hence the extra variable. The 64
	// bits fill two 32-bit words.
	unsigned long bits[2] = {};
	unsigned long *bitmap = bits;
	k::ctl_table t = row("bm", &bitmap, 64, k::proc_do_large_bitmap);
	EXPECT_EQ(write_text(t, "1-3,5\n").ret, 0);
	// Bits 1, 2, 3 and 5 are 2 + 4 + 8 + 32 = 46, or 0x2e.
	EXPECT_EQ(bits[0], 0x2eu);
	EXPECT_EQ(read_text(t).text, "1-3,5\n");
	EXPECT_EQ(write_text(t, "3-1").ret, -EINVAL);
	EXPECT_EQ(write_text(t, "64").ret, -EINVAL);
	EXPECT_EQ(write_text(t, "7 9").ret, -EINVAL) << "space is no separator";
	EXPECT_EQ(bits[0], 0x2eu) << "failed writes change nothing";
	EXPECT_EQ(write_text(t, "40-41").ret, 0);
	EXPECT_EQ(bits[0], 0u) << "a write at position 0 replaces";
	// Bits 40 and 41 are bits 8 and 9 of the second word: 0x100 + 0x200.
	EXPECT_EQ(bits[1], 0x300u);
	EXPECT_EQ(write_text(t, "0", 6).ret, 0);
	EXPECT_EQ(read_text(t).text, "0,40-41\n") << "a later write adds";
}

TEST_F(Sysctl, TaintAddsBits)
{
	// The taint mask is global and may already have bits set, so the expectations are relative to
	// this value. Writing 0 clears nothing.
	unsigned long before = k::get_taint();
	unsigned long dummy;
	k::ctl_table t = row("tainted", &dummy, sizeof(dummy), k::proc_taint);
	EXPECT_EQ(write_text(t, "0").ret, 0);
	EXPECT_EQ(k::get_taint(), before);
	EXPECT_EQ(write_text(t, "1").ret, 0);
	EXPECT_EQ(k::get_taint(), before | 1);
	EXPECT_EQ(read_text(t).text, std::to_string(before | 1) + "\n");
}

} // namespace
