// The kernel's own address space: its first-level table is swapper_pg_dir
// (the hosted boot tables set it there, and the early fixmap table).
#include "asm/mmu.h"
#include "morva/sched.h"

KERNEL_BEGIN

#ifdef MORVA_HOSTED
// Until the hosted boot tables exist, an empty first-level table.
alignas(32) static pgd_t swapper_host[PTRS_PER_PGD];
pgd_t *swapper_pg_dir = swapper_host;
// Until the hosted boot tables exist, the early fixmap table is host memory.
alignas(4096) static pte_t bm_pte_host[PTRS_PER_PTE];
pte_t *bm_pte = bm_pte_host;
struct mm_struct init_mm = {.pgd = swapper_host};
#else
struct mm_struct init_mm = {.pgd = swapper_pg_dir};
#endif

KERNEL_END
