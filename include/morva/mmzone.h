// Zones and the memory node: free areas, per-CPU page lists, watermarks and
// the page-state counters.
#pragma once
#include "morva/types.h"
#include "morva/list.h"
#include "morva/atomic.h"
#include "morva/spinlock.h"
#include "morva/wait.h"
#include "morva/mm_types.h"
#include "morva/pageblock-flags.h"
#include "morva/cpumask.h" // before asm/setup.h, whose NR_CPUS is a macro
#include "asm/setup.h"

// Describes one memory node and its zones for the page allocator, reclaim and compaction. The node
// embeds its zones, and each zone embeds its buddy free lists, so code walks from node to zone to
// free list by index and back through zone_pgdat. The enums here are mostly array subscripts, so
// their order and end markers fix the sizes of the structures. Small per-CPU records sit in front
// of the zone lock and the shared counters. Allocation walks a zonelist through the iterator
// macros, comparing watermarks that include the temporary boost.
#define MAX_PAGE_ORDER 10
// Orders run from 0 to MAX_PAGE_ORDER inclusive, hence the extra one: 11 free areas per zone, the
// largest block being 1UL << 10 = 1024 pages.
#define NR_PAGE_ORDERS (MAX_PAGE_ORDER + 1)
#define MAX_ORDER_NR_PAGES (1UL << MAX_PAGE_ORDER)
#define PAGE_ALLOC_COSTLY_ORDER 3
#define MAX_NR_ZONES 4
#define MAX_ZONELISTS 1
#define NR_PCP_LISTS 12
#define MIGRATE_PCPTYPES 3
#define MORVA_CACHELINE 64

KERNEL_BEGIN

enum migratetype {
	MIGRATE_UNMOVABLE,
	MIGRATE_MOVABLE,
	MIGRATE_RECLAIMABLE,
	MIGRATE_HIGHATOMIC,
	// An alias, not a new type: both names are 3, equal to MIGRATE_PCPTYPES, and numbering resumes
	// with MIGRATE_CMA at 4. A type inserted before this point moves the limit and must be matched
	// in that macro.
	MIGRATE_PCPTYPES_END = MIGRATE_HIGHATOMIC,
	MIGRATE_CMA,
	MIGRATE_ISOLATE,
	MIGRATE_TYPES
};
extern const char *const migratetype_names[MIGRATE_TYPES];

inline bool is_migrate_cma(int mt) { return mt == MIGRATE_CMA; }
inline bool is_migrate_isolate(int mt) { return mt == MIGRATE_ISOLATE; }
inline bool is_migrate_highatomic(int mt) { return mt == MIGRATE_HIGHATOMIC; }
// CMA blocks count as movable here, so a caller that must tell the two apart has to test
// is_migrate_cma() as well.
inline bool is_migrate_movable(int mt) { return mt == MIGRATE_MOVABLE || mt == MIGRATE_CMA; }

// Values index node_zones, zone_names and lowmem_reserve. Those arrays are sized by the
// MAX_NR_ZONES macro, which is written by hand, so __MAX_NR_ZONES has to stay equal to it at 4.
enum zone_type {
	ZONE_DMA,
	ZONE_NORMAL,
	ZONE_HIGHMEM,
	ZONE_MOVABLE,
	__MAX_NR_ZONES
};
extern const char *const zone_names[MAX_NR_ZONES];

enum zone_watermarks {
	WMARK_MIN,
	WMARK_LOW,
	WMARK_HIGH,
	WMARK_PROMO,
	NR_WMARK
};

enum zone_stat_item {
	NR_FREE_PAGES,
	NR_ZONE_INACTIVE_ANON,
	NR_ZONE_ACTIVE_ANON,
	NR_ZONE_INACTIVE_FILE,
	NR_ZONE_ACTIVE_FILE,
	NR_ZONE_UNEVICTABLE,
	NR_ZONE_WRITE_PENDING,
	NR_MLOCK,
	NR_BOUNCE,
	NR_ZSPAGES,
	NR_FREE_CMA_PAGES,
	NR_VM_ZONE_STAT_ITEMS
};

