// The page allocator: buddy free lists with merging, migrate-type fallback,
// per-CPU page lists, the allocation fast path and the watermarks.
#include "morva/highmem.h"
#include "internal.h"
#include "morva/printk.h"
#include "morva/panic.h"
#include "morva/string.h"
#include "morva/math.h"
#include "morva/memblock.h"
#include "morva/minmax.h"
#include "morva/sched.h"
#include "morva/errno.h"
#include "morva/log2.h"
#include "asm/irqflags.h"

KERNEL_BEGIN

// ---------------------------------------------------------------------------
// Model: names, the node, and the translation of allocation flags.

const char *const migratetype_names[MIGRATE_TYPES] = {"Unmovable", "Movable", "Reclaimable",
						       "HighAtomic", "CMA", "Isolate"};
const char *const zone_names[MAX_NR_ZONES] = {"DMA", "Normal", "HighMem", "Movable"};
const char *const page_type_names[8] = {"buddy", "offline", "table", "guard", "hugetlb", "slab", nullptr, "unaccepted"};

constinit struct pglist_data contig_page_data = {};
struct page *mem_map;
unsigned long max_mapnr;
unsigned long memmap_start_pfn, memmap_end_pfn;
unsigned int mm_online_cpus = 1;

int page_group_by_mobility_disabled;
bool init_on_alloc;
bool init_on_free;
bool check_pages_enabled;
// Boot masks out blocking flags until interrupts and scheduling work.
gfp_t gfp_allowed_mask = ~0u;
constinit atomic_long_t _totalram_pages = {};
unsigned long totalreserve_pages;
unsigned long totalcma_pages;

static __always_inline enum zone_type gfp_zone_inline(gfp_t flags)
{
	unsigned int i = flags & GFP_ZONEMASK;
	return (enum zone_type)((0x01310121u >> (2 * i)) & 3);
}
enum zone_type gfp_zone(gfp_t flags) { return gfp_zone_inline(flags); }

static __always_inline int gfp_migratetype_inline(gfp_t gfp_flags)
{
	if (page_group_by_mobility_disabled)
		return MIGRATE_UNMOVABLE;
	int mt = (int)((gfp_flags >> 3) & 3);
	// MOVABLE|RECLAIMABLE would name the high-atomic type, which has no
	// per-CPU list of its own (its index would alias the next order's
	// lists and run past the array at order 3): treat it as movable.
	if (mt == MIGRATE_HIGHATOMIC)
		mt = MIGRATE_MOVABLE;
	return mt;
}
int gfp_migratetype(gfp_t gfp_flags) { return gfp_migratetype_inline(gfp_flags); }

struct pglist_data *first_online_pgdat(void) { return &contig_page_data; }
struct pglist_data *next_online_pgdat(struct pglist_data *pgdat) { return nullptr; }

struct zone *next_zone(struct zone *zone)
{
	struct pglist_data *pgdat = zone->zone_pgdat ? zone->zone_pgdat : &contig_page_data;
	if (zone < pgdat->node_zones + MAX_NR_ZONES - 1)
		return zone + 1;
	return nullptr;
}

struct zoneref *__next_zones_zonelist(struct zoneref *z, enum zone_type highest_zoneidx, void *nodes)
{
	while (zonelist_zone_idx(z) > (int)highest_zoneidx)
		z++;
	return z;
}

void lruvec_init(struct lruvec *lruvec)
{
	memset(lruvec, 0, sizeof(*lruvec));
	spin_lock_init(&lruvec->lru_lock);
	for (int l = 0; l < NR_LRU_LISTS; l++)
		INIT_LIST_HEAD(&lruvec->lists[l]);
	// The unevictable list is counted but never scanned: keep it poisoned.
	lruvec->lists[LRU_UNEVICTABLE].next = LIST_POISON1;
	lruvec->lists[LRU_UNEVICTABLE].prev = LIST_POISON2;
}

bool pfn_valid(unsigned long pfn)
{
	if (!mem_map || pfn < memmap_start_pfn || pfn >= memmap_end_pfn)
		return false;
	return memblock_is_map_memory(PFN_PHYS(pfn));
}

// Descriptors and addresses.
struct page *virt_to_page(const void *addr) { return pfn_to_page(virt_to_pfn(addr)); }
struct page *nth_page(struct page *page, unsigned long n) { return page + n; }
struct folio *page_folio(struct page *page) { return page_folio_inline(page); }
struct page *folio_page(struct folio *folio, unsigned long n) { return &folio->page + n; }
unsigned long folio_page_idx(struct folio *folio, struct page *page) { return (unsigned long)(page - &folio->page); }
size_t folio_size(struct folio *folio) { return PAGE_SIZE << folio_order(folio); }
void folio_get(struct folio *folio) { folio_ref_inc(folio); }
bool PageHighMem(struct page *page) { return is_highmem_page(page); }

void *page_address(const struct page *page)
{
	if (!is_highmem_page(page))
		return lowmem_page_address(page);
	if (void *v = page_address_highmem(page))
		return v; // its persistent kmap
#ifdef MORVA_HOSTED
	return lowmem_page_address(page); // the board's RAM has a host view of every frame
#else
	return nullptr; // only reachable through a temporary mapping
#endif
}

bool virt_addr_valid(const void *addr)
{
	unsigned long a = (unsigned long)addr;
#ifdef MORVA_HOSTED
	// The board maps each bank on its own: look for the one holding addr.
	for (unsigned long i = 0; i < memblock.memory.cnt; i++) {
		struct memblock_region *r = &memblock.memory.regions[i];
		if (!r->size)
			continue;
		unsigned long va = (unsigned long)__va(r->base);
		if (a >= va && a - va < r->size)
			return pfn_valid(PHYS_PFN(r->base + (a - va)));
	}
	return false;
#else
	if (a < PAGE_OFFSET)
		return false;
	return pfn_valid(PHYS_PFN(__pa(addr)));
#endif
}

// Zeroes every page of a block through the linear map or a temporary one.
static void clear_block(struct page *page, unsigned int order)
{
	for (unsigned long i = 0; i < (1UL << order); i++) {
		struct page *p = page + i;
		void *va = page_address(p);
#ifndef MORVA_HOSTED
		if (!va) {
			void *m = kmap_local_page(p);
			memset(m, 0, PAGE_SIZE);
			kunmap_local(m);
			continue;
		}
#endif
		memset(va, 0, PAGE_SIZE);
	}
}

// ---------------------------------------------------------------------------
// Pageblock bits.

static unsigned long *pageblock_word(const struct page *page, unsigned long pfn, unsigned int *shift)
{
	struct zone *zone = page_zone(page);
	unsigned long idx = (pfn - pageblock_start_pfn(zone->zone_start_pfn)) >> pageblock_order;
	*shift = (unsigned int)((idx * NR_PAGEBLOCK_BITS) % BITS_PER_LONG);
	return &zone->pageblock_flags[idx * NR_PAGEBLOCK_BITS / BITS_PER_LONG];
}

unsigned long get_pfnblock_flags_mask(const struct page *page, unsigned long pfn, unsigned long mask)
{
	unsigned int shift;
	unsigned long *w = pageblock_word(page, pfn, &shift);
	return (READ_ONCE(*w) >> shift) & mask;
}

void set_pfnblock_flags_mask(struct page *page, unsigned long flags, unsigned long pfn, unsigned long mask)
{
	unsigned int shift;
	unsigned long *w = pageblock_word(page, pfn, &shift);
	mask <<= shift;
	flags <<= shift;
	unsigned long old = READ_ONCE(*w);
	while (!try_cmpxchg(w, &old, (old & ~mask) | (flags & mask)))
		;
}

static __always_inline unsigned long get_pfnblock_migratetype_inline(const struct page *page, unsigned long pfn)
{
	return get_pfnblock_flags_mask(page, pfn, MIGRATETYPE_MASK);
}
unsigned long get_pfnblock_migratetype(const struct page *page, unsigned long pfn) { return get_pfnblock_migratetype_inline(page, pfn); }

int get_pageblock_migratetype(const struct page *page)
{
	return (int)get_pfnblock_migratetype(page, page_to_pfn(page));
}

void set_pageblock_migratetype(struct page *page, int migratetype)
{
	if (unlikely(page_group_by_mobility_disabled && migratetype < MIGRATE_PCPTYPES))
		migratetype = MIGRATE_UNMOVABLE;
	set_pfnblock_flags_mask(page, (unsigned long)migratetype, page_to_pfn(page), MIGRATETYPE_MASK);
}

// ---------------------------------------------------------------------------
// Compound pages.

void prep_compound_page(struct page *page, unsigned int order)
{
	unsigned long nr = 1UL << order;
	__SetPage_head(page);
	for (unsigned long i = 1; i < nr; i++) {
		struct page *p = page + i;
		p->mapping = TAIL_MAPPING;
		set_compound_head(p, page);
		p->private_ = 0;
	}
	struct folio *folio = (struct folio *)page;
	folio->_flags_1 = (folio->_flags_1 & ~0xffUL) | order;
	atomic_set(&folio->_large_mapcount, -1);
	atomic_set(&folio->_entire_mapcount, -1);
	atomic_set(&folio->_nr_pages_mapped, 0);
	atomic_set(&folio->_pincount, 0);
	if (order >= 2)
		INIT_LIST_HEAD(&folio->_deferred_list);
}

// ---------------------------------------------------------------------------
// Bad pages.

static struct {
	unsigned long resume;
	unsigned long nr_shown;
	unsigned long nr_unshown;
} bad_page_limit;

void bad_page(struct page *page, const char *reason)
{
	if (bad_page_limit.nr_shown == 60) {
		if ((long)(jiffies - bad_page_limit.resume) < 0) {
			bad_page_limit.nr_unshown++;
			goto out;
		}
		if (bad_page_limit.nr_unshown) {
			pr_alert("BUG: Bad page state: %lu messages suppressed\n", bad_page_limit.nr_unshown);
			bad_page_limit.nr_unshown = 0;
		}
		bad_page_limit.nr_shown = 0;
	}
	if (bad_page_limit.nr_shown++ == 0)
		bad_page_limit.resume = jiffies + 6000;

	// Task names arrive with the process records; until then every
	// report comes from the boot task.
	pr_alert("BUG: Bad page state in process %s  pfn:%05lx\n", "swapper", page_to_pfn(page));
	dump_page(page, reason);
out:
	if (PageBuddy(page))
		page_mapcount_reset(page);
	add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
}

