// Boot-time set-up from boot memory: zone ranges for the raspi2b layout and
// an LPAE layout with high memory above 4 GiB, holes, the hand-over's free
// orders, the boot messages and the large-system-hash sizing.
#include "page_alloc_fixture.h"

using namespace mmtest;

namespace kernel {
void *alloc_large_system_hash(const char *tablename, unsigned long bucketsize, unsigned long numentries, int scale,
			      int flags, unsigned int *_hash_shift, unsigned int *_hash_mask, unsigned long low_limit,
			      unsigned long high_limit);
unsigned long alloc_large_system_hash_entries(unsigned long bucketsize, int scale, unsigned long kernel_pages);
void page_alloc_init_late(void);
} // namespace kernel

namespace {

TEST(MmInit, Raspi2bLayoutAndBootMessages)
{
	LogConsole log;
	Machine mc;
	k::page_alloc_init_late();
	EXPECT_TRUE(log.has("Zone ranges:\n  DMA      empty\n  Normal   [mem 0x0000000000000000-0x000000003fffffff]\n"
			    "  HighMem  empty\nMovable zone start for each node\nEarly memory node ranges\n"
			    "  node   0: [mem 0x0000000000000000-0x000000003fffffff]\n"))
		<< log.out;
	EXPECT_TRUE(log.has("Initmem setup node 0 [mem 0x0000000000000000-0x000000003fffffff]\n")) << log.out;
	EXPECT_FALSE(log.has("  Node 0:")); // no Movable zone without the options
	k::zone *z = mc.zone(k::ZONE_NORMAL);
	EXPECT_EQ(z->spanned_pages, 262144ul);
	EXPECT_EQ(z->present_pages, 262144ul);
	EXPECT_EQ(k::contig_page_data.nr_zones, 2);
	EXPECT_TRUE(z->contiguous);
	// The zone list: only populated zones, then the terminator.
	EXPECT_EQ(k::contig_page_data.node_zonelists[0]._zonerefs[0].zone, z);
	EXPECT_EQ(k::contig_page_data.node_zonelists[0]._zonerefs[1].zone, nullptr);
	// Managed = present less the reservations (kernel stand-in, memory map).
	unsigned long managed = k::zone_managed_pages(z);
	unsigned long memmap_pages = (262144 * sizeof(k::page) + 4095) / 4096;
	EXPECT_EQ(managed, 262144ul - 512 - memmap_pages - /* pageblock bits */ 1);
	EXPECT_EQ(k::totalram_pages(), managed);
	char want[128];
	// Counted before the hand-over: every present page is still managed.
	snprintf(want, sizeof(want), "Built 1 zonelists, mobility grouping on.  Total pages: %lu\n", 262144ul);
	EXPECT_TRUE(log.has(want)) << log.out;
	snprintf(want, sizeof(want), "Memory: %luK/%luK available (", k::global_zone_page_state(k::NR_FREE_PAGES) * 4,
		 262144ul * 4);
	EXPECT_TRUE(log.has(want)) << log.out;
	EXPECT_TRUE(log.has("K highmem)\n"));
	EXPECT_TRUE(log.has("mem auto-init: stack:all(zero), heap alloc:off, heap free:off\n"));
	// Every descriptor of the kernel stand-in is reserved.
	EXPECT_TRUE(k::PageReserved(k::pfn_to_page(0)));
	EXPECT_TRUE(k::PageReserved(k::pfn_to_page(511)));
	EXPECT_FALSE(k::PageReserved(k::pfn_to_page(512)));
}

TEST(MmInit, LpaeHighMemoryAbove4GiB)
{
	LogConsole log;
	Layout l;
	l.ram = board::lpae_high_ram; // 256 MiB at 0, 512 MiB at 4 GiB
	l.lowmem_end = 256ull << 20;
	Machine mc(l);
	EXPECT_TRUE(log.has("  Normal   [mem 0x0000000000000000-0x000000000fffffff]\n"
			    "  HighMem  [mem 0x0000000010000000-0x000000011fffffff]\n"))
		<< log.out;
	EXPECT_TRUE(log.has("  node   0: [mem 0x0000000100000000-0x000000011fffffff]\n")) << log.out;
	k::zone *hi = mc.zone(k::ZONE_HIGHMEM);
	EXPECT_EQ(hi->zone_start_pfn, 0x10000ul);
	EXPECT_EQ(hi->spanned_pages, 0x120000ul - 0x10000);
	EXPECT_EQ(hi->present_pages, 0x20000ul);
	EXPECT_EQ(k::contig_page_data.nr_zones, 3);
	EXPECT_EQ(k::totalhigh_pages(), 0x20000ul);
	// High-memory allocations come from above 4 GiB; addresses are 64-bit.
	k::page *p = k::alloc_pages(GFP_HIGHUSER | __GFP_ZERO, 3);
	ASSERT_NE(p, nullptr);
	EXPECT_TRUE(k::PageHighMem(p));
	EXPECT_GE(k::page_to_phys(p), 0x100000000ull);
	EXPECT_EQ(k::phys_to_page(k::page_to_phys(p)), p);
	unsigned char *va = (unsigned char *)k::page_address(p);
	EXPECT_EQ(va[0], 0);
	va[4096 * 8 - 1] = 1;
	k::__free_pages(p, 3);
	// Kernel allocations stay below.
	k::page *n = k::alloc_page(GFP_KERNEL);
	ASSERT_NE(n, nullptr);
	EXPECT_LT(k::page_to_phys(n), 256ull << 20);
	k::__free_pages(n, 0);
	k::drain_all_pages(nullptr);
	check_free_lists(hi);
	check_free_lists(mc.zone(k::ZONE_NORMAL));
	// The descriptors of the hole went back: only those of the banks
	// (196608 of them, 1728 pages) stay reserved besides the kernel.
	EXPECT_GE(k::zone_managed_pages(mc.zone(k::ZONE_NORMAL)), 65536ul - 512 - 1728 - 8);
	k::page_alloc_init_late();
	EXPECT_FALSE(hi->contiguous);
	EXPECT_TRUE(mc.zone(k::ZONE_NORMAL)->contiguous);
	EXPECT_FALSE(k::pfn_valid(0x20000));
	EXPECT_TRUE(k::pfn_valid(0x100000));
}

TEST(MmInit, HoleInsideAZoneIsUnavailable)
{
	LogConsole log;
	Layout l;
	// Frames 0x23fe-0x2400 are missing, across a pageblock boundary.
	l.ram = {2, {{0, 0x23fe000}, {0x2401000, (64u << 20) - 0x2401000}}};
	Machine mc(l);
	// The pageblock from 0x2400 has no descriptor at its start: skipped.
	EXPECT_TRUE(log.has("On node 0, zone Normal: 2 pages in unavailable ranges\n")) << log.out;
	for (unsigned long pfn = 0x23fe; pfn < 0x2400; pfn++) {
		EXPECT_TRUE(k::PageReserved(k::pfn_to_page(pfn)));
		EXPECT_FALSE(k::pfn_valid(pfn));
	}
	k::page_alloc_init_late();
	EXPECT_FALSE(mc.zone(k::ZONE_NORMAL)->contiguous);
	EXPECT_EQ(mc.zone(k::ZONE_NORMAL)->present_pages, 16384ul - 3);
}

TEST(MmInit, HandOverFreesInAlignedOrders)
{
	Layout l;
	l.ram = {2, {{0, 0x1000000}, {0x1003000, (32u << 20) - 0x1003000}}};
	Machine mc(l);
	struct {
		unsigned long pfn;
		unsigned long order;
	} blocks[] = {{0x1003, 0}, {0x1004, 2}, {0x1008, 3}, {0x1010, 4}, {0x1020, 5},
		      {0x1040, 6}, {0x1080, 7}, {0x1100, 8}, {0x1200, 9}, {0x1400, 10}};
	for (auto &b : blocks) {
		k::page *p = k::pfn_to_page(b.pfn);
		EXPECT_TRUE(k::PageBuddy(p)) << std::hex << b.pfn;
		EXPECT_EQ(k::buddy_order(p), b.order) << std::hex << b.pfn;
	}
	check_free_lists(mc.zone(k::ZONE_NORMAL));
}

TEST(MmInit, SmallSystemsTurnMobilityGroupingOff)
{
	LogConsole log;
	Layout l;
	l.ram = {1, {{0, 16u << 20}}};
	Machine mc(l);
	EXPECT_TRUE(log.has("Built 1 zonelists, mobility grouping off.  Total pages: ")) << log.out;
	EXPECT_EQ(k::page_group_by_mobility_disabled, 1);
	k::page *p = k::alloc_page(GFP_HIGHUSER_MOVABLE);
	ASSERT_NE(p, nullptr);
	k::set_pageblock_migratetype(p, k::MIGRATE_MOVABLE);
	EXPECT_EQ(k::get_pageblock_migratetype(p), k::MIGRATE_UNMOVABLE);
	k::page_group_by_mobility_disabled = 0;
}

TEST(MmInit, LargeSystemHashSizing)
{
	EXPECT_EQ(k::alloc_large_system_hash_entries(8, 14, 262144), 65536ul);
	EXPECT_EQ(k::alloc_large_system_hash_entries(8, 10, 100), 1024ul);
	Machine mc;
	LogConsole log;
	// 4 GiB of RAM: the table limit must not wrap in 32 bits.
	unsigned long saved_all = k::nr_all_pages, saved_kernel = k::nr_kernel_pages;
	k::nr_all_pages = 1ul << 20;
	k::nr_kernel_pages = 1ul << 20;
	unsigned int shift = 0, mask = 0;
	void *t = k::alloc_large_system_hash("Test", 4, 0, 17, 0x2, &shift, &mask, 0, 0);
	ASSERT_NE(t, nullptr);
	EXPECT_EQ(shift, 15u);
	EXPECT_EQ(mask, 32767u);
	EXPECT_EQ(((unsigned char *)t)[4 * 32768 - 1], 0);
	EXPECT_TRUE(log.has("Test hash table entries: 32768 (order: 5, 131072 bytes, linear)\n")) << log.out;
	k::free_pages_exact(t, 4 * 32768);
	k::nr_all_pages = saved_all;
	k::nr_kernel_pages = saved_kernel;
}

} // namespace
