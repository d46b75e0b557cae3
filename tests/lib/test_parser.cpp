// Token tables and the converters of captured text.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "fakes/fakes.h"
#include "morva/errno.h"
#include "morva/parser.h"
#include "morva/slab.h"

namespace k = kernel;

namespace {

// The values only identify table rows. Their order here does not matter, while the order of the
// table does.
enum { Opt_uid, Opt_mode, Opt_name, Opt_short, Opt_pct, Opt_four, Opt_hex, Opt_pair, Opt_flag, Opt_err };

// Rows are tried from the top, and the row with the null pattern ends the table and supplies the
// token for text that nothing matches. In a pattern, %4s captures at most 4 characters and %%
// stands for a plain percent sign.
const struct k::match_token tokens[] = {
	{Opt_uid, "uid=%u"},
	{Opt_mode, "mode=%o"},
	{Opt_short, "short=%4s,end"},
	{Opt_name, "name=%s"},
	{Opt_pct, "pct=%d%%"},
	{Opt_four, "four=%d,%d,%d,%d"},
	{Opt_hex, "hex=%x"},
	{Opt_pair, "pair=%d:%d"},
	{Opt_flag, "flag"},
	{Opt_err, nullptr},
};

// A null cap0 or cap1 means that this capture is not checked.
struct match_case {
	const char *s;
	int token;
	const char *cap0, *cap1;
};

TEST(Parser, MatchTokenTable)
{
	// A pattern has to cover the whole text. In short=abcde,end the capture stops after abcd, and
	// the e then fails against the comma. Captures keep the text as written, so 0x10 is not
	// converted here.
	const match_case cases[] = {
		{"uid=0x10", Opt_uid, "0x10", nullptr},
		{"uid=42", Opt_uid, "42", nullptr},
		{"uid=", Opt_err, nullptr, nullptr},
		{"uid=abc", Opt_err, nullptr, nullptr},
		{"uid=5x", Opt_err, nullptr, nullptr}, // text after the number must match the pattern
		{"mode=755", Opt_mode, "755", nullptr},
		{"mode=9", Opt_err, nullptr, nullptr},
		{"name=some thing", Opt_name, "some thing", nullptr},
		{"name=", Opt_err, nullptr, nullptr},
		{"short=abcd,end", Opt_short, "abcd", nullptr},
		{"short=abcde,end", Opt_err, nullptr, nullptr},
		{"pct=50%", Opt_pct, "50", nullptr},
		{"pct=50", Opt_err, nullptr, nullptr},
		{"pct=50x", Opt_err, nullptr, nullptr},
		{"four=1,2,3,4", Opt_err, nullptr, nullptr}, // more than three captures
		{"hex=fF", Opt_hex, "fF", nullptr},
		{"pair=-3:7", Opt_pair, "-3", "7"},
		{"flag", Opt_flag, nullptr, nullptr},
		{"flags", Opt_err, nullptr, nullptr},
		{"", Opt_err, nullptr, nullptr},
	};
	for (const auto &c : cases) {
		// The captures point into this buffer and are not copies, so they are read while it still
		// exists. Case strings have to fit its 64 bytes.
		char buf[64];
		std::strcpy(buf, c.s);
		k::substring_t args[MAX_OPT_ARGS] = {};
		EXPECT_EQ(k::match_token(buf, tokens, args), c.token) << c.s;
		if (c.cap0) {
			// A capture runs from from up to, but not including, to, with no NUL at its end.
			EXPECT_EQ(std::string(args[0].from, args[0].to), c.cap0) << c.s;
		}
		if (c.cap1) {
			EXPECT_EQ(std::string(args[1].from, args[1].to), c.cap1) << c.s;
		}
	}
}

// Builds a capture over a whole string without copying it, so the string has to outlive the
// result.
k::substring_t sub(const char *s)
{
	return {const_cast<char *>(s), const_cast<char *>(s) + std::strlen(s)};
}

TEST(Parser, Converters)
{
	// 777 is a marker: a converter that fails must leave it in place.
	int v = 777;
	k::substring_t s = sub("-12");
	EXPECT_EQ(k::match_int(&s, &v), 0);
	EXPECT_EQ(v, -12);
	// match_int picks the base from the prefix: 0x1f is 16 + 15 = 31, and 017 is octal, 8 + 7 =
	// 15.
	s = sub("0x1f");
	EXPECT_EQ(k::match_int(&s, &v), 0);
	EXPECT_EQ(v, 31);
	s = sub("017");
	EXPECT_EQ(k::match_int(&s, &v), 0);
	EXPECT_EQ(v, 15);
	s = sub("12abc");
	EXPECT_EQ(k::match_int(&s, &v), 0); // text after the digits is ignored
	EXPECT_EQ(v, 12);
	v = 777;
	s = sub("abc");
	EXPECT_EQ(k::match_int(&s, &v), -EINVAL);
	s = sub("-");
	EXPECT_EQ(k::match_int(&s, &v), -EINVAL);
	// A prefix without a digit after it is no number.
	s = sub("0x");
	EXPECT_EQ(k::match_hex(&s, &v), -EINVAL);
	s = sub("123456789012345678901234"); // 24 characters
	EXPECT_EQ(k::match_int(&s, &v), -ERANGE);
	// None of the four failed conversions since the reset has touched the output.
	EXPECT_EQ(v, 777);
	s = sub("777");
	EXPECT_EQ(k::match_octal(&s, &v), 0);
	// 7 * 64 + 7 * 8 + 7.
	EXPECT_EQ(v, 511);
	s = sub("ff");
	EXPECT_EQ(k::match_hex(&s, &v), 0);
	EXPECT_EQ(v, 255);

	unsigned u = 5;
	// One more than 32 bits can hold. Unlike match_int, match_uint also refuses text after the
	// digits, as the next case shows.
	s = sub("4294967296");
	EXPECT_EQ(k::match_uint(&s, &u), -ERANGE);
	s = sub("12x");
	EXPECT_EQ(k::match_uint(&s, &u), -EINVAL);
	s = sub("4294967295");
	EXPECT_EQ(k::match_uint(&s, &u), 0);
	EXPECT_EQ(u, 4294967295u);
	k::u64 q = 9;
	s = sub("0x10");
	EXPECT_EQ(k::match_u64(&s, &q), 0);
	EXPECT_EQ(q, 16u);
	// This is 2 to the power 64, one past the largest value, and the earlier result of 16 has to
	// survive.
	s = sub("18446744073709551616");
	EXPECT_EQ(k::match_u64(&s, &q), -ERANGE);
	EXPECT_EQ(q, 16u);

	char d[4];
	s = sub("abcdef");
	// Returns the full length of the capture, not the copied length, so a result of at least the
	// buffer size means the text was cut. Here 3 characters and the NUL fit.
	EXPECT_EQ(k::match_strlcpy(d, &s, sizeof d), 6u);
	EXPECT_STREQ(d, "abc");
	// With size 0 nothing is written, so a null destination works for measuring.
	EXPECT_EQ(k::match_strlcpy(nullptr, &s, 0), 6u);
	// The copy is allocated with its own NUL and belongs to the caller, who frees it with kfree.
	char *dup = k::match_strdup(&s);
	ASSERT_NE(dup, nullptr);
	EXPECT_STREQ(dup, "abcdef");
	k::kfree(dup);
	fakes::fail_allocations_after(0);
	EXPECT_EQ(k::match_strdup(&s), nullptr);
	fakes::fail_allocations_after(-1);
}

TEST(Parser, Wildcard)
{
	// The match covers the whole string: a star may stand for nothing, a question mark needs
	// exactly one character. For *a*a on aaa the matcher has to let a star take more after a first
	// attempt ends too early.
	struct { const char *p, *s; bool m; } cases[] = {
		{"a*b", "axxb", true}, {"a*b", "axxbc", false}, {"*c", "abc", true},
		{"a?c", "abc", true}, {"a?c", "ac", false}, {"*", "", true},
		{"", "", true}, {"", "a", false}, {"a*", "a", true}, {"a**", "a", false},
		{"*a*a", "aaa", true}, {"?", "", false}, {"ab", "abc", false},
	};
	for (auto &c : cases)
		EXPECT_EQ(k::match_wildcard(c.p, c.s), c.m) << c.p << " ~ " << c.s;
}

} // namespace
