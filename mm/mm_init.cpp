// Boot-time set-up of the memory node: zone boundaries, the memory map,
// free lists and pageblock bits, the zone list, the memory core's start-up
// order and the large-system-hash allocator.
#include "internal.h"
#include "morva/memblock.h"
#include "morva/printk.h"
#include "morva/panic.h"
#include "morva/string.h"
#include "morva/init.h"
#include "morva/cmdline.h"
#include "morva/kstrtox.h"
#include "morva/log2.h"
#include "morva/errno.h"
#include "morva/sched.h"
#include "morva/vmalloc.h"
#include "percpu-internal.h"
#include "morva/minmax.h"
#include "morva/slab.h"

// Turns the memory ranges that memblock reports into zones, page descriptors, free lists and a
// zone fallback list. free_area_init comes first: it splits the frames among the zones, places the
// movable zone, sizes the zones, allocates the map and initialises the descriptors. mm_core_init
// follows and builds the zone list before it starts the slab and virtual allocators. File-scope
// state links the stages: boot options fill the kernelcore and movablecore requests, and page
// counts gathered by free_area_init size the hash tables. Frame ranges are half-open, so an end is
// the first frame outside.
KERNEL_BEGIN

unsigned long highest_memmap_pfn;
// Present pages up to ZONE_NORMAL, and present pages of all zones. The first gives the default
// size of a hash table, the second its upper limit.
unsigned long nr_kernel_pages, nr_all_pages;
// Above 0 the zone lists are printed; above 2 the page-flags layout and the zone initialisation
// are printed as well.
int mminit_loglevel;
// Index of the zone from whose range ZONE_MOVABLE is carved.
int movable_zone;

namespace {

// Zone i covers the frames from lowest up to, but not including, highest; equal values mean an
// empty zone. The ZONE_MOVABLE entries stay zero, as its start is kept in zone_movable_pfn.
unsigned long arch_zone_lowest_possible_pfn[MAX_NR_ZONES];
unsigned long arch_zone_highest_possible_pfn[MAX_NR_ZONES];
// First frame of ZONE_MOVABLE; 0 means that there is no such zone.
unsigned long zone_movable_pfn;
// Requests in pages. A nonzero percentage replaces the page count once the total memory is known.
unsigned long required_kernelcore, required_kernelcore_percent;
unsigned long required_movablecore, required_movablecore_percent;
bool mirrored_kernelcore;
// The boot options write these early copies; mm_core_init transfers them to the live settings.
bool _init_on_alloc_enabled_early;
bool _init_on_free_enabled_early;
bool boot_zonelists_built;

// Expects an exclusive end frame above zero, as frame 0 would wrap around; free_area_init_node
// tests for that before it calls.
inline phys_addr_t pfn_to_last_byte(unsigned long pfn) { return PFN_PHYS(pfn) - 1; }

} // namespace

// ---------------------------------------------------------------------------
// Frame ranges of the node.

void get_pfn_range_for_nid(unsigned int nid, unsigned long *start_pfn, unsigned long *end_pfn)
{
	unsigned long this_start, this_end;
	int idx = -1;
	*start_pfn = ~0UL;
	*end_pfn = 0;
	// The iterator sets idx back to -1 when the ranges are used up. With no memory at all the
	// start still holds its ~0UL marker, which is then turned into 0, giving the empty range 0 to
	// 0.
	for (;;) {
		__next_mem_pfn_range(&idx, NUMA_NO_NODE, &this_start, &this_end, nullptr);
		if (idx == -1)
			break;
		if (this_start < *start_pfn)
			*start_pfn = this_start;
		if (this_end > *end_pfn)
			*end_pfn = this_end;
	}
	if (*start_pfn == ~0UL)
		*start_pfn = 0;
}

unsigned long absent_pages_in_range(unsigned long range_start_pfn, unsigned long range_end_pfn)
{
	// Starts from the full width and subtracts the overlap with each memory range. For frames
	// 0x100 to 0x200 and memory at 0x180 to 0x300 the overlap is 0x80, which leaves 0x80 absent.
	// The range must not end before it starts.
	unsigned long nr_absent = range_end_pfn - range_start_pfn;
	unsigned long start_pfn, end_pfn;
	int idx = -1;
	for (;;) {
		__next_mem_pfn_range(&idx, NUMA_NO_NODE, &start_pfn, &end_pfn, nullptr);
		if (idx == -1)
			break;
		unsigned long s = max(start_pfn, range_start_pfn), e = min(end_pfn, range_end_pfn);
		if (s < e)
			nr_absent -= e - s;
	}
	return nr_absent;
}

unsigned long node_map_pfn_alignment(void)
{
	unsigned long start, end;
	int idx = -1;
	__next_mem_pfn_range(&idx, NUMA_NO_NODE, &start, &end, nullptr);
	if (idx == -1 || !start)
		return 0;
	// The lowest set bit of the first frame number is its natural alignment: a start of 0x60000
	// gives 0x20000. Zero has been excluded above because __builtin_ctzl is undefined for it.
	return 1UL << __builtin_ctzl(start);
}

void set_pageblock_order(void) {}

void *memmap_alloc(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr, int nid, bool exact_nid)
{
	// The raw variant does not clear the memory, so the caller has to do it.
	return memblock_alloc_try_nid_raw(size, align, min_addr, MEMBLOCK_ALLOC_ACCESSIBLE, nid);
}

// ---------------------------------------------------------------------------
// Descriptors.

void __init_single_page(struct page *page, unsigned long pfn, unsigned long zone, int nid)
{
	// Clearing comes first, as it would otherwise wipe out the zone, the counts and the list head
	// set below.
	memset(page, 0, sizeof(*page));
	set_page_zone(page, (enum zone_type)zone);
	init_page_count(page);
	page_mapcount_reset(page);
	INIT_LIST_HEAD(&page->lru);
}

