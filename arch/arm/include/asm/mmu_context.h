// Address-space switches: ASID allocation and the switch of the CPU's
// translation table to an address space.
#pragma once
#include "morva/cpumask.h"
#include "morva/sched.h"

KERNEL_BEGIN

constexpr unsigned int ASID_BITS = 8;
constexpr u64 ASID_MASK = ~(u64)0 << ASID_BITS; // the generation part of a context id
constexpr u64 ASID_FIRST_VERSION = 1ULL << ASID_BITS;
constexpr unsigned int NUM_USER_ASIDS = 1U << ASID_BITS;

inline struct cpumask *mm_cpumask(struct mm_struct *mm) { return (struct cpumask *)mm->cpu_bitmap; }

// Give mm an ASID of the current generation (allocating, or rolling over
// all of them) and switch this CPU to its table and ASID.
void check_and_switch_context(struct mm_struct *mm, struct task_struct *tsk);

// The processor's switch: TTBR0 = the table's physical address with the ASID.
void cpu_switch_mm(pgd_t *pgd, struct mm_struct *mm);

// First-level tables of address spaces.
pgd_t *pgd_alloc(struct mm_struct *mm);
void pgd_free(struct mm_struct *mm, pgd_t *pgd);

// The identity map secondary CPUs turn their MMU on with.
extern pgd_t *idmap_pgd;
extern u64 arch_phys_to_idmap_offset;
int init_static_idmap(void);
unsigned long __virt_to_idmap(unsigned long x);

KERNEL_END