static const char *page_bad_reason(const struct page *page, unsigned long flags)
{
	const char *reason = nullptr;
	if (unlikely(atomic_read(&page->_mapcount) != -1))
		reason = "nonzero mapcount";
	if (unlikely(page->mapping != nullptr))
		reason = "non-NULL mapping";
	if (unlikely(page_ref_count(page) != 0))
		reason = "nonzero _refcount";
	if (unlikely(page->flags & flags)) {
		if (flags == PAGE_FLAGS_CHECK_AT_PREP)
			reason = "PAGE_FLAGS_CHECK_AT_PREP flag(s) set";
		else
			reason = "PAGE_FLAGS_CHECK_AT_FREE flag(s) set";
	}
	if (unlikely(page->memcg_data))
		reason = "page still charged to cgroup";
	if (unlikely((page->pp_magic & 0xc000007cUL) == 0x40))
		reason = "page_pool leak";
	return reason;
}

static bool free_page_is_bad(struct page *page)
{
	const char *reason = page_bad_reason(page, PAGE_FLAGS_CHECK_AT_FREE);
	if (likely(!reason))
		return false;
	bad_page(page, reason);
	return true;
}

bool check_new_page(struct page *page)
{
	const char *reason = page_bad_reason(page, PAGE_FLAGS_CHECK_AT_PREP);
	if (likely(!reason))
		return false;
	bad_page(page, reason);
	return true;
}

static bool check_new_pages(struct page *page, unsigned int order)
{
	if (!check_pages_enabled)
		return false;
	for (unsigned long i = 0; i < (1UL << order); i++)
		if (check_new_page(page + i))
			return true;
	return false;
}

// The tail's mapping and compound-head word are cleared whether or not the
// checks run: a tail left with its compound-head word would later read as
// a tail page of a folio that no longer exists.
static int free_tail_page_prepare(struct page *head_page, struct page *page)
{
	struct folio *folio = (struct folio *)head_page;
	int ret = 1;
	if (!check_pages_enabled) {
		ret = 0;
		goto out;
	}
	switch (page - head_page) {
	case 1:
		if (unlikely(atomic_read(&folio->_entire_mapcount) != -1)) {
			bad_page(page, "nonzero entire_mapcount");
			goto out;
		}
		if (unlikely(atomic_read(&folio->_large_mapcount) != -1)) {
			bad_page(page, "nonzero large_mapcount");
			goto out;
		}
		if (unlikely(atomic_read(&folio->_nr_pages_mapped))) {
			bad_page(page, "nonzero nr_pages_mapped");
			goto out;
		}
		if (unlikely(atomic_read(&folio->_pincount))) {
			bad_page(page, "nonzero pincount");
			goto out;
		}
		break;
	case 2:
		if (unlikely(!list_empty(&folio->_deferred_list))) {
			bad_page(page, "on deferred list");
			goto out;
		}
		break;
	default:
		if (page->mapping != TAIL_MAPPING) {
			bad_page(page, "corrupted mapping in tail page");
			goto out;
		}
		break;
	}
	if (unlikely(!PageTail(page))) {
		bad_page(page, "PageTail not set");
		goto out;
	}
	if (unlikely(compound_head(page) != head_page)) {
		bad_page(page, "compound_head not consistent");
		goto out;
	}
	ret = 0;
out:
	page->mapping = nullptr;
	clear_compound_head(page);
	return ret;
}

// ---------------------------------------------------------------------------
// Free lists.

void account_freepages(struct zone *zone, int nr_pages, int migratetype)
{
	if (is_migrate_isolate(migratetype))
		return;
	__mod_zone_page_state(zone, NR_FREE_PAGES, nr_pages);
	if (is_migrate_cma(migratetype))
		__mod_zone_page_state(zone, NR_FREE_CMA_PAGES, nr_pages);
	else if (is_migrate_highatomic(migratetype))
		WRITE_ONCE(zone->nr_free_highatomic, zone->nr_free_highatomic + (unsigned long)nr_pages);
}

static inline void set_buddy_order(struct page *page, unsigned int order)
{
	page->private_ = order;
	__SetPageBuddy(page);
}

void add_to_free_list(struct page *page, struct zone *zone, unsigned int order, int migratetype, bool tail)
{
	struct free_area *area = &zone->free_area[order];
	if (tail)
		list_add_tail(&page->lru, &area->free_list[migratetype]);
	else
		list_add(&page->lru, &area->free_list[migratetype]);
	area->nr_free++;
}

static void move_to_free_list(struct page *page, struct zone *zone, unsigned int order, int old_mt, int new_mt)
	__must_hold(zone->lock)
{
	struct free_area *area = &zone->free_area[order];
	list_move_tail(&page->lru, &area->free_list[new_mt]);
	account_freepages(zone, -(1 << order), old_mt);
	account_freepages(zone, 1 << order, new_mt);
}

void del_page_from_free_list(struct page *page, struct zone *zone, unsigned int order, int migratetype)
{
	list_del(&page->lru);
	__ClearPageBuddy(page);
	page->private_ = 0;
	zone->free_area[order].nr_free--;
}

static inline struct page *get_page_from_free_area(struct free_area *area, int migratetype)
{
	if (list_empty(&area->free_list[migratetype]))
		return nullptr;
	return list_entry(area->free_list[migratetype].next, struct page, lru);
}

// The page of frame `to`, from the page of frame `pfn`: the difference is
// signed, as `to` may lie below (an unsigned one would wrap the pointer).
static inline struct page *page_at_pfn(struct page *page, unsigned long pfn, unsigned long to)
{
	return page + ((long)to - (long)pfn);
}

static inline bool buddy_merge_likely(unsigned long pfn, unsigned long buddy_pfn, struct page *page, unsigned int order)
{
	if (order >= MAX_PAGE_ORDER - 1)
		return false;
	unsigned long higher_page_pfn = buddy_pfn & pfn;
	struct page *higher_page = page_at_pfn(page, pfn, higher_page_pfn);
	unsigned long higher_buddy_pfn = higher_page_pfn ^ (1UL << (order + 1));
	struct page *higher_buddy = page_at_pfn(higher_page, higher_page_pfn, higher_buddy_pfn);
	return page_is_buddy(higher_page, higher_buddy, order + 1);
}

void __free_one_page(struct page *page, unsigned long pfn, struct zone *zone, unsigned int order, int migratetype,
		     fpi_t fpi_flags) __must_hold(zone->lock)
{
	unsigned long buddy_pfn = 0;
	account_freepages(zone, 1 << order, migratetype);

	while (order < MAX_PAGE_ORDER) {
		buddy_pfn = pfn ^ (1UL << order);
		struct page *buddy = page_at_pfn(page, pfn, buddy_pfn);
		if (!page_is_buddy(page, buddy, order))
			break;
		del_page_from_free_list(buddy, zone, order, migratetype);
		unsigned long combined_pfn = buddy_pfn & pfn;
		page = page_at_pfn(page, pfn, combined_pfn);
		pfn = combined_pfn;
		order++;
	}

	set_buddy_order(page, order);
	bool to_tail;
	if (fpi_flags & FPI_TO_TAIL)
		to_tail = true;
	else
		to_tail = buddy_merge_likely(pfn, pfn ^ (1UL << order), page, order);
	add_to_free_list(page, zone, order, migratetype, to_tail);
}

static __always_inline bool free_pages_prepare_inline(struct page *page, unsigned int order)
{
	bool bad = false;
	struct folio *folio = (struct folio *)page;

	memcg_kmem_uncharge_noop(page, order);

	if (unlikely(Page_mlocked(page))) {
		long nr = 1L << order;
		__ClearPage_mlocked(page);
		mod_zone_page_state(page_zone(page), NR_MLOCK, -nr);
		count_vm_events(UNEVICTABLE_PGCLEARED, nr);
	}

	if (order) {
		bool compound = PageHead(page);
		if (compound)
			folio->_flags_1 &= ~(0xffUL | (1UL << 8) | (1UL << 9) | (1UL << 16));
		for (unsigned long i = 1; i < (1UL << order); i++) {
			if (compound)
				bad |= free_tail_page_prepare(page, page + i) != 0;
			if (check_pages_enabled && free_page_is_bad(page + i)) {
				bad = true;
				continue;
			}
			(page + i)->flags &= ~PAGE_FLAGS_CHECK_AT_PREP;
		}
	}
	if ((unsigned long)page->mapping & PAGE_MAPPING_FLAGS)
		page->mapping = nullptr;
	if (check_pages_enabled) {
		if (free_page_is_bad(page))
			bad = true;
	}
	if (bad)
		return false;

	page->flags &= ~PAGE_FLAGS_CHECK_AT_PREP;
	page->private_ = 0;
	if (init_on_free)
		clear_block(page, order);
	return true;
}
bool free_pages_prepare(struct page *page, unsigned int order) { return free_pages_prepare_inline(page, order); }

void free_one_page(struct zone *zone, struct page *page, unsigned long pfn, unsigned int order, fpi_t fpi_flags)
{
	{
		spin_guard_irqsave g(&zone->lock);
		unsigned long end = pfn + (1UL << order);
		// In pieces of at most a pageblock, each with its own block's type.
		while (pfn < end) {
			unsigned int o = order > pageblock_order ? pageblock_order : order;
			int mt = (int)get_pfnblock_migratetype(page, pfn);
			__free_one_page(page, pfn, zone, o, mt, fpi_flags);
			pfn += 1UL << o;
			page += 1UL << o;
		}
	}
	__count_vm_events(PGFREE, 1L << order);
}

void __free_pages_ok(struct page *page, unsigned int order, fpi_t fpi_flags)
{
	unsigned long pfn = page_to_pfn(page);
	if (!free_pages_prepare(page, order))
		return;
	free_one_page(page_zone(page), page, pfn, order, fpi_flags);
}

static __always_inline void free_unref_page_commit_inline(struct zone *zone, struct per_cpu_pages *pcp,
							   struct page *page, int migratetype, unsigned int order);

