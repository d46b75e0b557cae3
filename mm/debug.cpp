// Descriptions of memory for reports: the page dump, the memory summary
// and the free-memory estimates.
#include "internal.h"
#include "morva/printk.h"
#include "morva/string.h"
#include "morva/hexdump.h"
#include "morva/minmax.h"

// Prints diagnostics about memory and computes the free-memory figures. A page dump works on stack
// copies of the page and its folio head, retrying when the two disagree, so that the printed
// fields fit together. The memory summary goes from global counters to the node, then each zone
// and its free lists, reading most counters without a lock, so the figures are approximate. The
// estimates at the end derive their values from the same counters.
KERNEL_BEGIN

// Map count of a page: a word holding a page type reads as 0.
static int page_mapcount_of(const struct page *page)
{
	// The counter is stored one below the real value: -1 means unmapped and reads as 0, while 2
	// reads as 3 mappings.
	return page_has_type(page) ? 0 : atomic_read(&page->_mapcount) + 1;
}

void __dump_page(const struct page *page)
{
	struct page precise;
	struct folio ffolio;
	struct folio *foliop;
	const struct page *head;
	unsigned long idx, nr_pages = 1;
	unsigned long pfn = page_to_pfn(page);
	// Allows five retries after the first attempt before the dump falls back to treating the page
	// as a single one.
	int loops = 5;

again:
	memcpy(&precise, page, sizeof(precise));
	// Bit 0 marks a tail page, and the rest of the word is the address of the head. A stored
	// 0xc1000001 therefore means a head at 0xc1000000, and idx is the page's distance from it.
	if (precise.compound_head & 1) {
		head = (const struct page *)(precise.compound_head - 1);
		idx = (unsigned long)(page - head);
	} else {
		head = page;
		idx = 0;
	}
	foliop = (struct folio *)&ffolio;
	// A head pointer read while the page was changing can give an absurd distance, even a negative
	// one that wraps to a huge value. The head is not read in that case.
	if (idx < MAX_ORDER_NR_PAGES) {
		// The copy spans two struct pages because the folio's order is kept beyond the first. The
		// low byte of _flags_1 is used only if PG_head is set: order 9 gives 512 pages, and a page
		// without the flag counts as 1.
		memcpy(&ffolio, head, 2 * sizeof(struct page));
		nr_pages = (ffolio.flags >> PG_head) & 1 ? 1UL << (ffolio._flags_1 & 0xff) : 1;
	}
	// A page must lie inside its folio. For example, idx 5 with order 2, which is 4 pages, shows
	// that the copies come from different moments, so both are taken again.
	if (idx >= nr_pages) {
		if (loops-- > 0)
			goto again;
		pr_warn("page does not match folio\n");
		// Clearing the tail bit turns the copy into a page of its own. Setting nr_pages to 1 also
		// keeps the code below from printing head fields, which this one-page copy does not
		// supply.
		precise.compound_head &= ~1UL;
		memcpy(&ffolio, &precise, sizeof(precise));
		idx = 0;
		nr_pages = 1;
	}

	struct address_space *mapping = ffolio.mapping;
	// An anonymous page keeps a tagged pointer in this field, not an address_space, so null is
	// printed for it and for pages that carry a type.
	if ((unsigned long)mapping & PAGE_MAPPING_ANON || page_has_type(&ffolio.page))
		mapping = nullptr;
	// The reference count and index come from the head copy, the map count from the page itself.
	// Adding idx gives this page's own index: head index 0x100 with idx 3 prints 0x103.
	pr_warn("page: refcount:%d mapcount:%d mapping:%p index:%#lx pfn:%#lx\n", atomic_read(&ffolio._refcount),
		page_mapcount_of(&precise), mapping, ffolio.index + idx, pfn);
	// The two map counts are stored one too low, like _mapcount, hence the + 1. The mask keeps the
	// low 23 bits of _nr_pages_mapped, so higher bits do not distort the page count.
	if (nr_pages > 1)
		pr_warn("head: order:%u mapcount:%d entire_mapcount:%d nr_pages_mapped:%d pincount:%d\n",
			(unsigned int)(ffolio._flags_1 & 0xff), atomic_read(&ffolio._large_mapcount) + 1,
			atomic_read(&ffolio._entire_mapcount) + 1, atomic_read(&ffolio._nr_pages_mapped) & 0x7fffff,
			atomic_read(&ffolio._pincount));
	if (ffolio.memcg_data)
		pr_warn("memcg:%lx\n", ffolio.memcg_data);
	// Tests ffolio.mapping again because the local mapping has already been set to null for
	// anonymous pages.
	const char *type = (unsigned long)ffolio.mapping & PAGE_MAPPING_ANON ? "anon " : "";
	// Takes the original pointer, since the address of a stack copy does not identify a page
	// frame.
	bool cma = get_pageblock_migratetype(page) == MIGRATE_CMA;
	pr_warn("%sflags: %pGp%s\n", type, &ffolio.flags, cma ? " CMA" : "");
	if (page_has_type(&ffolio.page)) {
		// The type is the top byte of the word, and the name table starts at PGTY_buddy. The range
		// check prevents reading outside the table, and a type without a name prints as unknown.
		unsigned int t = ffolio.page.page_type >> 24;
		const char *name = t >= PGTY_buddy && t <= PGTY_unaccepted ? page_type_names[t - PGTY_buddy] : nullptr;
		pr_warn("page_type: %x(%s)\n", t, name ? name : "unknown");
	}
	// Dumps the copy, not the live page. After the fallback above, its compound_head word
	// therefore appears with bit 0 cleared.
	print_hex_dump(KERN_WARNING, "raw: ", DUMP_PREFIX_NONE, 32, 4, &precise, sizeof(precise), false);
	if (nr_pages > 1)
		print_hex_dump(KERN_WARNING, "head: ", DUMP_PREFIX_NONE, 32, 4, foliop, 2 * sizeof(struct page), false);
}