void memmap_init_range(unsigned long size, int nid, unsigned long zone, unsigned long start_pfn,
		       unsigned long zone_end_pfn, int context, void *altmap, int migratetype)
{
	unsigned long pfn, end_pfn = start_pfn + size;
	// This is the last valid frame, not an exclusive end, hence the minus one.
	if (highest_memmap_pfn < end_pfn - 1)
		highest_memmap_pfn = end_pfn - 1;
	for (pfn = start_pfn; pfn < end_pfn; pfn++) {
		struct page *page = pfn_to_page(pfn);
		__init_single_page(page, pfn, zone, nid);
		if (context) // hot-plugged memory starts offline
			__SetPageOffline(page);
		// The type is kept per pageblock, so it is written once, at the block's first frame. The
		// zone's pageblock bits must exist by then, which is why free_area_init_node runs before
		// memmap_init.
		if (pageblock_aligned(pfn))
			set_pageblock_migratetype(page, migratetype);
	}
}

void init_unavailable_range(unsigned long spfn, unsigned long epfn, int zone, int nid)
{
	unsigned long pfn;
	u64 pgcnt = 0;
	for (pfn = spfn; pfn < epfn; pfn++) {
		// Validity is tested at the start of the pageblock and taken to hold for the whole block.
		// An invalid block is skipped by moving to its last frame, from which the loop's increment
		// enters the next one: with blocks of 1024 frames, pfn 1500 becomes 2047 and then 2048.
		if (!pfn_valid(pageblock_start_pfn(pfn))) {
			pfn = pageblock_end_pfn(pfn) - 1;
			continue;
		}
		__init_single_page(pfn_to_page(pfn), pfn, (unsigned long)zone, nid);
		// Frames in holes get a descriptor but stay reserved, so that they are not taken for
		// usable memory.
		__SetPageReserved(pfn_to_page(pfn));
		pgcnt++;
	}
	if (pgcnt)
		pr_info("On node %d, zone %s: %lld pages in unavailable ranges\n", nid, zone_names[zone],
			(long long)pgcnt);
}

void reserve_bootmem_region(phys_addr_t start, phys_addr_t end, int nid)
{
	// Rounds outwards, so a page that is only partly covered is reserved whole. With 4 KiB pages,
	// 0x1800 to 0x2100 reserves frames 1 and 2.
	unsigned long start_pfn = PFN_DOWN(start);
	unsigned long end_pfn = PFN_UP(end);
	for (; start_pfn < end_pfn; start_pfn++) {
		if (pfn_valid(start_pfn)) {
			struct page *page = pfn_to_page(start_pfn);
			INIT_LIST_HEAD(&page->lru);
			__SetPageReserved(page);
		}
	}
}