static __always_inline void free_unref_page_inline(struct page *page, unsigned int order)
{
	unsigned long pfn = page_to_pfn(page);
	if (order > PAGE_ALLOC_COSTLY_ORDER) {
		__free_pages_ok(page, order, FPI_NONE);
		return;
	}
	if (!free_pages_prepare_inline(page, order))
		return;

	struct zone *zone = page_zone(page);
	int migratetype = (int)get_pfnblock_migratetype_inline(page, pfn);
	if (unlikely(migratetype >= MIGRATE_PCPTYPES)) {
		if (unlikely(is_migrate_isolate(migratetype))) {
			free_one_page(zone, page, pfn, order, FPI_NONE);
			return;
		}
		migratetype = MIGRATE_MOVABLE;
	}
	struct per_cpu_pages *pcp = zone_pcp(zone, mm_this_cpu());
	if (spin_trylock(&pcp->lock)) {
		free_unref_page_commit_inline(zone, pcp, page, migratetype, order);
		spin_unlock(&pcp->lock);
	} else {
		free_one_page(zone, page, pfn, order, FPI_NONE);
	}
}
void free_unref_page(struct page *page, unsigned int order) { free_unref_page_inline(page, order); }

void __free_pages(struct page *page, unsigned int order)
{
	bool head = PageHead(page);
	if (page_ref_dec_and_test(page)) {
		free_unref_page_inline(page, order);
	} else if (!head) {
		// Others hold the first page: free the rest of the block now.
		while (order-- > 0)
			free_unref_page(page + (1UL << order), order);
	}
}

void free_pages(unsigned long addr, unsigned int order)
{
	if (addr != 0)
		__free_pages(virt_to_page((void *)addr), order);
}

void __folio_put(struct folio *folio) { free_unref_page(&folio->page, folio_order(folio)); }

void folio_put(struct folio *folio)
{
	if (folio_ref_dec_and_test(folio))
		__folio_put(folio);
}

void put_page(struct page *page) { folio_put(page_folio_inline(page)); }
void get_page(struct page *page) { folio_ref_inc(page_folio_inline(page)); }

void split_page(struct page *page, unsigned int order)
{
	for (unsigned long i = 1; i < (1UL << order); i++)
		set_page_refcounted(page + i);
}

void free_pages_exact(void *virt, size_t size)
{
	unsigned long addr = (unsigned long)virt;
	unsigned long end = addr + PAGE_ALIGN(size);
	while (addr < end) {
		free_pages(addr, 0);
		addr += PAGE_SIZE;
	}
}

void adjust_managed_page_count(struct page *page, long count)
{
	atomic_long_add(count, &page_zone(page)->managed_pages);
	atomic_long_add(count, &_totalram_pages);
}

void free_reserved_page(struct page *page)
{
	ClearPageReserved(page);
	init_page_count(page);
	__free_pages(page, 0);
	adjust_managed_page_count(page, 1);
}

unsigned long free_reserved_area(void *start, void *end, int poison, const char *s)
{
	unsigned long pages = 0;
	unsigned long pos = PAGE_ALIGN((unsigned long)start);
	unsigned long stop = (unsigned long)end & PAGE_MASK;
	for (; pos < stop; pos += PAGE_SIZE, pages++) {
		if ((unsigned int)poison <= 0xff)
			memset((void *)pos, poison, PAGE_SIZE);
		free_reserved_page(virt_to_page((void *)pos));
	}
	if (pages && s)
		pr_info("Freeing %s memory: %ldK\n", s, (long)(pages * 4));
	return pages;
}

void free_contig_range(unsigned long pfn, unsigned long nr_pages)
{
	struct folio *folio = page_folio_inline(pfn_to_page(pfn));
	if (folio_test_large(folio)) {
		int expected = (int)folio_nr_pages(folio);
		if (nr_pages == (unsigned long)expected)
			folio_put(folio);
		else
			WARN(true, "PFN %lu: nr_pages %lu != expected %d\n", pfn, nr_pages, expected);
		return;
	}
	unsigned long count = 0;
	for (; nr_pages--; pfn++) {
		struct page *page = pfn_to_page(pfn);
		count += page_ref_count(page) != 1;
		__free_pages(page, 0);
	}
	WARN(count != 0, "%lu pages are still in use!\n", count);
}

void __free_pages_core(struct page *page, unsigned int order, int context)
{
	unsigned long nr = 1UL << order;
	for (unsigned long i = 0; i < nr; i++) {
		__ClearPageReserved(page + i);
		set_page_count(page + i, 0);
	}
	atomic_long_add((long)nr, &page_zone(page)->managed_pages);
	__free_pages_ok(page, order, FPI_TO_TAIL);
}

void memblock_free_pages(struct page *page, unsigned long pfn, unsigned int order) { __free_pages_core(page, order, 0); }

bool is_free_buddy_page(const struct page *page)
{
	unsigned long pfn = page_to_pfn(page);
	for (unsigned int order = 0; order < NR_PAGE_ORDERS; order++) {
		const struct page *head = page - (pfn & ((1UL << order) - 1));
		if (PageBuddy(head) && buddy_order(head) >= order)
			return true;
	}
	return false;
}

// The body reaches the lock through a local: the callers are checked.
int __isolate_free_page(struct page *page, unsigned int order) __must_hold(page_zone(page)->lock)
	__no_thread_safety_analysis
{
	struct zone *zone = page_zone(page);
	int mt = get_pageblock_migratetype(page);
	if (!is_migrate_isolate(mt)) {
		unsigned long watermark = zone->_watermark[WMARK_MIN] + (1UL << order);
		if (!zone_watermark_ok(zone, 0, watermark, 0, ALLOC_CMA))
			return 0;
	}
	del_page_from_free_list(page, zone, order, mt);
	account_freepages(zone, -(1 << order), mt);
	if (order >= pageblock_order - 1) {
		struct page *endpage = page + (1UL << order) - 1;
		for (; page < endpage; page += pageblock_nr_pages) {
			int bmt = get_pageblock_migratetype(page);
			if (bmt < MIGRATE_PCPTYPES && bmt != MIGRATE_MOVABLE)
				move_freepages_block(zone, page, bmt, MIGRATE_MOVABLE);
		}
	}
	return 1 << order;
}

// The body reaches the lock through a local: the callers are checked.
void __putback_isolated_page(struct page *page, unsigned int order, int mt) __must_hold(page_zone(page)->lock)
	__no_thread_safety_analysis
{
	struct zone *zone = page_zone(page);
	__free_one_page(page, page_to_pfn(page), zone, order, mt, FPI_SKIP_REPORT_NOTIFY | FPI_TO_TAIL);
}

// ---------------------------------------------------------------------------
// Taking blocks off the free lists.

static inline void expand(struct zone *zone, struct page *page, unsigned int low, unsigned int high, int migratetype) __must_hold(zone->lock)
{
	unsigned long size = 1UL << high;
	while (high > low) {
		high--;
		size >>= 1;
		add_to_free_list(&page[size], zone, high, migratetype, false);
		set_buddy_order(&page[size], high);
	}
}

static void page_del_and_expand(struct zone *zone, struct page *page, unsigned int low, unsigned int high,
				int migratetype) __must_hold(zone->lock)
{
	del_page_from_free_list(page, zone, high, migratetype);
	expand(zone, page, low, high, migratetype);
	account_freepages(zone, -(1 << low), migratetype);
}

struct page *__rmqueue_smallest(struct zone *zone, unsigned int order, int migratetype) __must_hold(zone->lock)
{
	for (unsigned int current_order = order; current_order < NR_PAGE_ORDERS; current_order++) {
		struct page *page = get_page_from_free_area(&zone->free_area[current_order], migratetype);
		if (!page)
			continue;
		page_del_and_expand(zone, page, order, current_order, migratetype);
		return page;
	}
	return nullptr;
}

// ---------------------------------------------------------------------------
// Migrate-type fallback.

const int fallbacks[MIGRATE_PCPTYPES][MIGRATE_PCPTYPES - 1] = {
	{MIGRATE_RECLAIMABLE, MIGRATE_MOVABLE},   // Unmovable
	{MIGRATE_RECLAIMABLE, MIGRATE_UNMOVABLE}, // Movable
	{MIGRATE_UNMOVABLE, MIGRATE_MOVABLE},     // Reclaimable
};

unsigned int _alloc_in_cma_threshold = 12;
int watermark_boost_factor = 15000;

static int __move_freepages_block(struct zone *zone, unsigned long start_pfn, int old_mt, int new_mt) __must_hold(zone->lock)
{
	unsigned long pfn = start_pfn, end_pfn = start_pfn + pageblock_nr_pages;
	int pages_moved = 0;
	while (pfn < end_pfn) {
		struct page *page = pfn_to_page(pfn);
		if (!PageBuddy(page)) {
			pfn++;
			continue;
		}
		unsigned int order = (unsigned int)buddy_order(page);
		move_to_free_list(page, zone, order, old_mt, new_mt);
		pfn += 1UL << order;
		pages_moved += 1 << order;
	}
	set_pageblock_migratetype(pfn_to_page(start_pfn), new_mt);
	return pages_moved;
}

static bool prep_move_freepages_block(struct zone *zone, struct page *page, unsigned long *start_pfn,
				      int *num_free, int *num_movable)
{
	unsigned long pfn = page_to_pfn(page);
	unsigned long start = pageblock_start_pfn(pfn);
	unsigned long end = pageblock_end_pfn(pfn) - 1;
	if (!zone_spans_pfn(zone, start) || !zone_spans_pfn(zone, end))
		return false;
	*start_pfn = start;
	if (num_free) {
		*num_free = 0;
		*num_movable = 0;
		for (pfn = start; pfn <= end;) {
			page = pfn_to_page(pfn);
			if (PageBuddy(page)) {
				int nr = 1 << buddy_order(page);
				*num_free += nr;
				pfn += (unsigned long)nr;
				continue;
			}
			struct page *head = compound_head(page);
			if (PageLRU(head) || ((unsigned long)page->mapping & PAGE_MAPPING_FLAGS) == PAGE_MAPPING_MOVABLE)
				(*num_movable)++;
			pfn++;
		}
	}
	return true;
}

int move_freepages_block(struct zone *zone, struct page *page, int old_mt, int new_mt) __must_hold(zone->lock)
{
	unsigned long start_pfn;
	if (!prep_move_freepages_block(zone, page, &start_pfn, nullptr, nullptr))
		return -1;
	return __move_freepages_block(zone, start_pfn, old_mt, new_mt);
}

bool move_freepages_block_isolate(struct zone *zone, struct page *page, int migratetype) __must_hold(zone->lock)
{
	unsigned long start_pfn;
	if (!prep_move_freepages_block(zone, page, &start_pfn, nullptr, nullptr))
		return false;
	int from = get_pageblock_migratetype(pfn_to_page(start_pfn));
	__move_freepages_block(zone, start_pfn, from, migratetype);
	return true;
}

