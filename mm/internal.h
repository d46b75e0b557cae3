// Page-allocator internals shared by the files of mm/.
#pragma once
#include "morva/mm.h"
#include "morva/smp.h"
#include "morva/vmstat.h"
#include "morva/mutex.h"

// Declares what the allocator's parts share: allocation flags, the context of a request, tunables,
// and the calls on free lists, per-CPU lists, watermarks and boot set-up. In the allocation flags
// the two lowest bits form a field that selects a watermark, while the bits above it are
// independent, and ALLOC_KSWAPD must keep the same value as its gfp counterpart. Where a
// declaration carries __must_hold, the caller takes the zone lock first. The small inline helpers
// fix the buddy test and the numbering of the per-CPU lists.
KERNEL_BEGIN

#define ALLOC_WMARK_MIN WMARK_MIN
#define ALLOC_WMARK_LOW WMARK_LOW
#define ALLOC_WMARK_HIGH WMARK_HIGH
#define ALLOC_WMARK_MASK 0x3u
#define ALLOC_NO_WATERMARKS 0x04u
#define ALLOC_OOM 0x08u
#define ALLOC_NON_BLOCK 0x10u
#define ALLOC_MIN_RESERVE 0x20u
#define ALLOC_CPUSET 0x40u
#define ALLOC_CMA 0x80u
#define ALLOC_NOFRAGMENT 0x100u
#define ALLOC_HIGHATOMIC 0x200u
#define ALLOC_KSWAPD 0x800u
#define ALLOC_RESERVES (ALLOC_NON_BLOCK | ALLOC_MIN_RESERVE | ALLOC_HIGHATOMIC | ALLOC_OOM)
static_assert(ALLOC_RESERVES == 0x238 && ALLOC_KSWAPD == __GFP_KSWAPD_RECLAIM);

// A separate set of bits from the ALLOC_ flags. Both are plain unsigned ints, so the compiler will
// not catch a mix-up.
typedef unsigned int fpi_t;
#define FPI_NONE 0u
#define FPI_SKIP_REPORT_NOTIFY 0x1u
#define FPI_TO_TAIL 0x2u

// Gathers what stays with one request, so the allocation paths pass a single pointer.
// get_page_from_freelist takes it const, whereas __alloc_pages_slowpath may change it.
struct alloc_context {
	struct zonelist *zonelist;
	// Untyped here, as it also is in warn_alloc and __show_mem.
	void *nodemask;
	struct zoneref *preferred_zoneref;
	int migratetype;
	enum zone_type highest_zoneidx;
	bool spread_dirty_pages;
};

// Passed to __rmqueue by pointer, so the mode can carry over from one call to the next.
enum rmqueue_mode {
	RMQUEUE_NORMAL,
	RMQUEUE_CMA,
	RMQUEUE_CLAIM,
	RMQUEUE_STEAL,
};

#define MIN_PERCPU_PAGELIST_HIGH_FRACTION 8
#define PCP_BATCH_SCALE_MAX 5

// Tunables.
extern int min_free_kbytes;
extern int user_min_free_kbytes;
extern int watermark_scale_factor;
extern int watermark_boost_factor;
extern int percpu_pagelist_high_fraction;
// One ratio for each zone; lowmem_reserve_ratio_write takes new values as an array with its
// length.
extern int sysctl_lowmem_reserve_ratio[MAX_NR_ZONES];
extern unsigned int _alloc_in_cma_threshold;
extern struct mutex pcp_batch_high_lock;
// These three are plain arrays with an element for each of NR_CPUS, so they exist before any
// memory can be allocated.
extern struct per_cpu_pages boot_pageset[NR_CPUS];
extern struct per_cpu_zonestat boot_zonestats[NR_CPUS];
extern struct per_cpu_nodestat boot_nodestats[NR_CPUS];

// The calling CPU (the kernel is not preemptible: it stays put).
inline int mm_this_cpu(void) { return raw_smp_processor_id(); }
// Visits CPUs 0 up to mm_online_cpus - 1, which relies on online CPUs being numbered without gaps.
// The caller declares cpu as an int.
#define for_each_mm_online_cpu(cpu) for (cpu = 0; cpu < (int)::kernel::mm_online_cpus; cpu++)
// Covers every CPU number up to NR_CPUS, online or not.
#define for_each_mm_possible_cpu(cpu) for (cpu = 0; (unsigned int)cpu < NR_CPUS; cpu++)

