// Formatted input: conversions, widths, sets and where parsing stops.
#include <gtest/gtest.h>
#include <cstdarg>
#include <cstring>
#include <string>
#include "morva/sprintf.h"

namespace k = kernel;

namespace {

// For formats the compiler's format checker would reject: the kernel's own
// handling of them is what is under test.
int scan_raw(const char *str, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int r = k::vsscanf(str, fmt, ap);
	va_end(ap);
	return r;
}

TEST(Sscanf, Basics)
{
	int a = 0, b = 0;
	char s[64] = "";
	EXPECT_EQ(k::sscanf("12 abc", "%d %s", &a, s), 2);
	EXPECT_EQ(a, 12);
	EXPECT_STREQ(s, "abc");
	EXPECT_EQ(k::sscanf("abc", "%d", &a), 0);
	EXPECT_EQ(k::sscanf("x=5", "x=%d", &a), 1);
	EXPECT_EQ(a, 5);
	EXPECT_EQ(k::sscanf("y=5", "x=%d", &a), 0);
	EXPECT_EQ(k::sscanf("0x1A", "%i", &a), 1);
	EXPECT_EQ(a, 26);
	EXPECT_EQ(k::sscanf("010", "%i", &a), 1);
	EXPECT_EQ(a, 8);
	unsigned u = 99;
	EXPECT_EQ(k::sscanf("-10", "%u", &u), 0);
	EXPECT_EQ(u, 99u);
	EXPECT_EQ(k::sscanf("+5", "%d", &a), 0);
	EXPECT_EQ(k::sscanf("-5", "%d", &a), 1);
	EXPECT_EQ(a, -5);
	EXPECT_EQ(k::sscanf("12345", "%2d%3d", &a, &b), 2);
	EXPECT_EQ(a, 12);
	EXPECT_EQ(b, 345);
	EXPECT_EQ(k::sscanf("-5", "%1d", &a), 0); // a sign alone cannot fill width 1
	EXPECT_EQ(k::sscanf("ff 17 9", "%x %o %d", &a, &b, &u), 3);
	EXPECT_EQ(a, 255);
	EXPECT_EQ(b, 15);
	EXPECT_EQ(k::sscanf("g", "%x", &a), 0);
	EXPECT_EQ(k::sscanf("8", "%o", &a), 0);
	EXPECT_EQ(k::sscanf("", "%d", &a), 0);
	EXPECT_EQ(scan_raw("5", "", &a), 0);
	EXPECT_EQ(k::sscanf("   7", "%d", &a), 1);
	EXPECT_EQ(a, 7);
}

TEST(Sscanf, Qualifiers)
{
	unsigned char c = 0;
	short h = 0;
	long l = 0;
	long long ll = 0;
	size_t z = 0;
	int guard[2] = {0x5a5a5a5a, 0x5a5a5a5a};
	EXPECT_EQ(k::sscanf("300 70000 -9 -9000000000 77", "%hhu %hd %ld %lld %zu", &c, &h, &l, &ll, &z), 5);
	EXPECT_EQ(c, 44);
	EXPECT_EQ(h, 4464);
	EXPECT_EQ(l, -9);
	EXPECT_EQ(ll, -9000000000LL);
	EXPECT_EQ(z, 77u);
	EXPECT_EQ(guard[0], 0x5a5a5a5a);
	unsigned long long big = 0;
	EXPECT_EQ(k::sscanf("18446744073709551615", "%Lu", &big), 1);
	EXPECT_EQ(big, ~0ULL);
}

TEST(Sscanf, StringsCharsAndSets)
{
	char a[8], b[8], c[8];
	EXPECT_EQ(k::sscanf("00:0a:95", "%2[^:]:%2[^:]:%2[^:]", a, b, c), 3);
	EXPECT_STREQ(a, "00");
	EXPECT_STREQ(b, "0a");
	EXPECT_STREQ(c, "95");
	EXPECT_EQ(scan_raw("abc", "%[abc]", a), 0); // no width
	EXPECT_EQ(scan_raw("abc def", "%*[a-z] %s", a), 0);
	EXPECT_EQ(scan_raw("abc", "%5[", a), 0); // unterminated set
	EXPECT_EQ(scan_raw("abc", "%5[]", a), 0); // empty set
	EXPECT_EQ(k::sscanf("xbc", "%5[abc]", a), 0);
	EXPECT_EQ(k::sscanf("a-ccb", "%7[a-c]", a), 1); // '-' is a member, not a range
	EXPECT_STREQ(a, "a-cc");

	char five[6];
	std::memset(five, '#', sizeof five);
	EXPECT_EQ(k::sscanf("abc", "%5c", five), 1);
	EXPECT_EQ(std::memcmp(five, "abc###", 6), 0);
	EXPECT_EQ(k::sscanf("xy", "%c", five), 1);
	EXPECT_EQ(five[0], 'x');

	char word[8];
	EXPECT_EQ(k::sscanf("  abcdefghij", "%3s", word), 1);
	EXPECT_STREQ(word, "abc");
	EXPECT_EQ(k::sscanf(" \t", " %s", word), 0); // white space only: input ends first
}

TEST(Sscanf, SkipCountAndPercent)
{
	int a = 0, n = -1, m = -1;
	EXPECT_EQ(k::sscanf("skip 42", "%*s %d", &a), 1);
	EXPECT_EQ(a, 42);
	EXPECT_EQ(k::sscanf("12abc", "%d%n", &a, &n), 1);
	EXPECT_EQ(n, 2);
	EXPECT_EQ(k::sscanf("7", "%d%n", &a, &m), 1);
	EXPECT_EQ(m, 1); // "%n" works at the end of the input
	EXPECT_EQ(k::sscanf("50%", "%d%%", &a), 1);
	EXPECT_EQ(k::sscanf("50x", "%d%%%d", &a, &n), 1);
	EXPECT_EQ(scan_raw("5", "%40000d", &a), 0); // width negative as 16-bit
	EXPECT_EQ(scan_raw("5", "%0d", &a), 0);
	EXPECT_EQ(scan_raw("5", "%", &a), 0);
	EXPECT_EQ(scan_raw("5", "%q", &a), 0);
	EXPECT_EQ(scan_raw("5", "%jd", &a), 0); // "j" is no qualifier
}

} // namespace