static inline bool can_steal_fallback(unsigned int order, int start_mt)
{
	return order > 4 || start_mt == MIGRATE_RECLAIMABLE || start_mt == MIGRATE_UNMOVABLE ||
	       page_group_by_mobility_disabled;
}

int find_suitable_fallback(struct free_area *area, unsigned int order, int migratetype, bool only_stealable,
			   bool *can_steal)
{
	if (area->nr_free == 0)
		return -1;
	*can_steal = false;
	for (int i = 0; i < MIGRATE_PCPTYPES - 1; i++) {
		int fallback_mt = fallbacks[migratetype][i];
		if (list_empty(&area->free_list[fallback_mt]))
			continue;
		if (can_steal_fallback(order, migratetype))
			*can_steal = true;
		if (!only_stealable)
			return fallback_mt;
		if (*can_steal)
			return fallback_mt;
	}
	return -1;
}

static void boost_watermark(struct zone *zone)
{
	if (!watermark_boost_factor)
		return;
	if ((zone_managed_pages(zone) / 100) < pageblock_nr_pages && zone_managed_pages(zone) < 4096)
		return;
	if (zone_managed_pages(zone) < 4096)
		return;
	unsigned long high = zone->_watermark[WMARK_HIGH];
	unsigned long f = (unsigned long)watermark_boost_factor;
	unsigned long max_boost = high / 10000 * f + (high % 10000) * f / 10000;
	if (!max_boost)
		return;
	max_boost = max(pageblock_nr_pages, max_boost);
	zone->watermark_boost = min(zone->watermark_boost + pageblock_nr_pages, max_boost);
}

static struct page *try_to_steal_block(struct zone *zone, struct page *page, unsigned int current_order,
				       unsigned int order, int start_type, int block_type, unsigned int alloc_flags) __must_hold(zone->lock)
{
	if (is_migrate_highatomic(get_pageblock_migratetype(page)))
		return nullptr;

	if (current_order >= pageblock_order) {
		unsigned int nr_added;
		del_page_from_free_list(page, zone, current_order, block_type);
		account_freepages(zone, -(1 << current_order), block_type);
		for (unsigned long i = 0; i < (1UL << (current_order - pageblock_order)); i++)
			set_pageblock_migratetype(page + i * pageblock_nr_pages, start_type);
		expand(zone, page, order, current_order, start_type);
		nr_added = (1u << current_order) - (1u << order);
		account_freepages(zone, (int)nr_added, start_type);
		return page;
	}

	boost_watermark(zone);
	if (alloc_flags & ALLOC_KSWAPD)
		set_bit(ZONE_BOOSTED_WATERMARK, &zone->flags);

	unsigned long start_pfn;
	int free_pages, movable_pages;
	if (!prep_move_freepages_block(zone, page, &start_pfn, &free_pages, &movable_pages))
		return nullptr;

	int alike_pages;
	if (start_type == MIGRATE_MOVABLE)
		alike_pages = movable_pages;
	else if (block_type == MIGRATE_MOVABLE)
		alike_pages = (int)pageblock_nr_pages - (free_pages + movable_pages);
	else
		alike_pages = 0;

	if (free_pages + alike_pages >= (1 << (pageblock_order - 1)) || page_group_by_mobility_disabled) {
		__move_freepages_block(zone, start_pfn, block_type, start_type);
		return __rmqueue_smallest(zone, order, start_type);
	}
	return nullptr;
}

static struct page *__rmqueue_claim(struct zone *zone, int order, int start_migratetype, unsigned int alloc_flags) __must_hold(zone->lock)
{
	bool can_steal;
	for (int current_order = MAX_PAGE_ORDER; current_order >= order; current_order--) {
		struct free_area *area = &zone->free_area[current_order];
		int fallback_mt = find_suitable_fallback(area, (unsigned int)current_order, start_migratetype, false,
							 &can_steal);
		if (fallback_mt == -1)
			continue;
		if (!can_steal)
			break;
		struct page *page = get_page_from_free_area(area, fallback_mt);
		page = try_to_steal_block(zone, page, (unsigned int)current_order, (unsigned int)order,
					  start_migratetype, fallback_mt, alloc_flags);
		if (page)
			return page;
	}
	return nullptr;
}

static struct page *__rmqueue_steal(struct zone *zone, int order, int start_migratetype) __must_hold(zone->lock)
{
	bool can_steal;
	for (int current_order = order; current_order < NR_PAGE_ORDERS; current_order++) {
		struct free_area *area = &zone->free_area[current_order];
		int fallback_mt = find_suitable_fallback(area, (unsigned int)current_order, start_migratetype, false,
							 &can_steal);
		if (fallback_mt == -1)
			continue;
		struct page *page = get_page_from_free_area(area, fallback_mt);
		page_del_and_expand(zone, page, (unsigned int)order, (unsigned int)current_order, fallback_mt);
		return page;
	}
	return nullptr;
}

struct page *__rmqueue(struct zone *zone, unsigned int order, int migratetype, unsigned int alloc_flags,
		       enum rmqueue_mode *mode) __must_hold(zone->lock)
{
	struct page *page;
	if (alloc_flags & ALLOC_CMA) {
		long cma = atomic_long_read(&zone->vm_stat[NR_FREE_CMA_PAGES]);
		long free = atomic_long_read(&zone->vm_stat[NR_FREE_PAGES]);
		unsigned long ucma = cma < 0 ? 0 : (unsigned long)cma, ufree = free < 0 ? 0 : (unsigned long)free;
		if (ucma > ufree / 16 * _alloc_in_cma_threshold) {
			page = __rmqueue_smallest(zone, order, MIGRATE_CMA);
			if (page)
				return page;
		}
	}
	switch (*mode) {
	case RMQUEUE_NORMAL:
		page = __rmqueue_smallest(zone, order, migratetype);
		if (page)
			return page;
		fallthrough;
	case RMQUEUE_CMA:
		if (alloc_flags & ALLOC_CMA) {
			page = __rmqueue_smallest(zone, order, MIGRATE_CMA);
			if (page) {
				*mode = RMQUEUE_CMA;
				return page;
			}
		}
		fallthrough;
	case RMQUEUE_CLAIM:
		page = __rmqueue_claim(zone, (int)order, migratetype, alloc_flags);
		if (page) {
			*mode = RMQUEUE_NORMAL;
			return page;
		}
		fallthrough;
	case RMQUEUE_STEAL:
		if (!(alloc_flags & ALLOC_NOFRAGMENT)) {
			page = __rmqueue_steal(zone, (int)order, migratetype);
			if (page) {
				*mode = RMQUEUE_STEAL;
				return page;
			}
		}
	}
	return nullptr;
}

void reserve_highatomic_pageblock(struct page *page, int order, struct zone *zone)
{
	unsigned long max_managed = zone_managed_pages(zone) / 100;
	if (max_managed < pageblock_nr_pages)
		return;
	max_managed = (max_managed + pageblock_nr_pages - 1) & ~(pageblock_nr_pages - 1);
	if (zone_nr_reserved_highatomic_racy(zone) >= max_managed)
		return;

	spin_guard_irqsave g(&zone->lock);
	if (zone->nr_reserved_highatomic >= max_managed)
		return;
	int mt = get_pageblock_migratetype(page);
	if (mt >= MIGRATE_PCPTYPES)
		return;
	if (order < (int)pageblock_order) {
		if (move_freepages_block(zone, page, mt, MIGRATE_HIGHATOMIC) == -1)
			return;
		zone->nr_reserved_highatomic += pageblock_nr_pages;
	} else {
		for (unsigned long i = 0; i < (1UL << (order - pageblock_order)); i++)
			set_pageblock_migratetype(page + i * pageblock_nr_pages, MIGRATE_HIGHATOMIC);
		zone->nr_reserved_highatomic += 1UL << order;
	}
}

bool unreserve_highatomic_pageblock(const struct alloc_context *ac, bool force)
{
	struct zonelist *zonelist = ac->zonelist;
	struct zoneref *z;
	struct zone *zone;
	for_each_zone_zonelist_nodemask(zone, z, zonelist, ac->highest_zoneidx, ac->nodemask)
	{
		if (!force && zone_nr_reserved_highatomic_racy(zone) <= pageblock_nr_pages)
			continue;
		spin_guard_irqsave g(&zone->lock);
		for (unsigned int order = 0; order < NR_PAGE_ORDERS; order++) {
			struct free_area *area = &zone->free_area[order];
			struct page *page = get_page_from_free_area(area, MIGRATE_HIGHATOMIC);
			if (!page)
				continue;
			int mt = get_pageblock_migratetype(page);
			if (is_migrate_highatomic(mt)) {
				unsigned long size = min(zone->nr_reserved_highatomic, pageblock_nr_pages);
				zone->nr_reserved_highatomic -= size;
			}
			int ret;
			if (order < pageblock_order) {
				ret = move_freepages_block(zone, page, mt, ac->migratetype);
			} else {
				move_to_free_list(page, zone, order, mt, ac->migratetype);
				for (unsigned long i = 0; i < (1UL << (order - pageblock_order)); i++)
					set_pageblock_migratetype(page + i * pageblock_nr_pages, ac->migratetype);
				ret = 1;
			}
			if (WARN_ON_ONCE(ret == -1))
				continue;
			if (ret > 0)
				return true;
		}
	}
	return false;
}

struct page *__pageblock_pfn_to_page(unsigned long start_pfn, unsigned long end_pfn, struct zone *zone)
{
	end_pfn--;
	if (!pfn_valid(end_pfn) || !pfn_valid(start_pfn))
		return nullptr;
	struct page *start_page = pfn_to_page(start_pfn);
	if (page_zone(start_page) != zone)
		return nullptr;
	struct page *end_page = pfn_to_page(end_pfn);
	if (page_zone(end_page) != zone)
		return nullptr;
	return start_page;
}

// ---------------------------------------------------------------------------
// Watermarks.

int min_free_kbytes = 1024;
int user_min_free_kbytes = -1;
int watermark_scale_factor = 10;
int sysctl_lowmem_reserve_ratio[MAX_NR_ZONES] = {256, 32, 0, 0};