enum node_stat_item {
	NR_INACTIVE_ANON,
	NR_ACTIVE_ANON,
	NR_INACTIVE_FILE,
	NR_ACTIVE_FILE,
	NR_UNEVICTABLE,
	NR_SLAB_RECLAIMABLE_B,
	NR_SLAB_UNRECLAIMABLE_B,
	NR_ISOLATED_ANON,
	NR_ISOLATED_FILE,
	WORKINGSET_NODES,
	WORKINGSET_REFAULT_ANON,
	WORKINGSET_REFAULT_FILE,
	WORKINGSET_ACTIVATE_ANON,
	WORKINGSET_ACTIVATE_FILE,
	WORKINGSET_RESTORE_ANON,
	WORKINGSET_RESTORE_FILE,
	WORKINGSET_NODERECLAIM,
	NR_ANON_MAPPED,
	NR_FILE_MAPPED,
	NR_FILE_PAGES,
	NR_FILE_DIRTY,
	NR_WRITEBACK,
	NR_WRITEBACK_TEMP,
	NR_SHMEM,
	NR_SHMEM_THPS,
	NR_SHMEM_PMDMAPPED,
	NR_FILE_THPS,
	NR_FILE_PMDMAPPED,
	NR_ANON_THPS,
	NR_VMSCAN_WRITE,
	NR_VMSCAN_IMMEDIATE,
	NR_DIRTIED,
	NR_WRITTEN,
	NR_THROTTLED_WRITTEN,
	NR_KERNEL_MISC_RECLAIMABLE,
	NR_FOLL_PIN_ACQUIRED,
	NR_FOLL_PIN_RELEASED,
	NR_KERNEL_STACK_KB,
	NR_PAGETABLE,
	NR_SECONDARY_PAGETABLE,
	NR_SWAPCACHE,
	PGDEMOTE_KSWAPD,
	PGDEMOTE_DIRECT,
	PGDEMOTE_KHUGEPAGED,
	NR_VM_NODE_STAT_ITEMS
};
// The counts size both the shared vm_stat arrays and the per-CPU difference arrays; adding an item
// means updating this check along with any table kept in the same order.
static_assert(NR_VM_ZONE_STAT_ITEMS == 11 && NR_VM_NODE_STAT_ITEMS == 44);

// Counted in bytes, kept in pages.
inline bool vmstat_item_in_bytes(int idx) { return idx == NR_SLAB_RECLAIMABLE_B || idx == NR_SLAB_UNRECLAIMABLE_B; }

struct free_area {
	// One list per migrate type, six for each order, while nr_free is a single count for the whole
	// order and does not tell which list holds the blocks.
	struct list_head free_list[MIGRATE_TYPES];
	unsigned long nr_free;
};

#define PCPF_PREV_FREE_HIGH_ORDER 0x01
#define PCPF_FREE_HIGH_BATCH 0x02

// The alignment also rounds the size up to a multiple of 64 bytes, so neighbouring CPUs' entries
// in an array never share a 64-byte line.
struct alignas(MORVA_CACHELINE) per_cpu_pages {
	spinlock_t lock;
	int count;
	int high;
	int high_min;
	int high_max;
	int batch;
	u8 flags;
	u8 alloc_factor;
	short free_count;
	struct list_head lists[NR_PCP_LISTS];
};

struct per_cpu_zonestat {
	// Differences are signed bytes, so a pending value has to be moved to the zone's vm_stat
	// before it leaves -128..127. Until then the shared counter is off by that amount.
	s8 vm_stat_diff[NR_VM_ZONE_STAT_ITEMS];
	s8 stat_threshold;
};

struct per_cpu_nodestat {
	s8 stat_threshold;
	s8 vm_node_stat_diff[NR_VM_NODE_STAT_ITEMS];
};

