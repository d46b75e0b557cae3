// Command-line helpers: integer lists with ranges, sizes, flag lists,
// param=value words and argument vectors.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "fakes/fakes.h"
#include "morva/cmdline.h"

namespace k = kernel;

namespace {

// The result tells what followed the number: 0 for no number, 1 for a number alone, 2 for a comma,
// which is consumed, and 3 for a hyphen, which is left for the caller.
TEST(Cmdline, GetOption)
{
	char empty[] = "";
	char *p = empty;
	int v = 9;
	EXPECT_EQ(k::get_option(&p, &v), 0);
	char *null = nullptr;
	EXPECT_EQ(k::get_option(&null, &v), 0);
	char list[] = "5,6";
	p = list;
	EXPECT_EQ(k::get_option(&p, &v), 2);
	EXPECT_EQ(v, 5);
	EXPECT_EQ(p, list + 2);
	EXPECT_EQ(k::get_option(&p, &v), 1);
	EXPECT_EQ(v, 6);
	char range[] = "5-9";
	p = range;
	EXPECT_EQ(k::get_option(&p, &v), 3);
	EXPECT_EQ(p, range + 1);
	char neg[] = "-0x10";
	p = neg;
	EXPECT_EQ(k::get_option(&p, &v), 1);
	EXPECT_EQ(v, -16);
	char word[] = "abc";
	p = word;
	v = 3;
	EXPECT_EQ(k::get_option(&p, &v), 0);
	EXPECT_EQ(v, 0); // stored even without a number
	EXPECT_EQ(k::get_option(&p, nullptr), 0);
}

// Slot 0 receives the count and the values follow it. With nints of 0 one slot is still allocated,
// because the count is written even when no values are stored.
std::vector<int> opts(const char *s, int nints, const char **rest = nullptr)
{
	std::vector<int> ints(nints ? nints : 1, -99);
	char *r = k::get_options(s, nints, ints.data());
	if (rest)
		*rest = r;
	if (!nints)
		return {ints[0]};
	return std::vector<int>(ints.begin(), ints.begin() + 1 + ints[0]);
}

TEST(Cmdline, GetOptions)
{
	EXPECT_EQ(opts("1,3-5,8", 10), (std::vector<int>{5, 1, 3, 4, 5, 8}));
	const char *s = "1-10";
	const char *rest;
	// Three slots leave room for two values after the count, so the range is cut at 2 and parsing
	// stops on its upper bound, just past the hyphen.
	EXPECT_EQ(opts(s, 3, &rest), (std::vector<int>{2, 1, 2}));
	EXPECT_EQ(rest, s + 2);
	EXPECT_EQ(opts("7-3", 10), (std::vector<int>{0}));
	// A descending range ends the whole parse, so the 4 after it is not read.
	EXPECT_EQ(opts("1,7-3,4", 10), (std::vector<int>{1, 1}));
	EXPECT_EQ(opts("5-5", 10), (std::vector<int>{1, 5}));
	EXPECT_EQ(opts("1,2,3,4,5", 4), (std::vector<int>{3, 1, 2, 3}));
	EXPECT_EQ(opts("1,2,x", 10), (std::vector<int>{2, 1, 2}));
	// The first hyphen after a number marks the range and the next one is a sign, giving -3 to -1.
	EXPECT_EQ(opts("-3--1", 10), (std::vector<int>{3, -3, -2, -1}));
	EXPECT_EQ(opts("", 10), (std::vector<int>{0}));
	// Counting only.
	EXPECT_EQ(opts("1,3-5,8", 0), (std::vector<int>{5}));
	EXPECT_EQ(opts("0-100000", 0), (std::vector<int>{100001}));
	// Huge ranges stop instead of overflowing the count.
	EXPECT_EQ(opts("-2147483647-2147483647", 0)[0] < 3, true);
}

TEST(Cmdline, Memparse)
{
	// The used column counts consumed characters, suffix included. For 0x10M that is 16 << 20 =
	// 16777216 after 5 characters, while 2x stops before the unknown letter.
	struct { const char *s; unsigned long long v; size_t used; } cases[] = {
		{"512", 512, 3}, {"64K", 65536, 3}, {"0x10M", 16777216, 5}, {"1g", 1073741824, 2},
		{"2x", 2, 1}, {"4294967296K", 1ULL << 42, 11}, {"1T", 1ULL << 40, 2},
		{"1p", 1ULL << 50, 2}, {"1E", 1ULL << 60, 2}, {"k", 0, 1},
	};
	for (auto &c : cases) {
		char *end;
		EXPECT_EQ(k::memparse(c.s, &end), c.v) << c.s;
		EXPECT_EQ((size_t)(end - c.s), c.used) << c.s;
	}
	EXPECT_EQ(k::memparse("3m", nullptr), 3u << 20);
}

// An entry has to match in full, so a prefix such as ba does not find bar, and an empty entry does
// not end the search.
TEST(Cmdline, ParseOptionStr)
{
	EXPECT_TRUE(k::parse_option_str("foo,bar", "bar"));
	EXPECT_TRUE(k::parse_option_str("foo,bar", "foo"));
	EXPECT_FALSE(k::parse_option_str("foo,bar", "ba"));
	EXPECT_FALSE(k::parse_option_str("foo,bar", "fo"));
	EXPECT_FALSE(k::parse_option_str("", "foo"));
	EXPECT_FALSE(k::parse_option_str("ab,c", "a"));
	EXPECT_TRUE(k::parse_option_str("ab,,a", "a"));
}

// has_val keeps k= with an empty value apart from a bare k, since both have an empty val.
struct word {
	std::string param;
	bool has_val;
	std::string val;
	bool operator==(const word &o) const { return param == o.param && has_val == o.has_val && val == o.val; }
};

// Words are cut in place, so the line is copied to a writable buffer, and results become strings
// before that buffer goes away.
std::vector<word> split(const char *line)
{
	std::string copy(line);
	std::vector<char> buf(copy.begin(), copy.end());
	buf.push_back('\0');
	char *args = buf.data();
	while (*args == ' ')
		args++;
	std::vector<word> out;
	while (*args) {
		char *param, *val;
		// The returned pointer must already be past trailing blanks, or the loop would add an
		// empty word at the end.
		args = k::next_arg(args, &param, &val);
		out.push_back({param, val != nullptr, val ? val : ""});
	}
	return out;
}

TEST(Cmdline, NextArg)
{
	EXPECT_EQ(split("foo=\"a b\" bar"), (std::vector<word>{{"foo", true, "a b"}, {"bar", false, ""}}));
	EXPECT_EQ(split("\"quoted word\" x=1"), (std::vector<word>{{"quoted word", false, ""}, {"x", true, "1"}}));
	// An equals sign in first position belongs to the name; only a later one separates a value.
	EXPECT_EQ(split("=a"), (std::vector<word>{{"=a", false, ""}}));
	EXPECT_EQ(split("=a=b"), (std::vector<word>{{"=a", true, "b"}}));
	// An unclosed quote runs to the end of the line.
	EXPECT_EQ(split("k= v=\"\" w=\"x"), (std::vector<word>{{"k", true, ""}, {"v", true, ""}, {"w", true, "x"}}));
	EXPECT_EQ(split("a  \t b   "), (std::vector<word>{{"a", false, ""}, {"b", false, ""}}));
	EXPECT_EQ(split("\""), (std::vector<word>{{"", false, ""}}));
	// Quotes around the whole word still allow a split at the equals sign, and the space stays in
	// the value.
	EXPECT_EQ(split("\"a=b c\""), (std::vector<word>{{"a", true, "b c"}}));
}

TEST(Cmdline, ArgvSplit)
{
	int argc = -1;
	char **argv = k::argv_split(GFP_KERNEL, "  a b\t", &argc);
	ASSERT_NE(argv, nullptr);
	EXPECT_EQ(argc, 2);
	EXPECT_STREQ(argv[0], "a");
	EXPECT_STREQ(argv[1], "b");
	EXPECT_EQ(argv[2], nullptr);
	k::argv_free(argv);

	argv = k::argv_split(GFP_KERNEL, "", &argc);
	ASSERT_NE(argv, nullptr);
	// An empty string yields a vector holding just the null terminator, which still has to be
	// freed.
	EXPECT_EQ(argc, 0);
	EXPECT_EQ(argv[0], nullptr);
	k::argv_free(argv);

	// The earlier vectors are freed by now, so this baseline exposes a copy leaked on the failure
	// path.
	int live = fakes::live_allocations();
	fakes::fail_allocations_after(1); // the copy succeeds, the vector fails
	EXPECT_EQ(k::argv_split(GFP_KERNEL, "x y", &argc), nullptr);
	fakes::fail_allocations_after(-1);
	EXPECT_EQ(fakes::live_allocations(), live); // the copy was freed
	k::argv_free(nullptr);
}

} // namespace
