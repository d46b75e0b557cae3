// Boot memory regions: inserting, merging, removing, capping, flags,
// allocation and array growth.
#include <gtest/gtest.h>
#include <vector>
#include "board/board.h"
#include "fakes/fakes.h"
#include "morva/memblock.h"
#include "asm/memory.h"

namespace k = kernel;

namespace {

// Drives the boot-time region lists through adding, removing, flagging, capping, allocating and
// growing, and compares them with exact tables. One list says which memory exists and the other
// which parts are reserved; an allocation takes a range that is in the first but not the second,
// and reserves it. Both lists are globals that outlive a test, so the fixtures empty them, lift
// the allocation limit and select top-down search before each test.
class Memblock : public ::testing::Test {
protected:
	board::machine m;
	void SetUp() override
	{
		k::memblock_remove(0, ~0ull);
		k::memblock_phys_free(0, ~0ull);
		k::memblock.bottom_up = false;
		k::memblock_set_current_limit(MEMBLOCK_ALLOC_ANYWHERE);
	}
	void TearDown() override { SetUp(); }

	// Copies base and size of the entries in use. Flags are left out, so lists that differ just in
	// flags compare equal.
	static std::vector<std::pair<k::u64, k::u64>> regions(const k::memblock_type &t)
	{
		std::vector<std::pair<k::u64, k::u64>> v;
		for (unsigned long i = 0; i < t.cnt; i++)
			v.push_back({t.regions[i].base, t.regions[i].size});
		return v;
	}
	using R = std::vector<std::pair<k::u64, k::u64>>;
};

TEST_F(Memblock, OverlappingAddFillsGapsAndMerges)
{
	EXPECT_EQ(k::memblock_add(0x1000, 0x1000), 0);
	EXPECT_EQ(k::memblock_add(0x4000, 0x1000), 0);
	EXPECT_EQ(k::memblock_add(0x8000, 0x1000), 0);
	EXPECT_EQ(regions(k::memblock.memory), (R{{0x1000, 0x1000}, {0x4000, 0x1000}, {0x8000, 0x1000}}));
	// One add across three islands inserts the four missing gaps, and the touching pieces then
	// merge into a single region.
	EXPECT_EQ(k::memblock_add(0x0, 0x10000), 0);
	EXPECT_EQ(regions(k::memblock.memory), (R{{0, 0x10000}}));
	EXPECT_EQ(k::memblock_phys_mem_size(), 0x10000u);
	// Adjacent ranges merge, and an add fully inside changes nothing.
	EXPECT_EQ(k::memblock_add(0x10000, 0x1000), 0);
	EXPECT_EQ(k::memblock_add(0x2000, 0x10), 0);
	EXPECT_EQ(regions(k::memblock.memory), (R{{0, 0x11000}}));
	EXPECT_EQ(k::memblock_start_of_DRAM(), 0u);
	EXPECT_EQ(k::memblock_end_of_DRAM(), 0x11000u);
}

TEST_F(Memblock, RemoveSplitsAndEmptiesCleanly)
{
	k::memblock_add(0x100000, 0x100000);
	EXPECT_EQ(k::memblock_remove(0x140000, 0x10000), 0);
	// Cutting 0x140000-0x150000 out of the middle leaves two pieces, and 0x40000 plus 0xb0000
	// gives the total of 0xf0000.
	EXPECT_EQ(regions(k::memblock.memory), (R{{0x100000, 0x40000}, {0x150000, 0xb0000}}));
	EXPECT_EQ(k::memblock.memory.total_size, 0xf0000u);
	EXPECT_TRUE(k::memblock_is_memory(0x13ffff));
	EXPECT_FALSE(k::memblock_is_memory(0x140000));
	EXPECT_TRUE(k::memblock_is_region_memory(0x150000, 0x1000));
	// The range ends at 0x141000, inside the hole, and one missing part is enough to fail.
	EXPECT_FALSE(k::memblock_is_region_memory(0x13f000, 0x2000));
	k::memblock_remove(0, ~0ull);
	EXPECT_EQ(k::memblock.memory.cnt, 0u);
	// An emptied list keeps its first slot, zeroed, while the count is 0.
	EXPECT_EQ(k::memblock.memory.regions[0].base, 0u);
	EXPECT_EQ(k::memblock.memory.regions[0].size, 0u);
	EXPECT_EQ(k::memblock.memory.total_size, 0u);
}

TEST_F(Memblock, SizeCappedAtTopOfAddressSpace)
{
	EXPECT_EQ(k::memblock_add(~0ull - 0xfff, 0x10000), 0);
	// The base is 0xfffffffffffff000, and the size is cut so that base plus size stops at the
	// largest 64-bit value instead of wrapping: 0xfff, not 0x1000.
	EXPECT_EQ(k::memblock.memory.regions[0].size, 0xfffu);
}

TEST_F(Memblock, FlagsSplitAndMergeBack)
{
	k::memblock_add(0, 0x10000);
	// Splits the region at 0x4000 and 0x8000. Neighbours merge only when their flags are equal, so
	// three entries remain until the flag is cleared.
	EXPECT_EQ(k::memblock_mark_nomap(0x4000, 0x4000), 0);
	ASSERT_EQ(k::memblock.memory.cnt, 3u);
	EXPECT_EQ(k::memblock.memory.regions[1].flags, k::MEMBLOCK_NOMAP);
	EXPECT_FALSE(k::memblock_is_map_memory(0x5000));
	EXPECT_TRUE(k::memblock_is_map_memory(0x9000));
	EXPECT_EQ(k::memblock_clear_nomap(0x4000, 0x4000), 0);
	EXPECT_EQ(regions(k::memblock.memory), (R{{0, 0x10000}}));
}

TEST_F(Memblock, TopDownAllocationAndAlignment)
{
	k::memblock_add(0, 0x100000);
	k::memblock_reserve(0xf0000, 0x10000);
	// The highest free page lies just under the reservation at 0xf0000.
	EXPECT_EQ(k::memblock_phys_alloc(0x1000, 0x1000), 0xef000u);
	EXPECT_TRUE(k::memblock_is_reserved(0xef000));
	k::memblock_set_current_limit(0x80000);
	// 0x80000 less 0x100 is 0x7ff00, which rounds down to 0x70000 for the alignment.
	EXPECT_EQ(k::memblock_phys_alloc(0x100, 0x10000), 0x70000u);
	// Alignment 0 means 64 (and warns).
	int warns = fakes::warn_count();
	// 0x7ffff less 0x10 is 0x7ffef, and rounding down to 64 gives 0x7ffc0.
	EXPECT_EQ(k::memblock_phys_alloc_range(0x10, 0, 0, 0x7ffff), 0x7ffc0u);
	EXPECT_EQ(fakes::warn_count(), warns + 1);
	// Page 0 is never handed out.
	k::memblock_set_current_limit(0x2000);
	EXPECT_EQ(k::memblock_phys_alloc(0x1000, 0x1000), 0x1000u);
	// Just page 0 is left below the limit, and address 0 is the failure result, so it cannot also
	// be a valid block.
	EXPECT_EQ(k::memblock_phys_alloc(0x1000, 0x1000), 0u);
	// Bottom-up takes the lowest fit.
	k::memblock_set_current_limit(MEMBLOCK_ALLOC_ANYWHERE);
	k::memblock.bottom_up = true;
	// 0x1000 was taken above, so the next page up is the lowest fit.
	EXPECT_EQ(k::memblock_phys_alloc(0x800, 0x800), 0x2000u);
}

TEST_F(Memblock, ZeroedAllocationThroughLinearMap)
{
	k::memblock_add(0, 0x1000000);
	// Dirties the page the allocation should pick, the last below 0x1000000, so that zeros read
	// later prove it was cleared.
	unsigned char *p = (unsigned char *)board::phys_to_host(0xfff000, 0x1000);
	ASSERT_NE(p, nullptr);
	memset(p, 0xaa, 0x1000);
	void *v = k::memblock_alloc(0x1000, 0x1000);
	ASSERT_NE(v, nullptr);
	EXPECT_EQ(k::virt_to_phys(v), 0xfff000u);
	EXPECT_EQ(((unsigned char *)v)[0], 0);
	EXPECT_EQ(((unsigned char *)v)[0xfff], 0);
}

TEST_F(Memblock, CapKeepsOnlyTheRange)
{
	k::memblock_add(0, 0x100000);
	k::memblock_add(0x200000, 0x100000);
	k::memblock_mark_nomap(0x280000, 0x10000);
	k::memblock_reserve(0x10000, 0x1000);
	k::memblock_reserve(0x50000, 0x1000);
	// Keeps 0x40000-0x60000. Ordinary memory and reservations outside go, but the no-map region at
	// 0x280000 stays.
	k::memblock_cap_memory_range(0x40000, 0x20000);
	EXPECT_EQ(regions(k::memblock.memory), (R{{0x40000, 0x20000}, {0x280000, 0x10000}}));
	EXPECT_EQ(regions(k::memblock.reserved), (R{{0x50000, 0x1000}}));
}

} // namespace

