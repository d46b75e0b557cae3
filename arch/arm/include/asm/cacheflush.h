// Cache maintenance operation set (ARMv7).
#pragma once
#include "morva/types.h"
#include "asm/page.h"

#ifndef __ASSEMBLY__
KERNEL_BEGIN

struct cpu_cache_fns {
	void (*flush_icache_all)(void);
	void (*flush_kern_all)(void);
	void (*flush_kern_louis)(void);
	void (*flush_user_all)(void);
	void (*flush_user_range)(unsigned long start, unsigned long end, unsigned int flags);
	int (*coherent_kern_range)(unsigned long start, unsigned long end);
	int (*coherent_user_range)(unsigned long start, unsigned long end);
	void (*flush_kern_dcache_area)(void *addr, size_t size);
	void (*dma_map_area)(const void *start, size_t size, int dir);
	void (*dma_unmap_area)(const void *start, size_t size, int dir);
	void (*dma_flush_range)(const void *start, const void *end);
};
extern struct cpu_cache_fns v7_cache_fns, b15_cache_fns;

void v7_flush_icache_all(void);
void v7_flush_dcache_all(void);
void v7_flush_dcache_louis(void);
void v7_flush_kern_cache_all(void);
void v7_flush_kern_cache_louis(void);
void v7_invalidate_l1(void);
void v7_flush_user_cache_all(void);
void v7_flush_user_cache_range(unsigned long start, unsigned long end, unsigned int flags);
int v7_coherent_kern_range(unsigned long start, unsigned long end);
int v7_coherent_user_range(unsigned long start, unsigned long end);
void v7_flush_kern_dcache_area(void *addr, size_t size);
void v7_dma_map_area(const void *start, size_t size, int dir);
void v7_dma_unmap_area(const void *start, size_t size, int dir);
void v7_dma_flush_range(const void *start, const void *end);
void v7_dma_inv_range(const void *start, const void *end);
void v7_dma_clean_range(const void *start, const void *end);

struct page;
struct folio;
struct address_space;
struct vm_area_struct;
struct mm_struct;

// Whole caches.
inline void flush_cache_all(void) { v7_flush_kern_cache_all(); }
// Invalidate every instruction cache of the inner-shareable domain.
void __flush_icache_all(void);

// Around new and removed kernel mappings of the vmalloc area: caches that
// do not alias need only the entries ordered; aliasing ones are flushed.
void flush_cache_vmap(unsigned long start, unsigned long end);
void flush_cache_vunmap(unsigned long start, unsigned long end);

// Page-cache coherency: the data cache does not alias here, so kernel
// writes only mark a page as possibly dirty in the cache (page flag arch_1
// clear); the clean happens once, when an executable user entry is set.
void flush_dcache_page(struct page *page);
void flush_dcache_folio(struct folio *folio);
void __flush_dcache_folio(struct address_space *mapping, struct folio *folio);
void __sync_icache_dcache(pte_t pteval);
void __flush_anon_page(struct vm_area_struct *vma, struct page *page, unsigned long uaddr);
inline void flush_cache_mm(struct mm_struct *mm) {}
void flush_cache_range(struct vm_area_struct *vma, unsigned long start, unsigned long end);
void flush_cache_pages(struct vm_area_struct *vma, unsigned long uaddr, unsigned long pfn, unsigned int nr);
void copy_to_user_page(struct vm_area_struct *vma, struct page *page, unsigned long uaddr, void *dst,
                       const void *src, unsigned long len);
void flush_uprobe_xol_access(struct page *page, unsigned long uaddr, void *kaddr, unsigned long len);

// Clearing and copying user pages through temporary mappings.
struct cpu_user_fns {
	void (*cpu_clear_user_highpage)(struct page *page, unsigned long vaddr);
	void (*cpu_copy_user_highpage)(struct page *to, struct page *from, unsigned long vaddr,
	                               struct vm_area_struct *vma);
};
extern struct cpu_user_fns cpu_user;
extern struct cpu_user_fns v6_user_fns;
void v6_clear_user_highpage_nonaliasing(struct page *page, unsigned long vaddr);
void v6_copy_user_highpage_nonaliasing(struct page *to, struct page *from, unsigned long vaddr,
                                       struct vm_area_struct *vma);
int v6_userpage_init(void);

KERNEL_END
#endif
