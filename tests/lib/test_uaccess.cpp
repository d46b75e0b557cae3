// User-memory access on the board's user address space: range limits,
// faults at page ends, zero-filling, read-only pages, the string routines
// and the user-access window.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>

#include "board/board.h"
#include "morva/errno.h"
#include "morva/uaccess.h"

namespace k = kernel;
using board::u32;

namespace {

constexpr unsigned ttbcr_reg = board::cp15(0, 2, 0, 2);
constexpr u32 top_page = board::user_top - 0x1000; // last user page

template <typename T = void> T *uptr(u32 a) { return reinterpret_cast<T *>(uintptr_t(a)); }

class Uaccess : public ::testing::Test {
protected:
	board::machine m;
	std::vector<u32> faults;
	void SetUp() override
	{
		board::user_reset();
		board::set_user_fault_hook([this](u32 a, bool) {
			faults.push_back(a);
			return false;
		});
	}
	void TearDown() override { board::user_reset(); }
	void poke(u32 a, const std::string &s) { ASSERT_TRUE(board::user_poke(a, s.data(), s.size())); }
	std::string peek(u32 a, u32 n)
	{
		std::string s(n, '\0');
		EXPECT_TRUE(board::user_peek(a, s.data(), n));
		return s;
	}
};

TEST_F(Uaccess, FixedSizeReadsAtTheTopOfUserSpace)
{
	board::user_map(top_page, 0x1000, board::uprot::read_write);
	const unsigned char bytes[4] = {0x11, 0x22, 0x33, 0x44};
	ASSERT_TRUE(board::user_poke(board::user_top - 4, bytes, 4));

	u32 v = 0xdead;
	EXPECT_EQ(k::__get_user_4(uptr(0xbefffffc), USER_ADDR_LIMIT, &v), 0);
	EXPECT_EQ(v, 0x44332211u);
	v = 0xdead;
	EXPECT_EQ(k::__get_user_4(uptr(0xbefffffd), USER_ADDR_LIMIT, &v), -EFAULT);
	EXPECT_EQ(v, 0u);
	v = 0xdead;
	EXPECT_EQ(k::__get_user_4(uptr(0xfffffffe), USER_ADDR_LIMIT, &v), -EFAULT); // wraps
	EXPECT_EQ(v, 0u);
	EXPECT_TRUE(faults.empty()); // refused by the limit test, never touched

	k::u8 b;
	EXPECT_EQ(k::__get_user_1(uptr(0xbeffffff), USER_ADDR_LIMIT, &b), 0);
	EXPECT_EQ(b, 0x44);
	EXPECT_EQ(k::__get_user_1(uptr(0xbf000000), USER_ADDR_LIMIT, &b), -EFAULT);
	k::u64 q = 1;
	EXPECT_EQ(k::__get_user_8(uptr(0xbefffff8), USER_ADDR_LIMIT, &q), 0);
	EXPECT_EQ(q >> 32, 0x44332211u);
	EXPECT_EQ(k::__get_user_8(uptr(0xbefffff9), USER_ADDR_LIMIT, &q), -EFAULT);
	EXPECT_EQ(q, 0u);
}

TEST_F(Uaccess, GetAndPutUserBySize)
{
	board::user_map(0x10000, 0x1000, board::uprot::read_write);
	board::user_map(0x11000, 0x1000, board::uprot::read);
	EXPECT_EQ(put_user(k::u16(0xbeef), uptr<k::u16>(0x10002)), 0);
	EXPECT_EQ(put_user(0x0123456789abcdefull, uptr<unsigned long long>(0x10008)), 0);
	EXPECT_EQ(peek(0x10002, 2), std::string("\xef\xbe", 2));
	EXPECT_EQ(peek(0x10008, 8), std::string("\xef\xcd\xab\x89\x67\x45\x23\x01", 8));

	unsigned long long q;
	EXPECT_EQ(get_user(q, uptr<unsigned long long>(0x10008)), 0);
	EXPECT_EQ(q, 0x0123456789abcdefull);
	int i = 7;
	EXPECT_EQ(get_user(i, uptr<int>(0x20000)), -EFAULT); // absent
	EXPECT_EQ(i, 0);
	// Writes to a read-only page and an 8-byte write whose high word
	// lands there both fail.
	EXPECT_EQ(put_user(1, uptr<int>(0x11000)), -EFAULT);
	EXPECT_EQ(put_user(1ull, uptr<unsigned long long>(0x10ffc)), -EFAULT);
	EXPECT_EQ(put_user(k::u8(1), uptr<k::u8>(0xbf000000)), -EFAULT);
}

TEST_F(Uaccess, CopyFromUserZeroFillsWhatItCouldNotCopy)
{
	board::user_map(0x10000, 0x1000, board::uprot::read); // second page absent
	std::string page(0x1000, '\0');
	for (size_t j = 0; j < page.size(); j++)
		page[j] = char('a' + j % 26);
	poke(0x10000, page);

	std::vector<unsigned char> dst(0x1800, 0xee);
	unsigned long left = k::copy_from_user(dst.data(), uptr(0x10000), dst.size());
	EXPECT_EQ(left, 0x800u);
	EXPECT_EQ(std::memcmp(dst.data(), page.data(), 0x1000), 0);
	for (size_t j = 0x1000; j < dst.size(); j++)
		ASSERT_EQ(dst[j], 0) << j;

	// Outside user space: nothing read, everything zeroed.
	unsigned char one = 0xee;
	EXPECT_EQ(k::copy_from_user(&one, uptr(0xbf000000), 1), 1u);
	EXPECT_EQ(one, 0);
	std::vector<unsigned char> big(16, 0xee);
	EXPECT_EQ(k::copy_from_user(big.data(), uptr(0xbefffff8), 16), 16u);
	EXPECT_EQ(big, std::vector<unsigned char>(16, 0));
	EXPECT_EQ(k::copy_from_user(big.data(), uptr(0x10000), 0), 0u);
}

TEST_F(Uaccess, CopyToUserStopsAtReadOnlyPage)
{
	board::user_map(0x10000, 0x1000, board::uprot::read_write);
	board::user_map(0x11000, 0x1000, board::uprot::read);
	// Below and above the size where large copies go another way.
	for (u32 n : {63u, 64u, 200u}) {
		std::string src(n, 'x');
		faults.clear();
		u32 at = 0x11000 - 40;
		EXPECT_EQ(k::copy_to_user(uptr(at), src.data(), n), n - 40) << n;
		EXPECT_EQ(peek(at, 40), std::string(40, 'x'));
		EXPECT_EQ(peek(0x11000, 1), std::string(1, '\0'));
		ASSERT_FALSE(faults.empty());
		EXPECT_EQ(faults[0], 0x11000u);
	}
	EXPECT_EQ(k::copy_to_user(uptr(0xbefffff0), "0123456789abcdefg", 17), 17u);
	EXPECT_EQ(k::copy_to_user(uptr(0x10000), "abc", 3), 0u);
	EXPECT_EQ(peek(0x10000, 3), "abc");
}

TEST_F(Uaccess, ClearReportsTheWholeRequestOnAFault)
{
	board::user_map(0x10000, 0x1000, board::uprot::read_write);
	poke(0x10ff0, std::string(16, 'q'));
	// The last byte lies on the absent page: all 10 are reported.
	EXPECT_EQ(k::arm_clear_user(uptr(0x10ff7), 10), 10u);
	EXPECT_EQ(k::arm_clear_user(uptr(0x10ff0), 5), 0u);
	EXPECT_EQ(peek(0x10ff0, 6), std::string("\0\0\0\0\0q", 6));
	EXPECT_EQ(k::clear_user(uptr(0xbefffff0), 0x20), 0x20u);
	EXPECT_EQ(k::clear_user(uptr(0x10000), 0x1000), 0u);
	EXPECT_EQ(peek(0x10ff0, 16), std::string(16, '\0'));
}

// Large clears where sleeping is forbidden (page faults disabled) must not
// take the address-space lock: they get the fault-tolerant clear, with its
// whole-request report on a fault.
TEST_F(Uaccess, LargeClearInAtomicContextIsThePlainClear)
{
	board::user_map(0x10000, 0x1000, board::uprot::read_write);
	poke(0x10000, std::string(0x1000, 'q'));
	k::pagefault_disable();
	EXPECT_EQ(k::clear_user(uptr(0x10100), 200), 0u);
	EXPECT_EQ(k::clear_user(uptr(0x10f00), 0x200), 0x200u) << "runs onto the absent page";
	k::pagefault_enable();
	EXPECT_EQ(peek(0x100ff, 202), "q" + std::string(200, '\0') + "q");
	// Cleared up to the fault, but reported as not cleared at all.
	EXPECT_EQ(peek(0x10f00, 0x100), std::string(0x100, '\0'));
}

TEST_F(Uaccess, StrncpyFromUser)
{
	board::user_map(0x10000, 0x1000, board::uprot::read);
	poke(0x10000, std::string("abc\0zzzz", 8));
	poke(0x10100, "0123456789");

	char dst[16];
	std::memset(dst, '#', sizeof dst);
	EXPECT_EQ(k::strncpy_from_user(dst, uptr<const char>(0x10000), 8), 3);
	EXPECT_EQ(std::string(dst, 5), std::string("abc\0#", 5)); // exactly 4 bytes written

	std::memset(dst, '#', sizeof dst);
	EXPECT_EQ(k::strncpy_from_user(dst, uptr<const char>(0x10100), 4), 4);
	EXPECT_EQ(std::string(dst, 5), "0123#"); // no terminator
	EXPECT_EQ(k::strncpy_from_user(dst, uptr<const char>(0x20000), 0), 0); // not read
	EXPECT_EQ(k::strncpy_from_user(dst, uptr<const char>(0xbf000000), 4), -EFAULT);
	EXPECT_EQ(k::strncpy_from_user(dst, uptr<const char>(0x20000), 4), -EFAULT);

	// A string ending two bytes before an absent page: the word read that
	// straddles the hole faults and the bytes are read singly.
	poke(0x10ff8, std::string("wxyz12\0", 7));
	std::memset(dst, '#', sizeof dst);
	EXPECT_EQ(k::strncpy_from_user(dst, uptr<const char>(0x10ffa), 16), 4);
	EXPECT_STREQ(dst, "yz12");
	// Unterminated up to the hole: a fault.
	poke(0x10ff8, "abcdefgh");
	EXPECT_EQ(k::strncpy_from_user(dst, uptr<const char>(0x10ffa), 16), -EFAULT);
	// Running into the end of user space without a terminator.
	board::user_map(top_page, 0x1000, board::uprot::read);
	poke(board::user_top - 8, "abcdefgh");
	EXPECT_EQ(k::strncpy_from_user(dst, uptr<const char>(board::user_top - 6), 16), -EFAULT);
	EXPECT_EQ(k::strncpy_from_user(dst, uptr<const char>(board::user_top - 6), 6), 6);
}

TEST_F(Uaccess, StrnlenUser)
{
	board::user_map(0x10000, 0x1000, board::uprot::read);
	poke(0x10000, std::string("abc\0", 4));
	poke(0x10100, "0123456789"); // unterminated within the words examined
	poke(0x1010a, std::string(6, 'x'));

	EXPECT_EQ(k::strnlen_user(uptr<const char>(0x10000), 10), 4);
	EXPECT_EQ(k::strnlen_user(uptr<const char>(0x10000), 2), 4); // > count: too long
	EXPECT_EQ(k::strnlen_user(uptr<const char>(0x10100), 5), 6);
	EXPECT_EQ(k::strnlen_user(uptr<const char>(0x10001), 10), 3);
	EXPECT_EQ(k::strnlen_user(uptr<const char>(0x10000), 0), 0);
	EXPECT_EQ(k::strnlen_user(uptr<const char>(0xbf000000), 10), 0);
	EXPECT_EQ(k::strnlen_user(uptr<const char>(0x30000), 10), 0); // fault
	// Unaligned start: the bytes before it are not taken as a terminator.
	poke(0x10200, std::string("\0\0\0hi\0", 6));
	EXPECT_EQ(k::strnlen_user(uptr<const char>(0x10203), 10), 3);
	// At the end of a page followed by a hole: fault.
	poke(0x10ffc, "abcd");
	EXPECT_EQ(k::strnlen_user(uptr<const char>(0x10ffd), 100), 0);
	// At the end of user space: 0, unless count is reached first.
	board::user_map(top_page, 0x1000, board::uprot::read);
	poke(board::user_top - 8, "abcdefgh");
	EXPECT_EQ(k::strnlen_user(uptr<const char>(board::user_top - 6), 100), 0);
	EXPECT_GT(k::strnlen_user(uptr<const char>(board::user_top - 6), 4), 4);
}

TEST_F(Uaccess, CheckZeroedUser)
{
	board::user_map(0x10000, 0x1000, board::uprot::read);
	poke(0x10005, "\x01");
	poke(0x10010, "\x01");
	struct {
		u32 addr;
		size_t size;
		int want;
	} cases[] = {
		{0x30000, 0, 1},       // size 0 at any address
		{0x10006, 10, 1},      // unaligned both ends; the byte just after is set
		{0x10006, 11, 0},      // includes the byte at 0x10010
		{0x10001, 4, 1},       // ends just before 0x10005
		{0x10001, 5, 0},
		{0x10008, 8, 1},
		{0x10ffc, 8, -EFAULT}, // runs into the absent page
		{0xbefffffc, 8, -EFAULT},
	};
	for (auto &c : cases)
		EXPECT_EQ(k::check_zeroed_user(uptr(c.addr), c.size), c.want) << std::hex << c.addr << " " << c.size;
}

// The window is shut outside the primitives (TTBR0 walks disabled, as the
// kernel runs): every routine must open it around its accesses and put the
// register back exactly as it was.
TEST_F(Uaccess, AccessOpensAndRestoresTheWindow)
{
	board::user_map(0x10000, 0x1000, board::uprot::read_write);
	const u32 shut = TTBCR_EPD0 | TTBCR_A1 | 0x2 | 0x80000000u; // plus EAE, untouched
	board::sysreg_write(ttbcr_reg, shut);
	std::vector<u32> seen;
	board::set_user_fault_hook([&](u32, bool) {
		seen.push_back(board::sysreg_read(ttbcr_reg));
		return false;
	});

	char buf[32] = "hello";
	EXPECT_EQ(k::copy_to_user(uptr(0x10000), buf, 6), 0u);
	EXPECT_EQ(k::copy_from_user(buf + 8, uptr(0x10000), 6), 0u);
	EXPECT_STREQ(buf + 8, "hello");
	EXPECT_EQ(k::strncpy_from_user(buf + 16, uptr<const char>(0x10000), 8), 5);
	EXPECT_EQ(k::strnlen_user(uptr<const char>(0x10000), 8), 6);
	int v;
	EXPECT_EQ(get_user(v, uptr<int>(0x10000)), 0);
	EXPECT_EQ(k::copy_from_user(buf, uptr(0x10ffc), 8), 4u); // faults with the window open
	EXPECT_EQ(board::sysreg_read(ttbcr_reg), shut);
	ASSERT_FALSE(seen.empty());
	for (u32 t : seen)
		EXPECT_EQ(t, 0x80000000u);

	// Without opening it, the raw copier faults as on the CPU.
	EXPECT_EQ(k::__copy_from_user_std(buf, uptr(0x10000), 4), 4u);
	board::sysreg_write(ttbcr_reg, 0);
}

TEST_F(Uaccess, CopyPage)
{
	std::vector<unsigned char> a(4096), b(4096, 0);
	for (size_t j = 0; j < a.size(); j++)
		a[j] = (unsigned char)(j * 7);
	k::copy_page(b.data(), a.data());
	EXPECT_EQ(a, b);
}

} // namespace