enum zone_flags {
	// Consecutive numbers from 0, so these are bit positions and not masks like PCPF_*:
	// ZONE_BOOSTED_WATERMARK is 0 and would select nothing if used as a mask.
	ZONE_BOOSTED_WATERMARK,
	ZONE_RECLAIM_ACTIVE,
	ZONE_BELOW_HIGH,
};

struct pglist_data;

struct zone {
	// Stored without the boost; wmark_pages() adds watermark_boost on reading, so direct readers
	// of this array see the lower, unboosted figures.
	unsigned long _watermark[NR_WMARK];
	unsigned long watermark_boost;
	unsigned long nr_reserved_highatomic __guarded_by(lock);
	unsigned long nr_free_highatomic __guarded_by(lock);
	long lowmem_reserve[MAX_NR_ZONES];
	struct pglist_data *zone_pgdat;
	// This CPU's records are [cpu]: the per-CPU allocator will give each
	// zone real per-CPU copies; until then the zone points at boot_pageset
	// or at its own NR_CPUS-indexed arrays below.
	struct per_cpu_pages *per_cpu_pageset;
	struct per_cpu_zonestat *per_cpu_zonestats;
	int pageset_high_min;
	int pageset_high_max;
	int pageset_batch;
	unsigned long *pageblock_flags;
	unsigned long zone_start_pfn;
	atomic_long_t managed_pages;
	unsigned long spanned_pages;
	unsigned long present_pages;
	unsigned long cma_pages;
	const char *name;
	unsigned long nr_isolate_pageblock __guarded_by(lock);
	int initialized;
	unsigned long percpu_drift_mark;

	// The buddy free lists and their counts, changed under lock.
	alignas(MORVA_CACHELINE) struct free_area free_area[NR_PAGE_ORDERS] __guarded_by(lock);
	unsigned long flags;
	spinlock_t lock;

	// Compaction state (scanner positions and deferral).
	alignas(MORVA_CACHELINE) unsigned long compact_cached_free_pfn;
	unsigned long compact_cached_migrate_pfn[2];
	unsigned long compact_init_migrate_pfn;
	unsigned long compact_init_free_pfn;
	unsigned int compact_considered;
	unsigned int compact_defer_shift;
	int compact_order_failed;
	bool compact_blockskip_flush;
	bool contiguous;

	alignas(MORVA_CACHELINE) atomic_long_t vm_stat[NR_VM_ZONE_STAT_ITEMS];

	// Backing of per_cpu_pageset / per_cpu_zonestats once set up (see above).
	struct per_cpu_pages pcp_storage[NR_CPUS];
	struct per_cpu_zonestat zonestat_storage[NR_CPUS];
};

// Deliberate unlocked reads of a zone's free-list state: hints for the
// watermark checks and the statistics, which may change at once.
inline unsigned long zone_nr_free_racy(const struct zone *z, unsigned int order) __no_thread_safety_analysis
{
	// READ_ONCE forces a single load, since a lock holder on another CPU may be changing the
	// count. The analysis is switched off for this function because the field is declared guarded
	// by lock.
	return READ_ONCE(z->free_area[order].nr_free);
}
inline unsigned long zone_nr_free_highatomic_racy(const struct zone *z) __no_thread_safety_analysis
{
	return READ_ONCE(z->nr_free_highatomic);
}
inline unsigned long zone_nr_reserved_highatomic_racy(const struct zone *z) __no_thread_safety_analysis
{
	return READ_ONCE(z->nr_reserved_highatomic);
}

struct zoneref {
	// The zone's index is kept beside the pointer so that a walk can reject an entry without
	// touching the zone itself.
	struct zone *zone;
	int zone_idx;
};

struct zonelist {
	// The extra slot leaves room for a terminator after four zones. The walks stop at a null zone;
	// with index 0 that entry passes any highest_zoneidx and is returned at once.
	struct zoneref _zonerefs[MAX_NR_ZONES + 1];
};

