// Binary printf: the record layout, and unpacking a record gives the text
// vsnprintf gives for the same format and arguments.
#include <gtest/gtest.h>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string>
#include "fakes/fakes.h"
#include "morva/sprintf.h"

namespace k = kernel;

namespace {

// Holds the outcome of formatting the same arguments directly and by way of a record; words is the
// record length that vbin_printf returned.
struct both {
	int direct_ret, packed_ret, words;
	std::string direct, packed;
};

// Formats once with vsnprintf and once through pack and unpack. outsize must not exceed 512, the
// size of both buffers.
both render(size_t outsize, const char *fmt, ...)
{
	both r;
	char d[512], p[512];
	// The known fill exposes stray writes: a byte stored past the terminator or past outsize in
	// one buffer but not the other breaks the comparison.
	std::memset(d, '#', sizeof d);
	std::memset(p, '#', sizeof p);
	k::u32 rec[256];
	va_list ap, aq;
	va_start(ap, fmt);
	// vsnprintf consumes ap, so the packing call needs its own copy, taken before ap is used.
	va_copy(aq, ap);
	r.direct_ret = k::vsnprintf(d, outsize, fmt, ap);
	r.words = k::vbin_printf(rec, 256, fmt, aq);
	va_end(aq);
	va_end(ap);
	// The record carries no format of its own, so unpacking must use the same fmt that packed it.
	r.packed_ret = k::bstr_printf(p, outsize, fmt, rec);
	// The whole array is copied, not just the text up to the terminator, so that the fill bytes
	// and embedded zero bytes are compared too.
	r.direct.assign(d, sizeof d);
	r.packed.assign(p, sizeof p);
	return r;
}

// The sizes cover text that fits, room for the terminator alone, text that is cut, and no output
// at all. The return value must agree even when the text is cut. The arguments are evaluated once
// per size, so they must have no side effects.
#define EXPECT_SAME(...)                                                         \
	do {                                                                     \
		for (size_t n : {size_t(512), size_t(1), size_t(5), size_t(0)}) { \
			both b_ = render(n, __VA_ARGS__);                        \
			EXPECT_EQ(b_.packed_ret, b_.direct_ret) << #__VA_ARGS__; \
			EXPECT_EQ(b_.packed, b_.direct) << #__VA_ARGS__ << " size " << n; \
		}                                                                \
	} while (0)


TEST(Bprintf, DifferentialCorpus)
{
	int x;
	EXPECT_SAME("plain text");
	EXPECT_SAME("");
	EXPECT_SAME("%d %s", 5, "abc");
	EXPECT_SAME("%c%d", 'q', -7);
	EXPECT_SAME("%5c|%-3c|", 'a', 'b');
	EXPECT_SAME("%c", 0);
	// The values overflow their conversions: 300 becomes 44 as a char and 70000 becomes 4464 as a
	// short, and the record must give the same narrowing.
	EXPECT_SAME("%hhd %hhu %hd %hu", 300, 300, 70000, 70000);
	EXPECT_SAME("%hhd%lld%hd", -1, (long long)INT64_MIN, -2);
	EXPECT_SAME("%c%llu", 'z', ~0ULL);
	EXPECT_SAME("%ld %lu %zd %zu %td", -5L, 5UL, (ssize_t)-6, (size_t)6, (ptrdiff_t)-7);
	EXPECT_SAME("%#x %#o %X %08x %-8x|", 255u, 8u, 0xabcu, 0x12u, 0x34u);
	EXPECT_SAME("%+d % d %.3d %5.2d", 1, 2, 3, 4);
	EXPECT_SAME("%*d|%-*d|%.*d", 6, 1, 4, 2, 3, 3);
	// A negative star width means left-justify with width 6.
	EXPECT_SAME("%*d", -6, 1);
	EXPECT_SAME("%.*s|%*s", 2, "abcdef", 5, "xy");
	// None of these three pointers leads to a string, so packing must cope with them and produce
	// the text that direct formatting gives.
	EXPECT_SAME("%s %s %s", (char *)nullptr, (char *)16, (char *)-22L);
	EXPECT_SAME("%.3s|%8.2s", (char *)nullptr, "hello");
	EXPECT_SAME("100%% %d%%", 5);
	EXPECT_SAME("%px %p", (void *)0x1234, (void *)nullptr);
	EXPECT_SAME("%p:%px", (void *)&x, (void *)&x);
	EXPECT_SAME("%12px|%-12px|", (void *)0xbeef, (void *)0xbeef);
	EXPECT_SAME("a%yb", 1); // unsupported conversion stops both
	EXPECT_SAME("%s then %pQ then %d", "str", (void *)&x, 9); // pre-rendered text
	EXPECT_SAME("%*pQ|%d", 12, (void *)&x, 3);
	EXPECT_SAME("%.*pQ|%d", 3, (void *)&x, 4); // star precision before a pointer
	EXPECT_SAME("%*.*pQ|", 10, 3, (void *)&x);
	// A one-byte value between eight-byte ones makes packing and unpacking agree on the padding
	// after it.
	EXPECT_SAME("%llx%hhx%llx", 0x1122334455667788ULL, 0x99, 0xaabbccddeeff0011ULL);
	EXPECT_SAME("%s%s%s%s", "a", "", "bcd", "efghijklmnop");
}

TEST(Bprintf, RecordLayout)
{
	k::u32 rec[4];
	std::memset(rec, 0xee, sizeof rec);
	// The return value counts 32-bit words: 4 bytes for the int and 4 for "abc" with its
	// terminator make 2.
	EXPECT_EQ(k::bprintf(rec, 4, "%d %s", 5, "abc"), 2);
	EXPECT_EQ(rec[0], 5u);
	EXPECT_EQ(std::memcmp(&rec[1], "abc", 4), 0);

	std::memset(rec, 0xee, sizeof rec);
	// The needed length is still reported as 2 when there is room for one word, so a caller can
	// tell that the record was too short.
	EXPECT_EQ(k::bprintf(rec, 1, "%d %s", 5, "abc"), 2);
	EXPECT_EQ(rec[0], 5u);
	EXPECT_EQ(rec[1], 0xeeeeeeeeu); // beyond the record: untouched

	std::memset(rec, 0xee, sizeof rec);
	// The char takes byte 0 and the int is aligned to 4, which puts it in rec[1] after three bytes
	// of padding.
	EXPECT_EQ(k::bprintf(rec, 4, "%c%d", 'A', 0x01020304), 2);
	const unsigned char *b = reinterpret_cast<const unsigned char *>(rec);
	EXPECT_EQ(b[0], 'A');
	EXPECT_EQ(rec[1], 0x01020304u);

	// 1, 2 and 8 bytes with alignment 1, 2 and 4.
	std::memset(rec, 0xee, sizeof rec);
	EXPECT_EQ(k::bprintf(rec, 4, "%hhd%hd%lld", 1, 2, 0x0000000300000004LL), 3);
	EXPECT_EQ(b[0], 1);
	EXPECT_EQ(b[2] | b[3] << 8, 2);
	// The eight-byte value is stored low half first: 4, then 3. With the leading word that makes 3
	// words.
	EXPECT_EQ(rec[1], 4u);
	EXPECT_EQ(rec[2], 3u);

	// A string that would fill the record to its last byte is not stored.
	std::memset(rec, 0xee, sizeof rec);
	EXPECT_EQ(k::bprintf(rec, 1, "%s", "abc"), 1);
	EXPECT_EQ(rec[0], 0xeeeeeeeeu);
	// One more word of room is enough for the same string to be stored, although it fills just
	// one.
	EXPECT_EQ(k::bprintf(rec, 2, "%s", "abc"), 1);
	EXPECT_EQ(std::memcmp(rec, "abc", 4), 0);

	// Pre-rendered text that does not fit is cut and terminated in the record.
	int x;
	EXPECT_EQ(k::bprintf(rec, 1, "%pQ", (void *)&x), 3); // "(ptrval)" + terminator
	EXPECT_EQ(std::memcmp(rec, "(pt", 4), 0);
	// With no buffer the call merely measures: 9 bytes of text round up to 12, and the int brings
	// it to 16 bytes, or 4 words.
	EXPECT_EQ(k::bprintf(nullptr, 0, "%pQ%d", (void *)&x, 1), 4);
}

TEST(Bprintf, BadSizeWarnsOnce)
{
	// 0x80000000 is one more than INT_MAX. Both calls must return 0 and leave out alone, and the
	// pair adds up to a single warning.
	k::u32 rec[2] = {};
	char out[4] = "xyz";
	fakes::reset_warnings();
	EXPECT_EQ(k::bstr_printf(out, 0x80000000u, "%d", rec), 0);
	EXPECT_EQ(k::bstr_printf(out, 0x80000000u, "%d", rec), 0);
	EXPECT_STREQ(out, "xyz");
	EXPECT_EQ(fakes::warn_count(), 1);
}

} // namespace
