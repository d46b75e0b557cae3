// The user address space model: faults at exactly the address the target
// would fault at, reported to the fault hook.
#include <gtest/gtest.h>
#include <cstring>
#include <vector>

#include "board/board.h"

namespace {

using board::u32;

struct fault {
	u32 addr;
	bool write;
};

class BoardUser : public ::testing::Test {
protected:
	board::machine m;
	std::vector<fault> faults;
	void SetUp() override
	{
		board::set_user_fault_hook([this](u32 a, bool w) {
			faults.push_back({a, w});
			return false;
		});
	}
	static void *uptr(u32 a) { return reinterpret_cast<void *>(uintptr_t(a)); }
};

TEST_F(BoardUser, FaultAtPageBoundary)
{
	const u32 base = 0x10000;
	board::user_map(base, 0x1000, board::uprot::read_write);  // second page absent
	unsigned char src[64];
	for (int i = 0; i < 64; i++)
		src[i] = board::u8(i + 1);
	// A 64-byte copy starting 16 bytes before the hole: 16 bytes land.
	EXPECT_EQ(kernel::hosted_copy_to_user(uptr(base + 0x1000 - 16), src, 64), 48u);
	ASSERT_EQ(faults.size(), 1u);
	EXPECT_EQ(faults[0].addr, base + 0x1000);
	EXPECT_TRUE(faults[0].write);
	unsigned char back[16];
	ASSERT_TRUE(board::user_peek(base + 0x1000 - 16, back, 16));
	EXPECT_EQ(std::memcmp(back, src, 16), 0);

	unsigned char dst[64];
	std::memset(dst, 0xee, sizeof dst);
	faults.clear();
	EXPECT_EQ(kernel::hosted_copy_from_user(dst, uptr(base + 0x1000 - 16), 64), 48u);
	ASSERT_EQ(faults.size(), 1u);
	EXPECT_EQ(faults[0].addr, base + 0x1000);
	EXPECT_FALSE(faults[0].write);
	EXPECT_EQ(std::memcmp(dst, src, 16), 0);
	EXPECT_EQ(dst[16], 0xee);  // nothing past the fault is touched
	// Wholly inside the mapped page: no fault.
	faults.clear();
	EXPECT_EQ(kernel::hosted_copy_from_user(dst, uptr(base + 8), 64), 0u);
	EXPECT_TRUE(faults.empty());
}

TEST_F(BoardUser, ReadOnlyPagesFaultOnWrite)
{
	board::user_map(0x20000, 0x2000, board::uprot::read);
	board::user_map(0x20000, 0x1000, board::uprot::read_write);
	char buf[8] = "abcdefg";
	EXPECT_EQ(kernel::hosted_copy_to_user(uptr(0x20ffc), buf, 8), 4u);
	ASSERT_EQ(faults.size(), 1u);
	EXPECT_EQ(faults[0].addr, 0x21000u);
	EXPECT_EQ(kernel::hosted_copy_from_user(buf, uptr(0x21000), 8), 0u);  // reading is fine
	EXPECT_EQ(kernel::hosted_clear_user(uptr(0x20ff0), 0x20), 0x10u);
	EXPECT_EQ(faults.back().addr, 0x21000u);
}

TEST_F(BoardUser, HookCanFixTheFault)
{
	// Demand paging: the hook maps the page and the access goes on.
	board::set_user_fault_hook([this](u32 a, bool w) {
		faults.push_back({a, w});
		board::user_map(a & ~0xfffu, 0x1000, board::uprot::read_write);
		return true;
	});
	std::vector<unsigned char> big(3 * 4096 + 10, 0x5a);
	EXPECT_EQ(kernel::hosted_copy_to_user(uptr(0x400ffb), big.data(), u32(big.size())), 0u);
	ASSERT_EQ(faults.size(), 5u);
	EXPECT_EQ(faults[0].addr, 0x400ffbu);  // the first access faults at its own address
	EXPECT_EQ(faults[1].addr, 0x401000u);
	EXPECT_EQ(faults[4].addr, 0x404000u);
	unsigned char b;
	ASSERT_TRUE(board::user_peek(0x400ffb + u32(big.size()) - 1, &b, 1));
	EXPECT_EQ(b, 0x5a);
}

TEST_F(BoardUser, KernelAndWrappingAddressesFault)
{
	char buf[16];
	EXPECT_EQ(kernel::hosted_copy_from_user(buf, uptr(board::user_top), 16), 16u);
	ASSERT_EQ(faults.size(), 1u);
	EXPECT_EQ(faults[0].addr, board::user_top);
	// The last user page is mappable; the copy stops where kernel space starts.
	board::user_map(board::user_top - 0x1000, 0x1000, board::uprot::read_write);
	EXPECT_EQ(kernel::hosted_copy_from_user(buf, uptr(board::user_top - 8), 16), 8u);
	EXPECT_EQ(kernel::hosted_copy_from_user(buf, uptr(0xfffffff8u), 16), 16u);
	board::user_unmap(board::user_top - 0x1000, 0x1000);
	EXPECT_FALSE(board::user_peek(board::user_top - 8, buf, 1));
}

} // namespace
