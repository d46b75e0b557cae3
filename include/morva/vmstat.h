// Memory statistics: zone and node page-state counters with per-CPU deltas,
// and per-CPU event counters.
#pragma once
#include "morva/types.h"
#include "morva/percpu-defs.h"
#include "morva/mmzone.h"

// Declares the counters behind the memory statistics and the inline paths that update and read
// them. One list pairs each event's identifier with its text, and the event enum is generated from
// it. Events are added to the current CPU's vm_event_states, while page states are kept as atomic
// totals for the system, for each zone and for each node. The inline readers load a single total
// and clamp it at 0, so they take no lock and do not visit the per-CPU copies.
#define MORVA_VM_EVENTS(X)                                                                      \
	X(PGPGIN, "pgpgin") X(PGPGOUT, "pgpgout") X(PSWPIN, "pswpin") X(PSWPOUT, "pswpout")         \
	X(PGALLOC_DMA, "pgalloc_dma") X(PGALLOC_NORMAL, "pgalloc_normal")                           \
	X(PGALLOC_HIGH, "pgalloc_high") X(PGALLOC_MOVABLE, "pgalloc_movable")                       \
	X(ALLOCSTALL_DMA, "allocstall_dma") X(ALLOCSTALL_NORMAL, "allocstall_normal")               \
	X(ALLOCSTALL_HIGH, "allocstall_high") X(ALLOCSTALL_MOVABLE, "allocstall_movable")           \
	X(PGSKIP_DMA, "pgskip_dma") X(PGSKIP_NORMAL, "pgskip_normal") X(PGSKIP_HIGH, "pgskip_high") \
	X(PGSKIP_MOVABLE, "pgskip_movable") X(PGFREE, "pgfree") X(PGACTIVATE, "pgactivate")         \
	X(PGDEACTIVATE, "pgdeactivate") X(PGLAZYFREE, "pglazyfree") X(PGFAULT, "pgfault")           \
	X(PGMAJFAULT, "pgmajfault") X(PGLAZYFREED, "pglazyfreed") X(PGREFILL, "pgrefill")           \
	X(PGREUSE, "pgreuse") X(PGSTEAL_KSWAPD, "pgsteal_kswapd") X(PGSTEAL_DIRECT, "pgsteal_direct") \
	X(PGSTEAL_KHUGEPAGED, "pgsteal_khugepaged") X(PGSCAN_KSWAPD, "pgscan_kswapd")               \
	X(PGSCAN_DIRECT, "pgscan_direct") X(PGSCAN_KHUGEPAGED, "pgscan_khugepaged")                 \
	X(PGSCAN_DIRECT_THROTTLE, "pgscan_direct_throttle") X(PGSCAN_ANON, "pgscan_anon")           \
	X(PGSCAN_FILE, "pgscan_file") X(PGSTEAL_ANON, "pgsteal_anon") X(PGSTEAL_FILE, "pgsteal_file") \
	X(PGINODESTEAL, "pginodesteal") X(SLABS_SCANNED, "slabs_scanned")                           \
	X(KSWAPD_INODESTEAL, "kswapd_inodesteal")                                                   \
	X(KSWAPD_LOW_WMARK_HIT_QUICKLY, "kswapd_low_wmark_hit_quickly")                             \
	X(KSWAPD_HIGH_WMARK_HIT_QUICKLY, "kswapd_high_wmark_hit_quickly") X(PAGEOUTRUN, "pageoutrun") \
	X(PGROTATED, "pgrotated") X(DROP_PAGECACHE, "drop_pagecache") X(DROP_SLAB, "drop_slab")     \
	X(OOM_KILL, "oom_kill") X(PGMIGRATE_SUCCESS, "pgmigrate_success")                           \
	X(PGMIGRATE_FAIL, "pgmigrate_fail") X(THP_MIGRATION_SUCCESS, "thp_migration_success")       \
	X(THP_MIGRATION_FAIL, "thp_migration_fail") X(THP_MIGRATION_SPLIT, "thp_migration_split")   \
	X(COMPACTMIGRATE_SCANNED, "compact_migrate_scanned") X(COMPACTFREE_SCANNED, "compact_free_scanned") \
	X(COMPACTISOLATED, "compact_isolated") X(COMPACTSTALL, "compact_stall")                     \
	X(COMPACTFAIL, "compact_fail") X(COMPACTSUCCESS, "compact_success")                         \
	X(KCOMPACTD_WAKE, "compact_daemon_wake")                                                    \
	X(KCOMPACTD_MIGRATE_SCANNED, "compact_daemon_migrate_scanned")                              \
	X(KCOMPACTD_FREE_SCANNED, "compact_daemon_free_scanned") X(CMA_ALLOC_SUCCESS, "cma_alloc_success") \
	X(CMA_ALLOC_FAIL, "cma_alloc_fail") X(UNEVICTABLE_PGCULLED, "unevictable_pgs_culled")       \
	X(UNEVICTABLE_PGSCANNED, "unevictable_pgs_scanned")                                         \
	X(UNEVICTABLE_PGRESCUED, "unevictable_pgs_rescued")                                         \
	X(UNEVICTABLE_PGMLOCKED, "unevictable_pgs_mlocked")                                         \
	X(UNEVICTABLE_PGMUNLOCKED, "unevictable_pgs_munlocked")                                     \
	X(UNEVICTABLE_PGCLEARED, "unevictable_pgs_cleared")                                         \
	X(UNEVICTABLE_PGSTRANDED, "unevictable_pgs_stranded") X(SWAP_RA, "swap_ra")                 \
	X(SWAP_RA_HIT, "swap_ra_hit") X(SWPIN_ZERO, "swpin_zero") X(SWPOUT_ZERO, "swpout_zero")     \
	X(ZSWPIN, "zswpin") X(ZSWPOUT, "zswpout") X(ZSWPWB, "zswpwb")