namespace {

class MemblockNamed : public ::testing::Test {
protected:
	board::machine m;
	void SetUp() override
	{
		k::memblock_remove(0, ~0ull);
		k::memblock_phys_free(0, ~0ull);
		k::memblock_set_current_limit(MEMBLOCK_ALLOC_ANYWHERE);
		k::memblock.bottom_up = false;
	}
	// Passes the option in a writable buffer that each call overwrites; text beyond 63 characters
	// is cut. The result is 1 when the option is accepted and a negative error otherwise.
	int opt(const char *v)
	{
		static char buf[64];
		snprintf(buf, sizeof(buf), "%s", v);
		return k::reserve_mem(buf);
	}
};

TEST_F(MemblockNamed, ReserveByNameAndLimits)
{
	k::memblock_add(0, 0x4000000);
	EXPECT_EQ(opt("1M:0:trace"), 1);
	k::phys_addr_t start = 0, size = 0;
	ASSERT_EQ(k::reserve_mem_find_by_name("trace", &start, &size), 1);
	EXPECT_EQ(size, 0x100000u);
	EXPECT_EQ(start % 64, 0u);
	EXPECT_TRUE(k::memblock_is_region_reserved(start, size));
	EXPECT_EQ(k::reserve_mem_find_by_name("other", &start, &size), 0);

	EXPECT_EQ(opt("1M:0:trace"), -EBUSY);
	// Refused in turn: a name of 16 characters, a blank name, size zero, a wrong separator and a
	// missing name.
	EXPECT_EQ(opt("1M:0:sixteen_chars_xy"), -EINVAL);
	EXPECT_EQ(opt("1M:0:   "), -EINVAL);
	EXPECT_EQ(opt("0:0:zero"), -EINVAL);
	EXPECT_EQ(opt("1M-0:x"), -EINVAL);
	EXPECT_EQ(opt("1M:4K"), -EINVAL);
	// These seven and "trace" fill the eight places; the refused options used none.
	for (int i = 1; i < 8; i++)
		EXPECT_EQ(opt(("4K:4K:n" + std::to_string(i)).c_str()), 1);
	EXPECT_EQ(opt("4K:4K:ninth"), -EBUSY);
}

TEST_F(MemblockNamed, PageRangesAndFrameSearch)
{
	k::memblock_add(0x1800, 0x3000);    // whole pages 0x2000-0x4000
	k::memblock_add(0x10000, 0x800);    // no whole page
	k::memblock_add(0x20000, 0x2000);
	int idx = -1;
	unsigned long s, e;
	// The walk starts from index -1 and returns to it at the end. Starts round up and ends round
	// down: 0x1800 becomes frame 2, and 0x4800 becomes frame 4, which is exclusive.
	k::__next_mem_pfn_range(&idx, 0, &s, &e, nullptr);
	EXPECT_EQ(idx, 0);
	EXPECT_EQ(s, 2u);
	EXPECT_EQ(e, 4u);
	k::__next_mem_pfn_range(&idx, 0, &s, &e, nullptr);
	// Region 1 is skipped because rounding leaves it empty.
	EXPECT_EQ(idx, 2);
	EXPECT_EQ(s, 0x20u);
	k::__next_mem_pfn_range(&idx, 0, &s, &e, nullptr);
	EXPECT_EQ(idx, -1);
	// A hit reports the frames of the whole region, not just the one asked for.
	EXPECT_EQ(k::memblock_search_pfn_nid(0x21, &s, &e), 0);
	EXPECT_EQ(s, 0x20u);
	EXPECT_EQ(e, 0x22u);
	EXPECT_EQ(k::memblock_search_pfn_nid(0x30, &s, &e), -1);
	k::memblock_reserve(0x20000, 0x1000);
	// Bytes are summed before the shift, so partial pages count: 0x4800 gives 4, although just
	// three whole frames are free.
	EXPECT_EQ(k::memblock_estimated_nr_free_pages(), (0x3000u + 0x800 + 0x2000 - 0x1000) >> 12);
}

} // namespace

