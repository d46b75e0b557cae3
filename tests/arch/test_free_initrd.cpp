// Freeing the initial RAM disk's memory: its own ends are rounded out to
// the pages reserved for it, any other end is not, so nothing past the
// range is overwritten and only whole pages inside it are freed.
#include <gtest/gtest.h>
#include "morva/percpu.h"
#include "morva/mm.h"
#include "morva/of_fdt.h"
#include "arch/logcap.h"
#include <cstring>
#include <string>
#include <vector>

using namespace kernel;

namespace kernel {
void free_initrd_mem(unsigned long start, unsigned long end);
}

namespace {

constexpr u32 POISON = 0xe7fddef0;

// Four pages as boot memory leaves them: reserved, not managed.
struct reserved_block {
	page *pg;
	unsigned char *va;
	reserved_block()
	{
		pg = alloc_pages(GFP_KERNEL, 2);
		split_page(pg, 2);
		va = (unsigned char *)page_address(pg);
		memset(va, 0x5a, 4 * PAGE_SIZE);
		for (int i = 0; i < 4; i++) {
			SetPageReserved(pg + i);
			adjust_managed_page_count(pg + i, -1);
		}
	}
	~reserved_block()
	{
		for (int i = 0; i < 4; i++)
			if (PageReserved(pg + i)) {
				ClearPageReserved(pg + i);
				adjust_managed_page_count(pg + i, 1);
				__free_pages(pg + i, 0);
			}
	}
	bool poisoned(size_t from, size_t to) const
	{
		for (size_t o = from; o < to; o += 4)
			if (memcmp(va + o, &POISON, 4) != 0)
				return false;
		return true;
	}
	bool untouched(size_t from, size_t to) const
	{
		for (size_t o = from; o < to; o++)
			if (va[o] != 0x5a)
				return false;
		return true;
	}
};

TEST(FreeInitrd, EndsRoundedOnlyWhereTheyAreTheInitrds)
{
	struct {
		const char *name;
		size_t start, end;         // offsets into the block
		bool own_start, own_end;   // equal to initrd_start / initrd_end
		size_t poison_from, poison_to;
		std::vector<bool> freed;
		const char *log;
	} cases[] = {
		{"the initrd's own ends", 0x10, 0x2010, true, true, 0, 0x3000, {true, true, true, false},
		 KERN_INFO "Freeing initrd memory: 12K\n"},
		{"an end that is not the initrd's", 0, 0x1800, true, false, 0, 0x1800, {true, false, false, false},
		 KERN_INFO "Freeing initrd memory: 4K\n"},
		{"neither end", 0x800, 0x2800, false, false, 0x800, 0x2800, {false, true, false, false},
		 KERN_INFO "Freeing initrd memory: 4K\n"},
	};
	for (auto &c : cases) {
		reserved_block b;
		unsigned long base = (unsigned long)b.va;
		initrd_start = c.own_start ? base + c.start : base + 0x3800;
		initrd_end = c.own_end ? base + c.end : base + 0x3800;
		logcap::reset();
		free_initrd_mem(base + c.start, base + c.end);
		EXPECT_TRUE(b.untouched(0, c.poison_from)) << c.name;
		EXPECT_TRUE(b.poisoned(c.poison_from, c.poison_to)) << c.name;
		EXPECT_TRUE(b.untouched(c.poison_to, 4 * PAGE_SIZE)) << c.name;
		for (int i = 0; i < 4; i++)
			EXPECT_EQ(!PageReserved(b.pg + i), c.freed[(size_t)i]) << c.name << " page " << i;
		EXPECT_EQ(logcap::lines(), std::vector<std::string>{c.log}) << c.name;
	}
	initrd_start = initrd_end = 0;
}

} // namespace
