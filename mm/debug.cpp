// Descriptions of pages for reports: the page dump and the memory summary.
#include "internal.h"
#include "morva/printk.h"

KERNEL_BEGIN

void dump_page(const struct page *page, const char *reason)
{
	struct folio *folio = page_folio_inline(page);
	unsigned long pfn = page_to_pfn(page);
	pr_warn("page: refcount:%d mapcount:%d mapping:%p index:%#lx pfn:%#lx\n", page_ref_count(&folio->page),
		page_has_type(page) ? 0 : atomic_read(&page->_mapcount) + 1, page->mapping, page->index, pfn);
	if (PageTail(page))
		pr_warn("head: order:%u pfn:%#lx\n", folio_order(folio), page_to_pfn(&folio->page));
	int t = page_get_type(page);
	if (t >= 0 && page_type_names[t - PGTY_buddy])
		pr_warn("page_type: %x(%s)\n", page->page_type >> 24, page_type_names[t - PGTY_buddy]);
	pr_warn("flags: %#lx(%pGp)\n", page->flags, &page->flags);
	if (reason)
		pr_warn("page dumped because: %s\n", reason);
}

void __show_mem(unsigned int filter, void *nodemask, int max_zone_idx)
{
	pr_info("Mem-Info:\n");
	struct zone *zone;
	for_each_populated_zone(zone)
	{
		if (zone_idx(zone) > max_zone_idx)
			continue;
		pr_info("Node 0 %s free:%lukB min:%lukB low:%lukB high:%lukB present:%lukB managed:%lukB\n", zone->name,
			zone_page_state(zone, NR_FREE_PAGES) << 2, min_wmark_pages(zone) << 2,
			low_wmark_pages(zone) << 2, high_wmark_pages(zone) << 2, zone->present_pages << 2,
			zone_managed_pages(zone) << 2);
	}
}

KERNEL_END
