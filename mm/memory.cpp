// Page-table growth of the kernel's own address space: last-level tables
// allocated on demand under a second-level entry and installed unless
// another CPU installed one first.
#include "morva/mm.h"
#include "morva/gfp.h"
#include "morva/errno.h"
#include "morva/guard.h"
#include "morva/spinlock.h"
#include "asm/pgtable.h"
#include "asm/proc-fns.h"
#include "asm/tlbflush.h"
#include "asm/barrier.h"

KERNEL_BEGIN

// Serialises installations into the kernel's tables (init_mm's table lock).
static DEFINE_SPINLOCK(init_mm_table_lock);

int __pte_alloc_kernel(pmd_t *pmd)
{
	struct page *page = alloc_page(GFP_KERNEL | __GFP_ZERO | __GFP_COMP);
	if (!page)
		return -ENOMEM;
	void *table = page_address(page);
	// The table walker may not snoop the cache: it must see the zeros.
	cpu_v7_dcache_clean_area(table, (int)PAGE_SIZE);
	{
		spin_guard g(&init_mm_table_lock);
		if (pmd_none(entry_read(pmd))) {
			smp_wmb();
			entry_write(pmd, __pa(table) | PMD_TYPE_TABLE);
			flush_pmd_entry(pmd);
			page = nullptr;
		}
	}
	if (page)
		__free_pages(page, 0);
	return 0;
}

KERNEL_END
