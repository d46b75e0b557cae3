// Strict and lenient integer parsing.
#include <gtest/gtest.h>
#include <cstring>
#include "board/board.h"
#include "fakes/fakes.h"
#include "morva/errno.h"
#include "morva/kstrtox.h"

namespace k = kernel;

namespace {

TEST(Kstrtox, Ull)
{
	// Base 0 takes the radix from the text: "0x1f" is hexadecimal, "010" is octal 8, and "08"
	// fails because 8 is no octal digit. One final newline is accepted, a second is not. In each
	// base the largest 64-bit value passes and the next one up gives -ERANGE.
	struct { const char *s; unsigned base; int rc; unsigned long long v; } cases[] = {
		{"18446744073709551615", 10, 0, ~0ULL},
		{"18446744073709551616", 10, -ERANGE, 0},
		{"99999999999999999999", 10, -ERANGE, 0},
		{"0x", 16, -EINVAL, 0},
		{"0x1f", 0, 0, 31},
		{"0X1F", 16, 0, 31},
		{"1f", 16, 0, 31},
		{"010", 0, 0, 8},
		{"08", 0, -EINVAL, 0},
		{"0", 0, 0, 0},
		{"12\n", 10, 0, 12},
		{"12\n\n", 10, -EINVAL, 0},
		{" 12", 10, -EINVAL, 0},
		{"12 ", 10, -EINVAL, 0},
		{"", 10, -EINVAL, 0},
		{"+", 10, -EINVAL, 0},
		{"+7", 10, 0, 7},
		{"-7", 10, -EINVAL, 0},
		{"101", 2, 0, 5},
		{"102", 2, -EINVAL, 0},
		{"ffffffffffffffff", 16, 0, ~0ULL},
		{"10000000000000000", 16, -ERANGE, 0},
		{"1777777777777777777777", 8, 0, ~0ULL},
		{"2000000000000000000000", 8, -ERANGE, 0},
	};
	for (auto &c : cases) {
		// The sentinel shows that a failed parse leaves the output untouched, so the v column of a
		// failing row is not used.
		unsigned long long v = 12345;
		EXPECT_EQ(k::kstrtoull(c.s, c.base, &v), c.rc) << c.s;
		EXPECT_EQ(v, c.rc ? 12345 : c.v) << c.s;
	}
}

TEST(Kstrtox, Signed)
{
	// The negative side reaches one further than the positive: -9223372036854775808 fits while
	// 9223372036854775808 is out of range. Only one sign may come before the digits.
	struct { const char *s; int rc; long long v; } cases[] = {
		{"-0", 0, 0},
		{"-9223372036854775808", 0, INT64_MIN},
		{"-9223372036854775809", -ERANGE, 0},
		{"9223372036854775807", 0, INT64_MAX},
		{"9223372036854775808", -ERANGE, 0},
		{"+-1", -EINVAL, 0},
		{"--1", -EINVAL, 0},
		{"-+1", -EINVAL, 0},
		{"-", -EINVAL, 0},
		{"-12\n", 0, -12},
	};
	for (auto &c : cases) {
		long long v = 777;
		EXPECT_EQ(k::kstrtoll(c.s, 10, &v), c.rc) << c.s;
		EXPECT_EQ(v, c.rc ? 777 : c.v) << c.s;
	}
}

TEST(Kstrtox, NarrowRanges)
{
	int i;
	EXPECT_EQ(k::kstrtoint("2147483648", 10, &i), -ERANGE);
	EXPECT_EQ(k::kstrtoint("-2147483648", 10, &i), 0);
	EXPECT_EQ(i, INT32_MIN);
	unsigned int u;
	EXPECT_EQ(k::kstrtouint("4294967295", 10, &u), 0);
	EXPECT_EQ(u, 4294967295u);
	EXPECT_EQ(k::kstrtouint("4294967296", 10, &u), -ERANGE);
	unsigned long ul;
	// These checks expect a 32-bit long: 0xffffffff is the highest unsigned value, and -2147483649
	// below lies one under the signed minimum.
	EXPECT_EQ(k::kstrtoul("0xffffffff", 0, &ul), 0);
	EXPECT_EQ(k::kstrtoul("0x100000000", 0, &ul), -ERANGE);
	long l;
	EXPECT_EQ(k::kstrtol("-2147483649", 10, &l), -ERANGE);
	// The 9 must survive the -ERANGE from 256, so a narrow parser has to check the range before it
	// stores.
	k::u8 u8v = 9;
	EXPECT_EQ(k::kstrtou8("256", 10, &u8v), -ERANGE);
	EXPECT_EQ(u8v, 9);
	EXPECT_EQ(k::kstrtou8("255", 10, &u8v), 0);
	EXPECT_EQ(u8v, 255);
	k::s8 s8v;
	EXPECT_EQ(k::kstrtos8("-129", 10, &s8v), -ERANGE);
	EXPECT_EQ(k::kstrtos8("-128", 10, &s8v), 0);
	EXPECT_EQ(s8v, -128);
	k::u16 u16v;
	EXPECT_EQ(k::kstrtou16("65536", 10, &u16v), -ERANGE);
	k::s16 s16v;
	EXPECT_EQ(k::kstrtos16("32767", 10, &s16v), 0);
	EXPECT_EQ(k::kstrtos16("32768", 10, &s16v), -ERANGE);
}

TEST(Kstrtox, Bool)
{
	// The first letter decides, in either case, and the rest is ignored, so "nonsense" reads as
	// no. Only 'o' needs a second letter, to tell "on" from "off"; "o" and "ox" are refused.
	struct { const char *s; int rc; bool v; } cases[] = {
		{"Off", 0, false}, {"oN", 0, true}, {"o", -EINVAL, false}, {"", -EINVAL, false},
		{"yes", 0, true}, {"true", 0, true}, {"nonsense", 0, false}, {"y\n", 0, true},
		{"1", 0, true}, {"0", 0, false}, {"F", 0, false}, {"x", -EINVAL, false},
		{"ox", -EINVAL, false},
	};
	for (auto &c : cases) {
		// Starting from the opposite value exposes a parse that reports success without storing.
		// Failing rows check only the return code.
		bool v = !c.v;
		EXPECT_EQ(k::kstrtobool(c.s, &v), c.rc) << c.s;
		if (!c.rc) {
			EXPECT_EQ(v, c.v) << c.s;
		}
	}
	bool b = true;
	EXPECT_EQ(k::kstrtobool(nullptr, &b), -EINVAL);
}

// User text lives in the board's user address space; "user" pointers are
// numbers there, never host addresses.
class UserText {
public:
	// Maps 0x1000 bytes from base. put_before_hole needs the address right after them to stay
	// unmapped.
	UserText() { board::user_map(base, 0x1000, board::uprot::read); }
	~UserText() { board::user_reset(); }
	// Copies s (without its terminator) to user memory.
	const char *put(const char *s)
	{
		size_t n = std::strlen(s);
		EXPECT_TRUE(board::user_poke(next, s, n));
		const char *u = reinterpret_cast<const char *>(uintptr_t(next));
		// The 8 spare bytes keep neighbouring strings apart, so a count that runs past one text
		// does not reach the next.
		next += n + 8;
		return u;
	}
	// s placed so that its byte at `at` is the first of an absent page.
	const char *put_before_hole(const char *s, size_t at)
	{
		// With at = 2 the text starts at 0x40ffe: two bytes fit below 0x41000 and the third would
		// be the first absent one. Only those two are written.
		u32 a = base + 0x1000 - at;
		EXPECT_TRUE(board::user_poke(a, s, at));
		return reinterpret_cast<const char *>(uintptr_t(a));
	}

private:
	using u32 = board::u32;
	static constexpr u32 base = 0x40000;
	// Address for the next put. It only grows, and put_before_hole neither uses nor moves it.
	u32 next = base;
};

TEST(Kstrtox, FromUser)
{
	UserText u;
	bool b = false;
	EXPECT_EQ(k::kstrtobool_from_user(u.put("yesterday"), 10, &b), 0);
	EXPECT_TRUE(b);
	int i;
	EXPECT_EQ(k::kstrtoint_from_user(u.put("123\n"), 4, 10, &i), 0);
	EXPECT_EQ(i, 123);
	EXPECT_EQ(k::kstrtoint_from_user(u.put("123456"), 3, 10, &i), 0); // count limits the text
	EXPECT_EQ(i, 123);
	// A count beyond the limit is cut: an 8-bit value takes at most 10 bytes,
	// the eleventh is never read.
	k::u8 u8v;
	// The ten bytes taken are "0000000012", hence 12 and not 123.
	EXPECT_EQ(k::kstrtou8_from_user(u.put("00000000123"), 11, 10, &u8v), 0);
	EXPECT_EQ(u8v, 12);
	k::s16 s16v;
	// Sign, sixteen zeros and the '1' make up the 18 bytes; the '2' is cut off, hence -1.
	EXPECT_EQ(k::kstrtos16_from_user(u.put("-000000000000000012"), 19, 10, &s16v), 0); // 18 bytes taken
	EXPECT_EQ(s16v, -1);
	// The count of 4 needs two bytes from the absent page, so the copy itself fails before there
	// is a number to parse.
	EXPECT_EQ(k::kstrtoint_from_user(u.put_before_hole("4567", 2), 4, 10, &i), -EFAULT);
	EXPECT_EQ(k::kstrtoint_from_user(u.put("4567"), 4, 10, &i), 0);
	EXPECT_EQ(i, 4567);
	unsigned long long v;
	// The text has 20 digits, so a count of 21 also takes one byte of the gap that put leaves,
	// which must not read as more text.
	EXPECT_EQ(k::kstrtoull_from_user(u.put("18446744073709551615"), 21, 10, &v), 0);
	EXPECT_EQ(v, ~0ULL);
}

TEST(Kstrtox, DigitLoop)
{
	unsigned long long v;
	// The limit of 2 stops the loop before the third digit: 0xff is 255, and the result is the
	// number of digits used.
	EXPECT_EQ(k::_parse_integer_limit("fff", 16, &v, 2), 2u);
	EXPECT_EQ(v, 255u);
	// Overflow does not stop the scan: all 21 digits are counted, and the flag shares the returned
	// word with the count, so it has to be masked off first.
	unsigned r = k::_parse_integer("184467440737095516150", 10, &v);
	EXPECT_EQ(r & ~KSTRTOX_OVERFLOW, 21u);
	EXPECT_TRUE(r & KSTRTOX_OVERFLOW);
	unsigned base = 0;
	// 'g' is no hexadecimal digit, so "0x" is not taken as a prefix: the leading 0 selects octal
	// and the pointer stays put.
	const char *s = "0xg";
	EXPECT_EQ(k::_parse_integer_fixup_radix(s, &base), s);
	EXPECT_EQ(base, 8u);
}

TEST(Kstrtox, Lenient)
{
	char *end;
	const char *s = "0x";
	// An explicit base 16 skips the bare prefix and ends after the 'x'. Base 0 falls back to
	// octal, reads the 0 and ends at the 'x'.
	EXPECT_EQ(k::simple_strtoull(s, &end, 16), 0u);
	EXPECT_EQ(end, s + 2);
	EXPECT_EQ(k::simple_strtoull(s, &end, 0), 0u);
	EXPECT_EQ(end, s + 1);
	const char *m = "-";
	EXPECT_EQ(k::simple_strtol(m, &end, 10), 0);
	EXPECT_EQ(end, m + 1);
	const char *h = "0x10";
	// The limit counts the prefix too: 2 characters leave no digit, 3 let in the '1'.
	EXPECT_EQ(k::simple_strntoull(h, &end, 16, 2), 0u);
	EXPECT_EQ(end, h + 2);
	EXPECT_EQ(k::simple_strntoull(h, &end, 16, 3), 1u);
	EXPECT_EQ(end, h + 3);
	const char *n = "-42abc";
	EXPECT_EQ(k::simple_strtol(n, &end, 10), -42);
	EXPECT_EQ(end, n + 3);
	EXPECT_EQ(k::simple_strtoll("-0x10", nullptr, 0), -16);
	EXPECT_EQ(k::simple_strtoul("4294967296", nullptr, 10), 0u); // low 32 bits
	EXPECT_EQ(k::simple_strtoull("18446744073709551617", nullptr, 10), 1u); // wraps
}

TEST(Kstrtox, CLibraryStrtoul)
{
	char *end;
	// Two blanks, the sign and "0x1f" make 7 characters, so end lands on the 'z'. The minus
	// negates in unsigned arithmetic.
	const char *s = "  -0x1fz";
	EXPECT_EQ(k::strtoul(s, &end, 0), (unsigned long)-31);
	EXPECT_EQ(end, s + 7);
	const char *o = "0777";
	EXPECT_EQ(k::strtoul(o, &end, 0), 511u);
	const char *x = "0xz";
	// Unlike simple_strtoull above, a prefix without digits is not skipped even in base 16: only
	// the 0 is consumed.
	EXPECT_EQ(k::strtoul(x, &end, 16), 0u);
	EXPECT_EQ(end, x + 1);
	// With no digits at all, end goes back to the very start, before the blanks.
	const char *none = "  q";
	EXPECT_EQ(k::strtoul(none, &end, 10), 0u);
	EXPECT_EQ(end, none);
	// Too large a value saturates here, where simple_strtoul keeps the low bits.
	EXPECT_EQ(k::strtoul("99999999999", &end, 10), ~0UL);
	EXPECT_EQ(k::strtoul("123", nullptr, 10), ::strtoul("123", nullptr, 10));
}

} // namespace
