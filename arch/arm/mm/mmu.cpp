// Kernel page tables at boot: the cache policy the boot tables were built
// with, and the early fixmap.
#include "asm/mmu.h"
#include "asm/fixmap.h"
#include "asm/memory.h"
#include "asm/tlbflush.h"
#include "asm/proc-fns.h"
#include "morva/init.h"
#include "morva/printk.h"
#include "morva/string.h"
#include "morva/cmdline.h"
#include "morva/errno.h"

KERNEL_BEGIN

pgprot_t pgprot_user, pgprot_kernel;

const struct cachepolicy cache_policies[5] = {
	{"uncached", 0xc, 0x00, 0x00},
	{"buffered", 0x4, 0x04, 0x04},
	{"writethrough", 0, 0x08, 0x08},
	{"writeback", 0, 0x0c, 0x0c},
	{"writealloc", 0, 0x1c, 0x1c},
};

unsigned int cachepolicy __initdata = 3;
pmdval_t initial_pmd_value __initdata;

__init void init_default_cache_policy(unsigned long pmd)
{
	initial_pmd_value = pmd;
	pmd &= PMD_ATTRINDX_MASK;
	for (unsigned int i = 0; i < 5; i++)
		if (cache_policies[i].pmd == pmd) {
			cachepolicy = i;
			return;
		}
	pr_err("ERROR: could not find cache policy\n");
}

// On ARMv6 and later the policy is fixed by the boot tables: a different
// choice is only reported.
static __init int early_cachepolicy_select(const char *p)
{
	unsigned int selected = ~0u;
	for (unsigned int i = 0; i < 5; i++) {
		size_t len = strlen(cache_policies[i].policy);
		if (p && strncmp(p, cache_policies[i].policy, len) == 0) {
			selected = i;
			break;
		}
	}
	if (selected == ~0u)
		pr_err("ERROR: unknown or unsupported cache policy\n");
	if (selected != cachepolicy)
		pr_warn("Only cachepolicy=%s supported on ARMv6 and later\n", cache_policies[cachepolicy].policy);
	return 0;
}

__init int early_cachepolicy(char *p)
{
	return early_cachepolicy_select(p);
}
early_param("cachepolicy", early_cachepolicy);

__init int early_nocache(char *p)
{
	pr_warn("nocache is deprecated; use cachepolicy=%s\n", "buffered");
	return early_cachepolicy_select("buffered");
}
early_param("nocache", early_nocache);

__init int early_nowrite(char *p)
{
	pr_warn("nowb is deprecated; use cachepolicy=%s\n", "uncached");
	return early_cachepolicy_select("uncached");
}
early_param("nowb", early_nowrite);

// Size of the vmalloc area; low memory ends where it still fits below the
// fixed mappings.
unsigned long vmalloc_size __initdata = 240 * SZ_1M;

__init int early_vmalloc(char *arg)
{
	if (!arg)
		return -EINVAL;
	unsigned long long size = memparse(arg, nullptr);
	if (size < 16 * SZ_1M) {
		size = 16 * SZ_1M;
		pr_warn("vmalloc area is too small, limiting to %luMiB\n", (unsigned long)(size >> 20));
	}
	if (size > VMALLOC_END - VMALLOC_MIN_START) {
		size = VMALLOC_END - VMALLOC_MIN_START;
		pr_warn("vmalloc area is too big, limiting to %luMiB\n", (unsigned long)(size >> 20));
	}
	vmalloc_size = (unsigned long)size;
	return 0;
}
early_param("vmalloc", early_vmalloc);

#ifdef MORVA_HOSTED
// The first-level table and its four second-level tables.
alignas(4096) pgd_t swapper_pg_dir[5 * 512];
#endif

pmd_t *pmd_off_k(unsigned long addr)
{
	// The second-level tables follow the first-level table, one per GiB.
	pmd_t *pmd = (pmd_t *)((char *)swapper_pg_dir + PAGE_SIZE * (1 + (addr >> 30)));
	return pmd + ((addr >> SECTION_SHIFT) & (PTRS_PER_PMD - 1));
}

alignas(4096) pte_t bm_pte[PTRS_PER_PTE] __section(".bss..page_aligned");

#ifdef MORVA_HOSTED
// The hosted board lets device accesses through a fixmap address reach the
// device behind it.
void hosted_iomap_fixed(unsigned long va, phys_addr_t pa, size_t size);
#endif

static void set_entry(u64 *p, u64 v)
{
	__atomic_store_n(p, v, __ATOMIC_RELAXED);
}

__init void early_fixmap_init(void)
{
	pmd_t *pmd = pmd_off_k(FIXADDR_TOP);
#ifdef MORVA_HOSTED
	// Hosted tables are never walked by hardware; the table is host memory.
	set_entry(pmd, (u64)(uintptr_t)bm_pte | PMD_TYPE_TABLE);
#else
	set_entry(pmd, (u64)__pa(bm_pte) | PMD_TYPE_TABLE);
#endif
#ifndef MORVA_HOSTED
	asm volatile("dsb ishst" : : : "memory");
#endif
	local_flush_tlb_kernel_page(FIXADDR_TOP);
}

void __set_fixmap(enum fixed_addresses idx, phys_addr_t phys, pgprot_t prot)
{
	if ((unsigned int)idx >= __end_of_fixed_addresses) {
		pr_crit("fixmap slot %u out of range\n", (unsigned int)idx);
		for (;;)
			;
	}
	unsigned long vaddr = __fix_to_virt(idx);
	// Only device mappings before the memory types exist.
	if (!pgprot_kernel && prot && prot != FIXMAP_PAGE_IO) {
		pr_warn("fixmap: slot %u: attributes %llx before the memory types are set\n", (unsigned int)idx,
		        (unsigned long long)prot);
		return;
	}
	pte_t *pte = &bm_pte[(vaddr >> PAGE_SHIFT) & (PTRS_PER_PTE - 1)];
	phys &= ~(phys_addr_t)(PAGE_SIZE - 1);
	if (prot)
		set_entry(pte, cpu_v7_pte_hw_value(phys | prot));
	else
		set_entry(pte, 0);
#ifdef MORVA_HOSTED
	hosted_iomap_fixed(vaddr, phys, prot == FIXMAP_PAGE_IO ? PAGE_SIZE : 0);
#endif
#ifndef MORVA_HOSTED
	asm volatile("dsb ishst" : : : "memory");
#endif
	local_flush_tlb_kernel_page(vaddr);
}

KERNEL_END
