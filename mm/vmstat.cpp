// Memory statistics: per-CPU deltas folded into zone, node and global
// counters at a threshold, per-CPU event counters, and the text of the
// statistics files.
#include "morva/percpu.h"
#include "internal.h"
#include "morva/printk.h"
#include "morva/panic.h"
#include "morva/string.h"
#include "morva/sprintf.h"
#include "morva/minmax.h"
#include "morva/math64.h"
#include "asm/irqflags.h"

// Keeps the memory counters cheap to update. A page-state change goes into a signed 8-bit
// difference of the running CPU, and once that passes the CPU's threshold it is added to the zone
// or node counter and its global twin. The folding functions later move what is left, so a true
// total is the shared counter plus the outstanding differences. Event counts have no shared total
// and are summed over online CPUs when read. The show functions at the end format these numbers,
// and walk the free lists under the zone lock, into a caller's buffer.
KERNEL_BEGIN

constinit atomic_long_t vm_zone_stat[NR_VM_ZONE_STAT_ITEMS] = {};
// Carries the same amounts as the node's own vm_stat: node_page_state_add adds to both at once,
// while fold_cpu adds to the node first and to this array at the end.
constinit atomic_long_t vm_node_stat[NR_VM_NODE_STAT_ITEMS] = {};
constinit atomic_long_t nr_memmap_pages = {};
constinit atomic_long_t nr_memmap_boot_pages = {};
DEFINE_PER_CPU(struct vm_event_state, vm_event_states);
int sysctl_stat_interval = 100;

#define MORVA_VM_EVENT_TEXT(id, text) text,
// Indexed by position: zone items, node items, two dirty thresholds, two memmap counts, then
// events. vmstat_text_show fills its values in this order, and other readers reach the node names
// at NR_VM_ZONE_STAT_ITEMS + i.
const char *const vmstat_text[] = {
	"nr_free_pages",
	"nr_zone_inactive_anon",
	"nr_zone_active_anon",
	"nr_zone_inactive_file",
	"nr_zone_active_file",
	"nr_zone_unevictable",
	"nr_zone_write_pending",
	"nr_mlock",
	"nr_bounce",
	"nr_zspages",
	"nr_free_cma",

	"nr_inactive_anon",
	"nr_active_anon",
	"nr_inactive_file",
	"nr_active_file",
	"nr_unevictable",
	"nr_slab_reclaimable",
	"nr_slab_unreclaimable",
	"nr_isolated_anon",
	"nr_isolated_file",
	"workingset_nodes",
	"workingset_refault_anon",
	"workingset_refault_file",
	"workingset_activate_anon",
	"workingset_activate_file",
	"workingset_restore_anon",
	"workingset_restore_file",
	"workingset_nodereclaim",
	"nr_anon_pages",
	"nr_mapped",
	"nr_file_pages",
	"nr_dirty",
	"nr_writeback",
	"nr_writeback_temp",
	"nr_shmem",
	"nr_shmem_hugepages",
	"nr_shmem_pmdmapped",
	"nr_file_hugepages",
	"nr_file_pmdmapped",
	"nr_anon_transparent_hugepages",
	"nr_vmscan_write",
	"nr_vmscan_immediate_reclaim",
	"nr_dirtied",
	"nr_written",
	"nr_throttled_written",
	"nr_kernel_misc_reclaimable",
	"nr_foll_pin_acquired",
	"nr_foll_pin_released",
	"nr_kernel_stack",
	"nr_page_table_pages",
	"nr_sec_page_table_pages",
	"nr_swapcached",
	"pgdemote_kswapd",
	"pgdemote_direct",
	"pgdemote_khugepaged",

	"nr_dirty_threshold",
	"nr_dirty_background_threshold",
	"nr_memmap_pages",
	"nr_memmap_boot_pages",

	MORVA_VM_EVENTS(MORVA_VM_EVENT_TEXT)
};
#undef MORVA_VM_EVENT_TEXT
// Checks the length alone. Two swapped names still compile and would label each other's values, so
// a new counter needs its name at the same position as its enum value.
static_assert(sizeof(vmstat_text) / sizeof(vmstat_text[0]) == NR_VMSTAT_ITEMS && NR_VMSTAT_ITEMS == 135);

// ---------------------------------------------------------------------------
// Events.

void count_vm_events(enum vm_event_item item, long delta) { __count_vm_events(item, delta); }

// The other CPUs go on counting while they are read, so the result is a close estimate and not one
// moment's total. CPUs that are not online are left out; their counts survive only if
// vm_events_fold_cpu moved them first.
void sum_vm_events(unsigned long *ret)
{
	// The loop below adds into ret, so it must start at zero. The caller provides room for
	// NR_VM_EVENT_ITEMS values.
	memset(ret, 0, NR_VM_EVENT_ITEMS * sizeof(unsigned long));
	int cpu;
	for_each_mm_online_cpu(cpu)
		for (int i = 0; i < NR_VM_EVENT_ITEMS; i++)
			ret[i] += READ_ONCE(per_cpu(vm_event_states, cpu).event[i]);
}