namespace {

// Last in this program: the grown array lives in the board's RAM and stays
// the array of "reserved" afterwards.
class MemblockResize : public Memblock {};

TEST_F(MemblockResize, ArrayDoublesWhenResizeAllowed)
{
	k::memblock_add(0, 0x4000000);
	// 128 separate reserved ranges fill the initial array.
	for (int i = 0; i < 128; i++)
		ASSERT_EQ(k::memblock_reserve(0x100000 + i * 0x2000, 0x1000), 0);
	EXPECT_EQ(k::memblock.reserved.max, 128u);
	// The death check runs in a child process, so this list still holds 128 ranges afterwards.
	EXPECT_DEATH(k::memblock_reserve(0x100000 + 128 * 0x2000, 0x1000), "");
	k::memblock_allow_resize();
	ASSERT_EQ(k::memblock_reserve(0x100000 + 128 * 0x2000, 0x1000), 0);
	EXPECT_EQ(k::memblock.reserved.max, 256u);
	// 129 ranges plus the new array itself, which is reserved too.
	EXPECT_EQ(k::memblock.reserved.cnt, 130u);
	// The newest and the oldest range are both found, so the old entries were carried into the new
	// array.
	EXPECT_TRUE(k::memblock_is_reserved(0x100000 + 128 * 0x2000));
	EXPECT_TRUE(k::memblock_is_reserved(0x100000));
}

} // namespace