// Free lists.
inline bool page_is_buddy(const struct page *page, const struct page *buddy, unsigned int order)
{
	// PageBuddy is tested first, because the order is meaningful only on a page that is free in
	// the buddy lists. Equal order and equal zone are needed as well: an order-3 block does not
	// merge with an order-2 one, nor across a zone boundary.
	return PageBuddy(buddy) && buddy_order(buddy) == order && page_zonenum(buddy) == page_zonenum(page);
}
bool free_pages_prepare(struct page *page, unsigned int order);
// Carries no lock annotation, unlike __free_one_page below, which expects zone->lock to be held
// already.
void free_one_page(struct zone *zone, struct page *page, unsigned long pfn, unsigned int order, fpi_t fpi_flags);
void __free_one_page(struct page *page, unsigned long pfn, struct zone *zone, unsigned int order, int migratetype,
		     fpi_t fpi_flags) __must_hold(zone->lock);
void __free_pages_ok(struct page *page, unsigned int order, fpi_t fpi_flags);
// The page count is signed, so the same call can account for pages leaving as well as arriving.
void account_freepages(struct zone *zone, int nr_pages, int migratetype) __must_hold(zone->lock);
void del_page_from_free_list(struct page *page, struct zone *zone, unsigned int order, int migratetype)
	__must_hold(zone->lock);
void add_to_free_list(struct page *page, struct zone *zone, unsigned int order, int migratetype, bool tail)
	__must_hold(zone->lock);
struct page *__rmqueue_smallest(struct zone *zone, unsigned int order, int migratetype) __must_hold(zone->lock);
struct page *__rmqueue(struct zone *zone, unsigned int order, int migratetype, unsigned int alloc_flags,
		       enum rmqueue_mode *mode) __must_hold(zone->lock);
// Has two results: the int it returns and the flag behind can_steal.
int find_suitable_fallback(struct free_area *area, unsigned int order, int migratetype, bool only_stealable,
			   bool *can_steal);
int move_freepages_block(struct zone *zone, struct page *page, int old_mt, int new_mt) __must_hold(zone->lock);
bool move_freepages_block_isolate(struct zone *zone, struct page *page, int migratetype) __must_hold(zone->lock);
// This and unreserve_highatomic_pageblock are not annotated with the zone lock, in contrast to the
// block moves above.
void reserve_highatomic_pageblock(struct page *page, int order, struct zone *zone);
bool unreserve_highatomic_pageblock(const struct alloc_context *ac, bool force);
struct page *__pageblock_pfn_to_page(unsigned long start_pfn, unsigned long end_pfn, struct zone *zone);
// No zone is passed, so the lock the caller must hold is named through the page.
// __putback_isolated_page has the same rule.
int __isolate_free_page(struct page *page, unsigned int order) __must_hold(page_zone(page)->lock);
void __putback_isolated_page(struct page *page, unsigned int order, int mt) __must_hold(page_zone(page)->lock);
unsigned long get_pfnblock_migratetype(const struct page *page, unsigned long pfn);
bool check_new_page(struct page *page);
// A row for each per-CPU migrate type, one column short of the number of types: room for each of
// the others but not for the type itself.
extern const int fallbacks[MIGRATE_PCPTYPES][MIGRATE_PCPTYPES - 1];

// Per-CPU lists.
inline unsigned int order_to_pindex(int migratetype, unsigned int order) { return 3 * order + (unsigned int)migratetype; }
inline unsigned int pindex_to_order(unsigned int pindex) { return pindex / 3; }
void per_cpu_pages_init(struct per_cpu_pages *pcp, struct per_cpu_zonestat *pzstats);
void zone_pcp_init(struct zone *zone);
void setup_zone_pageset(struct zone *zone);
int zone_batchsize(struct zone *zone);
int zone_highsize(struct zone *zone, int batch, int cpu_online, int high_fraction);
void zone_set_pageset_high_and_batch(struct zone *zone, int cpu_online);
void free_unref_page_commit(struct zone *zone, struct per_cpu_pages *pcp, struct page *page, int migratetype,
			    unsigned int order);
// Takes both the per-CPU structure and the list to use, so the caller has to pick a list that
// matches order and migratetype.
struct page *__rmqueue_pcplist(struct zone *zone, unsigned int order, int migratetype, unsigned int alloc_flags,
			       struct per_cpu_pages *pcp, struct list_head *list);