KERNEL_BEGIN

enum vm_event_item {
// Takes only the identifier of each pair. List order therefore fixes the enum values: PGPGIN is 0,
// PSWPOUT is 3 and PGALLOC_DMA is 4. Moving an entry renumbers those after it.
#define MORVA_VM_EVENT_ENUM(id, text) id,
	MORVA_VM_EVENTS(MORVA_VM_EVENT_ENUM)
#undef MORVA_VM_EVENT_ENUM
	NR_VM_EVENT_ITEMS
};
// Adding or removing a list entry breaks the build here until the number is updated, a reminder
// that sizes derived from the list change with it.
static_assert(NR_VM_EVENT_ITEMS == 76);

enum writeback_stat_item {
	// The last enumerator is the count, 2 here, so new items go before it.
	NR_DIRTY_THRESHOLD,
	NR_DIRTY_BG_THRESHOLD,
	NR_VM_WRITEBACK_STAT_ITEMS,
};

// The enums are cast to int because their values are summed as plain counts, not as members of one
// enum. Writeback items, the literal 2 and the events contribute 2 + 2 + 76 = 80 on top of the
// zone and node items.
#define NR_VMSTAT_ITEMS ((int)NR_VM_ZONE_STAT_ITEMS + (int)NR_VM_NODE_STAT_ITEMS + (int)NR_VM_WRITEBACK_STAT_ITEMS + 2 + (int)NR_VM_EVENT_ITEMS)
// The array has no bound here, so sizeof cannot be applied to it through this declaration.
extern const char *const vmstat_text[];

struct vm_event_state {
	// Indexed by vm_event_item. The enum's trailing count sizes the array, so a new event gets its
	// slot in each CPU's copy without a change here.
	unsigned long event[NR_VM_EVENT_ITEMS];
};
// Per-CPU (DEFINE_PER_CPU): reach a copy with per_cpu() or this_cpu_*().
extern struct vm_event_state vm_event_states;

// System-wide totals, indexed by the same items as the vm_stat arrays inside each zone and node.
extern atomic_long_t vm_zone_stat[NR_VM_ZONE_STAT_ITEMS];
extern atomic_long_t vm_node_stat[NR_VM_NODE_STAT_ITEMS];
extern atomic_long_t nr_memmap_pages;
extern atomic_long_t nr_memmap_boot_pages;
extern int sysctl_stat_interval;

// An interrupt on this CPU may count too: the add masks it.
inline void __count_vm_events(enum vm_event_item item, long delta)
{
	// A negative delta still works after the cast, because unsigned addition wraps: -1 becomes the
	// largest unsigned long, and adding that lowers the counter by one.
	this_cpu_add(vm_event_states.event[item], (unsigned long)delta);
}
void count_vm_events(enum vm_event_item item, long delta);
inline void count_vm_event(enum vm_event_item item) { count_vm_events(item, 1); }
inline void __count_vm_event(enum vm_event_item item) { __count_vm_events(item, 1); }
// The per-zone groups are in zone order.
inline void __count_zid_vm_events(enum vm_event_item base, int zid, long delta)
{
	// base must be the DMA member of a group laid out DMA, NORMAL, HIGH, MOVABLE. With PGALLOC_DMA
	// = 4, zid 1 gives 5, PGALLOC_NORMAL. Nothing checks the range: zid 4 would give 8, which is
	// ALLOCSTALL_DMA and belongs to the next group.
	__count_vm_events((enum vm_event_item)(base + zid), delta);
}
void all_vm_events(unsigned long *ret);
void sum_vm_events(unsigned long *ret);
void vm_events_fold_cpu(int cpu);