// LRU lists of the node; the reclaim code fills in the rest.
enum lru_list {
	// The order matches the LRU runs in both counter enums, so a list number can be added to their
	// first item: NR_ZONE_INACTIVE_ANON + LRU_ACTIVE_FILE = 1 + 3 = NR_ZONE_ACTIVE_FILE.
	LRU_INACTIVE_ANON,
	LRU_ACTIVE_ANON,
	LRU_INACTIVE_FILE,
	LRU_ACTIVE_FILE,
	LRU_UNEVICTABLE,
	NR_LRU_LISTS
};
struct lruvec {
	struct list_head lists[NR_LRU_LISTS];
	spinlock_t lru_lock;
	unsigned long anon_cost;
	unsigned long file_cost;
	struct pglist_data *pgdat;
};

struct task_struct;

typedef struct pglist_data {
	struct zone node_zones[MAX_NR_ZONES];
	struct zonelist node_zonelists[MAX_ZONELISTS];
	int nr_zones;
	struct page *node_mem_map;
	unsigned long node_start_pfn;
	unsigned long node_present_pages;
	unsigned long node_spanned_pages;
	int node_id;
	wait_queue_head_t kswapd_wait;
	wait_queue_head_t pfmemalloc_wait;
	wait_queue_head_t reclaim_wait[4];
	atomic_t nr_writeback_throttled;
	unsigned long nr_reclaim_start;
	struct task_struct *kswapd;
	int kswapd_order;
	enum zone_type kswapd_highest_zoneidx;
	int kswapd_failures;
	int kcompactd_max_order;
	enum zone_type kcompactd_highest_zoneidx;
	wait_queue_head_t kcompactd_wait;
	struct task_struct *kcompactd;
	bool proactive_compact_trigger;
	unsigned long totalreserve_pages;
	struct lruvec __lruvec;
	unsigned long flags;
	struct per_cpu_nodestat *per_cpu_nodestats;
	atomic_long_t vm_stat[NR_VM_NODE_STAT_ITEMS];
	struct per_cpu_nodestat nodestat_storage[NR_CPUS];
} pg_data_t;

extern struct pglist_data contig_page_data;
// There is a single node, so nid is ignored and not even evaluated.
#define NODE_DATA(nid) (&::kernel::contig_page_data)

// CPUs counted by the per-CPU list sizing and the statistics thresholds.
// Only the boot CPU runs until secondary start-up raises it.
extern unsigned int mm_online_cpus;

// Pointer subtraction within the node's array: &node_zones[2] gives 2. It holds only for a zone
// that lives in node_zones with zone_pgdat already set; a copy elsewhere gives a meaningless
// number.
inline int zone_idx(const struct zone *z) { return (int)(z - z->zone_pgdat->node_zones); }
inline bool populated_zone(const struct zone *z) { return z->present_pages != 0; }
// Differs from populated_zone(): a zone can have present pages yet none managed.
inline bool managed_zone(struct zone *z) { return atomic_long_read(&z->managed_pages) > 0; }
inline unsigned long zone_managed_pages(struct zone *z) { return (unsigned long)atomic_long_read(&z->managed_pages); }
inline unsigned long zone_end_pfn(const struct zone *z) { return z->zone_start_pfn + z->spanned_pages; }
// The range is half open: start 0x100 with 0x40 spanned pages accepts 0x100 to 0x13f. An empty
// zone accepts nothing.
inline bool zone_spans_pfn(const struct zone *z, unsigned long pfn)
{
	return z->zone_start_pfn <= pfn && pfn < zone_end_pfn(z);
}
inline bool zone_is_empty(const struct zone *z) { return z->spanned_pages == 0; }
inline bool is_highmem_idx(int idx) { return idx == ZONE_HIGHMEM; }
inline bool is_highmem(const struct zone *z) { return zone_idx(z) == ZONE_HIGHMEM; }

