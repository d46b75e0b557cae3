// The processor function table: the per-CPU-family operations the rest of
// the kernel calls through `processor` (copied from the matched record).
#pragma once
#include "morva/types.h"

#ifndef __ASSEMBLY__
KERNEL_BEGIN

struct mm_struct;
struct pt_regs;

struct processor {
	void (*_data_abort)(unsigned long pc);
	unsigned long (*_prefetch_abort)(unsigned long lr);
	void (*_proc_init)(void);
	void (*check_bugs)(void);
	void (*_proc_fin)(void);
	void (*reset)(unsigned long addr, bool hvc) __attribute__((noreturn));
	int (*_do_idle)(void);
	void (*dcache_clean_area)(void *addr, int size);
	void (*switch_mm)(phys_addr_t pgd_phys, struct mm_struct *mm);
	void (*set_pte_ext)(u64 *ptep, u64 pte);
	unsigned int suspend_size;
	void (*do_suspend)(void *);
	void (*do_resume)(void *);
};
static_assert(sizeof(processor) == 52);

extern struct processor processor;

// The ARMv7 instances (assembly).
extern struct processor v7_processor_functions, v7_bpiall_processor_functions, ca15_processor_functions;
void cpu_v7_proc_init(void);
void cpu_v7_proc_fin(void);
void cpu_v7_reset(unsigned long addr, bool hvc) __attribute__((noreturn));
int cpu_v7_do_idle(void);
void cpu_v7_dcache_clean_area(void *addr, int size);
void cpu_v7_set_pte_ext(u64 *ptep, u64 pte);
// TTBR0 = pgd_phys with the address space's ASID in bits 55:48.
void cpu_v7_switch_mm(phys_addr_t pgd_phys, struct mm_struct *mm);

// The value set_pte_ext stores for pte: the no-access bit clears the valid
// bit; otherwise a valid entry is made hardware read-only (AP[2]) unless it
// is dirty and not software read-only.
constexpr u64 cpu_v7_pte_hw_value(u64 pte)
{
	if (!(pte & 1))
		return pte;
	if (pte & (1ULL << 57))
		return pte & ~1ULL;
	if (!(pte & (1ULL << 55)) || (pte & (1ULL << 58)))
		return pte | (1ULL << 7);
	return pte & ~(1ULL << 7);
}

#define cpu_proc_init processor._proc_init
#define cpu_proc_fin processor._proc_fin
#define cpu_reset processor.reset
#define cpu_do_idle processor._do_idle
#define cpu_dcache_clean_area processor.dcache_clean_area
#define cpu_set_pte_ext processor.set_pte_ext

KERNEL_END
#endif