void all_vm_events(unsigned long *ret) { sum_vm_events(ret); }

// Counts the given CPU's events again through count_vm_events and clears the originals, which
// keeps them in later sums. The CPU must have stopped counting: an event arriving between the read
// and the clear would be lost.
void vm_events_fold_cpu(int cpu)
{
	struct vm_event_state *fold_state = per_cpu_ptr(&vm_event_states, cpu);
	for (int i = 0; i < NR_VM_EVENT_ITEMS; i++) {
		count_vm_events((enum vm_event_item)i, (long)fold_state->event[i]);
		fold_state->event[i] = 0;
	}
}

// ---------------------------------------------------------------------------
// Page-state deltas.

static inline struct per_cpu_nodestat *this_nodestat(struct pglist_data *pgdat, int cpu)
{
	// Until the node has its own per-CPU array the boot array stands in. Both are indexed by CPU
	// number, so callers need not know which one they got.
	struct per_cpu_nodestat *p = pgdat->per_cpu_nodestats ? pgdat->per_cpu_nodestats : boot_nodestats;
	return &p[cpu];
}

// Adds x to the zone and to the global counter, so the global value stays the sum over zones. The
// two adds are separate atomics, and a reader may see one without the other.
static inline void zone_page_state_add(long x, struct zone *zone, enum zone_stat_item item)
{
	atomic_long_add(x, &zone->vm_stat[item]);
	atomic_long_add(x, &vm_zone_stat[item]);
}

static inline void node_page_state_add(long x, struct pglist_data *pgdat, enum node_stat_item item)
{
	atomic_long_add(x, &pgdat->vm_stat[item]);
	atomic_long_add(x, &vm_node_stat[item]);
}

CXX_BEGIN
namespace {
// One threshold step of a CPU's difference: past +-t it is folded into the
// shared counters, leaving half the threshold on the other side.
template <typename Fold> __always_inline void stat_step(s8 *diff, s8 t, int dir, Fold fold)
{
	// Computed as int because the step may leave the threshold behind before it is checked; the
	// result goes back to s8 after the fold has brought it into range.
	int v = *diff + dir;
	// With t = 32 and a difference of 32, a step up gives 33: 33 + 16 = 49 is folded and -16
	// stays, and 49 - 16 is still 33. The next 48 steps up then touch no shared counter. Steps
	// down mirror this.
	if (unlikely(dir > 0 ? v > t : v < -t)) {
		int overstep = t >> 1;
		fold(v + dir * overstep);
		// What was folded too much is kept here with the opposite sign, so shared counter plus
		// difference is unchanged.
		v = -dir * overstep;
	}
	*diff = (s8)v;
}

// A delta step: past +-t the whole difference is folded.
template <typename Fold> __always_inline void stat_mod(s8 *diff, s8 t, long delta, Fold fold)
{
	// Done in long, since delta may be far beyond s8. With t = 32, a difference of 20 and a delta
	// of 15 make 35, which is folded whole and leaves 0; a delta of 10 makes 30 and stays local.
	long x = delta + *diff;
	if (unlikely(x > t || x < -t)) {
		fold(x);
		x = 0;
	}
	*diff = (s8)x;
}

// Reads, changes and writes back this CPU's difference without protection of its own. The caller
// must stay on the CPU and keep out interrupt handlers that touch the same item, or an update is
// lost.
__always_inline void zone_step(struct zone *zone, enum zone_stat_item item, int dir)
{
	struct per_cpu_zonestat *pcp = zone_pzstats(zone, mm_this_cpu());
	// The threshold may be rewritten from another CPU by set_pgdat_percpu_threshold, so it is read
	// once and the same value serves the whole step.
	stat_step(pcp->vm_stat_diff + item, READ_ONCE(pcp->stat_threshold), dir,
		  [&](long x) { zone_page_state_add(x, zone, item); });
}

// The node counterpart of zone_step, with the same rule for callers. It moves the stored count by
// one and does no byte conversion, unlike __mod_node_page_state.
__always_inline void node_step(struct pglist_data *pgdat, enum node_stat_item item, int dir)
{
	struct per_cpu_nodestat *pcp = this_nodestat(pgdat, mm_this_cpu());
	stat_step(pcp->vm_node_stat_diff + item, READ_ONCE(pcp->stat_threshold), dir,
		  [&](long x) { node_page_state_add(x, pgdat, item); });
}
} // namespace
CXX_END