namespace {

void memmap_init_zone_range(struct zone *zone, unsigned long start_pfn, unsigned long end_pfn,
			    unsigned long *hole_pfn)
{
	unsigned long zone_start_pfn = zone->zone_start_pfn;
	unsigned long zone_end = zone_start_pfn + zone->spanned_pages;
	int zone_id = zone_idx(zone);
	// Cuts the memory range down to this zone; a range that lies outside collapses to an empty one
	// and is left alone.
	start_pfn = clamp(start_pfn, zone_start_pfn, zone_end);
	end_pfn = clamp(end_pfn, zone_start_pfn, zone_end);
	if (start_pfn >= end_pfn)
		return;
	memmap_init_range(end_pfn - start_pfn, 0, (unsigned long)zone_id, start_pfn, zone_end, 0, nullptr,
			  MIGRATE_MOVABLE);
	// hole_pfn is the end of the last piece initialised, so a gap before this piece is a hole.
	// This works only if pieces arrive in ascending order; the first call covers everything from
	// frame 0.
	if (*hole_pfn < start_pfn)
		init_unavailable_range(*hole_pfn, start_pfn, zone_id, 0);
	*hole_pfn = end_pfn;
}

void memmap_init(void)
{
	unsigned long start_pfn, end_pfn;
	unsigned long hole_pfn = 0;
	int zone_id = 0;
	int idx = -1;
	for (;;) {
		__next_mem_pfn_range(&idx, NUMA_NO_NODE, &start_pfn, &end_pfn, nullptr);
		if (idx == -1)
			break;
		struct pglist_data *node = &contig_page_data;
		for (int j = 0; j < MAX_NR_ZONES; j++) {
			struct zone *zone = node->node_zones + j;
			if (!populated_zone(zone))
				continue;
			memmap_init_zone_range(zone, start_pfn, end_pfn, &hole_pfn);
			// Remembers the last populated zone, to which the descriptors of the tail are assigned
			// after the loop.
			zone_id = j;
		}
	}
	// The tail up to a whole pageblock has descriptors too.
	end_pfn = (hole_pfn + pageblock_nr_pages - 1) & ~(pageblock_nr_pages - 1);
	if (hole_pfn < end_pfn)
		init_unavailable_range(hole_pfn, end_pfn, zone_id, 0);
}

// ---------------------------------------------------------------------------
// Zones.

void find_usable_zone_for_movable(void)
{
	int zone_index;
	// Looks from the top for the highest zone that has frames, leaving out ZONE_MOVABLE, whose own
	// range is not decided yet. If all are empty the index ends at -1 and zone 0 is used.
	for (zone_index = MAX_NR_ZONES - 1; zone_index >= 0; zone_index--) {
		if (zone_index == ZONE_MOVABLE)
			continue;
		if (arch_zone_highest_possible_pfn[zone_index] > arch_zone_lowest_possible_pfn[zone_index])
			break;
	}
	movable_zone = zone_index < 0 ? 0 : zone_index;
}

void find_zone_movable_pfns_for_nodes(void)
{
	unsigned long totalpages = PHYS_PFN(memblock_phys_mem_size());
	unsigned long start_pfn, end_pfn;
	unsigned long node_start, node_end;
	find_usable_zone_for_movable();
	get_pfn_range_for_nid(0, &node_start, &node_end);

	if (mirrored_kernelcore) {
		if (!memblock_has_mirror()) {
			pr_warn("The system has no mirror memory, ignore kernelcore=mirror.\n");
			goto out;
		}
		// No memory is ever mirrored here.
		goto out;
	}

	// Computed in 64 bits because the product can exceed 32. For 262144 pages, 25 percent gives
	// 65536 pages.
	if (required_kernelcore_percent)
		required_kernelcore = (unsigned long)((u64)totalpages * required_kernelcore_percent * 100 / 10000);
	if (required_movablecore_percent)
		required_movablecore = (unsigned long)((u64)totalpages * required_movablecore_percent * 100 / 10000);

	// A movable request is turned into its complement, the pages left to the kernel. If both
	// options are given, the larger kernel share wins: of 1000000 pages, a rounded movable request
	// of 400000 leaves 600000, which overrides a kernelcore of 500000.
	if (required_movablecore) {
		required_movablecore = (required_movablecore + MAX_ORDER_NR_PAGES - 1) & ~(MAX_ORDER_NR_PAGES - 1);
		required_movablecore = min(totalpages, required_movablecore);
		unsigned long corepages = totalpages - required_movablecore;
		required_kernelcore = max(required_kernelcore, corepages);
	}
	// Without a request, or with one that takes all memory, nothing is left to make movable.
	if (!required_kernelcore || required_kernelcore >= totalpages)
		goto out;

	{
		// These variables sit in a block of their own because C++ does not allow the jumps to the
		// label to cross an initialisation in the same scope.
		unsigned long usable_startpfn = arch_zone_lowest_possible_pfn[movable_zone];
		unsigned long kernel_pages = 0;
		int idx = -1;
		for (;;) {
			__next_mem_pfn_range(&idx, NUMA_NO_NODE, &start_pfn, &end_pfn, nullptr);
			if (idx == -1)
				break;
			// Memory below the movable zone's lowest frame stays kernel memory.
			if (start_pfn < usable_startpfn) {
				unsigned long below = min(end_pfn, usable_startpfn) - start_pfn;
				kernel_pages += below;
				if (end_pfn <= usable_startpfn)
					continue;
				start_pfn = usable_startpfn;
			}
			unsigned long size = end_pfn - start_pfn;
			if (kernel_pages >= required_kernelcore) {
				zone_movable_pfn = start_pfn;
				break;
			}
			// The boundary falls inside this range. With 300 pages counted, 1000 required and a
			// range of 2000 pages, the movable zone begins 700 frames into it.
			if (kernel_pages + size > required_kernelcore) {
				zone_movable_pfn = start_pfn + (required_kernelcore - kernel_pages);
				break;
			}
			kernel_pages += size;
		}
	}
	// Rounding up puts the boundary on a maximum-order block, so such a block does not straddle
	// two zones, and any excess goes to the kernel's side. Zero stays zero.
	zone_movable_pfn = (zone_movable_pfn + MAX_ORDER_NR_PAGES - 1) & ~(MAX_ORDER_NR_PAGES - 1);
out:
	// Rounding may have pushed the boundary past the last frame, in which case there is no movable
	// zone.
	if (zone_movable_pfn >= node_end)
		zone_movable_pfn = 0;
	// Reset here because free_area_init adds to the two counters later, and because
	// build_all_zonelists does its one-time work while the flag is false.
	boot_zonelists_built = false;
	nr_kernel_pages = nr_all_pages = 0;
}

void adjust_zone_range_for_zone_movable(int zone_type, unsigned long node_end_pfn, unsigned long *zone_start_pfn,
					unsigned long *zone_end_pfn)
{
	if (!zone_movable_pfn)
		return;
	// The movable zone runs to the end of the node and the others are cut off at its start. A zone
	// that begins above the boundary gets an end equal to its start and so becomes empty.
	if (zone_type == ZONE_MOVABLE) {
		*zone_start_pfn = zone_movable_pfn;
		*zone_end_pfn = node_end_pfn;
	} else if (*zone_end_pfn > zone_movable_pfn) {
		*zone_end_pfn = max(zone_movable_pfn, *zone_start_pfn);
	}
}

unsigned long zone_spanned_pages_in_node(int zone_type, unsigned long node_start_pfn, unsigned long node_end_pfn,
					 unsigned long *zone_start_pfn, unsigned long *zone_end_pfn)
{
	unsigned long zone_low = arch_zone_lowest_possible_pfn[zone_type];
	unsigned long zone_high = arch_zone_highest_possible_pfn[zone_type];
	// ZONE_MOVABLE has no architectural range. This provisional one is replaced by the adjustment
	// below when the zone exists, and is empty otherwise.
	if (zone_type == ZONE_MOVABLE) {
		zone_low = 0;
		zone_high = zone_movable_pfn ? node_end_pfn : 0;
	}
	*zone_start_pfn = clamp(node_start_pfn, zone_low, zone_high);
	*zone_end_pfn = clamp(node_end_pfn, zone_low, zone_high);
	adjust_zone_range_for_zone_movable(zone_type, node_end_pfn, zone_start_pfn, zone_end_pfn);
	// Empty or out-of-node results are normalised to 0 and 0, so that callers see a zero span
	// rather than a stray boundary.
	if (*zone_end_pfn < node_start_pfn || *zone_start_pfn > node_end_pfn || *zone_end_pfn <= *zone_start_pfn) {
		*zone_start_pfn = *zone_end_pfn = 0;
		return 0;
	}
	return *zone_end_pfn - *zone_start_pfn;
}

void calculate_node_totalpages(struct pglist_data *pgdat, unsigned long node_start_pfn, unsigned long node_end_pfn)
{
	unsigned long realtotalpages = 0, totalpages = 0;
	for (int i = 0; i < MAX_NR_ZONES; i++) {
		struct zone *zone = pgdat->node_zones + i;
		unsigned long zone_start_pfn, zone_end_pfn;
		unsigned long spanned =
			zone_spanned_pages_in_node(i, node_start_pfn, node_end_pfn, &zone_start_pfn, &zone_end_pfn);
		// Spanned counts the holes, present does not: a zone of 1000 frames with a hole of 200 has
		// 800 present pages.
		unsigned long absent = spanned ? absent_pages_in_range(zone_start_pfn, zone_end_pfn) : 0;
		unsigned long real_size = spanned - absent;
		zone->zone_start_pfn = spanned ? zone_start_pfn : 0;
		zone->spanned_pages = spanned;
		zone->present_pages = real_size;
		totalpages += spanned;
		realtotalpages += real_size;
	}
	pgdat->node_spanned_pages = totalpages;
	pgdat->node_present_pages = realtotalpages;
}

void alloc_node_mem_map(struct pglist_data *pgdat)
{
	if (!pgdat->node_spanned_pages)
		return;
	// The map is widened to whole maximum-order blocks, so that the descriptors at the edges of a
	// partly filled block exist as well.
	unsigned long start = pgdat->node_start_pfn & ~(MAX_ORDER_NR_PAGES - 1);
	unsigned long end = (pgdat->node_start_pfn + pgdat->node_spanned_pages + MAX_ORDER_NR_PAGES - 1) &
			    ~(MAX_ORDER_NR_PAGES - 1);
	phys_addr_t size = (phys_addr_t)(end - start) * sizeof(struct page);
	struct page *map = (struct page *)memmap_alloc(size, 64, 0, 0, false);
	if (!map)
		panic("Failed to allocate %ld bytes for node %d memory map\n", (long)size, pgdat->node_id);
	// Descriptors of holes are never initialised one by one: start them
	// all as plain zeroes so that nothing there reads as a free block.
	memset(map, 0, (size_t)size);
	memmap_boot_pages_add((long)(PAGE_ALIGN((unsigned long)size) >> PAGE_SHIFT));
	// map[0] describes frame start, while node_mem_map must point at the node's first frame and
	// mem_map is indexed by pfn minus ARCH_PFN_OFFSET. For start 0x80400 and offset 0x80000,
	// mem_map lies 0x400 entries before map, so that mem_map[0x400] is map[0].
	pgdat->node_mem_map = map + (pgdat->node_start_pfn - start);
	mem_map = map - (start - ARCH_PFN_OFFSET);
	memmap_start_pfn = start;
	memmap_end_pfn = end;
	max_mapnr = end - ARCH_PFN_OFFSET;
}

void setup_usemap(struct zone *zone)
{
	// A zone that starts inside a pageblock also needs bits for the part of the block before it.
	// With blocks of 1024 frames, a start 512 frames into a block and a span of 1024 gives 1536,
	// thus two blocks. The bits are then rounded up to whole longs.
	unsigned long zonesize = zone->spanned_pages + (zone->zone_start_pfn & (pageblock_nr_pages - 1));
	unsigned long blocks = (zonesize + pageblock_nr_pages - 1) >> pageblock_order;
	unsigned long usemapsize = (blocks * NR_PAGEBLOCK_BITS + BITS_PER_LONG - 1) / BITS_PER_LONG * sizeof(long);
	zone->pageblock_flags = nullptr;
	if (usemapsize) {
		zone->pageblock_flags = (unsigned long *)memblock_alloc_try_nid(usemapsize, 64, 0,
										MEMBLOCK_ALLOC_ACCESSIBLE, 0);
		if (!zone->pageblock_flags)
			panic("Failed to allocate %ld bytes for zone %s pageblock flags on node %d\n", (long)usemapsize,
			      zone->name, 0);
	}
}

// Before the zone is in use: no lock.
void zone_init_free_lists(struct zone *zone) __no_thread_safety_analysis
{
	for (unsigned int order = 0; order < NR_PAGE_ORDERS; order++) {
		for (int t = 0; t < MIGRATE_TYPES; t++)
			INIT_LIST_HEAD(&zone->free_area[order].free_list[t]);
		zone->free_area[order].nr_free = 0;
	}
}

void init_currently_empty_zone(struct zone *zone, unsigned long zone_start_pfn, unsigned long size)
{
	struct pglist_data *pgdat = zone->zone_pgdat;
	// nr_zones is one more than the highest index in use, so lower zones that are empty are
	// counted too.
	int zone_id = zone_idx(zone) + 1;
	if (zone_id > pgdat->nr_zones)
		pgdat->nr_zones = zone_id;
	zone->zone_start_pfn = zone_start_pfn;
	if (mminit_loglevel > 2)
		pr_debug("mminit::memmap_init Initialising map node %d zone %lu pfns %lu -> %lu\n", pgdat->node_id,
			 (unsigned long)zone_idx(zone), zone_start_pfn, zone_start_pfn + size);
	zone_init_free_lists(zone);
	zone->initialized = 1;
}

void free_area_init_core(struct pglist_data *pgdat)
{
	__init_waitqueue_head(&pgdat->kswapd_wait, "&pgdat->kswapd_wait", nullptr);
	__init_waitqueue_head(&pgdat->pfmemalloc_wait, "&pgdat->pfmemalloc_wait", nullptr);
	for (int i = 0; i < 4; i++)
		__init_waitqueue_head(&pgdat->reclaim_wait[i], "&pgdat->reclaim_wait[i]", nullptr);
	__init_waitqueue_head(&pgdat->kcompactd_wait, "&pgdat->kcompactd_wait", nullptr);
	lruvec_init(&pgdat->__lruvec);
	pgdat->__lruvec.pgdat = pgdat;
	pgdat->per_cpu_nodestats = boot_nodestats;

	for (int j = 0; j < MAX_NR_ZONES; j++) {
		struct zone *zone = pgdat->node_zones + j;
		// Starts out equal to the present pages.
		atomic_long_set(&zone->managed_pages, (long)zone->present_pages);
		zone->name = zone_names[j];
		// Needed before init_currently_empty_zone, which reaches the node through this pointer.
		zone->zone_pgdat = pgdat;
		spin_lock_init(&zone->lock);
		zone_pcp_init(zone);
		zone_init_free_lists(zone);
		// An empty zone still gets its name, lock and empty free lists, but no pageblock bits, and
		// it does not raise nr_zones.
		if (!zone->spanned_pages)
			continue;
		setup_usemap(zone);
		init_currently_empty_zone(zone, zone->zone_start_pfn, zone->spanned_pages);
	}
}

void free_area_init_node(int nid)
{
	struct pglist_data *pgdat = NODE_DATA(nid);
	unsigned long start_pfn = 0, end_pfn = 0;
	get_pfn_range_for_nid((unsigned int)nid, &start_pfn, &end_pfn);
	pgdat->node_id = nid;
	pgdat->node_start_pfn = start_pfn;
	if (start_pfn != end_pfn) {
		pr_info("Initmem setup node %d [mem %#018Lx-%#018Lx]\n", nid, (unsigned long long)PFN_PHYS(start_pfn),
			end_pfn ? (unsigned long long)pfn_to_last_byte(end_pfn) : 0ULL);
		// Must precede the map allocation, which returns early while node_spanned_pages is zero
		// and otherwise takes its size from it.
		calculate_node_totalpages(pgdat, start_pfn, end_pfn);
	} else {
		pr_info("Initmem setup node %d as memoryless\n", nid);
	}
	alloc_node_mem_map(pgdat);
	free_area_init_core(pgdat);
}

void mminit_verify_pageflags_layout(void)
{
	// The figures below are literals, so a change to the page-flags layout has to be repeated here
	// by hand.
	if (mminit_loglevel <= 2)
		return;
	pr_debug("mminit::pageflags_layout_widths Section %d Node %d Zone %d Lastcpupid %d Kasantag %d Gen %d Tier %d "
		 "Flags %d\n",
		 0, 0, 2, 0, 0, 3, 2, 20);
	pr_debug("mminit::pageflags_layout_shifts Section %d Node %d Zone %d Lastcpupid %d Kasantag %d\n", 0, 0, 2, 0,
		 0);
	pr_debug("mminit::pageflags_layout_pgshifts Section %lu Node %lu Zone %lu Lastcpupid %lu Kasantag %lu\n", 0UL,
		 0UL, 30UL, 0UL, 0UL);
	pr_debug("mminit::pageflags_layout_nodezoneid Node/Zone ID: %lu -> %lu\n", 32UL, 30UL);
	pr_debug("mminit::pageflags_layout_usage location: %d -> %d layout %d -> %d unused %d -> %d page-flags\n", 32,
		 25, 25, 20, 20, 0);
}

} // namespace

