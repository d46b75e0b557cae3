// String and memory routines: the kernel's own rules where they differ from
// the host library (comparisons return -1/0/1, strscpy's errors), and the
// word-at-a-time paths at unaligned addresses and page ends.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <cstring>
#include <string>
#include <vector>
#include "fakes/fakes.h"
#include "morva/ctype.h"
#include "morva/errno.h"
#include "morva/slab.h"
#include "morva/string.h"

namespace k = kernel;

namespace {

// The table classes bytes above 0x7f as Latin-1, so 0xa0 is both space and printable. Letters
// change case by 0x20, 0xc0 becoming 0xe0, while 0xd7 sits among the capitals without being a
// letter and stays as it is.
TEST(Ctype, TableClasses)
{
	EXPECT_TRUE(k::isspace(' ') && k::isspace('\t') && k::isspace(0xa0));
	EXPECT_FALSE(k::isspace(0x85));
	EXPECT_TRUE(k::isxdigit('F') && k::isxdigit('a') && !k::isxdigit('g'));
	EXPECT_TRUE(k::isprint(0xa0) && k::isprint('~') && !k::isprint(0x7f) && !k::isprint(0x90));
	EXPECT_TRUE(k::isupper(0xc0) && !k::isupper(0xd7) && k::islower(0xff));
	EXPECT_EQ(k::tolower(0xc0), 0xe0);
	EXPECT_EQ(k::tolower(0xd7), 0xd7);
	EXPECT_EQ(k::tolower('Q'), 'q');
	EXPECT_EQ(k::tolower('1'), '1');
}

TEST(String, CompareReturnsSign)
{
	// The "\xff" row holds only if bytes compare as unsigned; as signed char it would be -1 and
	// sort below "a".
	struct { const char *a, *b; int cmp; } cases[] = {
		{"a", "c", -1}, {"c", "a", 1}, {"abc", "abc", 0}, {"ab", "abc", -1},
		{"\xff", "a", 1}, {"", "", 0},
	};
	for (auto &c : cases) {
		EXPECT_EQ(k::strcmp(c.a, c.b), c.cmp) << c.a << " vs " << c.b;
		EXPECT_EQ(k::strncmp(c.a, c.b, 10), c.cmp);
	}
	// The limit decides: three bytes are equal, and the fourth brings x against y.
	EXPECT_EQ(k::strncmp("abcx", "abcy", 3), 0);
	EXPECT_EQ(k::strncmp("abcx", "abcy", 4), -1);
	EXPECT_EQ(k::strncmp("x", "y", 0), 0);
}

TEST(String, CaseInsensitive)
{
	// Unlike strcmp, these return the difference of the lower-cased bytes and not just its sign,
	// so "a" against "C" gives -2.
	EXPECT_EQ(k::strcasecmp("\xc0", "\xe0"), 0);
	EXPECT_EQ(k::strcasecmp("HeLLo", "hello"), 0);
	EXPECT_EQ(k::strcasecmp("a", "C"), 'a' - 'c');
	EXPECT_EQ(k::strncasecmp("abcD", "ABCe", 3), 0);
	EXPECT_EQ(k::strncasecmp("abcD", "ABCe", 4), 'd' - 'e');
	EXPECT_EQ(k::strncasecmp("ab", "abc", 5), 0 - 'c'); // raw bytes at the terminator
	EXPECT_EQ(k::strncasecmp("X", "y", 0), 0);
}

TEST(String, Memcmp)
{
	unsigned char a[37], b[37];
	// The largest value is 36 * 7 = 252, so adding 3 below reaches at most 255 and never wraps;
	// the expected difference is exactly 3 at each position.
	for (int i = 0; i < 37; i++)
		a[i] = b[i] = (unsigned char)(i * 7);
	for (size_t off = 0; off < 4; off++) {
		for (size_t i = 0; i + off < 37; i++) {
			b[off + i] = (unsigned char)(a[off + i] + 3);
			EXPECT_EQ(k::memcmp(a + off, b + off, 37 - off), -3) << off << " " << i;
			EXPECT_EQ(k::memcmp(b + off, a + off, 37 - off), 3);
			// A length of i ends just before the changed byte, so the difference must not be seen.
			EXPECT_EQ(k::memcmp(a + off, b + off, i), 0);
			// Put the byte back, so that one byte differs per round and the final bcmp sees equal
			// arrays.
			b[off + i] = a[off + i];
		}
	}
	EXPECT_EQ(k::bcmp(a, b, 37), 0);
}

TEST(String, CopyMoveSet)
{
	char buf[64];
	for (size_t off = 0; off < 4; off++)
		for (size_t len = 0; len < 40; len++) {
			// The source holds only capitals, so a 'z' right after the copied range shows that the
			// copy stopped in time.
			std::memset(buf, 'z', sizeof buf);
			char src[48];
			for (size_t i = 0; i < sizeof src; i++)
				src[i] = (char)('A' + i % 26);
			// The source offset falls as the destination offset rises, so the two are shifted
			// against each other in each round. The furthest read is byte 3 + 38 = 41 of 48.
			EXPECT_EQ(k::memcpy(buf + off, src + (3 - off), len), buf + off);
			EXPECT_EQ(std::memcmp(buf + off, src + (3 - off), len), 0);
			EXPECT_EQ(buf[off + len], 'z');
		}
	// Overlapping moves in both directions.
	char m[] = "0123456789";
	// The destination lies above the source; a plain ascending copy would overwrite bytes 2 to 5
	// before reading them.
	k::memmove(m + 2, m, 6);
	EXPECT_STREQ(m, "0101234589");
	char n[] = "0123456789";
	// Here the destination lies below the source, and the last three characters keep their old
	// values.
	k::memmove(n, n + 3, 7);
	EXPECT_STREQ(n, "3456789789");

	std::memset(buf, 0, sizeof buf);
	// Bytes 1 to 13 are set; 0 and 14 are the untouched neighbours on either side.
	k::memset(buf + 1, 0x5a, 13);
	EXPECT_EQ(buf[0], 0);
	EXPECT_EQ(buf[14], 0);
	for (int i = 1; i <= 13; i++)
		EXPECT_EQ(buf[i], 0x5a);
	k::u16 w[5] = {};
	// The count is in 16-bit elements, not bytes: four fill w[0] to w[3].
	k::memset16(w, 0xbeef, 4);
	EXPECT_EQ(w[3], 0xbeef);
	EXPECT_EQ(w[4], 0);
}

TEST(String, Strscpy)
{
	char d[8];
	std::memset(d, 'x', sizeof d);
	// With room for one byte only the terminator is written, and the cut is reported as -E2BIG.
	EXPECT_EQ(k::sized_strscpy(d, "hello", 1), -E2BIG);
	EXPECT_EQ(d[0], '\0');
	EXPECT_EQ(d[1], 'x');
	EXPECT_EQ(k::sized_strscpy(d, "abc", 4), 3);
	EXPECT_STREQ(d, "abc");
	std::memset(d, 'x', sizeof d);
	// A size of 3 keeps two characters and the terminator, leaving d[3] alone.
	EXPECT_EQ(k::sized_strscpy(d, "abc", 3), -E2BIG);
	EXPECT_STREQ(d, "ab");
	EXPECT_EQ(d[3], 'x');
	EXPECT_EQ(k::sized_strscpy(d, "abc", 0), -E2BIG);
	// The size comes from the array: seven characters and the terminator fill all 8 bytes, and an
	// eighth character is cut off.
	EXPECT_EQ(k::strscpy(d, "0123456"), 7);
	EXPECT_EQ(k::strscpy(d, "01234567"), -E2BIG);
	EXPECT_STREQ(d, "0123456");

	fakes::reset_warnings();
	// A size beyond the signed int range is refused with a warning; two calls but a count of 1
	// show that it warns once.
	EXPECT_EQ(k::sized_strscpy(d, "a", 0x80000000u), -E2BIG);
	EXPECT_EQ(k::sized_strscpy(d, "a", 0x80000000u), -E2BIG);
	EXPECT_EQ(fakes::warn_count(), 1);
	EXPECT_EQ(fakes::last_warn().file, "lib/string");

	// Every terminator position within a word, at every alignment: the
	// bytes after the copied terminator are never written.
	for (size_t off = 0; off < 4; off++)
		for (size_t len = 0; len < 12; len++) {
			char src[24], dst[24];
			std::memset(src, 'q', sizeof src);
			for (size_t i = 0; i < len; i++)
				src[off + i] = (char)('a' + i);
			src[off + len] = '\0';
			std::memset(dst, '#', sizeof dst);
			EXPECT_EQ(k::sized_strscpy(dst + off, src + off, 16), (ssize_t)len);
			EXPECT_EQ(std::string(dst + off), std::string(src + off));
			for (size_t i = off + len + 1; i < sizeof dst; i++)
				if (i >= off + ((len + 4) & ~3u)) {
					// The check begins at the first multiple of four past the terminator, counted
					// from dst + off. For len 5, (5 + 4) & ~3 is 8, so bytes 6 and 7 of that word
					// are not compared.
					EXPECT_EQ(dst[i], '#') << off << " " << len << " " << i;
				}
		}
}

// A string ending right before an unmapped page: the word reads must stay in
// the source's page (a straddling read would fault here).
TEST(String, StrscpyStopsAtPageEnd)
{
	long page = sysconf(_SC_PAGESIZE);
	char *map = static_cast<char *>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE,
					     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
	ASSERT_NE(map, MAP_FAILED);
	ASSERT_EQ(mprotect(map + page, page, PROT_NONE), 0);
	for (int len = 0; len < 9; len++) {
		// The terminator lands on the last byte of the readable page, and the start moves back one
		// byte per round, passing through each alignment.
		char *s = map + page - len - 1;
		std::memset(s, 'm', len);
		s[len] = '\0';
		char d[32];
		// The size of 32 reaches past the page end, so the limit cannot be what keeps the reads in
		// bounds.
		EXPECT_EQ(k::sized_strscpy(d, s, sizeof d), len);
		EXPECT_EQ(std::string(d), std::string(len, 'm'));
	}
	munmap(map, 2 * page);
}

TEST(String, CopyAndAppend)
{
	char d[16];
	EXPECT_EQ(k::stpcpy(d, "abc"), d + 3);
	EXPECT_STREQ(k::strcat(d, "de"), "abcde");
	char n[8];
	std::memset(n, 'x', sizeof n);
	// The count covers the padding too: two characters and three NULs, with the rest untouched.
	k::strncpy(n, "ab", 5);
	EXPECT_EQ(std::memcmp(n, "ab\0\0\0xxx", 8), 0);
	// The NUL after "abcd" is padding left by the previous call.
	k::strncpy(n, "abcdefgh", 4);
	EXPECT_EQ(std::memcmp(n, "abcd\0xxx", 8), 0); // no terminator added
	std::strcpy(d, "ab");
	EXPECT_STREQ(k::strncat(d, "cdef", 2), "abcd");
	EXPECT_STREQ(k::strncat(d, "zz", 0), "abcd");
	std::strcpy(d, "abc");
	// The result is the length wanted, 3 + 7 = 10, while 6 is the size of the whole buffer and
	// leaves room for five characters.
	EXPECT_EQ(k::strlcat(d, "defghij", 6), 10u);
	EXPECT_STREQ(d, "abcde");
	char p[6];
	k::memcpy_and_pad(p, sizeof p, "xyz", 3, '.');
	EXPECT_EQ(std::memcmp(p, "xyz...", 6), 0);
	// A destination shorter than the data cuts the copy to 2 bytes and gets no padding, so p keeps
	// its contents.
	k::memcpy_and_pad(p, 2, "xyz", 3, '.');
	EXPECT_EQ(std::memcmp(p, "xyz...", 6), 0);
}

TEST(String, Search)
{
	const char *s = "hello, world";
	EXPECT_EQ(k::strlen(s), 12u);
	EXPECT_EQ(k::strnlen(s, 5), 5u);
	EXPECT_EQ(k::strnlen(s, 50), 12u);
	EXPECT_EQ(k::strchr(s, 'o'), s + 4);
	// The terminator counts as part of the string and can be searched for.
	EXPECT_EQ(k::strchr(s, 0), s + 12);
	EXPECT_EQ(k::strchr(s, 'q'), nullptr);
	EXPECT_EQ(k::strrchr(s, 'o'), s + 8);
	EXPECT_EQ(k::strrchr(s, 0), s + 12);
	EXPECT_EQ(k::strchrnul(s, 'q'), s + 12);
	EXPECT_EQ(k::strnchr(s, 4, 'o'), nullptr);
	EXPECT_EQ(k::strnchr(s, 5, 'o'), s + 4);
	const char *ab = "ab";
	// The count may exceed the string; the search still finds the NUL at index 2.
	EXPECT_EQ(k::strnchr(ab, 5, 0), ab + 2);
	// Without a match within the count, the result is the end of the searched range, not null.
	EXPECT_EQ(k::strnchrnul(s, 3, 'o'), s + 3);
	EXPECT_EQ(k::strnchrnul(s, 30, 'w'), s + 7);
	EXPECT_EQ(k::strstr(s, "world"), s + 7);
	EXPECT_EQ(k::strstr(s, ""), s);
	EXPECT_EQ(k::strstr(s, "worlds"), nullptr);
	// "world" occupies bytes 7 to 11, so 11 bytes miss its last letter and 12 include it.
	EXPECT_EQ(k::strnstr(s, "world", 11), nullptr);
	EXPECT_EQ(k::strnstr(s, "world", 12), s + 7);
	EXPECT_EQ(k::strspn(s, "hel"), 4u);
	EXPECT_EQ(k::strcspn(s, ", "), 5u);
	EXPECT_EQ(k::strpbrk(s, "wr"), s + 7);
	char m[] = "aaab";
	EXPECT_EQ(k::memscan(m, 'b', 4), m + 3);
	// On a miss memscan returns the end of the area, where memchr returns null.
	EXPECT_EQ(k::memscan(m, 'c', 4), m + 4);
	EXPECT_EQ(k::memchr(m, 'b', 3), nullptr);
	EXPECT_EQ(k::memchr(m, 'b', 4), m + 3);
}

TEST(String, MemchrInv)
{
	// The fixed alignment makes start cover each offset within an 8-byte word, so a mismatch can
	// fall in the head, the middle or the tail.
	alignas(8) unsigned char buf[64];
	for (size_t start = 0; start < 9; start++)
		for (size_t len = 0; len < 40; len++) {
			std::memset(buf, 0x33, sizeof buf);
			EXPECT_EQ(k::memchr_inv(buf + start, 0x33, len), nullptr);
			for (size_t d = 0; d < len; d++) {
				buf[start + d] = 0x34;
				EXPECT_EQ(k::memchr_inv(buf + start, 0x33, len), buf + start + d)
					<< start << " " << len << " " << d;
				buf[start + d] = 0x33;
			}
		}
}

TEST(String, Strsep)
{
	char str[] = "a,b;;c";
	char *p = str;
	// strsep cuts str in place and moves p past each delimiter. Two adjacent delimiters yield an
	// empty token, and p becomes null after the last one.
	std::vector<std::string> parts;
	while (char *t = k::strsep(&p, ",;"))
		parts.push_back(t);
	EXPECT_EQ(parts, (std::vector<std::string>{"a", "b", "", "c"}));
	EXPECT_EQ(p, nullptr);
	EXPECT_EQ(k::strsep(&p, ","), nullptr);
}

TEST(StringHelpers, TrimReplaceSysfs)
{
	char a[] = "   ";
	EXPECT_STREQ(k::strim(a), "");
	char b[] = "  x y \n";
	char *t = k::strim(b);
	// Leading spaces are skipped by moving the returned pointer; trailing ones are cut in the
	// buffer itself. Anything that must be freed needs the original pointer.
	EXPECT_EQ(t, b + 2);
	EXPECT_STREQ(t, "x y");
	char e[] = "";
	EXPECT_STREQ(k::strim(e), "");
	EXPECT_STREQ(k::skip_spaces(" \t\v x"), "x");
	char r[] = "a/b/c";
	EXPECT_STREQ(k::strreplace(r, '/', '!'), "a!b!c");

	// One trailing newline is ignored on either side, but not two.
	EXPECT_TRUE(k::sysfs_streq("on\n", "on"));
	EXPECT_TRUE(k::sysfs_streq("on", "on\n"));
	EXPECT_FALSE(k::sysfs_streq("on\n\n", "on"));
	EXPECT_FALSE(k::sysfs_streq("on", "off"));
	EXPECT_TRUE(k::sysfs_streq("", "\n"));

	// The null at index 2 ends the search even though the count of 4 would reach "auto".
	const char *const modes[] = {"off", "on", nullptr, "auto"};
	EXPECT_EQ(k::__sysfs_match_string(modes, 4, "on\n"), 1);
	EXPECT_EQ(k::__sysfs_match_string(modes, 4, "auto"), -EINVAL); // stops at NULL
	EXPECT_EQ(k::match_string(modes, 4, "off"), 0);
	EXPECT_EQ(k::match_string(modes, 4, "off\n"), -EINVAL);
}

TEST(StringHelpers, KstrdupAndReplace)
{
	// The source is a literal, so the replacement must happen in the copy, which the caller frees.
	char *s = k::kstrdup_and_replace("a-b-c", '-', '_', GFP_KERNEL);
	ASSERT_NE(s, nullptr);
	EXPECT_STREQ(s, "a_b_c");
	k::kfree(s);
}

} // namespace