void __mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta)
{
	// The difference and threshold belong to the CPU running now, so the caller must not migrate
	// before the update is written back.
	struct per_cpu_zonestat *pcp = zone_pzstats(zone, mm_this_cpu());
	stat_mod(pcp->vm_stat_diff + item, READ_ONCE(pcp->stat_threshold), delta,
		 [&](long x) { zone_page_state_add(x, zone, item); });
}

void mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta)
{
	// Interrupts stay off until the guard leaves scope, which makes the update of the difference
	// indivisible for this CPU. The double-underscore variant is for callers that have already
	// arranged this.
	irq_guard g;
	__mod_zone_page_state(zone, item, delta);
}

void __inc_zone_state(struct zone *zone, enum zone_stat_item item) { zone_step(zone, item, 1); }
void __dec_zone_state(struct zone *zone, enum zone_stat_item item) { zone_step(zone, item, -1); }
void __inc_zone_page_state(struct page *page, enum zone_stat_item item) { __inc_zone_state(page_zone(page), item); }
void __dec_zone_page_state(struct page *page, enum zone_stat_item item) { __dec_zone_state(page_zone(page), item); }

void inc_zone_page_state(struct page *page, enum zone_stat_item item)
{
	irq_guard g;
	__inc_zone_page_state(page, item);
}

void dec_zone_page_state(struct page *page, enum zone_stat_item item)
{
	irq_guard g;
	__dec_zone_page_state(page, item);
}

// Some node items are given in bytes but stored in pages, so the delta is converted before it
// meets the per-CPU difference.
void __mod_node_page_state(struct pglist_data *pgdat, enum node_stat_item item, long delta)
{
	struct per_cpu_nodestat *pcp = this_nodestat(pgdat, mm_this_cpu());
	// With a PAGE_SHIFT of 12, a delta of 8192 bytes becomes 2 pages and -8192 becomes -2. Bits
	// below a page are dropped by the shift, so byte deltas should be whole pages.
	if (vmstat_item_in_bytes(item))
		delta >>= PAGE_SHIFT;
	stat_mod(pcp->vm_node_stat_diff + item, READ_ONCE(pcp->stat_threshold), delta,
		 [&](long x) { node_page_state_add(x, pgdat, item); });
}

void mod_node_page_state(struct pglist_data *pgdat, enum node_stat_item item, long delta)
{
	irq_guard g;
	__mod_node_page_state(pgdat, item, delta);
}

void __inc_node_state(struct pglist_data *pgdat, enum node_stat_item item) { node_step(pgdat, item, 1); }
void __dec_node_state(struct pglist_data *pgdat, enum node_stat_item item) { node_step(pgdat, item, -1); }

void __inc_node_page_state(struct page *page, enum node_stat_item item) { __inc_node_state(page_pgdat(page), item); }
void __dec_node_page_state(struct page *page, enum node_stat_item item) { __dec_node_state(page_pgdat(page), item); }

void inc_node_state(struct pglist_data *pgdat, enum node_stat_item item)
{
	// The previous interrupt state is saved and put back, so this may be called with interrupts
	// already off and does not turn them on.
	unsigned long flags = arch_local_irq_save();
	__inc_node_state(pgdat, item);
	arch_local_irq_restore(flags);
}

void inc_node_page_state(struct page *page, enum node_stat_item item) { inc_node_state(page_pgdat(page), item); }

void dec_node_page_state(struct page *page, enum node_stat_item item)
{
	unsigned long flags = arch_local_irq_save();
	__dec_node_page_state(page, item);
	arch_local_irq_restore(flags);
}

// Adds the outstanding differences of the online CPUs to the shared counter: 100 with differences
// of -3 and +5 gives 102. It costs a walk over the CPUs but avoids the drift of a plain read.
unsigned long zone_page_state_snapshot(struct zone *zone, enum zone_stat_item item)
{
	long x = atomic_long_read(&zone->vm_stat[item]);
	int cpu;
	for_each_mm_online_cpu(cpu)
		x += zone_pzstats(zone, cpu)->vm_stat_diff[item];
	// The parts are read at different moments, so the sum can come out below zero; without the
	// clamp it would turn into a huge unsigned number.
	return x < 0 ? 0 : (unsigned long)x;
}

// These two counters have no per-CPU stage, so each call is an atomic add visible to readers at
// once.
void memmap_pages_add(long delta) { atomic_long_add(delta, &nr_memmap_pages); }
void memmap_boot_pages_add(long delta) { atomic_long_add(delta, &nr_memmap_boot_pages); }

// ---------------------------------------------------------------------------
// Thresholds and folding.