int nr_pcp_high(struct per_cpu_pages *pcp, struct zone *zone, int batch, bool free_high);
int nr_pcp_free(struct per_cpu_pages *pcp, int batch, int high, bool free_high);
int nr_pcp_alloc(struct per_cpu_pages *pcp, struct zone *zone, int order);
void free_pcppages_bulk(struct zone *zone, int count, struct per_cpu_pages *pcp, int pindex);
int decay_pcp_high(struct zone *zone, struct per_cpu_pages *pcp);
void drain_pages_zone(unsigned int cpu, struct zone *zone);
void drain_local_pages(struct zone *zone);
void drain_all_pages(struct zone *zone);
void __drain_all_pages(struct zone *zone, bool force_all_cpus);
void zone_pcp_disable(struct zone *zone);
void zone_pcp_enable(struct zone *zone);
void zone_pcp_reset(struct zone *zone);
void setup_pcp_cacheinfo(unsigned int cpu, unsigned int slice_bytes);
// Takes a CPU number and returns an int, as does page_alloc_cpu_dead: the form of a CPU hotplug
// callback.
int page_alloc_cpu_online(unsigned int cpu);
int page_alloc_cpu_dead(unsigned int cpu);
void page_alloc_init_cpuhp(void);
int percpu_pagelist_high_fraction_write(int value);

// Allocation.
struct page *get_page_from_freelist(gfp_t gfp_mask, unsigned int order, unsigned int alloc_flags,
				    const struct alloc_context *ac);
struct page *__alloc_pages_slowpath(gfp_t gfp_mask, unsigned int order, struct alloc_context *ac);
void prep_new_page(struct page *page, unsigned int order, gfp_t gfp_flags, unsigned int alloc_flags);
struct page *rmqueue_buddy(struct zone *preferred_zone, struct zone *zone, unsigned int order,
			   unsigned int alloc_flags, int migratetype);
unsigned int gfp_to_alloc_flags(gfp_t gfp_mask, unsigned int order);

// The format is the third argument and its values start at the fourth, which lets the compiler
// check them against each other.
void warn_alloc(gfp_t gfp_mask, void *nodemask, const char *fmt, ...) __printf(3, 4);
bool gfp_pfmemalloc_allowed(gfp_t gfp_mask);
void __show_mem(unsigned int filter, void *nodemask, int max_zone_idx);

// Boot set-up.
extern unsigned long nr_kernel_pages, nr_all_pages;
extern int mminit_loglevel;
extern int movable_zone;
void init_unavailable_range(unsigned long spfn, unsigned long epfn, int zone, int nid);
void memmap_init_range(unsigned long size, int nid, unsigned long zone, unsigned long start_pfn,
		       unsigned long zone_end_pfn, int context, void *altmap, int migratetype);
void __init_single_page(struct page *page, unsigned long pfn, unsigned long zone, int nid);
unsigned long absent_pages_in_range(unsigned long start_pfn, unsigned long end_pfn);
void get_pfn_range_for_nid(unsigned int nid, unsigned long *start_pfn, unsigned long *end_pfn);
void init_cma_reserved_pageblock(struct page *page);
void set_zone_contiguous(struct zone *zone);

// Watermarks.
bool __zone_watermark_ok(struct zone *z, unsigned int order, unsigned long mark, int highest_zoneidx,
			 unsigned int alloc_flags, long free_pages);
bool zone_watermark_ok(struct zone *z, unsigned int order, unsigned long mark, int highest_zoneidx,
		       unsigned int alloc_flags);
bool zone_watermark_ok_safe(struct zone *z, unsigned int order, unsigned long mark, int highest_zoneidx);
bool zone_watermark_fast(struct zone *z, unsigned int order, unsigned long mark, int highest_zoneidx,
			 unsigned int alloc_flags, gfp_t gfp_mask);
void calculate_min_free_kbytes(void);
void setup_per_zone_wmarks(void);
void setup_per_zone_lowmem_reserve(void);
void calculate_totalreserve_pages(void);
int min_free_kbytes_write(int value);
int watermark_scale_factor_write(int value);
int lowmem_reserve_ratio_write(const int *values, int n);
bool has_managed_dma(void);

// Later subsystems: until reclaim, kswapd, compaction and memory cgroups
// exist these hooks do nothing (and say so by their names).
inline void wakeup_kswapd_noop(struct zone *zone, gfp_t gfp, int order, enum zone_type highest) {}
// Returns true, meaning the charge succeeded, so a caller that tests the result carries on with
// its allocation.
inline bool memcg_kmem_charge_noop(struct page *page, gfp_t gfp, unsigned int order) { return true; }
inline void memcg_kmem_uncharge_noop(struct page *page, unsigned int order) {}

KERNEL_END
