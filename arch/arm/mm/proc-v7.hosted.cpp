// Hosted form of the processor records and function tables: the same
// records (values, masks, order) as the image's, with hosted operations.
#include "asm/procinfo.h"
#include "asm/proc-fns.h"
#include "asm/tlbflush.h"
#include "asm/cacheflush.h"
#include "asm/proc-v7-records.h"

#include "asm/mmu.h"

namespace kernel {
void hosted_cp15_write64(unsigned int reg, unsigned long long val);
bool hosted_host_to_phys(const volatile void *va, unsigned long long *pa);
void hosted_kernel_alias(unsigned long va, unsigned long long pa, bool present, bool writable);
}

KERNEL_BEGIN

void cpu_v7_proc_init(void) {}

// Recently found tables: (table frame << 12 | second-level index) + 1, so
// that the search below runs once per table, not once per entry.
static constinit u64 table_cache[64] = {};

// The kernel address a last-level entry maps: its table hangs under one of
// the kernel's second-level entries of the upper 2 GiB. 0 when it does not.
static unsigned long kernel_entry_va(const u64 *ptep)
{
	phys_addr_t pa;
	if (!hosted_host_to_phys(ptep, &pa))
		return 0;
	phys_addr_t table = pa & ~(phys_addr_t)(PAGE_SIZE - 1), pgd_pa;
	if (!hosted_host_to_phys(swapper_pg_dir, &pgd_pa))
		return 0; // the empty host table before the boot tables exist
	const unsigned long in_table = (unsigned long)((pa & (PAGE_SIZE - 1)) / sizeof(u64)) << PAGE_SHIFT;
	u64 *slot = &table_cache[(table >> PAGE_SHIFT) % 64];
	u64 c = __atomic_load_n(slot, __ATOMIC_RELAXED);
	if (c && ((c - 1) >> 12) == table >> PAGE_SHIFT) {
		unsigned long va = (unsigned long)((c - 1) & 0xfff) << PMD_SHIFT;
		pmdval_t v = entry_read(pmd_off_k(va));
		if (pmd_table(v) && (v & PHYS_MASK_LPAE) == table)
			return va | in_table;
	}
	for (unsigned int i = 2; i < PTRS_PER_PGD; i++) {
		pgdval_t g = entry_read(&swapper_pg_dir[i]);
		if (!pmd_table(g))
			continue;
		const pmd_t *pmd = entry_table(g);
		for (unsigned int j = 0; j < PTRS_PER_PMD; j++) {
			pmdval_t v = entry_read(&pmd[j]);
			if (pmd_table(v) && (v & PHYS_MASK_LPAE) == table) {
				unsigned long va = ((unsigned long)i << PGDIR_SHIFT) | ((unsigned long)j << PMD_SHIFT);
				__atomic_store_n(slot, ((table >> PAGE_SHIFT) << 12 | (va >> PMD_SHIFT)) + 1, __ATOMIC_RELAXED);
				return va | in_table;
			}
		}
	}
	return 0;
}

// The board's memory follows the kernel's entries in the kernel window, as
// the processor's table walks would (a new entry takes effect at once).
void cpu_v7_set_pte_ext(u64 *ptep, u64 pte)
{
	u64 hw = cpu_v7_pte_hw_value(pte);
	__atomic_store_n(ptep, hw, __ATOMIC_RELAXED);
	if (unsigned long va = kernel_entry_va(ptep))
		hosted_kernel_alias(va, hw & PHYS_MASK_LPAE, hw & L_PTE_VALID, !(hw & L_PTE_AP2));
}
void hosted_wfi(void);
// dsb; wfi: the board's wait for an interrupt.
static int hosted_do_idle(void)
{
	hosted_wfi();
	return 0;
}
void cpu_v7_dcache_clean_area(void *addr, int size)
{
	for (int off = 0; off < size; off += 64)
		hosted_mm_maint(hosted_mm_op::dc_clean, (unsigned long)addr + (unsigned long)off);
}
// TTBR0 is per-CPU storage on the board: the table and the ASID land there.
void cpu_v7_switch_mm(phys_addr_t pgd_phys, struct mm_struct *mm)
{
	hosted_cp15_write64(0x02, pgd_phys | ((u64)mm_asid(mm) << 48));
}

#define HOSTED_PROC_FNS {nullptr, nullptr, cpu_v7_proc_init, nullptr, nullptr, nullptr, hosted_do_idle, cpu_v7_dcache_clean_area, cpu_v7_switch_mm, cpu_v7_set_pte_ext, 36, nullptr, nullptr}
struct processor v7_processor_functions = HOSTED_PROC_FNS;
struct processor v7_bpiall_processor_functions = HOSTED_PROC_FNS;
struct processor ca15_processor_functions = HOSTED_PROC_FNS;
struct cpu_tlb_fns v7wbi_tlb_fns = {v7wbi_flush_user_tlb_range, v7wbi_flush_kern_tlb_range, TLB_V7_SMP_FLAGS};

#define HOSTED_RECORD(name, val, mask, setup, procfns, hwcap, cache) \
	{val, mask, V7_MM_MMUFLAGS, V7_IO_MMUFLAGS, 0, "armv7", "v7", hwcap, "ARMv7 Processor", &procfns, &v7wbi_tlb_fns, nullptr, &cache},

extern const struct proc_info_list hosted_proc_info[] = {V7_PROC_RECORDS(HOSTED_RECORD)};
extern const unsigned int hosted_proc_info_count = sizeof(hosted_proc_info) / sizeof(hosted_proc_info[0]);

KERNEL_END