int calculate_normal_threshold(struct zone *zone)
{
	// Zone size in units of 128 MiB (2^27 bytes), so that the threshold grows with the logarithm
	// of memory.
	unsigned long mem = zone_managed_pages(zone) >> (27 - PAGE_SHIFT);
	// Example: 4 CPUs and 1 GiB of managed memory give mem = 8, fls(4) = 3 and fls(8) = 4, so the
	// threshold is 2 * 3 * 5 = 30.
	int threshold = 2 * fls((int)mm_online_cpus) * (1 + fls((unsigned int)mem));
	// The cap keeps the threshold, and the differences held within it, inside the s8 range.
	return min(125, threshold);
}

int calculate_pressure_threshold(struct zone *zone)
{
	// Shares the gap between the low and min watermarks among the CPUs, so that their combined
	// drift stays about within that gap. A gap of 320 pages and 8 CPUs give 40 each.
	long watermark_distance = (long)(low_wmark_pages(zone) - min_wmark_pages(zone));
	int threshold = (int)(watermark_distance / (long)max(1u, mm_online_cpus));
	// At least 1 even when the gap is smaller than the number of CPUs, and at most 125 so that it
	// fits the s8 field.
	return clamp(threshold, 1, 125);
}

// Sets the thresholds for the current number of online CPUs and zone sizes, both of which feed
// calculate_normal_threshold, so a change in either calls for another run.
void refresh_zone_stat_thresholds(void)
{
	struct pglist_data *pgdat = &contig_page_data;
	struct zone *zone;
	int cpu;
	// The node threshold becomes the largest zone threshold found below, so it has to start from
	// 0. Meanwhile a step on such a CPU folds at once, which is slower but loses nothing.
	for_each_mm_online_cpu(cpu)
		this_nodestat(pgdat, cpu)->stat_threshold = 0;
	for_each_populated_zone(zone)
	{
		int threshold = calculate_normal_threshold(zone);
		for_each_mm_online_cpu(cpu)
		{
			zone_pzstats(zone, cpu)->stat_threshold = (s8)threshold;
			struct per_cpu_nodestat *ns = this_nodestat(pgdat, cpu);
			if (ns->stat_threshold < threshold)
				ns->stat_threshold = (s8)threshold;
		}
		// Worst case, every online CPU holds back a full threshold: 4 CPUs at 30 hide 120 pages.
		// If low - min is just 100 pages, a plain read of free pages could miss the min watermark,
		// so a drift mark is set 120 pages above high.
		unsigned long tolerate_drift = low_wmark_pages(zone) - min_wmark_pages(zone);
		unsigned long max_drift = (unsigned long)mm_online_cpus * (unsigned long)threshold;
		if (max_drift > tolerate_drift)
			zone->percpu_drift_mark = high_wmark_pages(zone) + max_drift;
	}
}

// Replaces the zone thresholds using the given function, for instance calculate_pressure_threshold
// for less drift or calculate_normal_threshold to return. Node thresholds are left as they are.
void set_pgdat_percpu_threshold(struct pglist_data *pgdat, int (*calculate)(struct zone *))
{
	for (int i = 0; i < MAX_NR_ZONES; i++) {
		struct zone *zone = &pgdat->node_zones[i];
		// No drift mark means the possible drift was found to fit between the watermarks, so this
		// zone needs no other threshold.
		if (!zone->percpu_drift_mark)
			continue;
		int threshold = calculate(zone);
		int cpu;
		for_each_mm_online_cpu(cpu)
			zone_pzstats(zone, cpu)->stat_threshold = (s8)threshold;
	}
}

// Adds the amounts fold_cpu gathered over the zones, so a global counter is touched at most once
// per fold and not once per zone. Returns whether there was something to add.
static bool fold_diff(const int *zone_diff, const int *node_diff)
{
	bool changes = false;
	for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
		if (zone_diff[i]) {
			atomic_long_add(zone_diff[i], &vm_zone_stat[i]);
			changes = true;
		}
	for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++)
		if (node_diff[i]) {
			atomic_long_add(node_diff[i], &vm_node_stat[i]);
			changes = true;
		}
	return changes;
}

