// DMA mapping for the ARM cache model: the boot-time remap of the
// contiguous DMA areas, whose pages must be able to change attributes and
// so cannot stay under section mappings.
#include "asm/mmu.h"
#include "asm/pgtable.h"
#include "asm/tlbflush.h"
#include "morva/init.h"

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

KERNEL_END