bool __zone_watermark_ok(struct zone *z, unsigned int order, unsigned long mark, int highest_zoneidx,
			 unsigned int alloc_flags, long free_pages)
{
	// Signed throughout: the unusable pages can exceed the free count.
	long min = (long)mark;
	long unusable = (1L << order) - 1;
	if (!(alloc_flags & ALLOC_RESERVES))
		unusable += (long)zone_nr_free_highatomic_racy(z);
	if (!(alloc_flags & ALLOC_CMA)) {
		long cma = atomic_long_read(&z->vm_stat[NR_FREE_CMA_PAGES]);
		if (cma > 0)
			unusable += cma;
	}
	free_pages -= unusable;

	if (alloc_flags & ALLOC_RESERVES) {
		if (alloc_flags & ALLOC_MIN_RESERVE) {
			min -= min / 2;
			if (alloc_flags & ALLOC_NON_BLOCK)
				min -= min / 4;
		}
		if (alloc_flags & ALLOC_OOM)
			min -= min / 2;
	}

	if (free_pages <= min + z->lowmem_reserve[highest_zoneidx])
		return false;
	if (!order)
		return true;
	for (unsigned int o = order; o < NR_PAGE_ORDERS; o++) {
		struct free_area *area = &z->free_area[o];
		if (!area->nr_free)
			continue;
		for (int mt = 0; mt < MIGRATE_PCPTYPES; mt++)
			if (!list_empty(&area->free_list[mt]))
				return true;
		if ((alloc_flags & ALLOC_CMA) && !list_empty(&area->free_list[MIGRATE_CMA]))
			return true;
		if ((alloc_flags & (ALLOC_HIGHATOMIC | ALLOC_OOM)) && !list_empty(&area->free_list[MIGRATE_HIGHATOMIC]))
			return true;
	}
	return false;
}

static long zone_free_pages_read(struct zone *z)
{
	long f = atomic_long_read(&z->vm_stat[NR_FREE_PAGES]);
	return f < 0 ? 0 : f;
}

bool zone_watermark_ok(struct zone *z, unsigned int order, unsigned long mark, int highest_zoneidx,
		       unsigned int alloc_flags)
{
	return __zone_watermark_ok(z, order, mark, highest_zoneidx, alloc_flags, zone_free_pages_read(z));
}

bool zone_watermark_ok_safe(struct zone *z, unsigned int order, unsigned long mark, int highest_zoneidx)
{
	long free_pages = zone_free_pages_read(z);
	if (z->percpu_drift_mark && (unsigned long)free_pages < z->percpu_drift_mark)
		free_pages = (long)zone_page_state_snapshot(z, NR_FREE_PAGES);
	return __zone_watermark_ok(z, order, mark, highest_zoneidx, 0, free_pages);
}

static __always_inline bool zone_watermark_fast_inline(struct zone *z, unsigned int order, unsigned long mark, int highest_zoneidx,
			 unsigned int alloc_flags, gfp_t gfp_mask)
{
	long free_pages = zone_free_pages_read(z);
	if (!order) {
		long reserved = 0;
		if (!(alloc_flags & ALLOC_RESERVES))
			reserved = (long)zone_nr_free_highatomic_racy(z);
		if (!(alloc_flags & ALLOC_CMA)) {
			long cma = atomic_long_read(&z->vm_stat[NR_FREE_CMA_PAGES]);
			if (cma > 0)
				reserved += cma;
		}
		long usable = free_pages - min(free_pages, reserved);
		if (usable > (long)mark + z->lowmem_reserve[highest_zoneidx])
			return true;
	}
	if (__zone_watermark_ok(z, order, mark, highest_zoneidx, alloc_flags, free_pages))
		return true;
	if (!order && (alloc_flags & ALLOC_MIN_RESERVE) && z->watermark_boost &&
	    (alloc_flags & ALLOC_WMARK_MASK) == WMARK_MIN) {
		mark = z->_watermark[WMARK_MIN];
		return __zone_watermark_ok(z, order, mark, highest_zoneidx, alloc_flags, free_pages);
	}
	return false;
}
bool zone_watermark_fast(struct zone *z, unsigned int order, unsigned long mark, int highest_zoneidx,
			 unsigned int alloc_flags, gfp_t gfp_mask) { return zone_watermark_fast_inline(z, order, mark, highest_zoneidx, alloc_flags, gfp_mask); }

unsigned long nr_free_zone_pages(int offset)
{
	unsigned long sum = 0;
	struct zonelist *zonelist = &contig_page_data.node_zonelists[0];
	struct zoneref *z;
	struct zone *zone;
	for_each_zone_zonelist_nodemask(zone, z, zonelist, (enum zone_type)offset, nullptr)
	{
		unsigned long size = zone_managed_pages(zone);
		unsigned long high = high_wmark_pages(zone);
		if (size > high)
			sum += size - high;
	}
	return sum;
}

unsigned long nr_free_buffer_pages(void) { return nr_free_zone_pages(ZONE_NORMAL); }

bool has_managed_dma(void) { return managed_zone(&contig_page_data.node_zones[ZONE_DMA]); }

void calculate_min_free_kbytes(void)
{
	unsigned long lowmem_kbytes = nr_free_buffer_pages() * (PAGE_SIZE >> 10);
	int new_min_free_kbytes = (int)int_sqrt(lowmem_kbytes * 16);
	if (new_min_free_kbytes > user_min_free_kbytes)
		min_free_kbytes = clamp(new_min_free_kbytes, 128, 262144);
	else
		pr_warn("min_free_kbytes is not updated to %d because user defined value %d is preferred\n",
			new_min_free_kbytes, user_min_free_kbytes);
}

void calculate_totalreserve_pages(void)
{
	struct pglist_data *pgdat = &contig_page_data;
	unsigned long reserve_pages = 0;
	pgdat->totalreserve_pages = 0;
	for (int i = 0; i < MAX_NR_ZONES; i++) {
		struct zone *zone = pgdat->node_zones + i;
		long max = 0;
		unsigned long managed = zone_managed_pages(zone);
		for (int j = i; j < MAX_NR_ZONES; j++)
			if (zone->lowmem_reserve[j] > max)
				max = zone->lowmem_reserve[j];
		unsigned long m = (unsigned long)max + high_wmark_pages(zone);
		if (m > managed)
			m = managed;
		pgdat->totalreserve_pages += m;
		reserve_pages += m;
	}
	totalreserve_pages = reserve_pages;
}

void setup_per_zone_lowmem_reserve(void)
{
	struct pglist_data *pgdat = &contig_page_data;
	for (int i = 0; i < MAX_NR_ZONES - 1; i++) {
		struct zone *zone = &pgdat->node_zones[i];
		int ratio = sysctl_lowmem_reserve_ratio[i];
		bool clear = !ratio || !zone_managed_pages(zone);
		unsigned long managed_pages = 0;
		for (int j = i + 1; j < MAX_NR_ZONES; j++) {
			managed_pages += zone_managed_pages(&pgdat->node_zones[j]);
			zone->lowmem_reserve[j] = clear ? 0 : (long)(managed_pages / (unsigned long)ratio);
		}
	}
	calculate_totalreserve_pages();
}

static DEFINE_SPINLOCK(wmark_lock);

void setup_per_zone_wmarks(void)
{
	unsigned long pages_min = (unsigned long)min_free_kbytes >> (PAGE_SHIFT - 10);
	unsigned long lowmem_pages = 0;
	struct zone *zone;

	for_each_zone(zone)
		if (zone_idx(zone) == ZONE_DMA || zone_idx(zone) == ZONE_NORMAL)
			lowmem_pages += zone_managed_pages(zone);

	{
		spin_guard_irqsave wg(&wmark_lock);
		for_each_zone(zone)
		{
			unsigned long managed = zone_managed_pages(zone);
			spin_guard_irqsave g(&zone->lock);
			u64 tmp = lowmem_pages ? (u64)pages_min * managed / lowmem_pages : 0;
			if (zone_idx(zone) == ZONE_HIGHMEM || zone_idx(zone) == ZONE_MOVABLE) {
				unsigned long min_pages = managed / 1024;
				min_pages = clamp(min_pages, 32UL, 128UL);
				zone->_watermark[WMARK_MIN] = min_pages;
			} else {
				zone->_watermark[WMARK_MIN] = (unsigned long)tmp;
			}
			unsigned long f = (unsigned long)watermark_scale_factor;
			unsigned long scaled = managed / 10000 * f + (managed % 10000) * f / 10000;
			unsigned long dist = max((unsigned long)(tmp >> 2), scaled);
			zone->watermark_boost = 0;
			zone->_watermark[WMARK_LOW] = zone->_watermark[WMARK_MIN] + dist;
			zone->_watermark[WMARK_HIGH] = zone->_watermark[WMARK_LOW] + dist;
			zone->_watermark[WMARK_PROMO] = zone->_watermark[WMARK_HIGH] + dist;
		}
		calculate_totalreserve_pages();
	}

	for_each_zone(zone)
	{
		mutex_lock(&pcp_batch_high_lock);
		zone_set_pageset_high_and_batch(zone, 0);
		mutex_unlock(&pcp_batch_high_lock);
	}
}

int init_per_zone_wmark_min(void)
{
	calculate_min_free_kbytes();
	setup_per_zone_wmarks();
	refresh_zone_stat_thresholds();
	setup_per_zone_lowmem_reserve();
	return 0;
}

// Sysctl writes (the handlers' parsed values).
int min_free_kbytes_write(int value)
{
	if (value < 0)
		return -EINVAL;
	min_free_kbytes = value;
	user_min_free_kbytes = value;
	setup_per_zone_wmarks();
	return 0;
}

int watermark_scale_factor_write(int value)
{
	if (value < 1 || value > 3000)
		return -EINVAL;
	watermark_scale_factor = value;
	setup_per_zone_wmarks();
	return 0;
}

int lowmem_reserve_ratio_write(const int *values, int n)
{
	for (int i = 0; i < n && i < MAX_NR_ZONES; i++)
		sysctl_lowmem_reserve_ratio[i] = values[i] < 1 ? 0 : values[i];
	setup_per_zone_lowmem_reserve();
	return 0;
}

// ---------------------------------------------------------------------------
// Per-CPU page lists.

struct per_cpu_pages boot_pageset[NR_CPUS];
struct per_cpu_zonestat boot_zonestats[NR_CPUS];
struct per_cpu_nodestat boot_nodestats[NR_CPUS];
DEFINE_MUTEX(pcp_batch_high_lock);
static DEFINE_MUTEX(pcpu_drain_mutex);
int percpu_pagelist_high_fraction;

