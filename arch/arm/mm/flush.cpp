// Data and instruction cache coherency for pages the kernel writes and user
// space may execute. The data cache of these processors does not alias:
// kernel writes to page-cache pages only clear the page's arch_1 flag
// ("clean in the data cache"); the clean happens once, when an executable
// user entry for the page is installed.
#include "morva/percpu.h"
#include "asm/cacheflush.h"
#include "asm/pgtable.h"
#include "asm/tlbflush.h"
#include "asm/setup.h"
#include "asm/mmu.h"
#include "morva/mm.h"
#include "morva/mm_fault.h"
#include "morva/mm_types_min.h"
#include "morva/string.h"

KERNEL_BEGIN

static bool cache_is_vipt_nonaliasing(void) { return cacheid & CACHEID_VIPT_NONALIASING; }
static bool icache_is_vivt_asid_tagged(void) { return cacheid & CACHEID_ASID_TAGGED; }

void __flush_icache_all(void)
{
	if (tlb_flag(TLB_V7_UIS_FULL))
		__tlb_op(ic_inv_all_is, 0);
	else
		__tlb_op(ic_inv_all, 0);
	tlb_dsb_st();
}

void __flush_dcache_folio(struct address_space *mapping, struct folio *folio)
{
	struct page *page = &folio->page;
	if (!PageHighMem(page)) {
		v7_flush_kern_dcache_area(folio_address(folio), PAGE_SIZE << folio_order(folio));
		return;
	}
	// High memory: a page at a time through a temporary mapping.
	for (long i = 0; i < folio_nr_pages(folio); i++) {
		void *addr = kmap_local_page(page + i);
		v7_flush_kern_dcache_area(addr, PAGE_SIZE);
		kunmap_local(addr);
	}
}

static bool folio_is_zero(struct folio *folio) { return empty_zero_page && &folio->page == empty_zero_page; }

void flush_dcache_folio(struct folio *folio)
{
	if (folio_is_zero(folio))
		return;
	if (cache_is_vipt_nonaliasing()) {
		if (folio_test_arch_1(folio))
			folio_clear_arch_1(folio);
		return;
	}
	unsigned long m = (unsigned long)folio->mapping;
	struct address_space *mapping = (m & PAGE_MAPPING_ANON) ? nullptr : folio->mapping;
	if (mapping && atomic_read(&folio->_mapcount) < 0) {
		folio_clear_arch_1(folio);
	} else {
		__flush_dcache_folio(mapping, folio);
		if (mapping)
			__flush_icache_all();
		folio_set_arch_1(folio);
	}
}

void flush_dcache_page(struct page *page)
{
	flush_dcache_folio(page_folio(page));
}

void __sync_icache_dcache(pte_t pteval)
{
	const bool exec = !(pteval & L_PTE_XN);
	if (cache_is_vipt_nonaliasing() && !exec)
		return;
	unsigned long pfn = pte_pfn(pteval);
	if (!pfn_valid(pfn))
		return;
	struct folio *folio = page_folio(pfn_to_page(pfn));
	if (PageReserved(&folio->page))
		return;
	if (!folio_test_arch_1(folio) && !test_and_set_bit(PG_arch_1, &folio->flags)) {
		unsigned long m = (unsigned long)folio->mapping;
		__flush_dcache_folio((m & PAGE_MAPPING_ANON) ? nullptr : folio->mapping, folio);
	}
	if (exec)
		__flush_icache_all();
}

void __flush_anon_page(struct vm_area_struct *vma, struct page *page, unsigned long uaddr)
{
	// Nothing aliases on a non-aliasing data cache.
}

// VIVT and aliasing VIPT data caches may hold lines under the old alias.
static bool cache_aliases(void) { return cacheid & (CACHEID_VIVT | CACHEID_VIPT_ALIASING); }

void flush_cache_vmap(unsigned long, unsigned long)
{
	if (cache_aliases())
		flush_cache_all();
	else
		tlb_dsb_st();
}

void flush_cache_vunmap(unsigned long, unsigned long)
{
	if (cache_aliases())
		flush_cache_all();
}

void flush_cache_range(struct vm_area_struct *vma, unsigned long start, unsigned long end)
{
	if (vma->vm_flags & VM_EXEC)
		__flush_icache_all();
}

void flush_cache_pages(struct vm_area_struct *vma, unsigned long uaddr, unsigned long pfn, unsigned int nr)
{
	if ((vma->vm_flags & VM_EXEC) && icache_is_vivt_asid_tagged())
		__flush_icache_all();
}

// A debugger's write into another task's page: executable areas need the
// written bytes coherent for instruction fetch.
void copy_to_user_page(struct vm_area_struct *vma, struct page *page, unsigned long uaddr, void *dst,
                       const void *src, unsigned long len)
{
	memcpy(dst, src, len);
	if (vma->vm_flags & VM_EXEC)
		v7_coherent_kern_range((unsigned long)dst, (unsigned long)dst + len);
}

void flush_uprobe_xol_access(struct page *page, unsigned long uaddr, void *kaddr, unsigned long len)
{
	v7_coherent_kern_range((unsigned long)kaddr, (unsigned long)kaddr + len);
}

KERNEL_END