// Empties the zone and node differences of one CPU into the shared counters. With this_cpu the
// caller runs on that CPU; without it the CPU must no longer be updating counters. Returns true if
// a global count was adjusted or a pageset decayed.
static bool fold_cpu(int cpu, bool this_cpu, bool do_pagesets)
{
	int global_zone_diff[NR_VM_ZONE_STAT_ITEMS] = {};
	int global_node_diff[NR_VM_NODE_STAT_ITEMS] = {};
	bool changes = false;
	struct zone *zone;
	for_each_populated_zone(zone)
	{
		struct per_cpu_zonestat *pzstats = zone_pzstats(zone, cpu);
		for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) {
			int v;
			if (this_cpu) {
				// An interrupt handler on this CPU could change the difference between the read
				// and the clear, and its change would vanish. Interrupts are off for one item at a
				// time, which keeps each pause short.
				unsigned long flags = arch_local_irq_save();
				v = pzstats->vm_stat_diff[i];
				pzstats->vm_stat_diff[i] = 0;
				arch_local_irq_restore(flags);
			} else {
				// No protection here: this branch relies on the other CPU being out of use.
				v = pzstats->vm_stat_diff[i];
				pzstats->vm_stat_diff[i] = 0;
			}
			if (v) {
				atomic_long_add(v, &zone->vm_stat[i]);
				global_zone_diff[i] += v;
			}
		}
		// decay_pcp_high is called only when do_pagesets is set, and its true result counts as a
		// change even if no counter moved.
		if (do_pagesets && decay_pcp_high(zone, zone_pcp(zone, cpu)))
			changes = true;
	}
	struct pglist_data *pgdat = &contig_page_data;
	struct per_cpu_nodestat *p = this_nodestat(pgdat, cpu);
	for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++) {
		int v;
		unsigned long flags = 0;
		// The same protection as for the zone items, again one item at a time.
		if (this_cpu)
			flags = arch_local_irq_save();
		v = p->vm_node_stat_diff[i];
		p->vm_node_stat_diff[i] = 0;
		if (this_cpu)
			arch_local_irq_restore(flags);
		if (v) {
			atomic_long_add(v, &pgdat->vm_stat[i]);
			global_node_diff[i] += v;
		}
	}
	if (fold_diff(global_zone_diff, global_node_diff))
		changes = true;
	return changes;
}

bool refresh_cpu_vm_stats(bool do_pagesets) { return fold_cpu(mm_this_cpu(), true, do_pagesets); }

// For a CPU that has stopped. Its pagesets are not touched here, and the result is dropped.
void cpu_vm_stats_fold(int cpu) { fold_cpu(cpu, false, false); }

// Empties one zone's differences for a single pageset, straight to the zone and global counters.
// Neither interrupts nor other CPUs are kept out, so nothing else may be updating pzstats.
void drain_zonestat(struct zone *zone, struct per_cpu_zonestat *pzstats)
{
	for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
		if (pzstats->vm_stat_diff[i]) {
			int v = pzstats->vm_stat_diff[i];
			pzstats->vm_stat_diff[i] = 0;
			zone_page_state_add(v, zone, (enum zone_stat_item)i);
		}
}

// Tells whether a fold of this CPU would move something, stopping at the first difference that is
// not zero. Pageset decay is not considered.
bool need_update(int cpu)
{
	struct zone *zone;
	for_each_populated_zone(zone)
	{
		struct per_cpu_zonestat *pzstats = zone_pzstats(zone, cpu);
		for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
			if (pzstats->vm_stat_diff[i])
				return true;
		struct per_cpu_nodestat *n = this_nodestat(zone->zone_pgdat, cpu);
		for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++)
			if (n->vm_node_stat_diff[i])
				return true;
	}
	return false;
}

// The "stat_refresh" check after every CPU has folded: counters that must
// never be negative are reported. Returns how many were.
int vmstat_refresh_check(void)
{
	int bad = 0;
	for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) {
		// These two, and NR_WRITEBACK below, are left out, so a negative value in them is neither
		// logged nor counted.
		if (i == NR_ZONE_WRITE_PENDING || i == NR_FREE_CMA_PAGES)
			continue;
		long val = atomic_long_read(&vm_zone_stat[i]);
		if (val < 0) {
			pr_warn("%s: %s %ld\n", "vmstat_refresh", vmstat_text[i], val);
			bad++;
		}
	}
	for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++) {
		if (i == NR_WRITEBACK)
			continue;
		long val = atomic_long_read(&vm_node_stat[i]);
		if (val < 0) {
			pr_warn("%s: %s %ld\n", "vmstat_refresh", vmstat_text[NR_VM_ZONE_STAT_ITEMS + i], val);
			bad++;
		}
	}
	return bad;
}

// ---------------------------------------------------------------------------
// Fragmentation measures.

struct contig_page_info {
	// A snapshot of a zone's free lists for one wanted order. Blocks larger than that order count
	// in free_blocks_suitable as the number of wanted blocks they can be split into.
	unsigned long free_pages;
	unsigned long free_blocks_total;
	unsigned long free_blocks_suitable;
};

