// The buddy allocator on the board's RAM: flag translation, pageblock bits,
// split and merge at every order, zone boundaries, partial and exact-size
// frees, migrate-type fallback, and a randomized model check.
#include <map>
#include <random>
#include <vector>
#include "page_alloc_fixture.h"

using namespace mmtest;

namespace {

// Drives the page allocator on a simulated machine and compares what it did with page records,
// pageblock bits and free-page totals. A typical test builds a Machine, calls settle so that pages
// parked on per-CPU lists and unfolded counters do not blur the totals, takes the count returned
// by check_free_lists, allocates and frees, then settles and counts again. Some tests need no
// machine and call translation helpers or work on hand-built records. The mobility-grouping switch
// is a global shared by the tests, so whoever sets it to 1 must set it back to 0.
TEST(GfpTranslation, ZonesAndMigrateTypes)
{
	// Pairs of flags show which one wins: the movable flag alone stays in Normal, DMA beats both
	// the movable and the highmem flag, and DMA32 resolves to Normal here.
	struct {
		k::gfp_t gfp;
		k::zone_type zone;
	} zones[] = {
		{GFP_KERNEL, k::ZONE_NORMAL},
		{GFP_DMA, k::ZONE_DMA},
		{GFP_HIGHUSER_MOVABLE, k::ZONE_MOVABLE},
		{GFP_HIGHUSER, k::ZONE_HIGHMEM},
		{__GFP_DMA32, k::ZONE_NORMAL},
		{__GFP_MOVABLE, k::ZONE_NORMAL},
		{__GFP_MOVABLE | __GFP_DMA, k::ZONE_DMA},
		{__GFP_MOVABLE | __GFP_DMA32, k::ZONE_NORMAL},
		{__GFP_DMA | __GFP_HIGHMEM, k::ZONE_DMA},
	};
	for (auto &c : zones)
		EXPECT_EQ(k::gfp_zone(c.gfp), c.zone) << std::hex << c.gfp;

	EXPECT_EQ(k::gfp_migratetype(GFP_KERNEL), k::MIGRATE_UNMOVABLE);
	EXPECT_EQ(k::gfp_migratetype(GFP_HIGHUSER_MOVABLE), k::MIGRATE_MOVABLE);
	EXPECT_EQ(k::gfp_migratetype(__GFP_RECLAIMABLE), k::MIGRATE_RECLAIMABLE);
	// Both mobility bits must never name the high-atomic type: it has no
	// per-CPU list of its own.
	int mt = k::gfp_migratetype(__GFP_MOVABLE | __GFP_RECLAIMABLE);
	EXPECT_LT(mt, MIGRATE_PCPTYPES);
	// The type and order together select a per-CPU list, so an index at or past NR_PCP_LISTS would
	// reach beyond the array of lists.
	EXPECT_LT(k::order_to_pindex(mt, 3), (unsigned)NR_PCP_LISTS);
	// With grouping switched off even a movable request must report Unmovable. The checks are
	// EXPECT, which carry on after a failure, so the reset below still runs.
	k::page_group_by_mobility_disabled = 1;
	EXPECT_EQ(k::gfp_migratetype(GFP_HIGHUSER_MOVABLE), k::MIGRATE_UNMOVABLE);
	k::page_group_by_mobility_disabled = 0;
}

TEST(Layout, PageAndFolioRecords)
{
	EXPECT_EQ(sizeof(k::page), 36u);
	EXPECT_EQ(__builtin_offsetof(k::page, _refcount), 28u);
	// The field lies in the second page record of the folio: 36 bytes for the first record plus 8
	// gives offset 44.
	EXPECT_EQ(__builtin_offsetof(k::folio, _large_mapcount), 36u + 8);
	// Comparing the masked value with both bits demands that the two flags are both present, where
	// a plain truth test would pass with one of them.
	EXPECT_EQ(k::PAGE_FLAGS_CHECK_AT_FREE & (1ul << k::PG_locked | 1ul << k::PG_mlocked), 1ul << k::PG_locked | 1ul << k::PG_mlocked);
	EXPECT_EQ(k::get_order(1), 0);
	EXPECT_EQ(k::get_order(4096), 0);
	// Orders round up to a power of two pages: 4097 bytes need two pages, order 1, and 9000 bytes
	// need three, which only order 2 with four pages can hold.
	EXPECT_EQ(k::get_order(4097), 1);
	EXPECT_EQ(k::get_order(9000), 2);
}

// Frees everything parked on per-CPU lists so the buddy lists are whole.
void settle()
{
	k::drain_all_pages(nullptr);
	// Folding comes after the drain so that counter changes made by the drain itself reach the
	// totals too.
	for (unsigned c = 0; c < k::mm_online_cpus; c++)
		k::cpu_vm_stats_fold((int)c);
}

TEST(Pageblock, BitsAndMobilityGrouping)
{
	Machine mc;
	k::page *page = k::pfn_to_page(4096);
	// Two writes with different masks go to the same pageblock. Each may alter only the bits under
	// its own mask, so the type and the skip bit must both survive.
	k::set_pfnblock_flags_mask(page, k::MIGRATE_RECLAIMABLE, 4096, MIGRATETYPE_MASK);
	k::set_pfnblock_flags_mask(page, PB_MIGRATE_SKIP_MASK, 4096, PB_MIGRATE_SKIP_MASK);
	// Frame 4100 lies in the pageblock that starts at 4096 and spans 1024 frames, so it reads the
	// same bits.
	EXPECT_EQ(k::get_pfnblock_flags_mask(page, 4100, MIGRATETYPE_MASK), (unsigned long)k::MIGRATE_RECLAIMABLE);
	k::set_pfnblock_flags_mask(page, k::MIGRATE_UNMOVABLE, 4096, MIGRATETYPE_MASK);
	EXPECT_EQ(k::get_pfnblock_flags_mask(page, 4096, PB_MIGRATE_SKIP_MASK), PB_MIGRATE_SKIP_MASK);
	// The neighbouring pageblocks keep their own bits.
	EXPECT_EQ(k::get_pageblock_migratetype(k::pfn_to_page(5120)), k::MIGRATE_MOVABLE);
	EXPECT_EQ(k::get_pageblock_migratetype(k::pfn_to_page(3072)), k::MIGRATE_MOVABLE);

	k::page_group_by_mobility_disabled = 1;
	// While grouping is off a Movable setting is stored as Unmovable, but CMA and Isolate carry a
	// meaning beyond grouping and are stored as asked.
	k::set_pageblock_migratetype(page, k::MIGRATE_MOVABLE);
	EXPECT_EQ(k::get_pageblock_migratetype(page), k::MIGRATE_UNMOVABLE);
	k::set_pageblock_migratetype(page, k::MIGRATE_CMA);
	EXPECT_EQ(k::get_pageblock_migratetype(page), k::MIGRATE_CMA);
	k::set_pageblock_migratetype(page, k::MIGRATE_ISOLATE);
	EXPECT_EQ(k::get_pageblock_migratetype(page), k::MIGRATE_ISOLATE);
	k::page_group_by_mobility_disabled = 0;
	k::set_pageblock_migratetype(page, k::MIGRATE_MOVABLE);
}

TEST(Buddy, SplitAndMergeAtEveryOrder)
{
	Machine mc;
	settle();
	k::zone *z = mc.zone(k::ZONE_NORMAL);
	unsigned long start = check_free_lists(z);
	for (unsigned order = 0; order <= MAX_PAGE_ORDER; order++) {
		k::page *p = k::alloc_pages(GFP_KERNEL | __GFP_COMP, order);
		ASSERT_NE(p, nullptr) << order;
		// A block is aligned to its own size: an order-3 block starts at a frame whose low three
		// bits are zero. Finding a buddy by flipping one bit of the frame number relies on this.
		EXPECT_EQ(k::page_to_pfn(p) & ((1ul << order) - 1), 0ul);
		EXPECT_EQ(k::page_ref_count(p), 1);
		EXPECT_EQ(k::compound_order(p), order);
		if (order) {
			EXPECT_TRUE(k::PageTail(p + 1));
			EXPECT_EQ(k::compound_head(p + (1u << order) - 1), p);
		}
		// Writable through its address.
		memset(k::page_address(p), 0x5a, 4096u << order);
		settle();
		// Pages still parked on per-CPU lists are neither held by the test nor on the buddy lists,
		// so they are subtracted as well.
		EXPECT_EQ(check_free_lists(z), start - (1ul << order) - pcp_pages(z));
		k::__free_pages(p, order);
		settle();
		EXPECT_EQ(check_free_lists(z), start) << order;
		// The tails left no trace of the compound page.
		for (unsigned long i = 1; i < (1ul << order); i++)
			ASSERT_FALSE(k::PageTail(p + i));
	}
}

TEST(Buddy, HalvesMergeInEitherOrder)
{
	Machine mc;
	settle();
	// The loop runs twice, freeing the lower half first and then the upper half first, so the
	// merge is tried with the buddy on either side.
	for (int first = 0; first < 2; first++) {
		k::page *p = k::alloc_pages(GFP_KERNEL, 1);
		ASSERT_NE(p, nullptr);
		// Splitting turns the order-1 block into two order-0 pages that can be freed separately.
		k::split_page(p, 1);
		k::page *a = p + first, *b = p + (1 - first);
		k::__free_pages(a, 0);
		// Settling between the two frees pushes the first half into the buddy lists alone, so the
		// second one really has to find and join it there.
		settle();
		k::__free_pages(b, 0);
		settle();
		// The pair is one free block of order one or more again.
		EXPECT_TRUE(k::is_free_buddy_page(p));
		// The second page lies inside a free block without being its head, hence it counts as free
		// while PageBuddy is false.
		EXPECT_TRUE(k::is_free_buddy_page(p + 1));
		EXPECT_FALSE(k::PageBuddy(p + 1));
	}
	check_free_lists(mc.zone(k::ZONE_NORMAL));
}

TEST(Buddy, NeverMergesAcrossAZoneBoundary)
{
	Layout l;
	l.ram = {1, {{0, 64u << 20}}};
	l.dma_end = 1536ull << 12; // mid-pageblock: frames 1024-1535 DMA, 1536-2047 Normal
	l.reserve = 0;
	Machine mc(l);
	settle();
	k::zone *dma = mc.zone(k::ZONE_DMA), *normal = mc.zone(k::ZONE_NORMAL);
	EXPECT_EQ(dma->spanned_pages, 1536ul);
	k::page *edge = k::pfn_to_page(1024);
	EXPECT_TRUE(k::PageBuddy(edge));
	// Frames 1024 and 1536 are order-9 buddies (1024 + 512 = 1536) and would otherwise form one
	// order-10 block at 1024. Staying at order 9 shows that the zone border stopped the merge.
	EXPECT_EQ(k::buddy_order(edge), 9ul);
	EXPECT_EQ(k::page_zone(edge), dma);
	k::page *other = k::pfn_to_page(1536);
	EXPECT_TRUE(k::PageBuddy(other));
	EXPECT_EQ(k::buddy_order(other), 9ul);
	EXPECT_EQ(k::page_zone(other), normal);
	check_free_lists(dma);
	check_free_lists(normal);
	// Order-10 blocks stay order 10: nothing merges beyond a pageblock.
	k::page *top = k::pfn_to_page(4096);
	EXPECT_TRUE(k::PageBuddy(top));
	EXPECT_EQ(k::buddy_order(top), 10ul);
}

TEST(Buddy, PartialFreeOfAReferencedBlock)
{
	Machine mc;
	settle();
	k::page *p = k::alloc_pages(GFP_KERNEL, 2);
	ASSERT_NE(p, nullptr);
	k::page_ref_inc(p); // someone else holds the first page
	// The count falls from 2 to 1, so the first page must stay allocated. The other three go back
	// as the largest aligned pieces: page 1 as order 0 and pages 2 and 3 as order 1.
	k::__free_pages(p, 2);
	settle();
	EXPECT_EQ(k::page_ref_count(p), 1);
	EXPECT_FALSE(k::PageBuddy(p));
	EXPECT_TRUE(k::PageBuddy(p + 1));
	EXPECT_EQ(k::buddy_order(p + 1), 0ul);
	EXPECT_TRUE(k::PageBuddy(p + 2));
	EXPECT_EQ(k::buddy_order(p + 2), 1ul);
	// The remaining reference covers just the first page, so it is dropped with order 0; passing 2
	// would free pages that are already free.
	k::__free_pages(p, 0);
	settle();
	check_free_lists(mc.zone(k::ZONE_NORMAL));
}

TEST(Buddy, ExactSizeAllocation)
{
	Machine mc;
	settle();
	unsigned long before = mc.free_pages(k::ZONE_NORMAL);
	// 9000 bytes take three pages, yet the smallest fitting block is order 2 with four. The spare
	// page goes back at once, which is why the free count drops by 3 and not by 4.
	void *v = k::alloc_pages_exact(9000, GFP_KERNEL);
	ASSERT_NE(v, nullptr);
	k::page *p = k::virt_to_page(v);
	// Every page has a reference of its own, because the area is later freed page by page.
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(k::page_ref_count(p + i), 1) << i;
	memset(v, 1, 3 * 4096);
	settle();
	EXPECT_EQ(mc.free_pages(k::ZONE_NORMAL), before - 3);
	// The size must match the one allocated, since it decides how many pages are given back.
	k::free_pages_exact(v, 9000);
	settle();
	EXPECT_EQ(mc.free_pages(k::ZONE_NORMAL), before);
	check_free_lists(mc.zone(k::ZONE_NORMAL));
}

TEST(Buddy, FreeChecksCatchBadPages)
{
	Layout l;
	l.init_on_free = true; // page checks on
	Machine mc(l);
	settle();
	unsigned long taint_before = k::get_taint();
	k::page *p = k::alloc_page(GFP_KERNEL);
	ASSERT_NE(p, nullptr);
	k::page *q = k::alloc_page(GFP_KERNEL);
	ASSERT_NE(q, nullptr);
	// The non-zero fill makes the zero bytes read at the end proof that freeing cleared the page.
	memset(k::page_address(q), 0xee, 4096);
	p->mapping = (k::address_space *)0x1000; // no tag bits: a real leak
	// Both places a freed page can land are added up, so the comparison does not depend on whether
	// it is parked or merged.
	unsigned long free_before = mc.free_pages(k::ZONE_NORMAL) + pcp_pages(mc.zone(k::ZONE_NORMAL));
	{
		LogConsole log;
		k::__free_pages(p, 0);
		EXPECT_TRUE(log.has("BUG: Bad page state")) << log.out;
		EXPECT_TRUE(log.has("non-NULL mapping")) << log.out;
	}
	EXPECT_TRUE(k::get_taint() & (1ul << TAINT_BAD_PAGE));
	(void)taint_before;
	// The bad page is leaked; the good one is freed and cleared.
	k::__free_pages(q, 0);
	// The earlier sum was taken with both pages held. A rise of exactly one means that the refused
	// page reached no list.
	EXPECT_EQ(mc.free_pages(k::ZONE_NORMAL) + pcp_pages(mc.zone(k::ZONE_NORMAL)), free_before + 1);
	unsigned char *b = (unsigned char *)k::page_address(q);
	EXPECT_EQ(b[0], 0);
	EXPECT_EQ(b[4095], 0);
	p->mapping = nullptr;
}

TEST(Buddy, MlockedPageIsAcceptedAndCleared)
{
	Machine mc;
	k::page *p = k::alloc_page(GFP_KERNEL);
	ASSERT_NE(p, nullptr);
	k::SetPage_mlocked(p);
	unsigned long ev[k::NR_VM_EVENT_ITEMS];
	k::all_vm_events(ev);
	// Event counters accumulate, so the test keeps the earlier reading and compares the
	// difference.
	unsigned long before = ev[k::UNEVICTABLE_PGCLEARED];
	k::__free_pages(p, 0);
	k::all_vm_events(ev);
	EXPECT_EQ(ev[k::UNEVICTABLE_PGCLEARED], before + 1);
	EXPECT_FALSE(k::Page_mlocked(p));
}

TEST(Fallback, FirstUnmovableAllocationClaimsAMovableBlock)
{
	Machine mc;
	settle();
	// Boot leaves every pageblock Movable.
	k::page *p = k::alloc_page(GFP_KERNEL);
	ASSERT_NE(p, nullptr);
	// No Unmovable block exists yet, so the request falls back to a Movable one and the whole
	// pageblock changes type. The movable allocation that follows must then come from a pageblock
	// that was left alone.
	EXPECT_EQ(k::get_pageblock_migratetype(p), k::MIGRATE_UNMOVABLE);
	k::page *m = k::alloc_page(GFP_HIGHUSER_MOVABLE);
	ASSERT_NE(m, nullptr);
	EXPECT_EQ(k::get_pageblock_migratetype(m), k::MIGRATE_MOVABLE);
	k::__free_pages(p, 0);
	k::__free_pages(m, 0);
	settle();
	check_free_lists(mc.zone(k::ZONE_NORMAL));
}

TEST(Fallback, SuitableFallbackOrder)
{
	k::free_area area{};
	for (auto &l : area.free_list)
		k::INIT_LIST_HEAD(&l);
	k::page a{}, b{};
	bool can_steal = true;
	EXPECT_EQ(k::find_suitable_fallback(&area, 0, k::MIGRATE_UNMOVABLE, false, &can_steal), -1);
	k::list_add(&a.lru, &area.free_list[k::MIGRATE_MOVABLE]);
	// list_add changes only the links, so the count is kept in step by hand.
	area.nr_free = 1;
	EXPECT_EQ(k::find_suitable_fallback(&area, 0, k::MIGRATE_UNMOVABLE, false, &can_steal), k::MIGRATE_MOVABLE);
	EXPECT_TRUE(can_steal);
	k::list_add(&b.lru, &area.free_list[k::MIGRATE_RECLAIMABLE]);
	area.nr_free = 2;
	// With both types available an Unmovable request prefers Reclaimable to Movable.
	EXPECT_EQ(k::find_suitable_fallback(&area, 0, k::MIGRATE_UNMOVABLE, false, &can_steal), k::MIGRATE_RECLAIMABLE);
	// Movable requests at low orders may take a block but not claim.
	EXPECT_EQ(k::find_suitable_fallback(&area, 2, k::MIGRATE_MOVABLE, false, &can_steal), k::MIGRATE_RECLAIMABLE);
	EXPECT_FALSE(can_steal);
	// The fourth argument asks for claimable blocks only: order 2 is too small for a Movable
	// request to claim, so nothing is found, while order 5 qualifies.
	EXPECT_EQ(k::find_suitable_fallback(&area, 2, k::MIGRATE_MOVABLE, true, &can_steal), -1);
	EXPECT_EQ(k::find_suitable_fallback(&area, 5, k::MIGRATE_MOVABLE, true, &can_steal), k::MIGRATE_RECLAIMABLE);
	EXPECT_TRUE(can_steal);
}

// Leaves the zone with nothing but small Unmovable free blocks, then makes a Movable request. It
// has to take a single page in steal mode without changing the type of any pageblock.
TEST(Fallback, MovableRequestStealsSmallUnmovableBlocks)
{
	Layout l;
	l.ram = {1, {{0, 32u << 20}}};
	Machine mc(l);
	settle();
	k::zone *z = mc.zone(k::ZONE_NORMAL);
	// Turn every pageblock Unmovable, then keep only small free blocks.
	for (unsigned long pfn = z->zone_start_pfn; pfn < k::zone_end_pfn(z); pfn += 1024) {
		// Moving free blocks between lists needs the zone lock; the step of 1024 frames visits
		// each pageblock once.
		unsigned long flags = k::_raw_spin_lock_irqsave(&z->lock.rlock);
		k::move_freepages_block(z, k::pfn_to_page(pfn), k::MIGRATE_MOVABLE, k::MIGRATE_UNMOVABLE);
		k::spin_unlock_irqrestore(&z->lock, flags);
	}
	std::vector<k::page *> held;
	// Take all blocks of order 4 and above so only orders 0-3 remain free.
	for (;;) {
		unsigned long flags = k::_raw_spin_lock_irqsave(&z->lock.rlock);
		bool big = false;
		for (unsigned o = 4; o < NR_PAGE_ORDERS; o++)
			big |= z->free_area[o].nr_free != 0;
		k::spin_unlock_irqrestore(&z->lock, flags);
		if (!big)
			break;
		unsigned long f2 = k::_raw_spin_lock_irqsave(&z->lock.rlock);
		k::page *p = k::__rmqueue_smallest(z, 4, k::MIGRATE_UNMOVABLE);
		k::spin_unlock_irqrestore(&z->lock, f2);
		ASSERT_NE(p, nullptr);
		held.push_back(p);
		// Give back three quarters as small blocks.
		k::set_page_count(p, 0);
		for (int i = 1; i < 16; i++) {
			k::init_page_count(p + i);
		}
		// Even pages 2 to 14 are freed, seven order-0 pages per block. The buddy of each is the
		// odd page after it, which stays held, so the freed pages cannot merge back into larger
		// blocks.
		for (int i = 2; i < 16; i += 2) {
			k::page *q = p + i;
			// __free_one_page is called directly, below the usual free path, so the reference
			// count is brought to zero by hand first.
			k::set_page_count(q, 0);
			unsigned long f3 = k::_raw_spin_lock_irqsave(&z->lock.rlock);
			k::__free_one_page(q, k::page_to_pfn(q), z, 0, k::MIGRATE_UNMOVABLE, FPI_NONE);
			k::spin_unlock_irqrestore(&z->lock, f3);
		}
	}
	// 32 MiB hold 8192 frames, at most eight pageblocks, so 64 entries are ample.
	int types_before[64];
	int n = 0;
	for (unsigned long pfn = z->zone_start_pfn; pfn < k::zone_end_pfn(z) && n < 64; pfn += 1024)
		types_before[n++] = k::get_pageblock_migratetype(k::pfn_to_page(pfn));
	unsigned long flags = k::_raw_spin_lock_irqsave(&z->lock.rlock);
	// The mode is passed by address and reports back which strategy supplied the page.
	k::rmqueue_mode mode = k::RMQUEUE_NORMAL;
	k::page *p = k::__rmqueue(z, 0, k::MIGRATE_MOVABLE, 0, &mode);
	k::spin_unlock_irqrestore(&z->lock, flags);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(mode, k::RMQUEUE_STEAL);
	n = 0;
	for (unsigned long pfn = z->zone_start_pfn; pfn < k::zone_end_pfn(z) && n < 64; pfn += 1024)
		EXPECT_EQ(k::get_pageblock_migratetype(k::pfn_to_page(pfn)), types_before[n++]);
	check_free_lists(z);
}

// Random allocations and frees against a model of what is held.
TEST(Buddy, RandomizedAgainstAModel)
{
	Layout l;
	l.ram = {1, {{0, 64u << 20}}};
	Machine mc(l);
	settle();
	k::zone *z = mc.zone(k::ZONE_NORMAL);
	unsigned long start = check_free_lists(z);
	// A fixed seed replays the same sequence on every run, so a failing step can be reproduced.
	std::mt19937 rng(12345);
	std::map<k::page *, unsigned> held;
	// Recording single frames and not just block heads catches two blocks that overlap but start
	// at different pages.
	std::map<unsigned long, k::page *> frames; // every held frame
	const k::gfp_t flags[] = {GFP_KERNEL, GFP_HIGHUSER_MOVABLE, GFP_KERNEL | __GFP_RECLAIMABLE, GFP_ATOMIC};
	for (int step = 0; step < 6000; step++) {
		// About two steps in three allocate, so the held set tends to grow until memory runs
		// short. Failure is then an expected result, which is why warnings are off and a null page
		// is skipped.
		if (held.empty() || rng() % 3) {
			// Four requests in five are of order 0 to 3; the others spread evenly over orders 0 to
			// 10.
			unsigned order = rng() % 100 < 80 ? rng() % 4 : rng() % 11;
			k::page *p = k::alloc_pages(flags[rng() % 4] | __GFP_NOWARN, order);
			if (!p)
				continue;
			for (unsigned long i = 0; i < (1ul << order); i++) {
				unsigned long pfn = k::page_to_pfn(p) + i;
				ASSERT_EQ(frames.count(pfn), 0u) << "frame handed out twice: " << pfn;
				frames[pfn] = p;
			}
			held[p] = order;
		} else {
			auto it = held.begin();
			std::advance(it, rng() % held.size());
			for (unsigned long i = 0; i < (1ul << it->second); i++)
				frames.erase(k::page_to_pfn(it->first) + i);
			k::__free_pages(it->first, it->second);
			held.erase(it);
		}
		if (step % 1000 == 999) {
			settle();
			unsigned long n = 0;
			for (auto &h : held)
				n += 1ul << h.second;
			// Whatever the model does not hold must be free: the starting count minus the sum of
			// two to the order over the held blocks.
			ASSERT_EQ(check_free_lists(z), start - n);
		}
	}
	for (auto &h : held)
		k::__free_pages(h.first, h.second);
	settle();
	EXPECT_EQ(check_free_lists(z), start);
}

} // namespace
