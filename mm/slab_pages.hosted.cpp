// Hosted build only: the slab layer's page services out of line, as the
// page allocator's. Weak, so that a test program whose slab must outlive the
// page allocator of each test links a page source of the test tree instead.
#include "morva/slab_types.h"

KERNEL_BEGIN

[[gnu::weak]] struct page *slab_alloc_pages(gfp_t gfp, unsigned int order) { return alloc_pages(gfp, order); }
[[gnu::weak]] void slab_free_pages(struct page *page, unsigned int order) { __free_pages(page, order); }
[[gnu::weak]] void *slab_page_address(const struct page *page) { return page_address(page); }
[[gnu::weak]] struct folio *slab_virt_to_folio(const void *addr)
{
	return page_folio_inline(pfn_to_page(virt_to_pfn(addr)));
}
[[gnu::weak]] unsigned int slab_folio_order(const struct folio *folio) { return folio_order(folio); }

KERNEL_END