static void fill_contig_page_info(struct zone *zone, unsigned int suitable_order, struct contig_page_info *info)
{
	info->free_pages = 0;
	info->free_blocks_total = 0;
	info->free_blocks_suitable = 0;
	for (unsigned int order = 0; order < NR_PAGE_ORDERS; order++) {
		// Read without requiring the zone lock, so when fragmentation_index calls this the numbers
		// may belong to slightly different moments.
		unsigned long blocks = zone_nr_free_racy(zone, order);
		info->free_blocks_total += blocks;
		info->free_pages += blocks << order;
		// With suitable_order 1, a free block of order 3 adds 8 pages and 1 << 2 = 4 suitable
		// blocks; a block of order 0 adds a page but nothing suitable.
		if (order >= suitable_order)
			info->free_blocks_suitable += blocks << (order - suitable_order);
	}
}

// Says why an allocation of this order would fail: toward 0 for too little free memory, toward
// 1000 for memory split too finely. -1000 means it would not fail, because a large enough block
// exists.
static int __fragmentation_index(unsigned int order, struct contig_page_info *info)
{
	unsigned long requested = 1UL << order;
	if (WARN_ON_ONCE(order > MAX_PAGE_ORDER))
		return 0;
	if (!info->free_blocks_total)
		return 0;
	if (info->free_blocks_suitable)
		return -1000;
	// Order 4 with 64 free single pages: t = 64000 / 16 = 4000, then (1000 + 4000) / 64 = 78, and
	// the index is 922, so fragmentation is to blame. The division relies on the check above that
	// there are free blocks.
	u64 t = div64_u64((u64)info->free_pages * 1000ULL, requested);
	return (int)(1000 - (long long)div64_u64(1000 + t, info->free_blocks_total));
}

int fragmentation_index(struct zone *zone, unsigned int order)
{
	struct contig_page_info info;
	fill_contig_page_info(zone, order, &info);
	return __fragmentation_index(order, &info);
}

unsigned int extfrag_for_order(struct zone *zone, unsigned int order)
{
	struct contig_page_info info;
	fill_contig_page_info(zone, order, &info);
	if (info.free_pages == 0)
		return 0;
	// The percentage of free pages in blocks too small for the order. With 100 pages free and 3
	// suitable blocks of order 4, 48 pages are usable and the result is 52.
	return (unsigned int)((info.free_pages - (info.free_blocks_suitable << order)) * 100 / info.free_pages);
}

// The same share as extfrag_for_order but in thousandths: 0 when the whole free memory serves the
// order, 1000 when none does. A zone with nothing free counts as 1000.
static int unusable_free_index(unsigned int order, struct contig_page_info *info)
{
	if (info->free_pages == 0)
		return 1000;
	return (int)div64_u64((u64)(info->free_pages - (info->free_blocks_suitable << order)) * 1000ULL,
			      info->free_pages);
}

// ---------------------------------------------------------------------------
// Text of the statistics files.

namespace {

// Appends text to a fixed buffer and goes on counting after it is full. len is the length the
// whole text needs and may exceed size, so the caller can detect truncation.
struct textbuf {
	char *buf;
	size_t size;
	size_t len;
	void printf(const char *fmt, ...) __printf(2, 3)
	{
		va_list args;
		va_start(args, fmt);
		// Once the buffer is full, room is 0 and vsnprintf merely reports the length it would have
		// written.
		size_t room = len < size ? size - len : 0;
		int n = vsnprintf(room ? buf + len : nullptr, room, fmt, args);
		va_end(args);
		if (n > 0)
			len += (size_t)n;
	}
	size_t finish()
	{
		// With size 0 there is no byte to write, so the terminator is skipped. Otherwise it lands
		// after the text or, if that was cut, in the last byte. The returned length does not
		// include it.
		if (size)
			buf[len < size ? len : size - 1] = 0;
		return len;
	}
};

} // namespace
CXX_BEGIN
namespace {
template <typename F> void walk_zones(bool populated_only, F print)
{
	struct pglist_data *pgdat = &contig_page_data;
	for (int i = 0; i < MAX_NR_ZONES; i++) {
		struct zone *zone = &pgdat->node_zones[i];
		if (populated_only && !populated_zone(zone))
			continue;
		// The guard lives for one pass of the loop, so print runs with this zone's lock held and
		// interrupts off, and the lock is released before the next zone. print must not sleep.
		spin_guard_irqsave g(&zone->lock);
		print(pgdat, zone, g.state());
	}
}

} // namespace
CXX_END
namespace {
bool node_has_memory(void) { return contig_page_data.node_present_pages != 0; }

} // namespace