void free_area_init(unsigned long *max_zone_pfn)
{
	struct pglist_data *pgdat = &contig_page_data;
	// A fresh node record (boot runs this once; tests run it per machine).
	memset(pgdat, 0, sizeof(*pgdat));
	mem_map = nullptr;
	highest_memmap_pfn = 0;
	// Cleared first, since the search below stores a boundary only when it finds one.
	zone_movable_pfn = 0;

	memset(arch_zone_lowest_possible_pfn, 0, sizeof(arch_zone_lowest_possible_pfn));
	memset(arch_zone_highest_possible_pfn, 0, sizeof(arch_zone_highest_possible_pfn));
	unsigned long start_pfn = PHYS_PFN(memblock_start_of_DRAM());
	for (int i = 0; i < MAX_NR_ZONES; i++) {
		if (i == ZONE_MOVABLE)
			continue;
		// Each zone begins where the previous one ended, and max keeps a limit below that point
		// from giving a negative size. With memory from 0x80000 and limits 0xb0000 and 0, the
		// first zone is 0x80000 to 0xb0000 and the second is empty at 0xb0000.
		unsigned long end_pfn = max(max_zone_pfn[i], start_pfn);
		arch_zone_lowest_possible_pfn[i] = start_pfn;
		arch_zone_highest_possible_pfn[i] = end_pfn;
		start_pfn = end_pfn;
	}

	find_zone_movable_pfns_for_nodes();

	pr_info("Zone ranges:\n");
	for (int i = 0; i < MAX_NR_ZONES; i++) {
		if (i == ZONE_MOVABLE)
			continue;
		pr_info("  %-8s ", zone_names[i]);
		if (arch_zone_lowest_possible_pfn[i] == arch_zone_highest_possible_pfn[i])
			pr_cont("empty\n");
		else
			pr_cont("[mem %#018Lx-%#018Lx]\n", (unsigned long long)PFN_PHYS(arch_zone_lowest_possible_pfn[i]),
				(unsigned long long)pfn_to_last_byte(arch_zone_highest_possible_pfn[i]));
	}
	pr_info("Movable zone start for each node\n");
	if (zone_movable_pfn)
		pr_info("  Node %d: %#018Lx\n", 0, (unsigned long long)PFN_PHYS(zone_movable_pfn));
	pr_info("Early memory node ranges\n");
	{
		unsigned long s, e;
		int idx = -1;
		for (;;) {
			__next_mem_pfn_range(&idx, NUMA_NO_NODE, &s, &e, nullptr);
			if (idx == -1)
				break;
			pr_info("  node %3d: [mem %#018Lx-%#018Lx]\n", 0, (unsigned long long)PFN_PHYS(s),
				(unsigned long long)pfn_to_last_byte(e));
		}
	}

	mminit_verify_pageflags_layout();
	free_area_init_node(0);
	memmap_init();

	for (int i = 0; i < MAX_NR_ZONES; i++) {
		struct zone *z = &pgdat->node_zones[i];
		if (i <= ZONE_NORMAL)
			nr_kernel_pages += z->present_pages;
		nr_all_pages += z->present_pages;
	}
}

