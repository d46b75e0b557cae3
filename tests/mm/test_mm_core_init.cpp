// The memory part of start-up on the raspi2b RAM layout, on its own in this
// program so that the slab allocator comes up here for the first time: the
// boot messages in order, then kmalloc, object caches and page allocations on
// the booted allocator, and the sysinfo memory figures.
#define MMTEST_SLAB_ON_MACHINE 1 // this program's one machine serves the slab too
#include "page_alloc_fixture.h"
#include "morva/slab.h"

using namespace mmtest;

namespace {

TEST(MmCoreInit, Raspi2bBootBringsUpPagesAndSlab)
{
	LogConsole log;
	Machine mc; // memblock, free_area_init, mm_core_init, per-CPU lists, watermarks
	unsigned long free_before_late = k::global_zone_page_state(k::NR_FREE_PAGES);
	k::page_alloc_init_late();

	// The messages of each step, in boot order.
	char built[96], memory[96];
	snprintf(built, sizeof(built), "Built 1 zonelists, mobility grouping on.  Total pages: %lu\n", 262144ul);
	snprintf(memory, sizeof(memory), "Memory: %luK/%luK available (", free_before_late * 4, 262144ul * 4);
	const char *steps[] = {
		"Zone ranges:\n  DMA      empty\n  Normal   [mem 0x0000000000000000-0x000000003fffffff]\n",
		"Early memory node ranges\n  node   0: [mem 0x0000000000000000-0x000000003fffffff]\n",
		"Initmem setup node 0 [mem 0x0000000000000000-0x000000003fffffff]\n",
		built,
		"mem auto-init: stack:all(zero), heap alloc:off, heap free:off\n",
		"HWalign=64, Order=", // the slab allocator's start-up line
		memory,
	};
	size_t at = 0;
	for (const char *s : steps) {
		size_t p = log.out.find(s, at);
		ASSERT_NE(p, std::string::npos) << "missing or out of order: " << s << "\n" << log.out;
		at = p + strlen(s);
	}
	// Summary: reserved = present - managed (kernel stand-in, memory map).
	snprintf(memory, sizeof(memory), "K bss, %luK reserved, 0K cma-reserved, 0K highmem)\n",
		 (262144ul - k::totalram_pages()) * 4);
	EXPECT_TRUE(log.has(memory)) << log.out;

	// The slab allocator runs on the pages just handed over.
	k::zone *z = mc.zone(k::ZONE_NORMAL);
	void *small = k::kmalloc(64, GFP_KERNEL);
	void *big = k::kmalloc(3000, GFP_KERNEL);
	ASSERT_NE(small, nullptr);
	ASSERT_NE(big, nullptr);
	for (void *p : {small, big}) {
		k::page *pg = k::virt_to_page(p);
		EXPECT_TRUE(k::PageSlab(k::compound_head(pg)));
		EXPECT_EQ(k::page_zone(pg), z);
		EXPECT_GE(k::page_to_pfn(pg), 512ul); // not in the reserved image
	}
	memset(big, 0x5a, 3000);
	k::kfree(small);
	k::kfree(big);
	struct k::kmem_cache *c = k::kmem_cache_create("boot_test", 200, 0, 0, nullptr);
	ASSERT_NE(c, nullptr);
	void *o = k::kmem_cache_alloc(c, GFP_KERNEL);
	ASSERT_NE(o, nullptr);
	k::kmem_cache_free(c, o);
	k::kmem_cache_destroy(c);

	// The sysinfo figures: pages, no high memory on this layout.
	unsigned long addr = k::__get_free_pages(GFP_KERNEL, 2);
	ASSERT_NE(addr, 0ul);
	struct k::sysinfo si = {};
	k::si_meminfo(&si);
	EXPECT_EQ(si.mem_unit, 4096u);
	EXPECT_EQ(si.totalram, k::totalram_pages());
	EXPECT_EQ(si.freeram, k::global_zone_page_state(k::NR_FREE_PAGES));
	EXPECT_LT(si.freeram, si.totalram);
	EXPECT_GT(si.freeram, si.totalram - 1024); // little is in use yet
	EXPECT_EQ(si.totalhigh, 0ul);
	EXPECT_EQ(si.freehigh, 0ul);
	k::free_pages(addr, 2);
}

} // namespace