size_t vmstat_text_show(char *buf, size_t size)
{
	textbuf t{buf, size, 0};
	// One slot per name in vmstat_text; p moves through it section by section, so the sections
	// must be filled in the order of the names.
	unsigned long v[NR_VMSTAT_ITEMS];
	unsigned long *p = v;
	for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
		*p++ = global_zone_page_state((enum zone_stat_item)i);
	for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++)
		*p++ = global_node_page_state_pages((enum node_stat_item)i);
	// Dirty thresholds come from the writeback core; none yet.
	*p++ = 0;
	*p++ = 0;
	long mm = atomic_long_read(&nr_memmap_pages), mmb = atomic_long_read(&nr_memmap_boot_pages);
	*p++ = (unsigned long)mm;
	*p++ = (unsigned long)mmb;
	// Writes NR_VM_EVENT_ITEMS values from p on, which fit exactly because the events are the last
	// section.
	all_vm_events(p);
	// p points into the local array, so the halving affects the printed values and not the per-CPU
	// counters.
	p[PGPGIN] /= 2;
	p[PGPGOUT] /= 2;
	for (int i = 0; i < NR_VMSTAT_ITEMS; i++)
		t.printf("%s %lu\n", vmstat_text[i], v[i]);
	// A fixed line with no counter and no entry in vmstat_text.
	t.printf("nr_unstable 0\n");
	return t.finish();
}

size_t buddyinfo_show(char *buf, size_t size)
{
	textbuf t{buf, size, 0};
	// Called with the zone lock held.
	walk_zones(true, [&](struct pglist_data *pgdat, struct zone *zone, unsigned long) __no_thread_safety_analysis {
		t.printf("Node %d, zone %8s ", pgdat->node_id, zone->name);
		// Prints numbers of free blocks, not pages: a 3 in the order 2 column stands for 12 pages.
		for (int order = 0; order < NR_PAGE_ORDERS; order++)
			t.printf("%6lu ", zone->free_area[order].nr_free);
		t.printf("\n");
	});
	return t.finish();
}

// Prints two tables: free blocks per migrate type and order, found by walking the free lists, then
// the number of pageblocks per migrate type, found by scanning the zone's page frames.
size_t pagetypeinfo_show(char *buf, size_t size)
{
	textbuf t{buf, size, 0};
	if (!node_has_memory())
		return t.finish();
	t.printf("Page block order: %d\n", pageblock_order);
	t.printf("Pages per block:  %lu\n", pageblock_nr_pages);
	t.printf("\n");
	t.printf("%-43s ", "Free pages count per migrate type at order");
	for (int order = 0; order < NR_PAGE_ORDERS; order++)
		t.printf("%6d ", order);
	t.printf("\n");
	// Called with the zone lock held, which it drops between orders.
	walk_zones(true, [&](struct pglist_data *pgdat, struct zone *zone, unsigned long flags) __no_thread_safety_analysis {
		for (int mtype = 0; mtype < MIGRATE_TYPES; mtype++) {
			t.printf("Node %4d, zone %8s, type %12s ", pgdat->node_id, zone->name, migratetype_names[mtype]);
			for (int order = 0; order < NR_PAGE_ORDERS; order++) {
				unsigned long freecount = 0;
				bool overflow = false;
				struct list_head *curr;
				list_for_each(curr, &zone->free_area[order].free_list[mtype])
				{
					// The list is walked with the zone lock held and interrupts off, so the count
					// stops at 100000 and is printed as ">100000".
					if (++freecount >= 100000) {
						overflow = true;
						break;
					}
				}
				t.printf("%s%6lu ", overflow ? ">" : "", freecount);
				// Gives others a chance at the lock between orders, so one row may mix different
				// moments. No list position is kept across the gap. The unlock turns interrupts on
				// without looking at the saved state, so the function must be entered with
				// interrupts enabled.
				spin_unlock_irq(&zone->lock);
				spin_lock_irq(&zone->lock);
			}
			t.printf("\n");
		}
		(void)flags;
	});
	t.printf("\n%-23s", "Number of blocks type ");
	for (int mtype = 0; mtype < MIGRATE_TYPES; mtype++)
		t.printf("%12s ", migratetype_names[mtype]);
	t.printf("\n");
	walk_zones(true, [&](struct pglist_data *pgdat, struct zone *zone, unsigned long) {
		unsigned long count[MIGRATE_TYPES] = {};
		unsigned long end_pfn = zone_end_pfn(zone);
		for (unsigned long pfn = zone->zone_start_pfn; pfn < end_pfn; pfn += pageblock_nr_pages) {
			// A zone's span can contain holes without page structures, so the frame number is
			// checked before pfn_to_page.
			if (!pfn_valid(pfn))
				continue;
			struct page *page = pfn_to_page(pfn);
			// Zone spans may overlap, and a block is counted only for the zone its first page
			// belongs to.
			if (page_zone(page) != zone)
				continue;
			int mtype = get_pageblock_migratetype(page);
			// Keeps an out-of-range type from being written beyond count.
			if (mtype < MIGRATE_TYPES)
				count[mtype]++;
		}
		t.printf("Node %d, zone %8s ", pgdat->node_id, zone->name);
		for (int mtype = 0; mtype < MIGRATE_TYPES; mtype++)
			t.printf("%12lu ", count[mtype]);
		t.printf("\n");
	});
	return t.finish();
}