// ---------------------------------------------------------------------------
// Zone list.

namespace {

unsigned long zonelist_update_seq;

int build_zonerefs_node(struct pglist_data *pgdat, struct zoneref *zonerefs)
{
	int nr_zones = 0;
	// Highest zone first, so that an allocation starts at the top zone it may use and falls back
	// to lower ones.
	for (int zone_type = MAX_NR_ZONES - 1; zone_type >= 0; zone_type--) {
		struct zone *zone = pgdat->node_zones + zone_type;
		if (populated_zone(zone)) {
			zonerefs->zone = zone;
			zonerefs->zone_idx = zone_type;
			zonerefs++;
			nr_zones++;
		}
	}
	return nr_zones;
}

void __build_all_zonelists(void)
{
	// Interrupts stay off so that a handler on this CPU cannot run in the middle of the rebuild.
	// The sequence count is odd while entries change and even again afterwards.
	unsigned long flags = arch_local_irq_save();
	WRITE_ONCE(zonelist_update_seq, zonelist_update_seq + 1);
	struct pglist_data *pgdat = &contig_page_data;
	struct zoneref *zonerefs = pgdat->node_zonelists[0]._zonerefs;
	int nr = build_zonerefs_node(pgdat, zonerefs);
	// A null zone ends the list for those who walk it.
	zonerefs[nr].zone = nullptr;
	zonerefs[nr].zone_idx = 0;
	WRITE_ONCE(zonelist_update_seq, zonelist_update_seq + 1);
	arch_local_irq_restore(flags);
}

void mminit_verify_zonelist(void)
{
	if (mminit_loglevel <= 0)
		return;
	struct pglist_data *pgdat = &contig_page_data;
	for (int i = 0; i < MAX_NR_ZONES; i++) {
		struct zone *zone = &pgdat->node_zones[i];
		if (!populated_zone(zone))
			continue;
		pr_debug("mminit::zonelist %s %d:%s = ", "general", 0, zone->name);
		struct zoneref *z;
		struct zone *zl;
		for_each_zone_zonelist_nodemask(zl, z, &pgdat->node_zonelists[0], (enum zone_type)i, nullptr)
			pr_cont("%d:%s ", 0, zl->name);
		pr_cont("\n");
	}
}

} // namespace

