// UUIDs, base64 and glob patterns.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "morva/base64.h"
#include "morva/errno.h"
#include "morva/glob.h"
#include "morva/uuid.h"

namespace k = kernel;

namespace {

// One text, two layouts. A uuid keeps the bytes in text order; a guid stores its first three
// fields little-endian, so 00112233 becomes 33 22 11 00 and 4455 becomes 55 44, while the last
// eight bytes are the same in both.
TEST(Uuid, ParseAndValidate)
{
	const char *text = "00112233-4455-6677-8899-aAbBcCdDeEfF";
	EXPECT_TRUE(k::uuid_is_valid(text));
	// Only the first 36 characters are judged, so trailing text is allowed. The failures below are
	// a wrong separator, a missing digit and a non-hex digit.
	EXPECT_TRUE(k::uuid_is_valid("00112233-4455-6677-8899-aabbccddeeff and more"));
	EXPECT_FALSE(k::uuid_is_valid("00112233-4455-6677-8899_aabbccddeeff"));
	EXPECT_FALSE(k::uuid_is_valid("00112233-4455-6677-8899-aabbccddeef"));
	EXPECT_FALSE(k::uuid_is_valid("0011223g-4455-6677-8899-aabbccddeeff"));
	k::uuid_t u;
	ASSERT_EQ(k::uuid_parse(text, &u), 0);
	const k::u8 want_u[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
				  0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
	EXPECT_EQ(std::memcmp(u.b, want_u, 16), 0);
	k::guid_t g;
	ASSERT_EQ(k::guid_parse(text, &g), 0);
	const k::u8 want_g[16] = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
				  0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
	EXPECT_EQ(std::memcmp(g.b, want_g, 16), 0);
	EXPECT_EQ(k::uuid_parse("nope", &u), -EINVAL);
}

TEST(Uuid, RandomVersionAndVariant)
{
	// Purely random bytes would pass one uuid check by chance once in 64 times (4 fixed bits, then
	// 2), hence the repeats.
	for (int i = 0; i < 32; i++) {
		k::uuid_t u;
		k::uuid_gen(&u);
		EXPECT_EQ(u.b[6] & 0xf0, 0x40);
		EXPECT_EQ(u.b[8] & 0xc0, 0x80);
		k::guid_t g;
		k::guid_gen(&g);
		// The version sits in byte 7 here, not 6, because the guid's third field is little-endian.
		EXPECT_EQ(g.b[7] & 0xf0, 0x40);
		EXPECT_EQ(g.b[8] & 0xc0, 0x80);
	}
	k::uuid_t a, b;
	k::uuid_gen(&a);
	k::uuid_gen(&b);
	EXPECT_FALSE(k::uuid_equal(&a, &b));
}

std::string enc(const std::string &in)
{
	char out[64];
	// The string is built from the returned length, so no terminator is needed in out. The 64
	// characters hold the encoding of at most 48 input bytes.
	int n = k::base64_encode(reinterpret_cast<const k::u8 *>(in.data()), (int)in.size(), out);
	return std::string(out, n);
}

// Returns the decoded length, or the decoder's negative result, in which case *out keeps its old
// value.
int dec(const std::string &in, std::string *out)
{
	k::u8 buf[64];
	int n = k::base64_decode(in.data(), (int)in.size(), buf);
	if (n >= 0)
		*out = std::string(reinterpret_cast<char *>(buf), n);
	return n;
}

TEST(Base64, Rfc4648Vectors)
{
	// The last pair reaches the two symbols past the digits: fb ff splits into 62, 63 and 60,
	// which are '+', '/' and '8'.
	const char *vec[][2] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
				{"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
				{"\xfb\xff", "+/8="}};
	for (auto &v : vec) {
		EXPECT_EQ(enc(v[0]), v[1]);
		std::string d;
		EXPECT_EQ(dec(v[1], &d), (int)std::strlen(v[0]));
		EXPECT_EQ(d, v[0]);
	}
	std::string d;
	// Padding may be left out. Two characters carry 12 bits, one byte and 4 spare bits: zero in
	// "QQ", but 0001 in "QR", which is refused unless padding follows.
	EXPECT_EQ(dec("QQ", &d), 1);
	EXPECT_EQ(d, "A");
	EXPECT_EQ(dec("QR", &d), -1);
	EXPECT_EQ(dec("QR==", &d), 1);
	EXPECT_EQ(d, "A");
	EXPECT_EQ(dec("Zm9v!", &d), -1);
	// The explicit length keeps the zero byte inside the string; without it the input would end at
	// "Zm".
	EXPECT_EQ(dec(std::string("Zm\0v", 4), &d), -1);
	EXPECT_EQ(dec("Zg==Zg==", &d), 2); // padding is accepted anywhere
	EXPECT_EQ(d, "ff");
}

TEST(Glob, Table)
{
	// An unclosed '[' stands for itself, as do a ']' first in a class and a '-' last in it. In
	// "*a*b*c" against "abcabc" the first c leaves text over, so a star has to stretch on to the
	// final c.
	struct { const char *pat, *str; bool match; } cases[] = {
		{"a*b", "axxb", true}, {"a*b", "axxbc", false}, {"a*b", "ab", true},
		{"*", "", true}, {"?", "", false}, {"?", "x", true}, {"??", "x", false},
		{"[!a]", "", false}, {"[!a]", "b", true}, {"[!a]", "a", false},
		{"[a", "[a", true}, {"[a", "a", false}, {"[a-", "[a-", true},
		{"[a-c]", "b", true}, {"[a-c]", "d", false}, {"[]]", "]", true},
		{"[a-]", "-", true}, {"[a-]", "b", false}, {"[!]a]", "a", false},
		{"\\*", "*", true}, {"\\*", "x", false}, {"a\\", "a", true},
		{"*a*b*c*", "xxaxxbxxcxx", true}, {"*a*b*c", "abcabc", true}, {"*a*b*c", "abcabx", false},
		{"*.txt", "notes.txt", true}, {"*.txt", "notes.txt.bak", false},
		{"", "", true}, {"", "x", false}, {"abc", "abc", true}, {"abc", "abd", false},
		{"a*", "a", true}, {"*?", "", false}, {"[0-9][0-9]", "42", true},
	};
	for (auto &c : cases)
		EXPECT_EQ(k::glob_match(c.pat, c.str), c.match) << c.pat << " ~ " << c.str;
}

// The length bounds the string, not the pattern: "abcd" with 2 is matched as "ab", so "ab*" fits
// and "ab?" lacks a character.
TEST(Glob, BoundedLength)
{
	EXPECT_TRUE(k::glob_match_len("ab", "abcd", 2));
	EXPECT_TRUE(k::glob_match_len("ab*", "abcd", 2));
	EXPECT_FALSE(k::glob_match_len("abc", "abcd", 2));
	EXPECT_FALSE(k::glob_match_len("ab?", "abcd", 2));
	EXPECT_TRUE(k::glob_match_len("*d", "abcd", 4));
	EXPECT_FALSE(k::glob_match_len("*d", "abcd", 3));
	EXPECT_TRUE(k::glob_match_len("a*", "a\0zz", 4));
	EXPECT_FALSE(k::glob_match_len("a[b]", "abcd", 1));
	EXPECT_TRUE(k::glob_match_len("", "xyz", 0));
}

} // namespace
