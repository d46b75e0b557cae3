// Temporary per-CPU mappings of high-memory pages: 16 fixmap slots per CPU,
// used as a stack (a mapping made in an interrupt is undone before it
// returns). Low-memory pages are their linear address.
#include "morva/percpu.h"
#include "asm/fixmap.h"
#include "asm/pgtable.h"
#include "asm/mmu.h"
#include "asm/tlbflush.h"
#include "morva/mm.h"
#include "morva/mm_types_min.h"
#include "morva/smp.h"
#include "morva/bug.h"
#include "asm/irqflags.h"

KERNEL_BEGIN

constexpr int KM_MAX_IDX = 16;
static DEFINE_PER_CPU(int, kmap_local_idx);

static pte_t *kmap_pte(unsigned long vaddr) { return pte_offset_kernel(pmd_off_k(vaddr), vaddr); }

void *kmap_local_page(struct page *page)
{
	if (!PageHighMem(page))
		return page_address(page);
	unsigned long flags = arch_local_irq_save();
	int idx = __this_cpu_inc_return(kmap_local_idx) - 1;
	BUG_ON(idx >= KM_MAX_IDX);
	unsigned long vaddr = __fix_to_virt(FIX_KMAP_BEGIN + (unsigned int)idx + KM_MAX_IDX * (unsigned int)smp_processor_id());
	set_pte_ext(kmap_pte(vaddr), pfn_pte(page_to_pfn(page), pgprot_kernel | L_PTE_XN), 0);
	local_flush_tlb_kernel_page(vaddr);
	arch_local_irq_restore(flags);
	return (void *)vaddr;
}

void kunmap_local(const void *addr)
{
	unsigned long vaddr = (unsigned long)addr & PAGE_MASK;
	if (vaddr < __fix_to_virt(FIX_KMAP_END) || vaddr > __fix_to_virt(FIX_KMAP_BEGIN))
		return; // a linear address
	unsigned long flags = arch_local_irq_save();
	__this_cpu_dec(kmap_local_idx);
	entry_write(kmap_pte(vaddr), 0);
	local_flush_tlb_kernel_page(vaddr);
	arch_local_irq_restore(flags);
}

KERNEL_END