void build_all_zonelists(struct pglist_data *pgdat)
{
	__build_all_zonelists();
	if (!boot_zonelists_built) {
		int cpu;
		for_each_mm_possible_cpu(cpu)
			per_cpu_pages_init(&boot_pageset[cpu], &boot_zonestats[cpu]);
		mminit_verify_zonelist();
		boot_zonelists_built = true;
	}
	// Grouping by mobility needs at least one pageblock for each migrate type. If blocks had 1024
	// pages and there were six types, fewer than 6144 pages would switch it off.
	unsigned long vm_total_pages = nr_free_zone_pages(ZONE_MOVABLE);
	page_group_by_mobility_disabled = vm_total_pages < pageblock_nr_pages * MIGRATE_TYPES;
	pr_info("Built %u zonelists, mobility grouping %s.  Total pages: %ld\n", 1u,
		page_group_by_mobility_disabled ? "off" : "on", (long)vm_total_pages);
}


// ---------------------------------------------------------------------------
// Later boot steps.

void init_cma_reserved_pageblock(struct page *page)
{
	unsigned int i = pageblock_nr_pages;
	struct page *p = page;
	do {
		// Every page of the block loses its reserved mark and its count, then the first page alone
		// gets a reference, which __free_pages drops to release the whole block. The type is set
		// before the free so that the block goes to the CMA list.
		__ClearPageReserved(p);
		set_page_count(p, 0);
	} while (++p, --i);
	set_pageblock_migratetype(page, MIGRATE_CMA);
	set_page_refcounted(page);
	__free_pages(page, pageblock_order);
	adjust_managed_page_count(page, (long)pageblock_nr_pages);
	page_zone(page)->cma_pages += pageblock_nr_pages;
}

void set_zone_contiguous(struct zone *zone)
{
	unsigned long block_start_pfn = zone->zone_start_pfn;
	unsigned long block_end_pfn = pageblock_end_pfn(block_start_pfn);
	for (; block_start_pfn < zone_end_pfn(zone); block_start_pfn = block_end_pfn, block_end_pfn += pageblock_nr_pages) {
		// The first block may start in mid-block and the last one is trimmed to the zone's end.
		// One block that fails the check leaves the contiguous flag unset.
		block_end_pfn = min(block_end_pfn, zone_end_pfn(zone));
		if (!__pageblock_pfn_to_page(block_start_pfn, block_end_pfn, zone))
			return;
	}
	zone->contiguous = true;
}