void dump_page(const struct page *page, const char *reason)
{
	// All ones is the pattern of a struct page that was never set up. Decoding it would follow a
	// compound_head made of the same filler.
	if (page->flags == ~0UL)
		pr_warn("page:%p is uninitialized and poisoned", page);
	else
		__dump_page(page);
	if (reason)
		pr_warn("page dumped because: %s\n", reason);
}

static bool show_mem_zone_passes(struct zone *zone, int max_zone_idx)
{
	return populated_zone(zone) && zone_idx(zone) <= max_zone_idx;
}

// Converts pages to kB. With 4 kB pages the shift is 2, so 3 pages give 12.
static unsigned long K(unsigned long pages) { return pages << (PAGE_SHIFT - 10); }

void __show_mem(unsigned int filter, void *nodemask, int max_zone_idx)
{
	struct pglist_data *pgdat = &contig_page_data;
	struct zone *zone;
	unsigned long free_pcp = 0;
	int cpu;

	pr_info("Mem-Info:\n");
	for_each_populated_zone(zone)
	{
		if (!show_mem_zone_passes(zone, max_zone_idx))
			continue;
		// Adds up the per-CPU lists of the zones that pass the filter, whereas the global counters
		// printed beside this sum are not limited by max_zone_idx.
		for_each_mm_online_cpu(cpu)
			free_pcp += (unsigned long)zone_pcp(zone, cpu)->count;
	}
	// This block reports pages; the node and zone lines below convert to kB.
	printk("active_anon:%lu inactive_anon:%lu isolated_anon:%lu\n"
	       " active_file:%lu inactive_file:%lu isolated_file:%lu\n"
	       " unevictable:%lu dirty:%lu writeback:%lu\n"
	       " slab_reclaimable:%lu slab_unreclaimable:%lu\n"
	       " mapped:%lu shmem:%lu pagetables:%lu\n"
	       " sec_pagetables:%lu bounce:%lu\n"
	       " kernel_misc_reclaimable:%lu\n"
	       " free:%lu free_pcp:%lu free_cma:%lu\n",
	       global_node_page_state(NR_ACTIVE_ANON), global_node_page_state(NR_INACTIVE_ANON),
	       global_node_page_state(NR_ISOLATED_ANON), global_node_page_state(NR_ACTIVE_FILE),
	       global_node_page_state(NR_INACTIVE_FILE), global_node_page_state(NR_ISOLATED_FILE),
	       global_node_page_state(NR_UNEVICTABLE), global_node_page_state(NR_FILE_DIRTY),
	       global_node_page_state(NR_WRITEBACK), global_node_page_state_pages(NR_SLAB_RECLAIMABLE_B),
	       global_node_page_state_pages(NR_SLAB_UNRECLAIMABLE_B), global_node_page_state(NR_FILE_MAPPED),
	       global_node_page_state(NR_SHMEM), global_node_page_state(NR_PAGETABLE),
	       global_node_page_state(NR_SECONDARY_PAGETABLE), global_zone_page_state(NR_BOUNCE),
	       global_node_page_state(NR_KERNEL_MISC_RECLAIMABLE), global_zone_page_state(NR_FREE_PAGES), free_pcp,
	       global_zone_page_state(NR_FREE_CMA_PAGES));

	bool node_managed = false;
	// The node line is printed if at least one zone up to max_zone_idx has managed pages.
	for (int i = 0; i <= max_zone_idx && i < MAX_NR_ZONES; i++)
		node_managed |= managed_zone(&pgdat->node_zones[i]);
	// The kernel stack counter is already in kB, so it alone skips K(). The node is reported as
	// unreclaimable from 16 kswapd failures on.
	if (node_managed)
		printk("Node %d active_anon:%lukB inactive_anon:%lukB active_file:%lukB inactive_file:%lukB "
		       "unevictable:%lukB isolated(anon):%lukB isolated(file):%lukB mapped:%lukB dirty:%lukB "
		       "writeback:%lukB shmem:%lukB writeback_tmp:%lukB kernel_stack:%lukB pagetables:%lukB "
		       "sec_pagetables:%lukB all_unreclaimable? %s\n",
		       pgdat->node_id, K(node_page_state(pgdat, NR_ACTIVE_ANON)),
		       K(node_page_state(pgdat, NR_INACTIVE_ANON)), K(node_page_state(pgdat, NR_ACTIVE_FILE)),
		       K(node_page_state(pgdat, NR_INACTIVE_FILE)), K(node_page_state(pgdat, NR_UNEVICTABLE)),
		       K(node_page_state(pgdat, NR_ISOLATED_ANON)), K(node_page_state(pgdat, NR_ISOLATED_FILE)),
		       K(node_page_state(pgdat, NR_FILE_MAPPED)), K(node_page_state(pgdat, NR_FILE_DIRTY)),
		       K(node_page_state(pgdat, NR_WRITEBACK)), K(node_page_state(pgdat, NR_SHMEM)),
		       K(node_page_state(pgdat, NR_WRITEBACK_TEMP)), node_page_state(pgdat, NR_KERNEL_STACK_KB),
		       K(node_page_state(pgdat, NR_PAGETABLE)), K(node_page_state(pgdat, NR_SECONDARY_PAGETABLE)),
		       pgdat->kswapd_failures >= 16 ? "yes" : "no");

	for_each_populated_zone(zone)
	{
		if (!show_mem_zone_passes(zone, max_zone_idx))
			continue;
		unsigned long zfree_pcp = 0;
		// This sum covers the online CPUs and is printed as free_pcp, while local_pcp shows only
		// the CPU running this code.
		for_each_mm_online_cpu(cpu)
			zfree_pcp += (unsigned long)zone_pcp(zone, cpu)->count;
		pr_cont("%s free:%lukB boost:%lukB min:%lukB low:%lukB high:%lukB reserved_highatomic:%luKB "
			"active_anon:%lukB inactive_anon:%lukB active_file:%lukB inactive_file:%lukB unevictable:%lukB "
			"writepending:%lukB present:%lukB managed:%lukB mlocked:%lukB bounce:%lukB free_pcp:%lukB "
			"local_pcp:%ukB free_cma:%lukB\n",
			zone->name, K(zone_page_state(zone, NR_FREE_PAGES)), K(zone->watermark_boost),
			K(min_wmark_pages(zone)), K(low_wmark_pages(zone)), K(high_wmark_pages(zone)),
			K(zone_nr_reserved_highatomic_racy(zone)), K(zone_page_state(zone, NR_ZONE_ACTIVE_ANON)),
			K(zone_page_state(zone, NR_ZONE_INACTIVE_ANON)), K(zone_page_state(zone, NR_ZONE_ACTIVE_FILE)),
			K(zone_page_state(zone, NR_ZONE_INACTIVE_FILE)), K(zone_page_state(zone, NR_ZONE_UNEVICTABLE)),
			K(zone_page_state(zone, NR_ZONE_WRITE_PENDING)), K(zone->present_pages),
			K(zone_managed_pages(zone)), K(zone_page_state(zone, NR_MLOCK)),
			K(zone_page_state(zone, NR_BOUNCE)), K(zfree_pcp),
			(unsigned int)K((unsigned long)zone_pcp(zone, mm_this_cpu())->count),
			K(zone_page_state(zone, NR_FREE_CMA_PAGES)));
		// These reserves are printed in pages, unlike the kB values before them.
		printk("lowmem_reserve[]:");
		for (int i = 0; i < MAX_NR_ZONES; i++)
			pr_cont(" %ld", zone->lowmem_reserve[i]);
		pr_cont("\n");
	}

	for_each_populated_zone(zone)
	{
		if (!show_mem_zone_passes(zone, max_zone_idx))
			continue;
		unsigned long nr[NR_PAGE_ORDERS], total = 0;
		unsigned char types[NR_PAGE_ORDERS];
		pr_cont("%s: ", zone->name);
		{
			// The lists are only counted under the lock and printed after it is released, so slow
			// console output does not run with the zone locked and interrupts off. The counts of
			// one zone still belong to a single moment.
			spin_guard_irqsave g(&zone->lock);
			for (int order = 0; order < NR_PAGE_ORDERS; order++) {
				struct free_area *area = &zone->free_area[order];
				nr[order] = area->nr_free;
				// Blocks are converted to pages: 3 free blocks of order 2 add 12.
				total += nr[order] << order;
				// One bit per migrate type records which lists hold blocks of this order.
				types[order] = 0;
				for (int type = 0; type < MIGRATE_TYPES; type++)
					if (!list_empty(&area->free_list[type]))
						types[order] |= (unsigned char)(1 << type);
			}
		}
		for (int order = 0; order < NR_PAGE_ORDERS; order++) {
			pr_cont("%lu*%lukB ", nr[order], K(1UL << order));
			if (nr[order]) {
				// Bit i selects letter i of the string, so the letters must follow the order of
				// the migrate types. Bits 0 and 2 print as (UE); the extra byte holds the
				// terminator.
				char tmp[MIGRATE_TYPES + 1];
				char *p = tmp;
				for (int i = 0; i < MIGRATE_TYPES; i++)
					if (types[order] & (1 << i))
						*p++ = "UMEHCI"[i];
				*p = '\0';
				pr_cont("(%s) ", tmp);
			}
		}
		pr_cont("= %lukB\n", K(total));
	}

	printk("%ld total pagecache pages\n", (long)global_node_page_state(NR_FILE_PAGES));

	unsigned long ram = 0, reserved = 0, highmem = 0;
	// These totals cover every populated zone, regardless of max_zone_idx.
	for_each_populated_zone(zone)
	{
		ram += zone->present_pages;
		// Present pages that the allocator does not manage count as reserved.
		reserved += zone->present_pages - zone_managed_pages(zone);
		// The movable zone counts as high memory only when its pages are taken from ZONE_HIGHMEM.
		if (is_highmem(zone) || (zone_idx(zone) == ZONE_MOVABLE && movable_zone == ZONE_HIGHMEM))
			highmem += zone->present_pages;
	}
	printk("%lu pages RAM\n", ram);
	printk("%lu pages HighMem/MovableOnly\n", highmem);
	printk("%lu pages reserved\n", reserved);
	printk("%lu pages cma reserved\n", totalcma_pages);
}

