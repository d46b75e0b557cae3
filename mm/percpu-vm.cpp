// Dynamic per-CPU chunks in the vmalloc area: a chunk is one congruent set
// of areas (one per unit group, at the first chunk's distances), its pages
// allocated and mapped for every possible CPU as they are populated. Each
// page records its chunk, for the address-to-chunk lookup.
#include "percpu-internal.h"
#include "morva/vmalloc.h"
#include "morva/mm.h"
#include "morva/cpumask.h"
#include "morva/errno.h"
#include "asm/pgtable.h"
#include "asm/cacheflush.h"
#include "asm/tlbflush.h"

KERNEL_BEGIN

static int pcpu_vm_create(struct pcpu_chunk *chunk, gfp_t)
{
	struct vm_struct **vms =
		pcpu_get_vm_areas(pcpu_group_offsets, pcpu_group_sizes, pcpu_nr_groups, (size_t)pcpu_atom_size);
	if (!vms)
		return -ENOMEM;
	chunk->data = vms;
	chunk->base_addr = static_cast<char *>(vms[0]->addr) - pcpu_group_offsets[0];
	return 0;
}

static void pcpu_vm_destroy(struct pcpu_chunk *chunk)
{
	pcpu_free_vm_areas(static_cast<struct vm_struct **>(chunk->data), pcpu_nr_groups);
	chunk->data = nullptr;
}

// Unmaps and frees pages [page_start, page_end) of every CPU's unit; no TLB flush.
static void pcpu_vm_depopulate(struct pcpu_chunk *chunk, int page_start, int page_end)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		for (int i = page_start; i < page_end; i++) {
			unsigned long addr = pcpu_chunk_addr(chunk, cpu, i);
			struct page *page = vmalloc_to_page((void *)addr);
			if (!page)
				continue;
			vunmap_range_noflush(addr, addr + PAGE_SIZE);
			page->private_ = 0;
			__free_pages(page, 0);
		}
	}
}

static int pcpu_vm_populate(struct pcpu_chunk *chunk, int page_start, int page_end, gfp_t gfp)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		for (int i = page_start; i < page_end; i++) {
			unsigned long addr = pcpu_chunk_addr(chunk, cpu, i);
			struct page *page = alloc_pages_node(0, gfp | __GFP_HIGHMEM, 0);
			if (!page || vmap_pages_range_noflush(addr, addr + PAGE_SIZE, PAGE_KERNEL, &page, PAGE_SHIFT)) {
				if (page)
					__free_pages(page, 0);
				pcpu_vm_depopulate(chunk, page_start, page_end);
				return -ENOMEM;
			}
			page->private_ = (unsigned long)chunk;
		}
		flush_cache_vmap(pcpu_chunk_addr(chunk, cpu, page_start), pcpu_chunk_addr(chunk, cpu, page_end));
	}
	return 0;
}

static void pcpu_vm_flush_tlb(struct pcpu_chunk *chunk, int page_start, int page_end)
{
	unsigned long start = ~0UL, end = 0;
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		unsigned long s = pcpu_chunk_addr(chunk, cpu, page_start), e = pcpu_chunk_addr(chunk, cpu, page_end);
		if (s < start)
			start = s;
		if (e > end)
			end = e;
	}
	flush_tlb_kernel_range(start, end);
}

static struct pcpu_chunk *pcpu_vm_addr_to_chunk(void *addr)
{
	struct page *page = is_vmalloc_addr(addr) ? vmalloc_to_page(addr) : nullptr;
	return page ? reinterpret_cast<struct pcpu_chunk *>(page->private_) : nullptr;
}

static phys_addr_t pcpu_vm_addr_to_phys(void *addr)
{
	struct page *page = vmalloc_to_page(addr);
	return page ? page_to_phys(page) + ((unsigned long)addr & ~PAGE_MASK) : 0;
}

const struct pcpu_chunk_backend pcpu_vm_backend = {pcpu_vm_create,	pcpu_vm_destroy,       pcpu_vm_populate,
						   pcpu_vm_depopulate, pcpu_vm_flush_tlb,     pcpu_vm_addr_to_chunk,
						   pcpu_vm_addr_to_phys};

KERNEL_END