unsigned long totalhigh_pages(void)
{
	unsigned long n = 0;
	for (int i = 0; i < MAX_NR_ZONES; i++)
		if (i == ZONE_HIGHMEM)
			n += zone_managed_pages(&contig_page_data.node_zones[i]);
	return n;
}

#ifndef MORVA_HOSTED
// Section boundaries from the linker script: their addresses are the information, and their
// contents are not read.
extern "C" char _stext[], _etext[], _sinittext[], _einittext[], __init_begin[], __init_end[], _sdata[], _edata[],
	__bss_start[], __bss_stop[], __start_rodata[], __end_rodata[];
#endif

void mem_init_print_info(void)
{
	unsigned long physpages = contig_page_data.node_present_pages;
	unsigned long codesize = 0, datasize = 0, rosize = 0, bss_size = 0, init_data_size = 0, init_code_size = 0;
#ifndef MORVA_HOSTED
	codesize = (unsigned long)(_etext - _stext);
	datasize = (unsigned long)(_edata - _sdata);
	rosize = (unsigned long)(__end_rodata - __start_rodata);
	bss_size = (unsigned long)(__bss_stop - __bss_start);
	init_data_size = (unsigned long)(__init_end - __init_begin);
	init_code_size = (unsigned long)(_einittext - _sinittext);
	// Takes a nested section out of the size of the one that contains it, if it starts inside. The
	// test on size keeps the subtraction from wrapping: 8 MiB of code with 1 MiB of read-only data
	// inside is reported as 7 MiB.
	auto adj_init_size = [](char *start, char *end, char *pos, char *epos, unsigned long &size) {
		if (start <= pos && pos < end && size > (unsigned long)(epos - pos))
			size -= (unsigned long)(epos - pos);
	};
	// Sections placed inside others are counted once.
	adj_init_size(__init_begin, __init_end, _sinittext, _einittext, init_data_size);
	adj_init_size(_stext, _etext, _sinittext, _einittext, codesize);
	adj_init_size(_sdata, _edata, __init_begin, __init_end, datasize);
	adj_init_size(_stext, _etext, __start_rodata, __end_rodata, codesize);
	adj_init_size(_sdata, _edata, __start_rodata, __end_rodata, datasize);
#endif
	// Shifting by PAGE_SHIFT - 10 converts pages to KiB, which is times four for 4 KiB pages.
	// Reserved is what remains of the present pages after managed RAM and CMA.
	pr_info("Memory: %luK/%luK available (%luK kernel code, %luK rwdata, %luK rodata, %luK init, %luK bss, %luK "
		"reserved, %luK cma-reserved, %luK highmem)\n",
		global_zone_page_state(NR_FREE_PAGES) << (PAGE_SHIFT - 10), physpages << (PAGE_SHIFT - 10),
		codesize >> 10, datasize >> 10, rosize >> 10, (init_data_size + init_code_size) >> 10, bss_size >> 10,
		(physpages - totalram_pages() - totalcma_pages) << (PAGE_SHIFT - 10), totalcma_pages << (PAGE_SHIFT - 10),
		totalhigh_pages() << (PAGE_SHIFT - 10));
}

void page_alloc_init_late(void)
{
	mem_init_print_info();
	struct zone *zone;
	for_each_populated_zone(zone)
		set_zone_contiguous(zone);
}

void mm_core_init(void)
{
	build_all_zonelists(nullptr);
	page_alloc_init_cpuhp();
	// Settled before mem_init and the slab allocator start, so that they begin with the final
	// settings. Page checking is switched on if either option is.
	init_on_alloc = _init_on_alloc_enabled_early;
	init_on_free = _init_on_free_enabled_early;
	check_pages_enabled = init_on_alloc || init_on_free;
	pr_info("mem auto-init: stack:%s, heap alloc:%s, heap free:%s\n", "all(zero)", init_on_alloc ? "on" : "off",
		init_on_free ? "on" : "off");
	if (init_on_free)
		pr_info("mem auto-init: clearing system memory may take some time...\n");
	// The architecture's hand-over of boot memory (mem_init), the slab
	// allocator, then the kernel's virtual areas and executable memory.
	mem_init();
	kmem_cache_init();
	vmalloc_init();
	// Per-CPU chunks beyond the first come from vmalloc's areas.
	pcpu_set_chunk_backend(&pcpu_vm_backend);
	execmem_init();
}

// ---------------------------------------------------------------------------
// Large system hashes.