void per_cpu_pages_init(struct per_cpu_pages *pcp, struct per_cpu_zonestat *pzstats)
{
	memset(pcp, 0, sizeof(*pcp));
	memset(pzstats, 0, sizeof(*pzstats));
	spin_lock_init(&pcp->lock);
	for (int pindex = 0; pindex < NR_PCP_LISTS; pindex++)
		INIT_LIST_HEAD(&pcp->lists[pindex]);
	pcp->high_min = 0;
	pcp->high_max = 0;
	pcp->batch = 1;
	pcp->free_count = 0;
}

void zone_pcp_init(struct zone *zone)
{
	zone->per_cpu_pageset = boot_pageset;
	zone->per_cpu_zonestats = boot_zonestats;
	zone->pageset_high_min = 0;
	zone->pageset_high_max = 0;
	zone->pageset_batch = 1;
}

int zone_batchsize(struct zone *zone)
{
	unsigned long managed = zone_managed_pages(zone);
	if (managed < 4096)
		return 1;
	int batch = (int)min(managed >> 10, 256UL) / 4;
	batch = (int)rounddown_pow_of_two((unsigned long)(batch + batch / 2)) - 1;
	return max(1, batch);
}

int zone_highsize(struct zone *zone, int batch, int cpu_online, int high_fraction)
{
	unsigned long total_pages;
	if (!high_fraction)
		total_pages = low_wmark_pages(zone);
	else
		total_pages = zone_managed_pages(zone) / (unsigned long)high_fraction;
	int nr_split_cpus = (int)mm_online_cpus + cpu_online;
	if (nr_split_cpus <= 0)
		nr_split_cpus = (int)mm_online_cpus;
	if (nr_split_cpus <= 0) // never divide by zero, whatever the counts say
		nr_split_cpus = 1;
	long high = (long)(total_pages / (unsigned long)nr_split_cpus);
	return (int)max(high, (long)batch * 4);
}

static void pageset_update(struct per_cpu_pages *pcp, int high_min, int high_max, int batch)
{
	WRITE_ONCE(pcp->batch, batch);
	WRITE_ONCE(pcp->high_min, high_min);
	WRITE_ONCE(pcp->high_max, high_max);
}

static void __zone_set_pageset_high_and_batch(struct zone *zone, int high_min, int high_max, int batch)
{
	int cpu;
	for_each_mm_possible_cpu(cpu)
		pageset_update(zone_pcp(zone, cpu), high_min, high_max, batch);
}

void zone_set_pageset_high_and_batch(struct zone *zone, int cpu_online)
{
	int new_high_min, new_high_max;
	int new_batch = zone_batchsize(zone);
	if (percpu_pagelist_high_fraction) {
		new_high_min = zone_highsize(zone, new_batch, cpu_online, percpu_pagelist_high_fraction);
		new_high_max = new_high_min;
	} else {
		new_high_min = zone_highsize(zone, new_batch, cpu_online, 0);
		new_high_max = zone_highsize(zone, new_batch, cpu_online, MIN_PERCPU_PAGELIST_HIGH_FRACTION);
	}
	if (zone->pageset_high_min == new_high_min && zone->pageset_high_max == new_high_max &&
	    zone->pageset_batch == new_batch)
		return;
	zone->pageset_high_min = new_high_min;
	zone->pageset_high_max = new_high_max;
	zone->pageset_batch = new_batch;
	// Zones still on the shared boot lists keep batch 1 and no high mark.
	if (zone->per_cpu_pageset == boot_pageset)
		return;
	__zone_set_pageset_high_and_batch(zone, new_high_min, new_high_max, new_batch);
}

void setup_zone_pageset(struct zone *zone)
{
	int cpu;
	for_each_mm_possible_cpu(cpu)
		per_cpu_pages_init(&zone->pcp_storage[cpu], &zone->zonestat_storage[cpu]);
	zone->per_cpu_pageset = zone->pcp_storage;
	zone->per_cpu_zonestats = zone->zonestat_storage;
	zone->pageset_high_min = zone->pageset_high_max = zone->pageset_batch = -1;
	zone_set_pageset_high_and_batch(zone, 0);
}

void setup_per_cpu_pageset(void)
{
	struct zone *zone;
	for_each_populated_zone(zone)
		setup_zone_pageset(zone);
	int cpu;
	for_each_mm_possible_cpu(cpu)
		memset(&contig_page_data.nodestat_storage[cpu], 0, sizeof(struct per_cpu_nodestat));
	contig_page_data.per_cpu_nodestats = contig_page_data.nodestat_storage;
}

void setup_pcp_cacheinfo(unsigned int cpu, unsigned int slice_bytes)
{
	struct zone *zone;
	for_each_populated_zone(zone)
	{
		struct per_cpu_pages *pcp = zone_pcp(zone, (int)cpu);
		spin_lock(&pcp->lock);
		if ((slice_bytes >> PAGE_SHIFT) > 3u * (unsigned int)pcp->batch)
			pcp->flags |= PCPF_FREE_HIGH_BATCH;
		else
			pcp->flags &= ~PCPF_FREE_HIGH_BATCH;
		spin_unlock(&pcp->lock);
	}
}

void free_pcppages_bulk(struct zone *zone, int count, struct per_cpu_pages *pcp, int pindex)
{
	count = min(pcp->count, count);
	if (count <= 0)
		return;
	pindex = pindex - 1;
	spin_guard_irqsave g(&zone->lock);
	while (count > 0) {
		struct list_head *list;
		unsigned int order;
		// Round-robin over the non-empty lists, starting with pindex.
		do {
			if (++pindex > NR_PCP_LISTS - 1)
				pindex = 0;
			list = &pcp->lists[pindex];
		} while (list_empty(list));
		order = pindex_to_order((unsigned int)pindex);
		int nr_pages = 1 << order;
		do {
			struct page *page = list_last_entry(list, struct page, lru);
			unsigned long pfn = page_to_pfn(page);
			int mt = (int)get_pfnblock_migratetype(page, pfn);
			list_del(&page->lru);
			count -= nr_pages;
			pcp->count -= nr_pages;
			__free_one_page(page, pfn, zone, order, mt, FPI_NONE);
		} while (count > 0 && !list_empty(list));
	}
}

int nr_pcp_free(struct per_cpu_pages *pcp, int batch, int high, bool free_high)
{
	int min_nr_free, max_nr_free;
	if (unlikely(free_high))
		return min(pcp->count, batch << PCP_BATCH_SCALE_MAX);
	if (unlikely(high < batch))
		return 1;
	min_nr_free = batch;
	max_nr_free = high - batch;
	return clamp((int)pcp->free_count, min_nr_free, max_nr_free < min_nr_free ? min_nr_free : max_nr_free);
}

// Inline on the free fast path; nr_pcp_high() below is its named entry.
static __always_inline int nr_pcp_high_inline(struct per_cpu_pages *pcp, struct zone *zone, int batch, bool free_high)
{
	int high, high_min, high_max;
	high_min = READ_ONCE(pcp->high_min);
	high_max = READ_ONCE(pcp->high_max);
	high = pcp->high;
	if (high >= high_max)
		high = high_max;
	else if (high <= high_min)
		high = high_min;
	pcp->high = high;

	if (unlikely(!high))
		return 0;
	if (unlikely(free_high)) {
		pcp->high = max(high - (batch << PCP_BATCH_SCALE_MAX), high_min);
		return 0;
	}
	if (test_bit(ZONE_RECLAIM_ACTIVE, &zone->flags)) {
		int free_count = max((int)pcp->free_count, batch);
		pcp->high = max(high - free_count, high_min);
		return min(batch << 2, pcp->high);
	}
	if (high_min == high_max)
		return high;
	if (test_bit(ZONE_BELOW_HIGH, &zone->flags)) {
		int free_count = max((int)pcp->free_count, batch);
		pcp->high = max(high - free_count, high_min);
		return pcp->high;
	}
	if (pcp->count >= high) {
		int need_high = pcp->free_count + batch;
		if (pcp->high < need_high)
			pcp->high = clamp(need_high, high_min, high_max);
	}
	return high;
}
int nr_pcp_high(struct per_cpu_pages *pcp, struct zone *zone, int batch, bool free_high)
{
	return nr_pcp_high_inline(pcp, zone, batch, free_high);
}

static __always_inline void free_unref_page_commit_inline(struct zone *zone, struct per_cpu_pages *pcp, struct page *page, int migratetype,
			    unsigned int order)
{
	int high, batch;
	int pindex;
	bool free_high = false;

	pcp->alloc_factor >>= 1;
	__count_vm_events(PGFREE, 1L << order);
	pindex = (int)order_to_pindex(migratetype, order);
	list_add(&page->lru, &pcp->lists[pindex]);
	pcp->count += 1 << order;

	batch = READ_ONCE(pcp->batch);
	if (order && order <= PAGE_ALLOC_COSTLY_ORDER) {
		free_high = (pcp->free_count >= batch && (pcp->flags & PCPF_PREV_FREE_HIGH_ORDER) &&
			     (!(pcp->flags & PCPF_FREE_HIGH_BATCH) || pcp->count >= batch));
		pcp->flags |= PCPF_PREV_FREE_HIGH_ORDER;
	} else if (pcp->flags & PCPF_PREV_FREE_HIGH_ORDER) {
		pcp->flags &= ~PCPF_PREV_FREE_HIGH_ORDER;
	}
	if (pcp->free_count < (batch << PCP_BATCH_SCALE_MAX))
		pcp->free_count = (short)(pcp->free_count + (1 << order));
	high = nr_pcp_high_inline(pcp, zone, batch, free_high);
	if (pcp->count >= high) {
		free_pcppages_bulk(zone, nr_pcp_free(pcp, batch, high, free_high), pcp, pindex);
		if (test_bit(ZONE_BELOW_HIGH, &zone->flags) &&
		    zone_watermark_ok(zone, 0, high_wmark_pages(zone), ZONE_MOVABLE, 0))
			clear_bit(ZONE_BELOW_HIGH, &zone->flags);
	}
}
void free_unref_page_commit(struct zone *zone, struct per_cpu_pages *pcp, struct page *page, int migratetype,
			    unsigned int order) { free_unref_page_commit_inline(zone, pcp, page, migratetype, order); }

