// Register block transfers against a board register model: one access of
// the element width per element, in order, from any buffer alignment.
#include <gtest/gtest.h>
#include <cstring>
#include <vector>
#include "asm/io.h"
#include "board/board.h"

namespace k = kernel;

namespace {

// Checks register copy helpers by logging what a modelled device receives. The fixture maps a
// 0x100-byte window whose callbacks append one record per access to log, and reads return bytes
// taken from the running counter next. Tests clear the log between transfers, then compare
// offsets, widths and values, so order and byte placement both show.
struct access {
	bool write;
	board::u64 off;
	board::u64 val;
	unsigned size;
};

class MmioCopy : public ::testing::Test {
protected:
	board::machine m;
	std::vector<access> log;
	board::u32 next = 0x11;
	void *regs = nullptr;
	void SetUp() override
	{
		board::mmio_ops ops;
		ops.read = [this](board::u64 off, unsigned size) {
			board::u64 v = 0;
			// Builds the value low byte first: with next at 0x11, a 2-byte read gives 0x1211 and
			// leaves next at 0x13.
			for (unsigned i = 0; i < size; i++)
				v |= board::u64((next + i) & 0xff) << (8 * i);
			next += size;
			log.push_back({false, off, v, size});
			return v;
		};
		ops.write = [this](board::u64 off, board::u64 val, unsigned size) { log.push_back({true, off, val, size}); };
		ASSERT_TRUE(board::mmio_add(0xfe100000, 0x100, ops, "copy-test"));
		regs = k::hosted_ioremap(0xfe100000, 0x100);
	}
	void TearDown() override
	{
		k::hosted_iounmap(regs);
		board::mmio_remove(0xfe100000);
	}
	volatile void *reg(unsigned off) { return static_cast<char *>(regs) + off; }
};

TEST_F(MmioCopy, ReadsIntoUnalignedBuffers)
{
	alignas(4) unsigned char buf[16] = {};
	k::__raw_readsw(reg(8), buf + 1, 3);
	ASSERT_EQ(log.size(), 3u);
	for (auto &a : log) {
		EXPECT_FALSE(a.write);
		EXPECT_EQ(a.off, 8u);
		EXPECT_EQ(a.size, 2u);
	}
	// The zero bytes at both ends show that an odd destination address causes no spill.
	const unsigned char want[] = {0, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0};
	EXPECT_EQ(memcmp(buf, want, sizeof(want)), 0);

	log.clear();
	next = 0x21;
	k::__raw_readsl(reg(4), buf + 3, 2);
	ASSERT_EQ(log.size(), 2u);
	EXPECT_EQ(buf[3], 0x21);
	// Two 4-byte reads supply 0x21 to 0x28, which land in buf[3] to buf[10].
	EXPECT_EQ(buf[10], 0x28);
	// A count of zero must not touch the register, so the log stays at two.
	k::__raw_readsb(reg(0), buf, 0);
	EXPECT_EQ(log.size(), 2u);
	k::__raw_readsb(reg(0), buf, 5);
	EXPECT_EQ(log.size(), 7u);
	EXPECT_EQ(log.back().size, 1u);
}

TEST_F(MmioCopy, WritesAndWindowCopies)
{
	const unsigned char src[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
	k::__raw_writesw(reg(2), src + 1, 2);
	ASSERT_EQ(log.size(), 2u);
	// Bytes 2 and 3 of the source, low byte first.
	EXPECT_EQ(log[0].val, 0x0302u);
	EXPECT_EQ(log[1].val, 0x0504u);
	EXPECT_EQ(log[1].off, 2u);
	log.clear();
	k::__raw_writesl(reg(0), src + 1, 2);
	EXPECT_EQ(log[0].val, 0x05040302u);
	EXPECT_EQ(log[1].val, 0x09080706u);
	log.clear();
	k::__raw_writesb(reg(1), src, 3);
	EXPECT_EQ(log.size(), 3u);
	EXPECT_EQ(log[2].val, 3u);

	// Word copies walk the window in ascending order.
	log.clear();
	const k::u32 words[2] = {0xaabbccdd, 0x11223344};
	k::__iowrite32_copy(regs, words, 2);
	ASSERT_EQ(log.size(), 2u);
	EXPECT_EQ(log[1].off, 4u);
	EXPECT_EQ(log[1].val, 0x11223344u);
	log.clear();
	const k::u64 q = 0x0102030405060708ull;
	k::__iowrite64_copy(static_cast<char *>(regs) + 0x10, &q, 1);
	ASSERT_EQ(log.size(), 2u);
	EXPECT_EQ(log[0].off, 0x10u);
	// The 64-bit word reaches the device as two 32-bit writes, low half at the lower offset.
	EXPECT_EQ(log[0].val, 0x05060708u);
	EXPECT_EQ(log[1].val, 0x01020304u);
	log.clear();
	k::u32 back[2];
	next = 0x40;
	k::__ioread32_copy(back, static_cast<char *>(regs) + 0x20, 2);
	EXPECT_EQ(log[0].off, 0x20u);
	EXPECT_EQ(log[1].off, 0x24u);
	EXPECT_EQ(back[0], 0x43424140u);
	// The copy consumed 0x40 to 0x47, so this read starts at 0x48.
	EXPECT_EQ(k::readl(reg(0x30)), 0x4b4a4948u);
}

} // namespace
