// "mem=" replaces the device tree's memory; arm_add_memory trims what it is
// given to whole pages at or above PHYS_OFFSET.
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>
#include "asm/setup.h"
#include "asm/memory.h"
#include "morva/init.h"
#include "morva/errno.h"
#include "morva/memblock.h"
#include "arch/logcap.h"

using namespace kernel;

static std::vector<std::pair<u64, u64>> memory()
{
	std::vector<std::pair<u64, u64>> v;
	for (unsigned long i = 0; i < memblock.memory.cnt; i++)
		if (memblock.memory.regions[i].size)
			v.push_back({memblock.memory.regions[i].base, memblock.memory.regions[i].size});
	return v;
}

static void clear_memory()
{
	memblock_remove(0, ~(u64)0 >> 1);
}

TEST(EarlyMem, ReplacesThenAdds)
{
	clear_memory();
	memblock_add(0, 0x40000000);
	char name[] = "mem", v1[] = "64M@0x10000000", v2[] = "16M@0x20000000";
	do_early_param(name, v1, "early options", nullptr);
	EXPECT_EQ(memory(), (std::vector<std::pair<u64, u64>>{{0x10000000, 0x04000000}}));
	// Later uses only add.
	do_early_param(name, v2, "early options", nullptr);
	EXPECT_EQ(memory(), (std::vector<std::pair<u64, u64>>{{0x10000000, 0x04000000}, {0x20000000, 0x01000000}}));
	clear_memory();
}

TEST(EarlyMem, AddMemoryTrims)
{
	clear_memory();
	// Start rounded up to a page, size shrunk and rounded down.
	EXPECT_EQ(arm_add_memory(0x1234, 0x10000), 0);
	EXPECT_EQ(memory(), (std::vector<std::pair<u64, u64>>{{0x2000, 0xf000}}));
	clear_memory();
	EXPECT_EQ(arm_add_memory(0x1234, 0x100), -EINVAL);   // nothing left

	unsigned long saved = __pv_phys_pfn_offset;
	__pv_phys_pfn_offset = 0x10000;   // PHYS_OFFSET 0x10000000
	logcap::reset();
	EXPECT_EQ(arm_add_memory(0, 0x01000000), -EINVAL);
	EXPECT_EQ(arm_add_memory(0x0f000000, 0x02000000), 0);
	__pv_phys_pfn_offset = saved;
	EXPECT_EQ(memory(), (std::vector<std::pair<u64, u64>>{{0x10000000, 0x01000000}}));
	EXPECT_EQ(logcap::lines(), (std::vector<std::string>{
		KERN_INFO "Ignoring memory below PHYS_OFFSET: 0x00000000-0x01000000\n",
		KERN_INFO "Ignoring memory below PHYS_OFFSET: 0x0f000000-0x10000000\n",
	}));
	clear_memory();
}
