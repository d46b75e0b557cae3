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
	EXPECT_EQ(regions(k::memblock.memory), (R{{0x100000, 0x40000}, {0x150000, 0xb0000}}));
	EXPECT_EQ(k::memblock.memory.total_size, 0xf0000u);
	EXPECT_TRUE(k::memblock_is_memory(0x13ffff));
	EXPECT_FALSE(k::memblock_is_memory(0x140000));
	EXPECT_TRUE(k::memblock_is_region_memory(0x150000, 0x1000));
	EXPECT_FALSE(k::memblock_is_region_memory(0x13f000, 0x2000));
	k::memblock_remove(0, ~0ull);
	EXPECT_EQ(k::memblock.memory.cnt, 0u);
	EXPECT_EQ(k::memblock.memory.regions[0].base, 0u);
	EXPECT_EQ(k::memblock.memory.regions[0].size, 0u);
	EXPECT_EQ(k::memblock.memory.total_size, 0u);
}

TEST_F(Memblock, SizeCappedAtTopOfAddressSpace)
{
	EXPECT_EQ(k::memblock_add(~0ull - 0xfff, 0x10000), 0);
	EXPECT_EQ(k::memblock.memory.regions[0].size, 0xfffu);
}

TEST_F(Memblock, FlagsSplitAndMergeBack)
{
	k::memblock_add(0, 0x10000);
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
	EXPECT_EQ(k::memblock_phys_alloc(0x1000, 0x1000), 0xef000u);
	EXPECT_TRUE(k::memblock_is_reserved(0xef000));
	k::memblock_set_current_limit(0x80000);
	EXPECT_EQ(k::memblock_phys_alloc(0x100, 0x10000), 0x70000u);
	// Alignment 0 means 64 (and warns).
	int warns = fakes::warn_count();
	EXPECT_EQ(k::memblock_phys_alloc_range(0x10, 0, 0, 0x7ffff), 0x7ffc0u);
	EXPECT_EQ(fakes::warn_count(), warns + 1);
	// Page 0 is never handed out.
	k::memblock_set_current_limit(0x2000);
	EXPECT_EQ(k::memblock_phys_alloc(0x1000, 0x1000), 0x1000u);
	EXPECT_EQ(k::memblock_phys_alloc(0x1000, 0x1000), 0u);
	// Bottom-up takes the lowest fit.
	k::memblock_set_current_limit(MEMBLOCK_ALLOC_ANYWHERE);
	k::memblock.bottom_up = true;
	EXPECT_EQ(k::memblock_phys_alloc(0x800, 0x800), 0x2000u);
}

TEST_F(Memblock, ZeroedAllocationThroughLinearMap)
{
	k::memblock_add(0, 0x1000000);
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
	k::memblock_cap_memory_range(0x40000, 0x20000);
	EXPECT_EQ(regions(k::memblock.memory), (R{{0x40000, 0x20000}, {0x280000, 0x10000}}));
	EXPECT_EQ(regions(k::memblock.reserved), (R{{0x50000, 0x1000}}));
}

TEST_F(Memblock, ArrayDoublesWhenResizeAllowed)
{
	k::memblock_add(0, 0x4000000);
	// 128 separate reserved ranges fill the initial array.
	for (int i = 0; i < 128; i++)
		ASSERT_EQ(k::memblock_reserve(0x100000 + i * 0x2000, 0x1000), 0);
	EXPECT_EQ(k::memblock.reserved.max, 128u);
	EXPECT_DEATH(k::memblock_reserve(0x100000 + 128 * 0x2000, 0x1000), "");
	k::memblock_allow_resize();
	ASSERT_EQ(k::memblock_reserve(0x100000 + 128 * 0x2000, 0x1000), 0);
	EXPECT_EQ(k::memblock.reserved.max, 256u);
	// 129 ranges plus the new array itself, which is reserved too.
	EXPECT_EQ(k::memblock.reserved.cnt, 130u);
	EXPECT_TRUE(k::memblock_is_reserved(0x100000 + 128 * 0x2000));
	EXPECT_TRUE(k::memblock_is_reserved(0x100000));
}

} // namespace
