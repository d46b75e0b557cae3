// Kernel page tables, memory types and the boot cache policy.
#pragma once
#include "asm/page.h"

// Long-descriptor entry bits.
#define PMD_TYPE_TABLE 3ULL
#define PMD_TYPE_SECT 1ULL
#define PMD_SECT_AF (1ULL << 10)
#define PMD_SECT_S (3ULL << 8)
#define PMD_ATTRINDX_MASK (7ULL << 2)
#define L_PTE_VALID (1ULL << 0)
#define L_PTE_YOUNG (1ULL << 10)
#define L_PTE_DIRTY (1ULL << 55)
#define L_PTE_NONE (1ULL << 57)
#define L_PTE_RDONLY (1ULL << 58)
#define PTRS_PER_PTE 512
#define PTRS_PER_PMD 512

#define SZ_1M 0x00100000UL
#define VMALLOC_END 0xff800000UL
// The lowest start of the vmalloc area (16 MiB above the kernel base).
#define VMALLOC_MIN_START 0xc2800000UL

KERNEL_BEGIN

// The kernel's first-level table (virtual 0xc0003000) and its four
// second-level tables right after it.
extern pgd_t swapper_pg_dir[];

// Second-level entry of a kernel address.
pmd_t *pmd_off_k(unsigned long addr);

extern pgprot_t pgprot_user, pgprot_kernel;

// Boot cache policy.
struct cachepolicy {
	char policy[16];
	unsigned int cr_mask;
	pmdval_t pmd;
	pteval_t pte;
};
extern const struct cachepolicy cache_policies[5];
extern unsigned int cachepolicy;
extern pmdval_t initial_pmd_value;
void init_default_cache_policy(unsigned long pmd);
int early_cachepolicy(char *p);
int early_nocache(char *p);
int early_nowrite(char *p);

extern unsigned long vmalloc_size;
int early_vmalloc(char *arg);

// Static last-level table of the early fixmap.
extern pte_t bm_pte[PTRS_PER_PTE];

KERNEL_END
