// Hosted form of the processor records and function tables: the same
// records (values, masks, order) as the image's, with hosted operations.
#include "asm/procinfo.h"
#include "asm/proc-fns.h"
#include "asm/tlbflush.h"
#include "asm/cacheflush.h"
#include "asm/proc-v7-records.h"

namespace kernel {
void hosted_cp15_write64(unsigned int reg, unsigned long long val);
}

KERNEL_BEGIN

void cpu_v7_proc_init(void) {}
void cpu_v7_set_pte_ext(u64 *ptep, u64 pte) { __atomic_store_n(ptep, cpu_v7_pte_hw_value(pte), __ATOMIC_RELAXED); }
static int hosted_do_idle(void) { return 0; }
static void hosted_dcache_clean_area(void *addr, int size)
{
	for (int off = 0; off < size; off += 64)
		hosted_mm_maint(hosted_mm_op::dc_clean, (unsigned long)addr + (unsigned long)off);
}
// TTBR0 is per-CPU storage on the board: the table and the ASID land there.
void cpu_v7_switch_mm(phys_addr_t pgd_phys, struct mm_struct *mm)
{
	hosted_cp15_write64(0x02, pgd_phys | ((u64)mm_asid(mm) << 48));
}

#define HOSTED_PROC_FNS {nullptr, nullptr, cpu_v7_proc_init, nullptr, nullptr, nullptr, hosted_do_idle, hosted_dcache_clean_area, cpu_v7_switch_mm, cpu_v7_set_pte_ext, 36, nullptr, nullptr}
struct processor v7_processor_functions = HOSTED_PROC_FNS;
struct processor v7_bpiall_processor_functions = HOSTED_PROC_FNS;
struct processor ca15_processor_functions = HOSTED_PROC_FNS;
struct cpu_tlb_fns v7wbi_tlb_fns = {v7wbi_flush_user_tlb_range, v7wbi_flush_kern_tlb_range, TLB_V7_SMP_FLAGS};

#define HOSTED_RECORD(name, val, mask, setup, procfns, hwcap, cache) \
	{val, mask, V7_MM_MMUFLAGS, V7_IO_MMUFLAGS, 0, "armv7", "v7", hwcap, "ARMv7 Processor", &procfns, &v7wbi_tlb_fns, nullptr, &cache},

extern const struct proc_info_list hosted_proc_info[] = {V7_PROC_RECORDS(HOSTED_RECORD)};
extern const unsigned int hosted_proc_info_count = sizeof(hosted_proc_info) / sizeof(hosted_proc_info[0]);

KERNEL_END
