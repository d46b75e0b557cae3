// Page fragments: small pieces carved from a cached 32 KiB (or 4 KiB) block.
#pragma once
#include "morva/mm_types.h"
#include "morva/gfp.h"

// Both inline allocators end in __page_frag_alloc_align and differ only in the alignment mask they
// pass.
KERNEL_BEGIN

void *__page_frag_alloc_align(struct page_frag_cache *nc, unsigned int fragsz, gfp_t gfp_mask, unsigned int align_mask);
void page_frag_free(void *addr);
void __page_frag_cache_drain(struct page *page, unsigned int count);
void page_frag_cache_drain(struct page_frag_cache *nc);

// Only clears the pointer: a block the cache still holds is not released here.
inline void page_frag_cache_init(struct page_frag_cache *nc) { nc->va = nullptr; }
inline void *page_frag_alloc(struct page_frag_cache *nc, unsigned int fragsz, gfp_t gfp_mask)
{
	return __page_frag_alloc_align(nc, fragsz, gfp_mask, ~0u);
}
inline void *page_frag_alloc_align(struct page_frag_cache *nc, unsigned int fragsz, gfp_t gfp_mask,
				   unsigned int align)
{
	// Negating a power of two gives its mask: 64 becomes 0xffffffc0. Other values give no usable
	// mask.
	return __page_frag_alloc_align(nc, fragsz, gfp_mask, -align);
}

KERNEL_END
