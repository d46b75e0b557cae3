// The identity map: a first-level table in which the code that turns the
// MMU on and off is mapped at its physical address, for starting CPUs.
#include "asm/mmu_context.h"
#include "asm/pgtable.h"
#include "asm/sections.h"
#include "asm/setup.h"
#include "asm/procinfo.h"
#include "asm/tlbflush.h"
#include "asm/cacheflush.h"
#include "morva/mm.h"
#include "morva/init.h"
#include "morva/string.h"
#include "morva/printk.h"
#include "morva/errno.h"

KERNEL_BEGIN

pgd_t *idmap_pgd;
u64 arch_phys_to_idmap_offset __ro_after_init;

unsigned long __virt_to_idmap(unsigned long x)
{
	u64 a = kernel_lowmem_pa(x) + arch_phys_to_idmap_offset;
	if (arch_phys_to_idmap_offset && a > 0xffffffffULL)
		return ~0UL;
	return (unsigned long)a;
}

constexpr pmdval_t IDMAP_SECT = PMD_TYPE_SECT | PMD_SECT_AF;
static_assert(IDMAP_SECT == 0x401);

// One GiB step: a table of our own (a copy of the kernel's, whose section
// entries stay), then the identity sections.
static bool idmap_add_pmd(pgd_t *pgd, unsigned long addr, unsigned long end, pmdval_t prot)
{
	pgdval_t e = entry_read(pgd);
	pmd_t *pmd;
	if (pmd_none(e) || (e & L_PGD_SWAPPER)) {
		pmd = (pmd_t *)get_zeroed_page(GFP_KERNEL);
		if (!pmd) {
			pr_warn("Failed to allocate identity pmd.\n");
			return false;
		}
		if (!pmd_none(e))
			memcpy(pmd, entry_table(e), PTRS_PER_PMD * sizeof(pmd_t));
		entry_write(pgd, __pa(pmd) | PMD_TYPE_TABLE);
		flush_pmd_entry(pgd);
		pmd += pmd_index(addr);
	} else {
		pmd = pmd_offset(pgd, addr);
	}
	addr &= PMD_MASK;
	do {
		entry_write(pmd, (pmdval_t)addr | prot);
		flush_pmd_entry(pmd);
		addr += SECTION_SIZE;
	} while (pmd++, addr - 1 < end - 1);
	return true;
}

static void identity_mapping_add(pgd_t *pgd, unsigned long start, unsigned long stop)
{
	unsigned long addr = __virt_to_idmap(start), end = __virt_to_idmap(stop);
	pr_info("Setting up static identity map for 0x%lx - 0x%lx\n", addr, end);
	pgd += pgd_index(addr);
	do {
		unsigned long next = pgd_addr_end(addr, end);
		if (!idmap_add_pmd(pgd, addr, next, IDMAP_SECT))
			return;
		addr = next;
	} while (pgd++, addr != end);
}

int init_static_idmap(void)
{
	idmap_pgd = pgd_alloc(&init_mm);
	if (!idmap_pgd)
		return -ENOMEM;
	const struct image_layout img = kernel_image();
	identity_mapping_add(idmap_pgd, img.idmap_start, img.idmap_end);
	if (!(elf_hwcap & HWCAP_LPAE))
		v7_flush_kern_cache_louis();
	return 0;
}
// Runs as an early initcall once start-up reaches the initcalls (with the
// scheduler services its allocations need in the image).

KERNEL_END