size_t zoneinfo_show(char *buf, size_t size)
{
	textbuf t{buf, size, 0};
	bool node_stats_done = false;
	walk_zones(false, [&](struct pglist_data *pgdat, struct zone *zone, unsigned long) {
		t.printf("Node %d, zone %8s", pgdat->node_id, zone->name);
		// The node counters are printed once, under the first populated zone; the flag lives
		// outside the lambda to last across zones.
		if (!node_stats_done && populated_zone(zone)) {
			node_stats_done = true;
			t.printf("\n  per-node stats");
			for (int i = 0; i < NR_VM_NODE_STAT_ITEMS; i++)
				t.printf("\n      %-12s %lu", vmstat_text[NR_VM_ZONE_STAT_ITEMS + i],
					 global_node_page_state_pages((enum node_stat_item)i));
		}
		t.printf("\n  pages free     %lu"
			 "\n        boost    %lu"
			 "\n        min      %lu"
			 "\n        low      %lu"
			 "\n        high     %lu"
			 "\n        promo    %lu"
			 "\n        spanned  %lu"
			 "\n        present  %lu"
			 "\n        managed  %lu"
			 "\n        cma      %lu",
			 zone_page_state(zone, NR_FREE_PAGES), zone->watermark_boost, min_wmark_pages(zone),
			 low_wmark_pages(zone), high_wmark_pages(zone), promo_wmark_pages(zone), zone->spanned_pages,
			 zone->present_pages, zone_managed_pages(zone), zone->cma_pages);
		// The first value is printed apart from the loop so that commas appear just between
		// values.
		t.printf("\n        protection: (%ld", zone->lowmem_reserve[0]);
		for (int i = 1; i < MAX_NR_ZONES; i++)
			t.printf(", %ld", zone->lowmem_reserve[i]);
		t.printf(")");
		// An unpopulated zone ends here, with its watermarks and sizes shown but no counters or
		// pagesets.
		if (!populated_zone(zone)) {
			t.printf("\n");
			return;
		}
		for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
			t.printf("\n      %-12s %lu", vmstat_text[i], zone_page_state(zone, (enum zone_stat_item)i));
		t.printf("\n  pagesets");
		int cpu;
		for_each_mm_online_cpu(cpu)
		{
			struct per_cpu_pages *pcp = zone_pcp(zone, cpu);
			t.printf("\n    cpu: %i"
				 "\n              count: %i"
				 "\n              high:  %i"
				 "\n              batch: %i",
				 cpu, pcp->count, pcp->high, pcp->batch);
			t.printf("\n  vm stats threshold: %d", zone_pzstats(zone, cpu)->stat_threshold);
		}
		t.printf("\n  node_unreclaimable:  %u"
			 "\n  start_pfn:           %lu",
			 pgdat->kswapd_failures >= 16 ? 1u : 0u, zone->zone_start_pfn);
		t.printf("\n");
	});
	return t.finish();
}

size_t unusable_index_show(char *buf, size_t size)
{
	textbuf t{buf, size, 0};
	if (!node_has_memory())
		return t.finish();
	walk_zones(true, [&](struct pglist_data *pgdat, struct zone *zone, unsigned long) {
		struct contig_page_info info;
		t.printf("Node %d, zone %8s ", pgdat->node_id, zone->name);
		for (unsigned int order = 0; order < NR_PAGE_ORDERS; order++) {
			// Refilled for each order, because the number of suitable blocks depends on it.
			fill_contig_page_info(zone, order, &info);
			int index = unusable_free_index(order, &info);
			// Prints thousandths as a decimal fraction: 52 becomes 0.052 and 1000 becomes 1.000.
			t.printf("%d.%03d ", index / 1000, index % 1000);
		}
		t.printf("\n");
	});
	return t.finish();
}

size_t extfrag_index_show(char *buf, size_t size)
{
	textbuf t{buf, size, 0};
	if (!node_has_memory())
		return t.finish();
	walk_zones(true, [&](struct pglist_data *pgdat, struct zone *zone, unsigned long) {
		struct contig_page_info info;
		t.printf("Node %d, zone %8s ", pgdat->node_id, zone->name);
		for (unsigned int order = 0; order < NR_PAGE_ORDERS; order++) {
			fill_contig_page_info(zone, order, &info);
			int index = __fragmentation_index(order, &info);
			// An index of 922 prints as 0.922, and -1000, meaning that the request would succeed,
			// prints as -1.000.
			t.printf("%2d.%03d ", index / 1000, index % 1000);
		}
		t.printf("\n");
	});
	return t.finish();
}

KERNEL_END
