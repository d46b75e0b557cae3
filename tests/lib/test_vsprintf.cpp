// The printf engine: conversions, widths, bounded output, the one-time
// warnings and the allocating forms.
#include <gtest/gtest.h>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string>
#include "fakes/fakes.h"
#include "morva/slab.h"
#include "morva/sprintf.h"
#include "format_check.h"

namespace k = kernel;

namespace {

using format_check::fmt;
using format_check::out;

TEST(Vsprintf, Integers)
{
	EXPECT_FMT("12345", "%d", 12345);
	// The sign counts towards the width and comes before the zeros: one sign and four digits make
	// five characters.
	EXPECT_FMT("-0042", "%05d", -42);
	// Precision counts digits only, so the plus sign comes on top of the three.
	EXPECT_FMT("+007", "%+.3d", 7);
	EXPECT_FMT(" 7", "% d", 7);
	EXPECT_FMT("-7", "% d", -7);
	EXPECT_FMT("ffffffff", "%x", -1);
	EXPECT_FMT("4294967295", "%u", -1);
	// The argument is cut to 8 bits before printing: 300 - 256 = 44. In the same way %hd below
	// gives 70000 - 65536 = 4464.
	EXPECT_FMT("44", "%hhd", 300);
	EXPECT_FMT("-1", "%hhd", 255);
	EXPECT_FMT("255", "%hhu", -1);
	EXPECT_FMT("4464", "%hd", 70000);
	EXPECT_FMT("-9223372036854775808", "%lld", (long long)INT64_MIN);
	EXPECT_FMT("18446744073709551615", "%llu", ~0ULL);
	EXPECT_FMT("100000000", "%llu", 100000000ULL);
	EXPECT_FMT("1000000000000", "%llu", 1000000000000ULL);
	EXPECT_FMT("12345678901234567", "%Lu", 12345678901234567ULL);
	EXPECT_FMT("-2147483648", "%ld", (long)INT32_MIN);
	EXPECT_FMT("4294967295", "%lu", 0xffffffffUL);
	EXPECT_FMT("-5", "%zd", (ssize_t)-5);
	// size_t is 32 bits wide here, so -5 becomes 2^32 - 5. The %lu and %px cases rely on the same
	// word size.
	EXPECT_FMT("4294967291", "%zu", (size_t)-5);
	EXPECT_FMT("-3", "%td", (ptrdiff_t)-3);
	// Zero with precision 0 still prints a digit, where standard C prints nothing. The next line
	// differs from standard C too, by keeping the 0x prefix for zero.
	EXPECT_FMT("0", "%.0d", 0);
	EXPECT_FMT("0x0", "%#x", 0);
	EXPECT_FMT("0", "%#o", 0);
	EXPECT_FMT("017", "%#o", 15);
	EXPECT_FMT("0XAB", "%#X", 0xab);
	// The prefix is part of the width: two characters for 0x leave four digits, so 0xab gets two
	// zeros. Without the zero flag the padding goes before the prefix.
	EXPECT_FMT("0x00ab", "%#06x", 0xab);
	EXPECT_FMT("  0xab", "%#6x", 0xab);
	EXPECT_FMT("0xab  ", "%-#6x", 0xab);
	// Left justification overrides the zero flag, so the padding is spaces on the right.
	EXPECT_FMT("-42   |", "%-06d|", -42);
	EXPECT_FMT("   00042", "%8.5d", 42);
	EXPECT_FMT("1", "%i", 1);
	EXPECT_FMT("deadbeefcafe", "%llx", 0xdeadbeefcafeULL);
}

// The host's own snprintf supplies the expected text, first for values on either side of a digit
// or word boundary, then for a pseudo-random series.
TEST(Vsprintf, DecimalWriterMatchesReference)
{
	// Boundaries of the 8-digit and 16-bit-split writers.
	const unsigned long long vals[] = {
		0, 9, 10, 99, 100, 9999, 10000, 99999999, 100000000, 4294967295ULL,
		4294967296ULL, 999999999999ULL, 1000000000000ULL, 281474976710655ULL,
		281474976710656ULL, 10000000000000000000ULL, 18446744073709551615ULL,
	};
	for (unsigned long long v : vals) {
		char want[32];
		::snprintf(want, sizeof want, "%llu", v);
		EXPECT_FMT(want, "%llu", v);
	}
	unsigned long long x = 1;
	for (int i = 0; i < 2000; i++) {
		x = x * 6364136223846793005ULL + 1442695040888963407ULL;
		// The growing shift leaves from 64 down to 1 significant bits, so short and long numbers
		// are both covered; unshifted values would nearly all have 19 or 20 digits.
		unsigned long long v = x >> (i % 64);
		char want[32];
		::snprintf(want, sizeof want, "%llu", v);
		ASSERT_EQ(fmt("%llu", v).text, want);
	}
}

TEST(Vsprintf, CharsAndStrings)
{
	EXPECT_FMT("    x", "%5c", 'x');
	EXPECT_FMT("x    ", "%-5c", 'x');
	EXPECT_FMT("    x", "%05c", 'x');
	EXPECT_FMT("abc", "%.3s", "abcdef");
	EXPECT_FMT("     abc", "%8.3s", "abcdef");
	EXPECT_FMT("ab   |", "%-5s|", "ab");
	EXPECT_FMT("", "%.0s", "abc");
	EXPECT_FMT("(null)", "%s", (char *)nullptr);
	// The placeholder is treated like any other string, so precision cuts it and, below, width
	// pads it.
	EXPECT_FMT("(nu", "%.3s", (char *)nullptr);
	// A very low address and an error value such as -12 are reported as text instead of being read
	// as strings.
	EXPECT_FMT("(efault)", "%s", (char *)16);
	EXPECT_FMT("(efault)", "%s", (char *)-12L);
	EXPECT_FMT("  (null)", "%8s", (char *)nullptr);
	EXPECT_FMT("%", "%5%");
	EXPECT_FMT("a%b", "a%%b");
	EXPECT_FMT("", "");
}

TEST(Vsprintf, StarArguments)
{
	// A negative star width means left justification with its absolute value, here 6.
	EXPECT_FMT("1     |", "%*d|", -6, 1);
	EXPECT_FMT("     1|", "%*d|", 6, 1);
	EXPECT_FMT("0", "%.*d", -1, 0);
	EXPECT_FMT("00042", "%.*d", 5, 42);
	EXPECT_FMT("  ab", "%*.*s", 4, 2, "abc");

	fakes::reset_warnings();
	out o = fmt("%*d", 9000000, 1);
	// The width is clamped to 2^23 - 1, and the return value is the full length the output would
	// need, however little was stored.
	EXPECT_EQ(o.ret, 8388607);
	EXPECT_EQ(fakes::warn_count(), 1);
	EXPECT_EQ(fakes::last_warn().text, "field width 9000000 too large");
	o = fmt("%*d", 9000000, 1);
	EXPECT_EQ(o.ret, 8388607);
	// The same warning is given once, so the count stays at 1 although the width is clamped again.
	// Precision has its own warning, which raises the count to 2 below.
	EXPECT_EQ(fakes::warn_count(), 1);

	o = fmt("%.*d", 40000, 1);
	EXPECT_EQ(o.ret, 32767);
	EXPECT_EQ(fakes::warn_count(), 2);
	EXPECT_EQ(fakes::last_warn().text, "precision 40000 too large");
}

TEST(Vsprintf, BoundedOutput)
{
	// With size 0 nothing is written, so a null buffer is allowed and the call just measures the
	// output.
	EXPECT_EQ(k::snprintf(nullptr, 0, "%d", 12345), 5);
	char b[8];
	std::memset(b, 'x', sizeof b);
	EXPECT_EQ(k::snprintf(b, 3, "%d", 12345), 5);
	// Size 3 holds two digits and the NUL; the bytes beyond it must keep their fill.
	EXPECT_EQ(std::memcmp(b, "12\0xxxxx", 8), 0);
	// scnprintf returns the characters actually stored, without the NUL, where snprintf returns
	// the full length. With size 0 it therefore returns 0.
	EXPECT_EQ(k::scnprintf(b, 3, "%d", 12345), 2);
	EXPECT_EQ(k::scnprintf(b, 0, "%d", 12345), 0);
	EXPECT_EQ(k::scnprintf(b, 8, "%d", 12345), 5);
	std::memset(b, 'x', sizeof b);
	const char *empty = "";
	EXPECT_EQ(k::snprintf(b, 1, empty), 0);
	EXPECT_EQ(b[0], '\0');
	EXPECT_EQ(b[1], 'x');

	// A right-justified string that only partly fits: the window keeps the
	// leading spaces and the start of the text.
	for (size_t n = 1; n <= 8; n++) {
		std::memset(b, 'x', sizeof b);
		EXPECT_EQ(k::snprintf(b, n, "%6s", "abc"), 6);
		// One byte of n goes to the NUL: n = 5 leaves three spaces and the letter a, while the
		// return value stays 6.
		EXPECT_EQ(std::string(b), std::string("   abc").substr(0, n - 1)) << n;
	}
	// Cut in the middle of a number, a literal and a padded char.
	std::memset(b, 'x', sizeof b);
	// The full text is ab00003, 7 characters, of which three fit before the NUL.
	EXPECT_EQ(k::snprintf(b, 4, "ab%05d", 3), 7);
	EXPECT_STREQ(b, "ab0");
	EXPECT_EQ(k::snprintf(b, 4, "%5c", 'q'), 5);
	EXPECT_STREQ(b, "   ");

	fakes::reset_warnings();
	std::memset(b, 'x', sizeof b);
	// A size above INT_MAX is refused with a warning: the result is 0 and not even a NUL is
	// stored.
	EXPECT_EQ(k::snprintf(b, 0x80000000u, "%d", 1), 0);
	EXPECT_EQ(b[0], 'x');
	EXPECT_EQ(fakes::warn_count(), 1);

	// sprintf's window reaches past the top of the address space from a
	// stack buffer; the end is clamped instead of wrapping.
	char big[32];
	EXPECT_EQ(k::sprintf(big, "%s-%u", "top", 7u), 5);
	EXPECT_STREQ(big, "top-7");
}

TEST(Vsprintf, UnsupportedConversionStops)
{
	fakes::reset_warnings();
	// Output ends at the bad conversion, so the c after it is not printed either.
	EXPECT_FMT("ab", "ab%yc", 1);
	EXPECT_EQ(fakes::warn_count(), 1);
	EXPECT_EQ(fakes::last_warn().text, "Please remove unsupported %y in format string\n");
	EXPECT_EQ(fakes::last_warn().file, "lib/vsprintf");
	// Once per site: further bad conversions still stop, silently.
	EXPECT_FMT("x", "x%");
	EXPECT_FMT("y", "y%l");
	// %n counts as unsupported, so nothing is stored through its pointer, which is null here.
	EXPECT_FMT("z", "z%n", (int *)nullptr);
	EXPECT_EQ(fakes::warn_count(), 1);
}

TEST(Vsprintf, Pointers)
{
	EXPECT_FMT("00001234", "%px", (void *)0x1234);
	// An explicit width replaces the default of eight zero-padded digits and pads with spaces.
	EXPECT_FMT("    1234", "%8px", (void *)0x1234);
	EXPECT_FMT("deadbeef:", "%px:", (void *)0xdeadbeef);
	// Null and error values print raw; other pointers show no address
	// before the hash key exists.
	EXPECT_FMT("00000000", "%p", (void *)nullptr);
	EXPECT_FMT("fffffff4", "%p", (void *)-12L);
	int x;
	EXPECT_FMT("(ptrval)", "%p", (void *)&x);
	// All letters after "%p" belong to the conversion.
	EXPECT_FMT("(ptrval)-", "%pQRS-", (void *)&x);
}

TEST(Vsprintf, HashedPointers)
{
	int x, y;
	// A fixed key, marked as filled, lets the test compute the same hash itself. Without the flag,
	// %p would print (ptrval) as in the test above.
	k::ptr_key = {{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL}};
	k::filled_random_ptr_key = true;
	char want[16];
	::snprintf(want, sizeof want, "%08x",
		   (unsigned)k::siphash_1u32((k::u32)(uintptr_t)&x, &k::ptr_key));
	EXPECT_FMT(want, "%p", (void *)&x);
	EXPECT_EQ(fmt("%p", (void *)&x).text, fmt("%p", (void *)&x).text);
	EXPECT_NE(fmt("%p", (void *)&x).text, fmt("%p", (void *)&y).text);
	char wide[24];
	::snprintf(wide, sizeof wide, "%16x", (unsigned)k::siphash_1u32((k::u32)(uintptr_t)&x, &k::ptr_key));
	EXPECT_EQ(fmt("%16p", (void *)&x).text, wide); // a width pads with spaces
	EXPECT_FMT("00000000", "%p", (void *)nullptr);

	k::debug_boot_weak_hash = 1;
	EXPECT_FMT("e80f8647", "%p", (void *)0x10001); // 0x10001 * 0x61c88647 mod 2^32
	k::debug_boot_weak_hash = 0;
	k::no_hash_pointers = true;
	EXPECT_FMT("00010001", "%p", (void *)0x10001);
	k::no_hash_pointers = false;
	// These switches are globals, so they are put back; the Pointers test expects (ptrval), which
	// needs the key unmarked.
	k::filled_random_ptr_key = false;
}

// Passes its own arguments on through %pV, which takes the address of a format and argument list
// pair. Both vaf and inner must stay alive until snprintf returns, and each list needs its own
// va_end.
int nested(char *buf, size_t n, const char *f, ...)
{
	va_list ap;
	va_start(ap, f);
	va_list inner;
	va_copy(inner, ap);
	k::va_format vaf = {f, &inner};
	int r = k::snprintf(buf, n, "[%pV]", &vaf);
	va_end(inner);
	va_end(ap);
	return r;
}

TEST(Vsprintf, NestedFormat)
{
	char b[32];
	EXPECT_EQ(nested(b, sizeof b, "%d-%s", 5, "five"), 8);
	EXPECT_STREQ(b, "[5-five]");
	// The nested text is bounded by the outer buffer, yet the result is still the full 8: six
	// characters and two brackets.
	EXPECT_EQ(nested(b, 4, "%d-%s", 5, "five"), 8);
	EXPECT_STREQ(b, "[5-");
	EXPECT_EQ(k::snprintf(b, sizeof b, "%pV", (void *)nullptr), 6);
	EXPECT_STREQ(b, "(null)");
}

TEST(Vsprintf, NumToStr)
{
	char b[8];
	std::memset(b, 'x', sizeof b);
	EXPECT_EQ(k::num_to_str(b, 8, 0, 3), 3);
	// num_to_str adds no NUL: the byte after the digits keeps its fill. The return value is the
	// only record of the length.
	EXPECT_EQ(std::memcmp(b, "  0xxxxx", 8), 0);
	// When the width or the digits exceed the size, the result is 0 instead of a cut number.
	EXPECT_EQ(k::num_to_str(b, 2, 0, 3), 0);
	EXPECT_EQ(k::num_to_str(b, 8, 1234567, 0), 7);
	EXPECT_EQ(std::memcmp(b, "1234567x", 8), 0);
	EXPECT_EQ(k::num_to_str(b, 6, 1234567, 0), 0);
}

// Turns variable arguments into the va_list that kvasprintf takes. The caller owns the result and
// frees it with kfree.
char *kas(const char *f, ...)
{
	va_list ap;
	va_start(ap, f);
	char *p = k::kvasprintf(GFP_KERNEL, f, ap);
	va_end(ap);
	return p;
}

const char *kas_const(const char *f, ...)
{
	va_list ap;
	va_start(ap, f);
	const char *p = k::kvasprintf_const(GFP_KERNEL, f, ap);
	va_end(ap);
	return p;
}

TEST(Vsprintf, AllocatingForms)
{
	char *p = k::kasprintf(GFP_KERNEL, "%s-%03d", "dev", 7);
	ASSERT_NE(p, nullptr);
	EXPECT_STREQ(p, "dev-007");
	EXPECT_EQ(k::ksize(p), 64u); // the smallest kmalloc class
	k::kfree(p);
	p = kas("%llu", 42ULL);
	ASSERT_NE(p, nullptr);
	EXPECT_STREQ(p, "42");
	k::kfree(p);

	const char *c = kas_const("plain");
	EXPECT_STREQ(c, "plain");
	// The string may be constant storage rather than an allocation, so it is released with
	// kfree_const, which handles both.
	k::kfree_const(c);
	c = kas_const("%s", "arg");
	EXPECT_STREQ(c, "arg");
	k::kfree_const(c);
	c = kas_const("%s!", "arg");
	EXPECT_STREQ(c, "arg!");
	k::kfree_const(c);

	fakes::fail_allocations_after(0);
	EXPECT_EQ(k::kasprintf(GFP_KERNEL, "%d", 1), nullptr);
	// Turns the forced failure off again, since it would otherwise carry over into later tests.
	fakes::fail_allocations_after(-1);
}

} // namespace