void __mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta);
void mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta);
void __inc_zone_state(struct zone *zone, enum zone_stat_item item);
void __dec_zone_state(struct zone *zone, enum zone_stat_item item);
void __inc_zone_page_state(struct page *page, enum zone_stat_item item);
void __dec_zone_page_state(struct page *page, enum zone_stat_item item);
void inc_zone_page_state(struct page *page, enum zone_stat_item item);
void dec_zone_page_state(struct page *page, enum zone_stat_item item);
void __mod_node_page_state(struct pglist_data *pgdat, enum node_stat_item item, long delta);
void mod_node_page_state(struct pglist_data *pgdat, enum node_stat_item item, long delta);
void __inc_node_state(struct pglist_data *pgdat, enum node_stat_item item);
void __dec_node_state(struct pglist_data *pgdat, enum node_stat_item item);
void __inc_node_page_state(struct page *page, enum node_stat_item item);
void __dec_node_page_state(struct page *page, enum node_stat_item item);
void inc_node_state(struct pglist_data *pgdat, enum node_stat_item item);
void inc_node_page_state(struct page *page, enum node_stat_item item);
void dec_node_page_state(struct page *page, enum node_stat_item item);
inline void __mod_lruvec_page_state(struct page *page, enum node_stat_item item, long delta)
{
	// The delta goes to contig_page_data whichever page is passed, so the page does not select a
	// node or a narrower counter.
	__mod_node_page_state(&contig_page_data, item, delta);
}

// Readers: negative values (per-CPU drift) read as 0.
inline unsigned long global_zone_page_state(enum zone_stat_item item)
{
	// Read once into a signed local, so the test and the returned value agree even while other
	// CPUs update the total. Without the clamp, a passing -3 would come back as
	// 18446744073709551613 with a 64-bit long.
	long x = atomic_long_read(&vm_zone_stat[item]);
	return x < 0 ? 0 : (unsigned long)x;
}
inline unsigned long global_node_page_state_pages(enum node_stat_item item)
{
	long x = atomic_long_read(&vm_node_stat[item]);
	return x < 0 ? 0 : (unsigned long)x;
}
// Same value as the _pages form; no unit conversion takes place between the two.
inline unsigned long global_node_page_state(enum node_stat_item item) { return global_node_page_state_pages(item); }
inline unsigned long zone_page_state(struct zone *zone, enum zone_stat_item item)
{
	// Reads this zone's own total rather than the system-wide one, with the same clamp. A result
	// of 0 can therefore mean a negative total as well as an empty one.
	long x = atomic_long_read(&zone->vm_stat[item]);
	return x < 0 ? 0 : (unsigned long)x;
}
unsigned long zone_page_state_snapshot(struct zone *zone, enum zone_stat_item item);
inline unsigned long node_page_state(struct pglist_data *pgdat, enum node_stat_item item)
{
	// The per-node counterpart: item indexes the node's array, so it must be a node item and not a
	// zone item, whose numbers overlap.
	long x = atomic_long_read(&pgdat->vm_stat[item]);
	return x < 0 ? 0 : (unsigned long)x;
}

int calculate_normal_threshold(struct zone *zone);
int calculate_pressure_threshold(struct zone *zone);
void refresh_zone_stat_thresholds(void);
// The callback has the signature of calculate_normal_threshold and calculate_pressure_threshold,
// so either can be passed to choose how the thresholds are computed.
void set_pgdat_percpu_threshold(struct pglist_data *pgdat, int (*calculate)(struct zone *));
bool refresh_cpu_vm_stats(bool do_pagesets);
bool need_update(int cpu);
void cpu_vm_stats_fold(int cpu);
void drain_zonestat(struct zone *zone, struct per_cpu_zonestat *pzstats);
int vmstat_refresh_check(void);
void memmap_pages_add(long delta);
void memmap_boot_pages_add(long delta);

// Text of the statistics files, written into buf (at most size bytes,
// always terminated); returns the length the full text needs.
size_t vmstat_text_show(char *buf, size_t size);
size_t buddyinfo_show(char *buf, size_t size);
size_t pagetypeinfo_show(char *buf, size_t size);
size_t zoneinfo_show(char *buf, size_t size);
size_t unusable_index_show(char *buf, size_t size);
size_t extfrag_index_show(char *buf, size_t size);
int fragmentation_index(struct zone *zone, unsigned int order);
unsigned int extfrag_for_order(struct zone *zone, unsigned int order);

KERNEL_END