// The boost raises every level alike: a stored low mark of 1000 with a boost of 200 reads as 1200,
// and the min mark also rises by 200.
inline unsigned long wmark_pages(const struct zone *z, enum zone_watermarks w) { return z->_watermark[w] + z->watermark_boost; }
inline unsigned long min_wmark_pages(const struct zone *z) { return wmark_pages(z, WMARK_MIN); }
inline unsigned long low_wmark_pages(const struct zone *z) { return wmark_pages(z, WMARK_LOW); }
inline unsigned long high_wmark_pages(const struct zone *z) { return wmark_pages(z, WMARK_HIGH); }
inline unsigned long promo_wmark_pages(const struct zone *z) { return wmark_pages(z, WMARK_PROMO); }

inline struct per_cpu_pages *zone_pcp(struct zone *z, int cpu) { return &z->per_cpu_pageset[cpu]; }
inline struct per_cpu_zonestat *zone_pzstats(struct zone *z, int cpu) { return &z->per_cpu_zonestats[cpu]; }

struct pglist_data *first_online_pgdat(void);
struct pglist_data *next_online_pgdat(struct pglist_data *pgdat);
struct zone *next_zone(struct zone *zone);

#define for_each_online_pgdat(pgdat) \
	for (pgdat = ::kernel::first_online_pgdat(); pgdat; pgdat = ::kernel::next_online_pgdat(pgdat))
// Visits empty zones too; use for_each_populated_zone to leave them out.
#define for_each_zone(zone) \
	for (zone = (::kernel::first_online_pgdat())->node_zones; zone; zone = ::kernel::next_zone(zone))
// The loop body becomes the else branch, so an else written after the loop by the caller still
// pairs with the caller's own if.
#define for_each_populated_zone(zone)                                                     \
	for (zone = (::kernel::first_online_pgdat())->node_zones; zone; zone = ::kernel::next_zone(zone)) \
		if (!::kernel::populated_zone(zone))                                               \
			; /* skip */                                                               \
		else

inline struct zone *zonelist_zone(struct zoneref *z) { return z->zone; }
inline int zonelist_zone_idx(struct zoneref *z) { return z->zone_idx; }
struct zoneref *__next_zones_zonelist(struct zoneref *z, enum zone_type highest_zoneidx, void *nodes);
inline struct zoneref *next_zones_zonelist(struct zoneref *z, enum zone_type highest_zoneidx, void *nodes)
{
	// Without a node mask an acceptable entry is returned as it stands, not the one after it, so a
	// caller that wants to advance must pass ++z. Anything else goes to the out-of-line search.
	if (!nodes && zonelist_zone_idx(z) <= (int)highest_zoneidx)
		return z;
	return __next_zones_zonelist(z, highest_zoneidx, nodes);
}
inline struct zoneref *first_zones_zonelist(struct zonelist *zl, enum zone_type highest_zoneidx, void *nodes)
{
	return next_zones_zonelist(zl->_zonerefs, highest_zoneidx, nodes);
}
// z is assigned before zone is read from it on each step, and z must be a modifiable variable
// because the loop increments it.
#define for_each_zone_zonelist_nodemask(zone, z, zlist, highidx, nodemask)                        \
	for (z = ::kernel::first_zones_zonelist(zlist, highidx, nodemask), zone = ::kernel::zonelist_zone(z); \
	     zone; z = ::kernel::next_zones_zonelist(++z, highidx, nodemask), zone = ::kernel::zonelist_zone(z))
// Resumes at the current z, which is used without checking it against highidx or nodemask, so it
// should come from an earlier walk with the same limits.
#define for_next_zone_zonelist_nodemask(zone, z, highidx, nodemask)                   \
	for (zone = ::kernel::zonelist_zone(z); zone;                                 \
	     z = ::kernel::next_zones_zonelist(++z, highidx, nodemask), zone = ::kernel::zonelist_zone(z))

void lruvec_init(struct lruvec *lruvec);

KERNEL_END
