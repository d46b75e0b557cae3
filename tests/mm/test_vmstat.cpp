// Page-state counters with per-CPU deltas and thresholds, event sums,
// fragmentation measures and the text of the statistics files.
#include <string>
#include <vector>
#include "page_alloc_fixture.h"

using namespace mmtest;

namespace {

// A detached zone with its own per-CPU statistics records.
struct StatZone {
	// The zone keeps a raw pointer to the stats array beside it, so a copied StatZone would still
	// update the original's records.
	k::zone z{};
	k::per_cpu_zonestat stats[k::NR_CPUS]{};
	StatZone(int threshold)
	{
		z.per_cpu_zonestats = stats;
		for (auto &s : stats)
			s.stat_threshold = (k::s8)threshold;
		for (auto &a : z.free_area)
			for (auto &l : a.free_list)
				k::INIT_LIST_HEAD(&l);
		// The global counters outlive each test. Clearing them lets a test expect exact totals,
		// such as the 4 below.
		for (auto &c : k::vm_zone_stat)
			k::atomic_long_set(&c, 0);
	}
	long counter(k::zone_stat_item i) { return k::atomic_long_read(&z.vm_stat[i]); }
	// Looks only at CPU 0's record, so the updates under test have to run as CPU 0.
	int delta(k::zone_stat_item i) { return stats[0].vm_stat_diff[i]; }
};

TEST(Vmstat, IncrementsFoldWithOverstep)
{
	// With threshold 2 the overstep is half of it, 1. Two increments only reach the threshold and
	// stay in the delta; the third exceeds it and folds.
	StatZone s(2);
	k::__inc_zone_state(&s.z, k::NR_MLOCK);
	k::__inc_zone_state(&s.z, k::NR_MLOCK);
	EXPECT_EQ(s.counter(k::NR_MLOCK), 0);
	EXPECT_EQ(s.delta(k::NR_MLOCK), 2);
	k::__inc_zone_state(&s.z, k::NR_MLOCK);
	EXPECT_EQ(s.counter(k::NR_MLOCK), 4); // 3 plus the overstep 1
	EXPECT_EQ(s.delta(k::NR_MLOCK), -1);
	EXPECT_EQ(k::atomic_long_read(&k::vm_zone_stat[k::NR_MLOCK]), 4);
	// Decrements mirror it.
	for (int i = 0; i < 2; i++)
		k::__dec_zone_state(&s.z, k::NR_MLOCK);
	// The delta goes from -1 to -3, past -2, so -4 is folded and +1 stays behind. Counter plus
	// delta is 1, which is three increments less two decrements.
	EXPECT_EQ(s.counter(k::NR_MLOCK), 0); // -3 less the overstep folded
	EXPECT_EQ(s.delta(k::NR_MLOCK), 1);
	// A large delta folds at once.
	k::mod_zone_page_state(&s.z, k::NR_BOUNCE, 50);
	// No overstep is added on this path: exactly 50 moves over and the delta is left at 0.
	EXPECT_EQ(s.counter(k::NR_BOUNCE), 50);
	EXPECT_EQ(s.delta(k::NR_BOUNCE), 0);
	k::mod_zone_page_state(&s.z, k::NR_BOUNCE, 1);
	EXPECT_EQ(s.counter(k::NR_BOUNCE), 50);
	// The snapshot adds the pending per-CPU deltas to the counter, here 50 + 1, without folding
	// them.
	EXPECT_EQ(k::zone_page_state_snapshot(&s.z, k::NR_BOUNCE), 51u);
	k::drain_zonestat(&s.z, &s.stats[0]);
	EXPECT_EQ(s.counter(k::NR_BOUNCE), 51);
	EXPECT_EQ(s.delta(k::NR_BOUNCE), 0);
}

TEST(Vmstat, SlabBytesCountInPages)
{
	Machine mc;
	// Booting the machine may already have charged slab pages, so the test compares against a
	// baseline rather than zero.
	long before = k::atomic_long_read(&k::contig_page_data.vm_stat[k::NR_SLAB_UNRECLAIMABLE_B]);
	long gbefore = (long)k::global_node_page_state(k::NR_SLAB_UNRECLAIMABLE_B);
	// Threshold 0 (the boot records) makes every update fold at once.
	for (unsigned c = 0; c < k::mm_online_cpus; c++)
		k::contig_page_data.per_cpu_nodestats[c].stat_threshold = 0;
	// This item is updated in bytes but stored in pages: 8192 bytes are two 4 KiB pages.
	k::mod_node_page_state(&k::contig_page_data, k::NR_SLAB_UNRECLAIMABLE_B, 8192);
	EXPECT_EQ(k::atomic_long_read(&k::contig_page_data.vm_stat[k::NR_SLAB_UNRECLAIMABLE_B]), before + 2);
	EXPECT_EQ((long)k::global_node_page_state(k::NR_SLAB_UNRECLAIMABLE_B), gbefore + 2);
}

TEST(Vmstat, Thresholds)
{
	Machine mc; // four CPUs, about 1 GiB
	k::zone *z = mc.zone(k::ZONE_NORMAL);
	// 2 * fls(4) * (1 + fls(managed >> 15)): 1 GiB less the reserve -> mem 7 -> 2*3*4
	EXPECT_EQ(k::calculate_normal_threshold(z), 24);
	EXPECT_EQ(k::zone_pzstats(z, 3)->stat_threshold, 24);
	EXPECT_EQ(k::contig_page_data.per_cpu_nodestats[2].stat_threshold, 24);
	unsigned saved = k::mm_online_cpus;
	k::mm_online_cpus = 1;
	k::zone small{};
	k::atomic_long_set(&small.managed_pages, 1000);
	// 1000 >> 15 is 0, so the memory factor is 1, and one CPU gives 2 * fls(1) * 1 = 2.
	EXPECT_EQ(k::calculate_normal_threshold(&small), 2);
	// Must come before the pressure threshold, whose expected value divides the watermark gap by
	// four CPUs.
	k::mm_online_cpus = saved;
	int p = k::calculate_pressure_threshold(z);
	// Splitting the low-to-min gap among the CPUs bounds their combined drift. A gap of 400 pages
	// gives 100 each; a gap of 3 gives 0, raised to 1. The upper limit 125 still fits the signed
	// 8-bit field.
	EXPECT_EQ(p, (int)std::clamp<long>((long)(k::low_wmark_pages(z) - k::min_wmark_pages(z)) / 4, 1, 125));
}

TEST(Vmstat, FoldingEveryCpuMakesCountersExact)
{
	Machine mc;
	k::zone *z = mc.zone(k::ZONE_NORMAL);
	std::vector<k::page *> v;
	for (int i = 0; i < 100; i++)
		v.push_back(k::alloc_pages(GFP_KERNEL, 4));
	for (auto *p : v)
		k::__free_pages(p, 4);
	// Freed pages may sit on per-CPU lists, which the free-page count leaves out, so they go back
	// to the buddy lists before totals are compared.
	k::drain_all_pages(nullptr);
	EXPECT_TRUE(k::need_update(0) || k::zone_pzstats(z, 0)->vm_stat_diff[k::NR_FREE_PAGES] == 0);
	for (unsigned c = 0; c < k::mm_online_cpus; c++)
		k::cpu_vm_stats_fold((int)c);
	EXPECT_FALSE(k::need_update(0));
	EXPECT_EQ(k::zone_page_state(z, k::NR_FREE_PAGES), k::zone_page_state_snapshot(z, k::NR_FREE_PAGES));
	EXPECT_EQ(k::global_zone_page_state(k::NR_FREE_PAGES), mc.total_free());
	EXPECT_EQ(k::vmstat_refresh_check(), 0);
	unsigned long ev[k::NR_VM_EVENT_ITEMS];
	k::all_vm_events(ev);
	// 100 blocks of order 4 are 1600 pages. The check is a lower bound because other allocations
	// count too.
	EXPECT_GE(ev[k::PGALLOC_NORMAL], 1600u);
	EXPECT_GE(ev[k::PGFREE], 1600u);
}

// A final newline adds no empty entry: "a\nb\n" gives two lines. Without one, the rest of the text
// becomes the last line.
std::vector<std::string> lines(const std::string &s)
{
	std::vector<std::string> v;
	size_t pos = 0;
	while (pos < s.size()) {
		size_t e = s.find('\n', pos);
		v.push_back(s.substr(pos, e - pos));
		if (e == std::string::npos)
			break;
		pos = e + 1;
	}
	return v;
}

// The first call, with no buffer, only measures; the second fills a buffer one byte longer for the
// terminator, which the resize then drops. Both must report the same length, so the statistics may
// not change in between.
std::string show(size_t (*fn)(char *, size_t))
{
	size_t need = fn(nullptr, 0);
	std::string s(need + 1, '\0');
	EXPECT_EQ(fn(s.data(), s.size()), need);
	s.resize(need);
	return s;
}

TEST(VmstatText, ProcVmstat)
{
	Machine mc;
	std::string s = show(k::vmstat_text_show);
	auto v = lines(s);
	ASSERT_EQ(v.size(), 136u);
	// Searching backwards from position 0 can match only there, which makes this a prefix test.
	EXPECT_EQ(v[0].rfind("nr_free_pages ", 0), 0u);
	EXPECT_EQ(v[134].rfind("zswpwb ", 0), 0u);
	EXPECT_EQ(v[135], "nr_unstable 0");
	EXPECT_EQ(v[11].rfind("nr_inactive_anon ", 0), 0u);
	EXPECT_EQ(v[55], "nr_dirty_threshold 0");
	EXPECT_NE(s.find("\nnr_memmap_boot_pages "), std::string::npos);
	EXPECT_NE(s.find("\npgalloc_normal "), std::string::npos);
	// Truncated output stays terminated and reports the full length.
	char small[16];
	EXPECT_EQ(k::vmstat_text_show(small, sizeof(small)), s.size());
	EXPECT_EQ(strlen(small), 15u);
}

TEST(VmstatText, BuddyinfoZoneinfoPagetypeinfo)
{
	Layout l;
	l.ram = {1, {{0, 64u << 20}}};
	Machine mc(l);
	k::drain_all_pages(nullptr);
	std::string b = show(k::buddyinfo_show);
	auto bl = lines(b);
	ASSERT_EQ(bl.size(), 1u); // only the Normal zone has pages
	EXPECT_EQ(bl[0].rfind("Node 0, zone   Normal ", 0), 0u) << bl[0];
	char order10[16];
	snprintf(order10, sizeof(order10), "%6lu ", mc.zone(k::ZONE_NORMAL)->free_area[10].nr_free);
	// The "%6lu " column is seven characters wide for counts up to six digits, so the line's last
	// seven characters are the order-10 count.
	EXPECT_EQ(bl[0].substr(bl[0].size() - 7), order10);

	std::string zi = show(k::zoneinfo_show);
	// Unlike buddyinfo, zoneinfo lists zones without pages as well.
	EXPECT_EQ(zi.rfind("Node 0, zone      DMA\n  pages free     0\n", 0), 0u) << zi.substr(0, 200);
	// The empty DMA zone ends after its protection line.
	size_t prot = zi.find("protection: (");
	ASSERT_NE(prot, std::string::npos);
	EXPECT_EQ(zi.substr(zi.find(')', prot), 2), ")\n");
	EXPECT_NE(zi.find("Node 0, zone   Normal\n  per-node stats\n      nr_inactive_anon 0"), std::string::npos);
	EXPECT_NE(zi.find("\n  pagesets\n    cpu: 0\n              count: "), std::string::npos);
	EXPECT_NE(zi.find("\n  vm stats threshold: "), std::string::npos);
	EXPECT_NE(zi.find("\n  node_unreclaimable:  0\n  start_pfn:           0\n"), std::string::npos);

	std::string pt = show(k::pagetypeinfo_show);
	EXPECT_EQ(pt.rfind("Page block order: 10\nPages per block:  1024\n\n", 0), 0u);
	EXPECT_NE(pt.find("Node    0, zone   Normal, type      Movable "), std::string::npos);
	EXPECT_NE(pt.find("\nNumber of blocks type     Unmovable      Movable  Reclaimable   HighAtomic          CMA      Isolate \n"), std::string::npos);
	EXPECT_NE(pt.find("Node 0, zone   Normal           "), std::string::npos);
}

TEST(Fragmentation, Indices)
{
	StatZone s(0);
	// Ten free order-0 pages and nothing else.
	s.z.free_area[0].nr_free = 10;
	EXPECT_EQ(k::fragmentation_index(&s.z, 0), -1000);
	// Order 1 needs 2 pages: 1000 - (1000 + 10 * 1000 / 2) / 10 = 400. Order 0 gave -1000 because
	// a suitable block is free.
	EXPECT_EQ(k::fragmentation_index(&s.z, 1), 400);
	EXPECT_EQ(k::extfrag_for_order(&s.z, 1), 100u);
	EXPECT_EQ(k::extfrag_for_order(&s.z, 0), 0u);
	s.z.free_area[0].nr_free = 0;
	// With nothing free, a failure is due to lack of memory, not fragmentation, hence 0.
	EXPECT_EQ(k::fragmentation_index(&s.z, 3), 0);
	EXPECT_EQ(k::extfrag_for_order(&s.z, 3), 0u);
}

TEST(Fragmentation, IndexFilesForAFullZone)
{
	Layout l;
	l.ram = {1, {{0, 16u << 20}}};
	Machine mc(l);
	std::vector<k::page *> held;
	// __GFP_MEMALLOC ignores the watermarks, so the loop ends only when the zone is really empty.
	while (k::page *p = k::alloc_page(GFP_ATOMIC | __GFP_NOWARN | __GFP_MEMALLOC))
		held.push_back(p);
	k::drain_all_pages(nullptr);
	for (unsigned c = 0; c < k::mm_online_cpus; c++)
		k::cpu_vm_stats_fold((int)c);
	std::string u = show(k::unusable_index_show);
	// With no free page, all of the free memory counts as unusable at each of the 11 orders, while
	// the fragmentation index below reads 0.000.
	EXPECT_NE(u.find("Node 0, zone   Normal 1.000 1.000 1.000 1.000 1.000 1.000 1.000 1.000 1.000 1.000 1.000 \n"),
		  std::string::npos)
		<< u;
	std::string e = show(k::extfrag_index_show);
	EXPECT_NE(e.find("Node 0, zone   Normal  0.000  0.000"), std::string::npos) << e;
	for (auto *p : held)
		k::__free_pages(p, 0);
	// Draining lets the freed single pages merge into larger blocks again, so requests would
	// succeed and the index returns to -1.000.
	k::drain_all_pages(nullptr);
	e = show(k::extfrag_index_show);
	EXPECT_NE(e.find("Node 0, zone   Normal -1.000 -1.000"), std::string::npos) << e;
}

} // namespace