int nr_pcp_alloc(struct per_cpu_pages *pcp, struct zone *zone, int order)
{
	int high, base_batch, batch, max_nr_alloc;
	int high_max = READ_ONCE(pcp->high_max);
	int high_min = READ_ONCE(pcp->high_min);
	high = pcp->high;
	if (high >= high_max)
		high = high_max;
	else if (high <= high_min)
		high = high_min;
	pcp->high = high;

	base_batch = READ_ONCE(pcp->batch);
	if (unlikely(high < base_batch))
		return 1;
	if (order)
		batch = base_batch;
	else
		batch = base_batch << pcp->alloc_factor;

	if (high_min != high_max && !test_bit(ZONE_BELOW_HIGH, &zone->flags))
		high = pcp->high = min(high + batch, high_max);

	if (!order) {
		max_nr_alloc = max(high - pcp->count - base_batch, base_batch);
		if (batch <= max_nr_alloc && pcp->alloc_factor < PCP_BATCH_SCALE_MAX)
			pcp->alloc_factor++;
		batch = min(batch, max_nr_alloc);
	}
	if (batch > 1)
		batch = max(batch >> order, 2);
	return batch;
}

static int rmqueue_bulk(struct zone *zone, unsigned int order, unsigned long count, struct list_head *list,
			int migratetype, unsigned int alloc_flags)
{
	enum rmqueue_mode rmqm = RMQUEUE_NORMAL;
	spin_guard_irqsave g(&zone->lock);
	unsigned long i;
	for (i = 0; i < count; ++i) {
		struct page *page = __rmqueue(zone, order, migratetype, alloc_flags, &rmqm);
		if (unlikely(page == nullptr))
			break;
		list_add_tail(&page->lru, list);
	}
	return (int)i;
}

static __always_inline struct page * __rmqueue_pcplist_inline(struct zone *zone, unsigned int order, int migratetype, unsigned int alloc_flags,
			       struct per_cpu_pages *pcp, struct list_head *list)
{
	struct page *page;
	do {
		if (list_empty(list)) {
			int batch = nr_pcp_alloc(pcp, zone, (int)order);
			int alloced = rmqueue_bulk(zone, order, (unsigned long)batch, list, migratetype, alloc_flags);
			pcp->count += alloced << order;
			if (unlikely(list_empty(list)))
				return nullptr;
		}
		page = list_first_entry(list, struct page, lru);
		list_del(&page->lru);
		pcp->count -= 1 << order;
	} while (check_new_pages(page, order));
	return page;
}
struct page * __rmqueue_pcplist(struct zone *zone, unsigned int order, int migratetype, unsigned int alloc_flags,
			       struct per_cpu_pages *pcp, struct list_head *list) { return __rmqueue_pcplist_inline(zone, order, migratetype, alloc_flags, pcp, list); }

int decay_pcp_high(struct zone *zone, struct per_cpu_pages *pcp)
{
	int high_min, to_drain, batch;
	int todo = 0;
	high_min = READ_ONCE(pcp->high_min);
	batch = READ_ONCE(pcp->batch);
	if (pcp->high > high_min) {
		pcp->high = max3(pcp->count - (batch << PCP_BATCH_SCALE_MAX), pcp->high - (pcp->high >> 3), high_min);
		if (pcp->high > high_min)
			todo++;
	}
	to_drain = pcp->count - pcp->high;
	while (to_drain > 0) {
		int n = min(to_drain, batch);
		spin_lock(&pcp->lock);
		free_pcppages_bulk(zone, n, pcp, 0);
		spin_unlock(&pcp->lock);
		todo++;
		to_drain -= n;
	}
	return todo;
}

void drain_pages_zone(unsigned int cpu, struct zone *zone)
{
	struct per_cpu_pages *pcp = zone_pcp(zone, (int)cpu);
	int count;
	do {
		spin_lock(&pcp->lock);
		count = pcp->count;
		if (count) {
			int to_drain = min(count, pcp->batch << PCP_BATCH_SCALE_MAX);
			free_pcppages_bulk(zone, to_drain, pcp, 0);
			count -= to_drain;
		}
		spin_unlock(&pcp->lock);
	} while (count);
}

static void drain_pages(unsigned int cpu)
{
	struct zone *zone;
	for_each_populated_zone(zone)
		drain_pages_zone(cpu, zone);
}

void drain_local_pages(struct zone *zone)
{
	int cpu = mm_this_cpu();
	if (zone)
		drain_pages_zone((unsigned int)cpu, zone);
	else
		drain_pages((unsigned int)cpu);
}

void __drain_all_pages(struct zone *zone, bool force_all_cpus)
{
	bool with_pcps[NR_CPUS] = {};
	int cpu;
	if (!mutex_trylock(&pcpu_drain_mutex)) {
		if (!zone)
			return;
		mutex_lock(&pcpu_drain_mutex);
	}
	for_each_mm_online_cpu(cpu)
	{
		bool has_pcps = false;
		if (force_all_cpus) {
			has_pcps = true;
		} else if (zone) {
			has_pcps = READ_ONCE(zone_pcp(zone, cpu)->count) != 0;
		} else {
			struct zone *z;
			for_each_populated_zone(z)
				if (READ_ONCE(zone_pcp(z, cpu)->count)) {
					has_pcps = true;
					break;
				}
		}
		with_pcps[cpu] = has_pcps;
	}
	for_each_mm_online_cpu(cpu)
	{
		if (!with_pcps[cpu])
			continue;
		if (zone)
			drain_pages_zone((unsigned int)cpu, zone);
		else
			drain_pages((unsigned int)cpu);
	}
	mutex_unlock(&pcpu_drain_mutex);
}

void drain_all_pages(struct zone *zone) { __drain_all_pages(zone, false); }

// The pair brackets a caller's section: the batch lock is held from one to
// the other, which the lock analysis does not follow across calls.
void zone_pcp_disable(struct zone *zone) __no_thread_safety_analysis
{
	mutex_lock(&pcp_batch_high_lock);
	__zone_set_pageset_high_and_batch(zone, 0, 0, 1);
	__drain_all_pages(zone, true);
}

void zone_pcp_enable(struct zone *zone) __no_thread_safety_analysis
{
	__zone_set_pageset_high_and_batch(zone, zone->pageset_high_min, zone->pageset_high_max, zone->pageset_batch);
	mutex_unlock(&pcp_batch_high_lock);
}

void zone_pcp_reset(struct zone *zone)
{
	if (zone->per_cpu_pageset != boot_pageset) {
		int cpu;
		for_each_mm_online_cpu(cpu)
			drain_zonestat(zone, zone_pzstats(zone, cpu));
		zone->per_cpu_pageset = boot_pageset;
		if (zone->per_cpu_zonestats != boot_zonestats)
			zone->per_cpu_zonestats = boot_zonestats;
	}
}

int page_alloc_cpu_online(unsigned int cpu)
{
	struct zone *zone;
	mutex_lock(&pcp_batch_high_lock);
	for_each_populated_zone(zone)
		zone_set_pageset_high_and_batch(zone, 1);
	mutex_unlock(&pcp_batch_high_lock);
	return 0;
}

int page_alloc_cpu_dead(unsigned int cpu)
{
	struct zone *zone;
	// LRU and mlock batches have no per-CPU state to drain yet.
	drain_pages(cpu);
	vm_events_fold_cpu((int)cpu);
	cpu_vm_stats_fold((int)cpu);
	mutex_lock(&pcp_batch_high_lock);
	for_each_populated_zone(zone)
		zone_set_pageset_high_and_batch(zone, 0);
	mutex_unlock(&pcp_batch_high_lock);
	return 0;
}

// The hot-plug state machine comes with CPU bring-up; the callbacks above
// are its "mm/page_alloc:pcp" state (a named slot, not a number).
void page_alloc_init_cpuhp(void) {}

int percpu_pagelist_high_fraction_write(int value)
{
	int ret = 0;
	mutex_lock(&pcp_batch_high_lock);
	if (value < 0 || (value && value < MIN_PERCPU_PAGELIST_HIGH_FRACTION)) {
		ret = -EINVAL;
	} else if (value != percpu_pagelist_high_fraction) {
		percpu_pagelist_high_fraction = value;
		struct zone *zone;
		for_each_populated_zone(zone)
			zone_set_pageset_high_and_batch(zone, 0);
	}
	mutex_unlock(&pcp_batch_high_lock);
	return ret;
}

// ---------------------------------------------------------------------------
// Allocation fast path.

static __always_inline void post_alloc_hook_inline(struct page *page, unsigned int order, gfp_t gfp_flags)
{
	set_page_private(page, 0);
	bool zero = !init_on_free && (init_on_alloc || (gfp_flags & __GFP_ZERO));
	if (zero)
		clear_block(page, order);
	set_page_refcounted(page);
}
void post_alloc_hook(struct page *page, unsigned int order, gfp_t gfp_flags) { post_alloc_hook_inline(page, order, gfp_flags); }

static __always_inline void prep_new_page_inline(struct page *page, unsigned int order, gfp_t gfp_flags, unsigned int alloc_flags)
{
	post_alloc_hook_inline(page, order, gfp_flags);
	if (order && (gfp_flags & __GFP_COMP))
		prep_compound_page(page, order);
	if (alloc_flags & ALLOC_NO_WATERMARKS)
		set_page_pfmemalloc(page);
	else
		clear_page_pfmemalloc(page);
}
void prep_new_page(struct page *page, unsigned int order, gfp_t gfp_flags, unsigned int alloc_flags) { prep_new_page_inline(page, order, gfp_flags, alloc_flags); }

static void zone_statistics(struct zone *zone, unsigned int order)
{
	__count_zid_vm_events(PGALLOC_DMA, zone_idx(zone), 1L << order);
}

struct page *rmqueue_buddy(struct zone *preferred_zone, struct zone *zone, unsigned int order,
			   unsigned int alloc_flags, int migratetype)
{
	struct page *page;
	do {
		page = nullptr;
		spin_guard_irqsave g(&zone->lock);
		if (alloc_flags & ALLOC_HIGHATOMIC)
			page = __rmqueue_smallest(zone, order, MIGRATE_HIGHATOMIC);
		if (!page) {
			enum rmqueue_mode rmqm = RMQUEUE_NORMAL;
			page = __rmqueue(zone, order, migratetype, alloc_flags, &rmqm);
			if (!page && (alloc_flags & (ALLOC_OOM | ALLOC_NON_BLOCK)) &&
			    ((alloc_flags & ALLOC_OOM) || (alloc_flags & ALLOC_MIN_RESERVE)))
				page = __rmqueue_smallest(zone, order, MIGRATE_HIGHATOMIC);
			if (!page)
				return nullptr;
		}
		g.unlock();
	} while (check_new_pages(page, order));
	zone_statistics(zone, order);
	return page;
}

