// Page fragments: a cache hands out pieces of one backing block, counting
// its references in bulk (pagecnt_bias) so each piece costs no atomic.
#include "internal.h"
#include "morva/page_frag.h"

KERNEL_BEGIN

#define PAGE_FRAG_CACHE_MAX_ORDER 3
#define PAGE_FRAG_CACHE_MAX_SIZE (PAGE_SIZE << PAGE_FRAG_CACHE_MAX_ORDER)

static struct page *__page_frag_cache_refill(struct page_frag_cache *nc, gfp_t gfp_mask)
{
	gfp_t gfp = gfp_mask;
	gfp_mask = (gfp_mask & ~__GFP_DIRECT_RECLAIM) | __GFP_COMP | __GFP_NOWARN | __GFP_NORETRY | __GFP_NOMEMALLOC;
	struct page *page = alloc_pages(gfp_mask, PAGE_FRAG_CACHE_MAX_ORDER);
	nc->size = page ? (u16)PAGE_FRAG_CACHE_MAX_SIZE : (u16)PAGE_SIZE;
	if (unlikely(!page))
		page = alloc_pages(gfp, 0);
	nc->va = page ? page_address(page) : nullptr;
	return page;
}

void __page_frag_cache_drain(struct page *page, unsigned int count)
{
	if (page_ref_sub_and_test(page, (int)count))
		free_unref_page(page, compound_order(page));
}

void page_frag_cache_drain(struct page_frag_cache *nc)
{
	if (!nc->va)
		return;
	__page_frag_cache_drain(virt_to_page(nc->va), nc->pagecnt_bias);
	nc->va = nullptr;
}

void *__page_frag_alloc_align(struct page_frag_cache *nc, unsigned int fragsz, gfp_t gfp_mask, unsigned int align_mask)
{
	unsigned int size = PAGE_SIZE;
	struct page *page;
	// The cache's offset is 16 bits: compute in a signed int so that a
	// fragment larger than what is left reads as negative.
	int offset;

	if (unlikely(!nc->va)) {
refill:
		page = __page_frag_cache_refill(nc, gfp_mask);
		if (!page)
			return nullptr;
		size = nc->size;
		page_ref_add(page, PAGE_FRAG_CACHE_MAX_SIZE);
		nc->pfmemalloc = page_is_pfmemalloc(page);
		nc->pagecnt_bias = PAGE_FRAG_CACHE_MAX_SIZE + 1;
		nc->offset = (u16)size;
		offset = (int)size - (int)fragsz;
		if (unlikely(offset < 0))
			return nullptr;
		goto got;
	}

	size = nc->size;
	offset = (int)nc->offset - (int)fragsz;
	if (unlikely(offset < 0)) {
		page = virt_to_page(nc->va);
		if (!page_ref_sub_and_test(page, (int)nc->pagecnt_bias))
			goto refill;
		if (unlikely(nc->pfmemalloc)) {
			free_unref_page(page, compound_order(page));
			goto refill;
		}
		// Every fragment came back: reuse the block from the top.
		set_page_count(page, PAGE_FRAG_CACHE_MAX_SIZE + 1);
		nc->pagecnt_bias = PAGE_FRAG_CACHE_MAX_SIZE + 1;
		offset = (int)size - (int)fragsz;
		if (unlikely(offset < 0)) {
			// A fragment larger than the block: nothing is handed out.
			nc->offset = (u16)size;
			return nullptr;
		}
	}
got:
	nc->pagecnt_bias--;
	offset &= (int)align_mask;
	nc->offset = (u16)offset;
	return (char *)nc->va + offset;
}

void page_frag_free(void *addr)
{
	struct page *page = compound_head(virt_to_page(addr));
	if (unlikely(page_ref_dec_and_test(page)))
		free_unref_page(page, compound_order(page));
}

KERNEL_END
