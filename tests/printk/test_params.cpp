// The argument parser and the standard parameter types.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <cstring>
#include "fakes/fakes.h"
#include "morva/moduleparam.h"
#include "morva/err.h"
#include "morva/errno.h"
#include "morva/panic.h"
#include "morva/printk.h"

namespace k = kernel;

namespace {

int v_int;
bool v_bool;
bool v_once;
char v_str_buf[16];
// The size counts the terminator, so the 16-byte buffer takes at most 15 characters:
// "fifteen_chars_o" fits and "fifteen_chars_ok", at 16, gives -ENOSPC.
const k::kparam_string v_str = {sizeof(v_str_buf), v_str_buf};
int v_arr[4];
unsigned int v_arr_num;
// Room for four ints, each parsed and printed by param_ops_int; v_arr_num receives how many the
// last parse stored.
const k::kparam_array v_arr_desc = {4, sizeof(int), &v_arr_num, &k::param_ops_int, v_arr};
const char *v_charp;
unsigned int v_hex;
int v_unsafe;

// Some tests pick rows by position (2, 4 and 6), so add new rows at the end. String and array rows
// point at a descriptor, not at the value itself. "late" has level 5 and shares v_int with
// "test.some_int", so a change of v_int shows whether the level filter let it through.
const k::kernel_param params[] = {
	{"test.some_int", nullptr, &k::param_ops_int, 0644, 0, 0, {&v_int}},
	{"test.flag", nullptr, &k::param_ops_bool, 0644, 0, 0, {&v_bool}},
	{"test.once", nullptr, &k::param_ops_bool_enable_only, 0644, 0, 0, {&v_once}},
	{"test.name", nullptr, &k::param_ops_string, 0644, 0, 0, {(void *)&v_str}},
	{"test.list", nullptr, &k::param_array_ops, 0644, 0, 0, {(void *)&v_arr_desc}},
	{"test.text", nullptr, &k::param_ops_charp, 0644, 0, 0, {&v_charp}},
	{"test.hex", nullptr, &k::param_ops_hexint, 0644, 0, 0, {&v_hex}},
	{"late", nullptr, &k::param_ops_int, 0644, 5, 0, {&v_int}},
	{"danger", nullptr, &k::param_ops_int, 0644, 0, KERNEL_PARAM_FL_UNSAFE, {&v_unsafe}},
};

// Parses a copy of s; returns the remainder text, "" for none, or the error.
std::string parse(const std::string &s, int *err = nullptr, k::s16 lo = 0, k::s16 hi = 0)
{
	// parse_args takes a writable string, so it works on this copy; text past 511 characters would
	// be cut.
	static char buf[512];
	snprintf(buf, sizeof(buf), "%s", s.c_str());
	char *r = k::parse_args("test", buf, params, sizeof(params) / sizeof(params[0]), lo, hi, nullptr, nullptr);
	// The result is null, an error pointer or the text after "--". Both null and an error come
	// back as "", so a caller that needs to tell them apart must pass err.
	if (err)
		*err = k::IS_ERR(r) ? (int)k::PTR_ERR(r) : 0;
	if (!r || k::IS_ERR(r))
		return "";
	return r;
}

TEST(Params, DashEqualsUnderscoreAndLevels)
{
	int err;
	parse("test.some-int=42", &err);
	EXPECT_EQ(err, 0);
	EXPECT_EQ(v_int, 42);
	// Outside the level range: ignored, not an error.
	parse("late=7", &err);
	EXPECT_EQ(err, 0);
	// Still 42 although "late" writes the same variable, so the value was skipped and not only
	// left unreported.
	EXPECT_EQ(v_int, 42);
	// With the range 5 to 5 the level of "late" matches, and the same text now takes effect.
	parse("late=7", &err, 5, 5);
	EXPECT_EQ(v_int, 7);
	EXPECT_TRUE(k::parameq("a-b_c", "a_b-c"));
	EXPECT_FALSE(k::parameq("ab", "abc"));
}

TEST(Params, MissingValuesAndErrors)
{
	int err;
	v_bool = false;
	parse("test.flag", &err);
	EXPECT_EQ(err, 0);
	EXPECT_TRUE(v_bool);
	parse("test.some_int", &err);
	EXPECT_EQ(err, -EINVAL);
	// The unknown name comes first, so v_int becoming 5 proves that the parser went past it while
	// still keeping the error.
	parse("nosuch=1 test.some_int=5", &err);
	EXPECT_EQ(err, -ENOENT);    // reported, and parsing went on
	EXPECT_EQ(v_int, 5);
	parse("test.some_int=12abc", &err);
	EXPECT_EQ(err, -EINVAL);
	// The trailing letters reject the whole value: no partial 12 is stored.
	EXPECT_EQ(v_int, 5);
	parse("test.hex=0x1f", &err);
	EXPECT_EQ(v_hex, 0x1fu);
	char out[64];
	k::param_get_hexint(out, &params[6]);
	// Padded with zeros to eight characters, the "0x" included, then a newline.
	EXPECT_STREQ(out, "0x00001f\n");
}

TEST(Params, StringsArraysAndQuotes)
{
	int err;
	parse("test.name=fifteen_chars_ok", &err);
	EXPECT_EQ(err, -ENOSPC);
	parse("test.name=fifteen_chars_o", &err);
	EXPECT_EQ(err, 0);
	EXPECT_STREQ(v_str_buf, "fifteen_chars_o");

	// The fifth value overflows the array and gives -EINVAL, yet the first four are already stored
	// and counted.
	parse("test.list=1,2,3,4,5", &err);
	EXPECT_EQ(err, -EINVAL);
	EXPECT_EQ(v_arr_num, 4u);
	EXPECT_EQ(v_arr[3], 4);
	parse("test.list=7,8", &err);
	EXPECT_EQ(err, 0);
	// A shorter list lowers the count to 2, and the getter then prints only "7,8"; slots 2 and 3
	// are no longer part of the value.
	EXPECT_EQ(v_arr_num, 2u);
	char out[64];
	k::param_array_ops.get(out, &params[4]);
	EXPECT_STREQ(out, "7,8\n");

	parse("test.text=\"two words\"", &err);
	EXPECT_EQ(err, 0);
	EXPECT_STREQ(v_charp, "two words");
	// Here the quotes enclose name and value together, where above they enclosed only the value.
	parse("\"test.text=quoted whole\"", &err);
	EXPECT_STREQ(v_charp, "quoted whole");
}

// Elements whose texts together pass a page: the joined text stops at the
// page (the caller's buffer is one page), and empty elements join cleanly.
TEST(Params, ArrayTextIsCutAtThePage)
{
	// Each text is 2099 characters long. The first fills offsets 0 to 2098, the comma takes 2099
	// and the second starts at 2100; the two would need 4199 bytes, so the cut falls inside the
	// second.
	static char a[2100], b[2100], c[2100];
	memset(a, 'a', sizeof a - 1);
	memset(b, 'b', sizeof b - 1);
	memset(c, 'c', sizeof c - 1);
	static char *texts[3] = {a, b, c};
	unsigned int n = 3;
	const k::kparam_array desc = {3, sizeof(char *), &n, &k::param_ops_charp, texts};
	const k::kernel_param p = {"test.texts", nullptr, &k::param_array_ops, 0444, 0, 0, {(void *)&desc}};
	// Filled with 'x' so that the '\0' expected at offset 4095 can only come from the getter. The
	// returned length, 4095, leaves that terminator out.
	std::vector<char> page(4096, 'x');
	int len = k::param_array_ops.get(page.data(), &p);
	ASSERT_EQ(len, 4095);
	EXPECT_EQ(page[4095], '\0');
	EXPECT_EQ(page[2099], ',');
	EXPECT_EQ(std::string(page.data(), 3), "aaa");
	EXPECT_EQ(page[2100], 'b');

	static char empty[1] = "";
	static char *few[2] = {empty, a};
	n = 2;
	const k::kparam_array desc2 = {2, sizeof(char *), &n, &k::param_ops_charp, few};
	const k::kernel_param p2 = {"test.few", nullptr, &k::param_array_ops, 0444, 0, 0, {(void *)&desc2}};
	len = k::param_array_ops.get(page.data(), &p2);
	// An empty element still gets its comma: 1 for the comma, 2099 for the text and 1 for the
	// newline make 2101.
	EXPECT_EQ(len, 2101);
	EXPECT_EQ(page[0], ',');
	EXPECT_EQ(page[2100], '\n');
}

TEST(Params, DoubleDashReturnsTheRest)
{
	int err;
	// Parsing stops at "--", so the second assignment is handed back as text and v_int stays 9.
	EXPECT_EQ(parse("test.some_int=9 -- test.some_int=10", &err), "test.some_int=10");
	EXPECT_EQ(err, 0);
	EXPECT_EQ(v_int, 9);
	EXPECT_EQ(parse("  ", &err), "");
}

TEST(Params, EnableOnlyBool)
{
	int err;
	v_once = false;
	// Writing 0 while the flag is still false is accepted; it is refused with -EROFS only once the
	// flag has been set.
	parse("test.once=0", &err);
	EXPECT_EQ(err, 0);
	parse("test.once=1", &err);
	EXPECT_TRUE(v_once);
	EXPECT_EQ(k::param_ops_bool_enable_only.set("0", &params[2]), -EROFS);
	EXPECT_TRUE(v_once);
}

TEST(Params, UnsafeParameterTaints)
{
	int err;
	// The taint belongs to the whole process, so this check needs that nothing earlier in the run
	// has set it.
	EXPECT_FALSE(k::test_taint(TAINT_USER));
	parse("danger=1", &err);
	EXPECT_EQ(err, 0);
	// The unsafe flag adds a taint but does not block the write.
	EXPECT_EQ(v_unsafe, 1);
	EXPECT_TRUE(k::test_taint(TAINT_USER));
}

TEST(Params, UintMinMax)
{
	unsigned int v = 3;
	k::kernel_param kp = {"m", nullptr, &k::param_ops_uint, 0, 0, 0, {&v}};
	// The bounds are inclusive: 10 is refused and 9 accepted. The failed calls must leave v at 3.
	EXPECT_EQ(k::param_set_uint_minmax("10", &kp, 1, 9), -EINVAL);
	EXPECT_EQ(k::param_set_uint_minmax(nullptr, &kp, 1, 9), -EINVAL);
	EXPECT_NE(k::param_set_uint_minmax("x", &kp, 1, 9), 0);
	EXPECT_EQ(v, 3u);
	EXPECT_EQ(k::param_set_uint_minmax("9", &kp, 1, 9), 0);
	EXPECT_EQ(v, 9u);
}

} // namespace

namespace {

// The image's own table: the printk and core parameters.
TEST(Params, BuiltinTable)
{
	const k::kernel_param *b = k::param_table_begin(), *e = k::param_table_end();
	ASSERT_NE(b, nullptr);
	// A dash in a name and a parameter without a value must work for the built-in table too: the
	// last word switches ignore_loglevel on.
	char args[] = "printk.time=0 panic=-1 printk.ignore-loglevel";
	bool saved_time = k::printk_time;
	// Level range -1 to -1 selects the parameters that have no initcall level, the ones set while
	// booting.
	char *r = k::parse_args("Booting kernel", args, b, (unsigned)(e - b), -1, -1, nullptr, nullptr);
	EXPECT_EQ(r, nullptr);
	EXPECT_FALSE(k::printk_time);
	EXPECT_TRUE(k::ignore_loglevel);
	EXPECT_EQ(k::panic_timeout, -1);
	// These are live kernel settings, so they are put back for the tests that follow in the same
	// process.
	k::printk_time = saved_time;
	k::ignore_loglevel = false;
	k::panic_timeout = 0;
}

} // namespace
