// First-level tables of address spaces: four entries, the last a copy of
// the kernel's (marked shared, so never freed with the address space).
#include "asm/mmu_context.h"
#include "asm/pgtable.h"
#include "asm/proc-fns.h"
#include "asm/cputype.h"
#include "asm/tlbflush.h"
#include "morva/slab.h"
#include "morva/mm.h"
#include "morva/string.h"
#include "morva/printk.h"
#include "morva/bug.h"

KERNEL_BEGIN

constexpr size_t PGD_BYTES = PTRS_PER_PGD * sizeof(pgd_t);
static_assert(PGD_BYTES == 32);

// A zeroed table page, counted against the address space.
static u64 *table_alloc(struct mm_struct *mm)
{
	u64 *t = (u64 *)get_zeroed_page(GFP_KERNEL);
	if (t)
		atomic_long_add((long)PAGE_SIZE, &mm->pgtables_bytes);
	return t;
}

static void table_free(struct mm_struct *mm, u64 *t)
{
	BUG_ON((unsigned long)t & ~PAGE_MASK);
	atomic_long_sub((long)PAGE_SIZE, &mm->pgtables_bytes);
	free_page((unsigned long)t);
}

static void install_table(u64 *entry, u64 *table)
{
	entry_write(entry, __pa(table) | PMD_TYPE_TABLE);
	clean_pmd_entry(entry);
}

pgd_t *pgd_alloc(struct mm_struct *mm)
{
	pgd_t *new_pgd = (pgd_t *)kmalloc(PGD_BYTES, GFP_KERNEL);
	if (!new_pgd)
		return nullptr;
	memset(new_pgd, 0, 3 * sizeof(pgd_t));
	entry_write(&new_pgd[3], entry_read(&init_mm.pgd[3]));
	cpu_dcache_clean_area(new_pgd, (int)PGD_BYTES);

	// The 2-3 GiB range (modules, persistent high-memory mappings).
	u64 *pmd2 = table_alloc(mm);
	if (!pmd2)
		goto no_pmd2;
	install_table(&new_pgd[pgd_index(MODULES_VADDR)], pmd2);

	if (!(get_cr() & CR_V)) {
		// Low vectors: the vectors and stubs pages at 0 in every address space.
		u64 *pmd0 = table_alloc(mm);
		if (!pmd0)
			goto no_pmd0;
		u64 *pte0 = table_alloc(mm);
		if (!pte0) {
			table_free(mm, pmd0);
			goto no_pmd0;
		}
		install_table(&new_pgd[0], pmd0);
		install_table(&pmd0[0], pte0);
		pte_t *kpte = pte_offset_kernel(pmd_off_k(0), 0);
		set_pte_ext(&pte0[0], entry_read(&kpte[0]), 0);
		set_pte_ext(&pte0[1], entry_read(&kpte[1]), 0);
	}
	return new_pgd;

no_pmd0:
	entry_write(&new_pgd[pgd_index(MODULES_VADDR)], 0);
	table_free(mm, pmd2);
no_pmd2:
	kfree(new_pgd);
	return nullptr;
}

void pgd_free(struct mm_struct *mm, pgd_t *pgd)
{
	if (!pgd)
		return;
	// The low-vectors tables under entry 0.
	pgdval_t e0 = entry_read(&pgd[0]);
	if (pmd_table(e0) && !(e0 & L_PGD_SWAPPER)) {
		u64 *pmd = entry_table(e0);
		pmdval_t p0 = entry_read(&pmd[0]);
		if (pmd_table(p0)) {
			entry_write(&pmd[0], 0);
			table_free(mm, entry_table(p0));
		} else if (!pmd_none(p0)) {
			pr_err("pgd_free: bad pmd %016llx\n", (unsigned long long)p0);
			entry_write(&pmd[0], 0);
		}
		entry_write(&pgd[0], 0);
		table_free(mm, pmd);
	}
	for (unsigned int i = 0; i < PTRS_PER_PGD; i++) {
		pgdval_t e = entry_read(&pgd[i]);
		if (pmd_none(e) || (e & L_PGD_SWAPPER) || !pmd_table(e))
			continue;
		entry_write(&pgd[i], 0);
		clean_pmd_entry(&pgd[i]);
		table_free(mm, entry_table(e));
	}
	kfree(pgd);
}

KERNEL_END