static struct page *rmqueue_pcplist(struct zone *preferred_zone, struct zone *zone, unsigned int order,
				    int migratetype, unsigned int alloc_flags)
{
	struct per_cpu_pages *pcp = zone_pcp(zone, mm_this_cpu());
	if (!spin_trylock(&pcp->lock))
		return nullptr;
	pcp->free_count >>= 1;
	struct list_head *list = &pcp->lists[order_to_pindex(migratetype, order)];
	struct page *page = __rmqueue_pcplist_inline(zone, order, migratetype, alloc_flags, pcp, list);
	spin_unlock(&pcp->lock);
	if (page)
		zone_statistics(zone, order);
	return page;
}

static struct page *rmqueue(struct zone *preferred_zone, struct zone *zone, unsigned int order, gfp_t gfp_flags,
			    unsigned int alloc_flags, int migratetype)
{
	struct page *page = nullptr;
	if (likely(order <= PAGE_ALLOC_COSTLY_ORDER))
		page = rmqueue_pcplist(preferred_zone, zone, order, migratetype, alloc_flags);
	if (!page)
		page = rmqueue_buddy(preferred_zone, zone, order, alloc_flags, migratetype);
	if ((alloc_flags & ALLOC_KSWAPD) && unlikely(test_bit(ZONE_BOOSTED_WATERMARK, &zone->flags))) {
		clear_bit(ZONE_BOOSTED_WATERMARK, &zone->flags);
		wakeup_kswapd_noop(zone, 0, 0, (enum zone_type)zone_idx(zone));
	}
	return page;
}

struct page *get_page_from_freelist(gfp_t gfp_mask, unsigned int order, unsigned int alloc_flags,
				    const struct alloc_context *ac)
{
	struct zoneref *z = ac->preferred_zoneref;
	struct zone *zone;
	for_next_zone_zonelist_nodemask(zone, z, ac->highest_zoneidx, ac->nodemask)
	{
		// No dirty-page limits yet: every node is within them.
		if (!test_bit(ZONE_BELOW_HIGH, &zone->flags)) {
			unsigned long mark = high_wmark_pages(zone);
			if (zone_watermark_fast_inline(zone, order, mark, ac->highest_zoneidx, alloc_flags, gfp_mask))
				goto try_this_zone;
			set_bit(ZONE_BELOW_HIGH, &zone->flags);
		}
		{
			unsigned long mark = wmark_pages(zone, (enum zone_watermarks)(alloc_flags & ALLOC_WMARK_MASK));
			if (!zone_watermark_fast_inline(zone, order, mark, ac->highest_zoneidx, alloc_flags, gfp_mask)) {
				if (!(alloc_flags & ALLOC_NO_WATERMARKS))
					continue;
			}
		}
try_this_zone:
		struct page *page = rmqueue(zonelist_zone(ac->preferred_zoneref), zone, order, gfp_mask, alloc_flags,
					    ac->migratetype);
		if (page) {
			prep_new_page_inline(page, order, gfp_mask, alloc_flags);
			if (unlikely(alloc_flags & ALLOC_HIGHATOMIC))
				reserve_highatomic_pageblock(page, (int)order, zone);
			return page;
		}
	}
	return nullptr;
}

static bool prepare_alloc_pages(gfp_t gfp_mask, unsigned int order, int preferred_nid, void *nodemask,
				struct alloc_context *ac, gfp_t *alloc_gfp, unsigned int *alloc_flags)
{
	ac->highest_zoneidx = gfp_zone_inline(gfp_mask);
	ac->zonelist = &contig_page_data.node_zonelists[0];
	ac->nodemask = nodemask;
	ac->migratetype = gfp_migratetype_inline(gfp_mask);
	if (gfp_mask & __GFP_DIRECT_RECLAIM) {
		if (need_resched())
			__cond_resched();
	}
	if (ac->migratetype == MIGRATE_MOVABLE)
		*alloc_flags |= ALLOC_CMA;
	ac->spread_dirty_pages = (gfp_mask & __GFP_WRITE) != 0;
	ac->preferred_zoneref = first_zones_zonelist(ac->zonelist, ac->highest_zoneidx, ac->nodemask);
	if (gfp_mask & __GFP_KSWAPD_RECLAIM)
		*alloc_flags |= ALLOC_KSWAPD;
	return true;
}

struct page *__alloc_pages_noprof(gfp_t gfp, unsigned int order, int preferred_nid, void *nodemask)
{
	struct page *page;
	unsigned int alloc_flags = ALLOC_WMARK_LOW;
	gfp_t alloc_gfp;
	struct alloc_context ac = {};

	if (WARN_ON_ONCE(order > MAX_PAGE_ORDER && !(gfp & __GFP_NOWARN)))
		return nullptr;
	if (order > MAX_PAGE_ORDER)
		return nullptr;

	gfp &= gfp_allowed_mask;
	// Task allocation scopes (no-I/O, no-FS, pinning) come with the task
	// records; no task carries one yet.
	alloc_gfp = gfp;
	if (!prepare_alloc_pages(gfp, order, preferred_nid, nodemask, &ac, &alloc_gfp, &alloc_flags))
		return nullptr;

	page = get_page_from_freelist(alloc_gfp, order, alloc_flags, &ac);
	if (likely(page))
		goto out;

	ac.spread_dirty_pages = false;
	ac.nodemask = nodemask;
	page = __alloc_pages_slowpath(alloc_gfp, order, &ac);
out:
	if ((gfp & __GFP_ACCOUNT) && page && !memcg_kmem_charge_noop(page, gfp, order)) {
		__free_pages(page, order);
		page = nullptr;
	}
	return page;
}

struct folio *__folio_alloc_noprof(gfp_t gfp, unsigned int order, int preferred_nid, void *nodemask)
{
	struct page *page = __alloc_pages_noprof(gfp | __GFP_COMP, order, preferred_nid, nodemask);
	return (struct folio *)page;
}

unsigned long get_free_pages_noprof(gfp_t gfp_mask, unsigned int order)
{
	struct page *page = __alloc_pages_noprof(gfp_mask & ~__GFP_HIGHMEM, order, 0, nullptr);
	if (!page)
		return 0;
	return (unsigned long)page_address(page);
}

unsigned long get_zeroed_page_noprof(gfp_t gfp_mask) { return get_free_pages_noprof(gfp_mask | __GFP_ZERO, 0); }

void *alloc_pages_exact_noprof(size_t size, gfp_t gfp_mask)
{
	unsigned int order = (unsigned int)get_order(size);
	if (WARN_ON_ONCE(gfp_mask & (__GFP_COMP | __GFP_HIGHMEM)))
		gfp_mask &= ~(__GFP_COMP | __GFP_HIGHMEM);
	unsigned long addr = get_free_pages_noprof(gfp_mask, order);
	if (!addr)
		return nullptr;
	struct page *page = virt_to_page((void *)addr);
	unsigned long nr = PFN_UP(size);
	split_page(page, order);
	for (unsigned long i = nr; i < (1UL << order); i++) {
		set_page_count(page + i, 0);
		__free_pages_ok(page + i, 0, FPI_TO_TAIL);
	}
	return (void *)addr;
}

void *alloc_pages_exact_nid_noprof(int nid, size_t size, gfp_t gfp_mask)
{
	if ((gfp_mask & __GFP_THISNODE) && nid != 0) {
		static bool warned;
		if (!warned) {
			warned = true;
			pr_warn("%pGg allocation from offline node %d\n", &gfp_mask, nid);
		}
	}
	return alloc_pages_exact_noprof(size, gfp_mask);
}

unsigned long alloc_pages_bulk_noprof(gfp_t gfp, int preferred_nid, void *nodemask, int nr_pages,
				      struct list_head *page_list, struct page **page_array)
{
	struct page *page;
	struct zone *zone;
	struct zoneref *z;
	struct per_cpu_pages *pcp;
	struct alloc_context ac = {};
	gfp_t alloc_gfp;
	unsigned int alloc_flags = ALLOC_WMARK_LOW;
	int nr_populated = 0, nr_account = 0;

	while (page_array && nr_populated < nr_pages && page_array[nr_populated])
		nr_populated++;
	if (unlikely(nr_pages <= 0))
		goto out;
	if (unlikely(page_array && nr_pages - nr_populated == 0))
		goto out;
	if (gfp & __GFP_ACCOUNT)
		goto failed;
	if (nr_pages - nr_populated == 1)
		goto failed;

	gfp &= gfp_allowed_mask;
	alloc_gfp = gfp;
	if (!prepare_alloc_pages(gfp, 0, preferred_nid, nodemask, &ac, &alloc_gfp, &alloc_flags))
		goto out;
	gfp = alloc_gfp;

	z = ac.preferred_zoneref;
	for_next_zone_zonelist_nodemask(zone, z, ac.highest_zoneidx, ac.nodemask)
	{
		unsigned long mark = wmark_pages(zone, (enum zone_watermarks)(alloc_flags & ALLOC_WMARK_MASK)) +
				     (unsigned long)nr_pages;
		if (zone_watermark_fast(zone, 0, mark, ac.highest_zoneidx, alloc_flags, gfp))
			break;
	}
	if (unlikely(!zone))
		goto failed;

	pcp = zone_pcp(zone, mm_this_cpu());
	if (!spin_trylock(&pcp->lock))
		goto failed;
	{
		struct list_head *pcp_list = &pcp->lists[order_to_pindex(ac.migratetype, 0)];
		while (nr_populated < nr_pages) {
			if (page_array && page_array[nr_populated]) {
				nr_populated++;
				continue;
			}
			page = __rmqueue_pcplist(zone, 0, ac.migratetype, alloc_flags, pcp, pcp_list);
			if (unlikely(!page)) {
				if (!nr_account) {
					spin_unlock(&pcp->lock);
					goto failed;
				}
				break;
			}
			nr_account++;
			prep_new_page(page, 0, gfp, 0);
			if (page_list)
				list_add(&page->lru, page_list);
			else
				page_array[nr_populated] = page;
			nr_populated++;
		}
	}
	spin_unlock(&pcp->lock);
	__count_zid_vm_events(PGALLOC_DMA, zone_idx(zone), nr_account);
out:
	return (unsigned long)nr_populated;

failed:
	page = __alloc_pages_noprof(gfp, 0, preferred_nid, nodemask);
	if (page) {
		if (page_list)
			list_add(&page->lru, page_list);
		else
			page_array[nr_populated] = page;
		nr_populated++;
	}
	goto out;
}

KERNEL_END
