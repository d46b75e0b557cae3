// Escaping, unescaping, human-readable sizes, quoted copies and string arrays.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "board/board.h"
#include "fakes/fakes.h"
#include "morva/err.h"
#include "morva/errno.h"
#include "morva/slab.h"
#include "morva/string_helpers.h"
#include "morva/sched.h"

// The remote-access fake (tests/fakes) that get_cmdline reads through; the
// kernel refers to it weakly, so the test pulls it into the program.
namespace kernel {
int access_process_vm(task_struct *tsk, unsigned long addr, void *buf, int len, unsigned int gup_flags);
}
// Taking the address makes a strong reference, which a weak one is not: it alone would not pull
// the fake out of a static library.
[[maybe_unused]] static auto *const remote_access_linked = &kernel::access_process_vm;


namespace k = kernel;

namespace {

std::string size_str(unsigned long long size, unsigned long long blk, unsigned units)
{
	char buf[32];
	int r = k::string_get_size(size, blk, (k::string_size_units)units, buf, sizeof buf);
	// The return value equals the text length only while the text fits; the small buffer in
	// GetSize covers the other case.
	EXPECT_EQ(r, (int)std::strlen(buf));
	return buf;
}

TEST(StringHelpers, GetSize)
{
	// The amount is size times blk, shown with three significant digits: 2048 blocks of 512 make
	// 1.00 MiB. A zero block size counts as nothing, and an amount past the largest unit prints
	// UNK.
	struct { unsigned long long size, blk; unsigned units; const char *want; } cases[] = {
		{1536, 1, k::STRING_UNITS_2, "1.50 KiB"},
		{1000000, 1, k::STRING_UNITS_10, "1.00 MB"},
		{100, 1, k::STRING_UNITS_10, "100 B"},
		{5, 1, k::STRING_UNITS_10, "5.00 B"},
		{0, 1, k::STRING_UNITS_10, "0 B"},
		{0, 512, k::STRING_UNITS_2, "0 B"},
		{8, 0, k::STRING_UNITS_2, "0 B"},
		{999600, 1, k::STRING_UNITS_10, "1000 kB"}, // rounding carries into the integer part
		{999499, 1, k::STRING_UNITS_10, "999 kB"},
		{12345, 1, k::STRING_UNITS_10, "12.3 kB"},
		{2048, 512, k::STRING_UNITS_2, "1.00 MiB"},
		{1ULL << 40, 1ULL << 40, k::STRING_UNITS_2, "1.00 YiB"},
		{~0ULL, ~0ULL, k::STRING_UNITS_10, "340 UNKB"},
		{1536, 1, k::STRING_UNITS_2 | k::STRING_UNITS_NO_SPACE, "1.50KiB"},
		{1536, 1, k::STRING_UNITS_2 | k::STRING_UNITS_NO_BYTES, "1.50 Ki"},
	};
	for (auto &c : cases)
		EXPECT_EQ(size_str(c.size, c.blk, c.units), c.want) << c.size << " x " << c.blk;
	char small[4];
	// As with snprintf, the result is the full length of "1.50 KiB", though only three characters
	// and the terminator fit.
	EXPECT_EQ(k::string_get_size(1536, 1, k::STRING_UNITS_2, small, sizeof small), 8);
	EXPECT_STREQ(small, "1.5");
}

std::string unescape(const char *in, unsigned flags, size_t size = 0)
{
	// Inputs must stay below 64 bytes. A size of 0 sets no limit on the output, so dst is as large
	// as src.
	char src[64], dst[64];
	std::strcpy(src, in);
	std::memset(dst, '#', sizeof dst);
	int n = k::string_unescape(src, dst, size, flags);
	// This comparison breaks if the output contains a NUL, so the "\\0" case calls the function
	// directly.
	EXPECT_EQ((size_t)n, std::strlen(dst));
	return std::string(dst, n);
}

TEST(StringHelpers, Unescape)
{
	EXPECT_EQ(unescape("\\x4", UNESCAPE_HEX), "\x04");
	// Up to two hex digits are taken, so z stays a plain character; with no digit at all the text
	// is left as it was.
	EXPECT_EQ(unescape("\\x41z", UNESCAPE_HEX), "Az");
	EXPECT_EQ(unescape("\\xg", UNESCAPE_HEX), "\\xg");
	// Octal 777 does not fit in a byte, so only 77 is taken (0x3f) and the last 7 is copied.
	EXPECT_EQ(unescape("\\777", UNESCAPE_OCTAL), std::string("\x3f") + "7");
	EXPECT_EQ(unescape("\\101", UNESCAPE_OCTAL), "A");
	EXPECT_EQ(unescape("a\\tb\\n", UNESCAPE_SPACE), "a\tb\n");
	// Only the classes in flags are decoded; others keep their backslash.
	EXPECT_EQ(unescape("a\\tb", UNESCAPE_HEX), "a\\tb");
	EXPECT_EQ(unescape("\\\"\\\\\\a\\e", UNESCAPE_SPECIAL), "\"\\\a\x1b");
	EXPECT_EQ(unescape("\\n\\101\\x42\\e", UNESCAPE_ANY), "\nAB\x1b");
	EXPECT_EQ(unescape("trail\\", UNESCAPE_ANY), "trail\\");
	// The output is bounded by size and always terminated.
	EXPECT_EQ(unescape("abcdef", 0, 4), "abc");
	// The backslash falls on the last free byte, where it is copied as it stands and not decoded.
	EXPECT_EQ(unescape("ab\\ncd", UNESCAPE_SPACE, 4), "ab\\");
	char zero[] = "\\0z", out[4];
	EXPECT_EQ(k::string_unescape(zero, out, 0, UNESCAPE_OCTAL), 2); // an escaped NUL is a byte
	EXPECT_EQ(std::memcmp(out, "\0z", 3), 0);
	char buf[] = "x\\x41\\ty";
	// Decoding in place works because an escape is never shorter than the byte it yields.
	EXPECT_EQ(k::string_unescape_inplace(buf, UNESCAPE_ANY), 4);
	EXPECT_STREQ(buf, "xA\ty");
}

std::string escape(const std::string &in, unsigned flags, const char *only = nullptr, int *needed = nullptr)
{
	char dst[128];
	int n = k::string_escape_mem(in.data(), in.size(), dst, sizeof dst, flags, only);
	if (needed)
		*needed = n;
	// n is the length needed, not the length written, so the expected output must fit in the 128
	// bytes. The length is passed because the output may not be terminated.
	return std::string(dst, n);
}

TEST(StringHelpers, EscapeMem)
{
	EXPECT_EQ(escape("a\tb\n", ESCAPE_SPACE), "a\\tb\\n");
	EXPECT_EQ(escape("\"\\\a\x1b", ESCAPE_SPECIAL), "\\\"\\\\\\a\\e");
	EXPECT_EQ(escape(std::string("a\0b", 3), ESCAPE_NULL), "a\\0b");
	EXPECT_EQ(escape("\xff", ESCAPE_OCTAL), "\\377");
	// ESCAPE_HEX alone escapes even printable bytes. The next three narrow it: NAP leaves
	// printable ASCII alone, NP printable bytes including 0xe9, and NA all ASCII including 0x01.
	EXPECT_EQ(escape("\x01z", ESCAPE_HEX), "\\x01\\x7a");
	EXPECT_EQ(escape("\x01z", ESCAPE_HEX | ESCAPE_NAP), "\\x01z");
	EXPECT_EQ(escape("\xe9z\x01", ESCAPE_HEX | ESCAPE_NP), "\xe9z\\x01");
	EXPECT_EQ(escape("\xe9z\x01", ESCAPE_HEX | ESCAPE_NA), "\\xe9z\x01");
	// With a set and no append flag, bytes outside the set are never escaped.
	EXPECT_EQ(escape("a\tb\"", ESCAPE_ANY, "\""), "a\tb\\\"");
	// With append, the set is escaped on top of the class rules.
	EXPECT_EQ(escape("ab\t", ESCAPE_NAP | ESCAPE_HEX | ESCAPE_APPEND, "b"), "a\\x62\\x09");
	// osz 0 writes nothing and returns the needed length.
	char none[1] = {'#'};
	EXPECT_EQ(k::string_escape_mem("\t\t", 2, none, 0, ESCAPE_SPACE, nullptr), 4);
	EXPECT_EQ(none[0], '#');
	char two[3] = "##";
	// Two bytes for the tab and three for xyz are needed. With room for one, only the backslash is
	// written, without a terminator.
	EXPECT_EQ(k::string_escape_mem("\txyz", 4, two, 1, ESCAPE_SPACE, nullptr), 5);
	EXPECT_EQ(two[0], '\\');
	EXPECT_EQ(two[1], '#');
}

TEST(StringHelpers, Quotable)
{
	// The literal is split because a hex escape takes all hex digits that follow: "\x1be" would be
	// a single character.
	char *q = k::kstrdup_quotable("a\tb\"c\\d\x1b" "e\xe9", GFP_KERNEL);
	ASSERT_NE(q, nullptr);
	EXPECT_STREQ(q, "a\\x09b\\x22c\\x5cd\\x1be\xe9");
	k::kfree(q);
	EXPECT_EQ(k::kstrdup_quotable(nullptr, GFP_KERNEL), nullptr);

	// A task whose address space holds its argument area (read through
	// the remote-access fake).
	static const char args[] = "/bin/sh\0-c\0echo \"hi\"\n\0\0";
	static k::mm_struct mm;
	static k::task_struct task;
	// A user count of 1 makes the address space count as live when the task's mm is taken.
	k::atomic_set(&mm.mm_users, 1);
	mm.arg_start = (unsigned long)args;
	// Leave out the literal's own terminator. The inner NULs become spaces, and the ones written
	// at the end are dropped.
	mm.arg_end = mm.arg_start + sizeof args - 1;
	mm.env_start = mm.env_end = mm.arg_end;
	task.mm = &mm;
	q = k::kstrdup_quotable_cmdline(&task, GFP_KERNEL);
	ASSERT_NE(q, nullptr);
	EXPECT_STREQ(q, "/bin/sh -c echo \\x22hi\\x22\\x0a");
	k::kfree(q);
	// With no argument area the result is an allocated empty string, not null.
	mm.arg_end = 0;
	q = k::kstrdup_quotable_cmdline(&task, GFP_KERNEL);
	ASSERT_NE(q, nullptr);
	EXPECT_STREQ(q, "");
	k::kfree(q);
	task.mm = nullptr;

	fakes::fake_file f = {"/tmp/a\tfile"};
	q = k::kstrdup_quotable_file(reinterpret_cast<k::file *>(&f), GFP_KERNEL);
	EXPECT_STREQ(q, "/tmp/a\\x09file");
	k::kfree(q);
	q = k::kstrdup_quotable_file(nullptr, GFP_KERNEL);
	// The fixed texts come back as allocated copies too, so the caller frees them the same way.
	EXPECT_STREQ(q, "<unknown>");
	k::kfree(q);
	std::string longpath(5000, 'p');
	fakes::fake_file lf = {longpath.c_str()};
	q = k::kstrdup_quotable_file(reinterpret_cast<k::file *>(&lf), GFP_KERNEL);
	EXPECT_STREQ(q, "<too_long>");
	k::kfree(q);
	// Not one allocation may succeed here; -1 lifts the limit again, or later tests would fail.
	fakes::fail_allocations_after(0);
	EXPECT_EQ(k::kstrdup_quotable_file(reinterpret_cast<k::file *>(&f), GFP_KERNEL), nullptr);
	fakes::fail_allocations_after(-1);
}

TEST(StringHelpers, StrArrays)
{
	char **a = k::kasprintf_strarray(GFP_KERNEL, "gpio", 3);
	ASSERT_NE(a, nullptr);
	EXPECT_STREQ(a[0], "gpio-0");
	EXPECT_STREQ(a[2], "gpio-2");
	// The array has one slot more than its names, holding a closing null.
	EXPECT_EQ(a[3], nullptr);
	k::kfree_strarray(a, 3);
	k::kfree_strarray(nullptr, 3);

	// The baseline for the leak checks below: each failed or released array must bring the count
	// back to it.
	int live = fakes::live_allocations();
	fakes::fail_allocations_after(2); // the array and one name, then failure
	EXPECT_EQ(k::kasprintf_strarray(GFP_KERNEL, "x", 4), nullptr);
	fakes::fail_allocations_after(-1);
	EXPECT_EQ(fakes::live_allocations(), live);
	// Adding the closing slot to this count would wrap it to 0.
	EXPECT_EQ(k::kasprintf_strarray(GFP_KERNEL, "x", ~(size_t)0), nullptr);
	EXPECT_EQ(k::kasprintf_strarray(GFP_KERNEL, "x", 0x40000000u), nullptr); // pointers overflow

	int devtag;
	// Only the address of devtag matters, as the device that owns the array.
	auto *dev = reinterpret_cast<k::device *>(&devtag);
	char **d = k::devm_kasprintf_strarray(dev, "pin", 2);
	// The device-managed form reports failure as an error pointer, not null.
	ASSERT_FALSE(k::IS_ERR(d));
	EXPECT_STREQ(d[1], "pin-1");
	// Releasing the device's resources frees the array and its names, with no kfree_strarray call.
	fakes::devres_release_all(dev);
	EXPECT_EQ(fakes::live_allocations(), live);
	// One allocation succeeds and a later one fails; what was already allocated must be released.
	fakes::fail_allocations_after(1);
	d = k::devm_kasprintf_strarray(dev, "pin", 2);
	fakes::fail_allocations_after(-1);
	EXPECT_EQ(k::PTR_ERR(d), -ENOMEM);
	EXPECT_EQ(fakes::live_allocations(), live);
}

TEST(StringHelpers, ParseIntArrayUser)
{
	// The text lives in the board's user address space, the page after it
	// absent.
	constexpr board::u32 page = 0x40000;
	board::user_map(page, 0x1000, board::uprot::read);
	const char text[] = "1,3-5,8\n";
	const char *utext = reinterpret_cast<const char *>(uintptr_t(page));
	// The text is stored without its terminator, so parsing has to go by the count passed.
	ASSERT_TRUE(board::user_poke(page, text, sizeof text - 1));
	const char *uabc = utext + 16;
	ASSERT_TRUE(board::user_poke(page + 16, "abc", 3));
	// Only the last two bytes of the page are present, so reading four crosses into the absent
	// page and gives -EFAULT.
	const char *uhole = reinterpret_cast<const char *>(uintptr_t(page + 0x1000 - 2));
	ASSERT_TRUE(board::user_poke(page + 0x1000 - 2, text, 2));

	int *arr = nullptr;
	ASSERT_EQ(k::parse_int_array_user(utext, sizeof text - 1, &arr), 0);
	ASSERT_NE(arr, nullptr);
	// Element 0 holds the number of values; the range 3-5 expands, so 1, 3, 4, 5, 8 follow.
	EXPECT_EQ(arr[0], 5);
	EXPECT_EQ(arr[1], 1);
	EXPECT_EQ(arr[4], 5);
	EXPECT_EQ(arr[5], 8);
	k::kfree(arr);
	// Text that yields no number is -ENOENT, not an empty array.
	EXPECT_EQ(k::parse_int_array_user(uabc, 3, &arr), -ENOENT);
	EXPECT_EQ(k::parse_int_array_user(uhole, 4, &arr), -EFAULT);
	fakes::fail_allocations_after(1);
	EXPECT_EQ(k::parse_int_array_user(utext, 4, &arr), -ENOMEM);
	fakes::fail_allocations_after(-1);
	board::user_reset();
}

} // namespace