void si_meminfo(struct sysinfo *val)
{
	val->totalram = totalram_pages();
	val->sharedram = global_node_page_state(NR_SHMEM);
	val->freeram = global_zone_page_state(NR_FREE_PAGES);
	val->bufferram = 0; // block-device caches: none until the block layer lands
	// Free high memory is a part of freeram, not an addition to it.
	unsigned long freehigh = 0;
	struct zone *zone;
	for_each_populated_zone(zone)
		if (is_highmem(zone))
			freehigh += zone_page_state(zone, NR_FREE_PAGES);
	val->totalhigh = totalhigh_pages();
	val->freehigh = freehigh;
	// The memory amounts above are in pages, and this unit lets a reader convert them to bytes.
	val->mem_unit = PAGE_SIZE;
}

long si_mem_available(void)
{
	unsigned long wmark_low = 0;
	struct zone *zone;
	for_each_zone(zone)
		wmark_low += low_wmark_pages(zone);
	// Signed arithmetic matters here, because the reserves can exceed the free pages and leave a
	// negative start value.
	long available = (long)global_zone_page_state(NR_FREE_PAGES) - (long)totalreserve_pages;
	long pagecache = (long)(global_node_page_state(NR_ACTIVE_FILE) + global_node_page_state(NR_INACTIVE_FILE));
	// Not all page cache can be given up, so the smaller of half the cache and the summed low
	// watermarks is held back. With watermarks of 1000 pages, a cache of 10000 adds 9000, while a
	// cache of 1200 adds 600.
	available += pagecache - min(pagecache / 2, (long)wmark_low);
	long reclaimable = (long)(global_node_page_state_pages(NR_SLAB_RECLAIMABLE_B) +
				  global_node_page_state(NR_KERNEL_MISC_RECLAIMABLE));
	// Reclaimable kernel memory gets the same discount as the page cache.
	available += reclaimable - min(reclaimable / 2, (long)wmark_low);
	// A shortfall is reported as 0, so callers do not see a negative amount.
	return available < 0 ? 0 : available;
}

KERNEL_END
