// DMA mapping for the ARM cache model: the boot-time remap of the
// contiguous DMA areas, whose pages must be able to change attributes and
// so cannot stay under section mappings, and the pool of coherent memory
// for callers that cannot sleep.
#include "asm/cacheflush.h"
#include "asm/mmu.h"
#include "asm/pgtable.h"
#include "asm/tlbflush.h"
#include "morva/cmdline.h"
#include "morva/errno.h"
#include "morva/genalloc.h"
#include "morva/gfp.h"
#include "morva/highmem.h"
#include "morva/init.h"
#include "morva/mm.h"
#include "morva/printk.h"
#include "morva/slab.h"
#include "morva/string.h"
#include "morva/vmalloc.h"

KERNEL_BEGIN

struct dma_contig_early_reserve {
	phys_addr_t base;
	unsigned long size;
};

constexpr int MAX_CMA_AREAS = 7;
static struct dma_contig_early_reserve dma_mmu_remap[MAX_CMA_AREAS] __initdata;
static int dma_mmu_remap_num __initdata;

__init void dma_contiguous_early_fixup(phys_addr_t base, unsigned long size)
{
	if (dma_mmu_remap_num >= MAX_CMA_AREAS)
		return;
	dma_mmu_remap[dma_mmu_remap_num].base = base;
	dma_mmu_remap[dma_mmu_remap_num].size = size;
	dma_mmu_remap_num++;
}

__init void dma_contiguous_remap(void)
{
	for (int i = 0; i < dma_mmu_remap_num; i++) {
		phys_addr_t start = dma_mmu_remap[i].base;
		phys_addr_t end = start + dma_mmu_remap[i].size;
		if (end > arm_lowmem_limit)
			end = arm_lowmem_limit;
		if (start >= end)
			continue;
		struct map_desc map = {kernel_lowmem_va(start), (unsigned long)(start >> PAGE_SHIFT),
		                       (unsigned long)(end - start), MEMTYPE_MEMORY_DMA_READY};
		// Drop the section mappings over the range, then map it by pages.
		for (unsigned long addr = map.virtual_ & PMD_MASK; addr < map.virtual_ + map.length; addr += PMD_SIZE)
			pmd_clear(pmd_off_k(addr));
		flush_tlb_kernel_range(map.virtual_, map.virtual_ + map.length);
		iotable_init(&map, 1);
	}
}

// Whether the device is coherent with the caches (a coherent one needs no
// cache maintenance of its buffers).
enum { NORMAL = 0, COHERENT = 1 };

// Coherent buffers: normal memory, non-cacheable (attribute index 1,
// bufferable), never executable.
static pgprot_t dma_coherent_prot(void) { return (PAGE_KERNEL & ~L_PTE_MT_MASK) | L_PTE_MT_BUFFERABLE; }

// Zeroes a fresh buffer and, for a device that is not coherent, pushes it
// out of the data cache so no dirty line lands on the device's data later.
// High-memory pages are done one at a time through a local mapping.
static void __dma_clear_buffer(struct page *page, size_t size, int coherent_flag)
{
	if (PageHighMem(page)) {
		for (; size; page++) {
			size_t n = size < PAGE_SIZE ? size : PAGE_SIZE;
			void *ptr = kmap_local_page(page);
			memset(ptr, 0, n);
			if (coherent_flag != COHERENT)
				v7_dma_flush_range(ptr, static_cast<char *>(ptr) + n);
			kunmap_local(ptr);
			size -= n;
		}
		return;
	}
	void *ptr = page_address(page);
	memset(ptr, 0, size);
	if (coherent_flag != COHERENT)
		v7_dma_flush_range(ptr, static_cast<char *>(ptr) + size);
}

// size (whole pages) as single pages from one block of the next power of
// two; the pages past size go back at once. Cleared.
static struct page *__dma_alloc_buffer(struct device *dev, size_t size, gfp_t gfp, int coherent_flag)
{
	unsigned int order = get_order(size);
	struct page *page = alloc_pages(gfp, order);
	if (!page)
		return nullptr;
	split_page(page, order);
	for (struct page *p = page + (size >> PAGE_SHIFT), *e = page + (1u << order); p < e; p++)
		__free_page(p);
	__dma_clear_buffer(page, size, coherent_flag);
	return page;
}

static void __dma_free_buffer(struct page *page, size_t size)
{
	for (struct page *e = page + (size >> PAGE_SHIFT); page < e; page++)
		__free_page(page);
}

// Pages from the allocator mapped once more in the vmalloc area with prot.
static void *__alloc_remap_buffer(size_t size, gfp_t gfp, pgprot_t prot, struct page **ret_page)
{
	struct page *page = __dma_alloc_buffer(nullptr, size, gfp, NORMAL);
	if (!page)
		return nullptr;
	unsigned int count = (unsigned int)(size >> PAGE_SHIFT);
	struct page **pages = static_cast<struct page **>(kmalloc_array(count, sizeof(*pages), GFP_KERNEL));
	void *ptr = nullptr;
	if (pages) {
		for (unsigned int i = 0; i < count; i++)
			pages[i] = page + i;
		ptr = vmap(pages, count, VM_DMA_COHERENT, prot);
		kfree(pages);
	}
	if (!ptr) {
		__dma_free_buffer(page, size);
		return nullptr;
	}
	*ret_page = page;
	return ptr;
}

constexpr size_t DEFAULT_DMA_COHERENT_POOL_SIZE = 256u << 10;
size_t atomic_pool_size __initdata = DEFAULT_DMA_COHERENT_POOL_SIZE;
struct gen_pool *atomic_pool __ro_after_init;

// "coherent_pool=SIZE" (K, M, G suffixes).
__init int early_coherent_pool(char *p)
{
	atomic_pool_size = (size_t)memparse(p, &p);
	return 0;
}
early_param("coherent_pool", early_coherent_pool);

// One buffer, taken at boot, from which non-sleeping callers get coherent
// memory. There are no contiguous DMA areas on this system, so the buffer
// comes from the DMA zone and is mapped in the vmalloc area.
__init int atomic_pool_init(void)
{
	struct page *page = nullptr;
	void *ptr = nullptr;

	atomic_pool = gen_pool_create(PAGE_SHIFT, -1);
	if (atomic_pool) {
		ptr = __alloc_remap_buffer(PAGE_ALIGN(atomic_pool_size), GFP_KERNEL | GFP_DMA, dma_coherent_prot(), &page);
		if (ptr && !gen_pool_add_virt(atomic_pool, (unsigned long)ptr, page_to_phys(page), atomic_pool_size, -1)) {
			gen_pool_set_algo(atomic_pool, gen_pool_first_fit_order_align, nullptr);
			pr_info("DMA: preallocated %zu KiB pool for atomic coherent allocations\n", atomic_pool_size / 1024);
			return 0;
		}
		// A buffer the pool could not take goes back.
		if (ptr) {
			vunmap(ptr);
			__dma_free_buffer(page, PAGE_ALIGN(atomic_pool_size));
		}
		gen_pool_destroy(atomic_pool);
		atomic_pool = nullptr;
	}
	pr_err("DMA: failed to allocate %zu KiB pool for atomic coherent allocation\n", atomic_pool_size / 1024);
	return -ENOMEM;
}
postcore_initcall(atomic_pool_init);

KERNEL_END