void *alloc_large_system_hash(const char *tablename, unsigned long bucketsize, unsigned long numentries, int scale,
			      int flags, unsigned int *_hash_shift, unsigned int *_hash_mask, unsigned long low_limit,
			      unsigned long high_limit)
{
	// 64-bit throughout: 4 GiB of RAM and more overflows 32 bits.
	u64 entries = numentries;
	if (!entries) {
		// By default there is one bucket for each 2^scale bytes of kernel memory, with the page
		// count first rounded up to a multiple of 256. With 4 KiB pages, 262144 pages and scale 14
		// give 65536 buckets; very small results are raised to fill one page.
		entries = nr_kernel_pages;
		entries = (entries + 255) & ~255ULL;
		if (scale > PAGE_SHIFT)
			entries >>= (scale - PAGE_SHIFT);
		else
			entries <<= (PAGE_SHIFT - scale);
		if (entries * bucketsize < PAGE_SIZE)
			entries = PAGE_SIZE / bucketsize;
	}
	// Rounds up to a power of two: for 1000, the value 999 needs ten bits, which gives 1024.
	// Values up to 1 are handled apart because __builtin_clzll(0) is undefined.
	entries = entries <= 1 ? 1 : 1ULL << (64 - __builtin_clzll(entries - 1));

	u64 max = high_limit;
	// Without a limit from the caller, the table may take at most a sixteenth of all memory.
	if (!max)
		max = ((u64)nr_all_pages << PAGE_SHIFT) / 16 / bucketsize;
	if (max > (1ULL << 31))
		max = 1ULL << 31;
	if (entries < low_limit)
		entries = low_limit;
	// Applied after the lower limit, so the upper one wins if they conflict.
	if (entries > max)
		entries = max;
	// Rounds down, since a limit need not be a power of two: 3000 entries become 2^11, or 2048.
	unsigned int log2qty = (unsigned int)(63 - __builtin_clzll(entries));

	gfp_t gfp_flags = GFP_ATOMIC | ((flags & 0x2) ? __GFP_ZERO : 0);
	void *table = nullptr;
	u64 size;
	bool virt = false;
	do {
		size = (u64)bucketsize << log2qty;
		// Bit 0x1 takes the table from memblock, and bit 0x2 asks for zeroed memory from either
		// source. A failed attempt is repeated at half the size until the table is no larger than
		// a page; log2qty drops only when another attempt follows, so it matches size on exit.
		if (flags & 0x1) {
			table = (flags & 0x2) ? memblock_alloc_try_nid(size, 64, 0, MEMBLOCK_ALLOC_ACCESSIBLE, NUMA_NO_NODE)
					      : memblock_alloc_try_nid_raw(size, 64, 0, MEMBLOCK_ALLOC_ACCESSIBLE,
									   NUMA_NO_NODE);
		} else if (size <= 0xffffffffULL && get_order((unsigned long)size) > MAX_PAGE_ORDER) {
			// Needs the kernel's virtual allocator (not before it exists).
			table = nullptr;
			virt = true;
		} else if (size <= 0xffffffffULL) {
			table = alloc_pages_exact_noprof((size_t)size, gfp_flags);
		}
	} while (!table && size > PAGE_SIZE && --log2qty);

	if (!table)
		panic("Failed to allocate %s hash table\n", tablename);
	pr_info("%s hash table entries: %ld (order: %d, %lu bytes, %s)\n", tablename, 1L << log2qty,
		get_order((unsigned long)size), (unsigned long)size, virt ? "vmalloc" : "linear");
	if (_hash_shift)
		*_hash_shift = log2qty;
	// Buckets are picked by masking a hash value, which relies on the power-of-two size: 65536
	// buckets give the mask 0xffff.
	if (_hash_mask)
		*_hash_mask = (1u << log2qty) - 1;
	return table;
}

unsigned long alloc_large_system_hash_entries(unsigned long bucketsize, int scale, unsigned long kernel_pages)
{
	// The same default estimate as in alloc_large_system_hash, from a page count passed in and
	// without the power-of-two rounding or the limits. A change to one formula has to be made in
	// the other for them to agree.
	u64 entries = kernel_pages;
	entries = (entries + 255) & ~255ULL;
	if (scale > PAGE_SHIFT)
		entries >>= (scale - PAGE_SHIFT);
	else
		entries <<= (PAGE_SHIFT - scale);
	if (entries * bucketsize < PAGE_SIZE)
		entries = PAGE_SIZE / bucketsize;
	return (unsigned long)min(entries, (u64)~0UL);
}

KERNEL_END

// ---------------------------------------------------------------------------
// Boot options.

namespace {

int early_mminit_loglevel(char *p)
{
	if (!p)
		return -EINVAL;
	return kernel::kstrtoint(p, 0, &kernel::mminit_loglevel);
}

int cmdline_parse_core(char *p, unsigned long *core, unsigned long *percent)
{
	if (!p || !*p)
		return -EINVAL;
	char *endptr;
	// Parsed once just to look for a percent sign; p has not moved, so memparse below reads the
	// number again together with its size suffix. With 4 KiB pages, 512M is stored as 131072
	// pages, and the percentage is cleared so that it cannot override them.
	unsigned long long coremem = kernel::simple_strtoull(p, &endptr, 0);
	if (*endptr == '%') {
		if (coremem > 100)
			pr_warn("%s: value too large (%llu%%), clamped by the zone set-up\n", "kernelcore", coremem);
		*percent = (unsigned long)coremem;
	} else {
		coremem = kernel::memparse(p, &p);
		*core = (unsigned long)(coremem >> PAGE_SHIFT);
		*percent = 0UL;
	}
	return 0;
}

int cmdline_parse_kernelcore(char *p)
{
	// The word mirror is no size, so it is caught before the number parser; it makes the zone
	// set-up ignore both size requests.
	if (p && !kernel::strcmp(p, "mirror")) {
		kernel::mirrored_kernelcore = true;
		return 0;
	}
	return cmdline_parse_core(p, &kernel::required_kernelcore, &kernel::required_kernelcore_percent);
}

int cmdline_parse_movablecore(char *p)
{
	return cmdline_parse_core(p, &kernel::required_movablecore, &kernel::required_movablecore_percent);
}

int early_init_on_alloc(char *buf) { return kernel::kstrtobool(buf, &kernel::_init_on_alloc_enabled_early); }
int early_init_on_free(char *buf) { return kernel::kstrtobool(buf, &kernel::_init_on_free_enabled_early); }

} // namespace

// The kernelcore and movablecore handlers take effect only if they run before free_area_init, and
// the two init_on handlers only if they run before mm_core_init, because those functions read the
// values once.
early_param("mminit_loglevel", early_mminit_loglevel);
early_param("kernelcore", cmdline_parse_kernelcore);
early_param("movablecore", cmdline_parse_movablecore);
early_param("init_on_alloc", early_init_on_alloc);
early_param("init_on_free", early_init_on_free);
