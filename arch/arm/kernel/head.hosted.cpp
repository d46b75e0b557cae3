// Hosted stand-ins for what the boot assembly defines and builds in the
// image: the boot words, a layout of the image's sections, and the initial
// page tables (what __create_page_tables writes) in board RAM.
#include "asm/setup.h"
#include "asm/sections.h"
#include "asm/mmu.h"
#include "asm/pgtable.h"
#include "asm/memory.h"
#include "morva/string.h"
#include "morva/sched.h"

KERNEL_BEGIN

int smp_on_up;          // the hosted board is a multiprocessor
int __boot_cpu_mode = 0x13;   // entered in SVC mode

// An image of the linked shape: head at 0x8000, text from 2 MiB, read-only
// data from 4 MiB, initialisation sections from 6 MiB, data from 8 MiB.
struct image_layout hosted_image = {0xc0008000, 0xc0200000, 0xc0400000, 0xc0600000,
                                    0xc0800000, 0xc0900000, 0xc0200000, 0xc0200040};

// The boot tables at PHYS_OFFSET + 0x3000 (first level, then one
// second-level table per GiB), the kernel's sections mapped with the
// processor record's flags, two sections of the boot pointer's region at
// the device-tree window, and the early fixmap table inside the image.
void hosted_create_boot_tables(phys_addr_t boot_ptr, pmdval_t mmuflags)
{
	const phys_addr_t tables = PHYS_OFFSET + TEXT_OFFSET - SWAPPER_PG_DIR_SIZE;
	u64 *pg = (u64 *)__va(tables);
	memset(pg, 0, SWAPPER_PG_DIR_SIZE);
	for (unsigned int i = 0; i < PTRS_PER_PGD; i++)
		pg[i] = (tables + PAGE_SIZE * (i + 1)) | PMD_TYPE_TABLE | L_PGD_SWAPPER;
	swapper_pg_dir = pg;
	init_mm.pgd = pg;

	kernel_sec_start = PHYS_OFFSET;
	kernel_sec_end = (kernel_lowmem_pa(hosted_image.end - 1) & ~(phys_addr_t)(SECTION_SIZE - 1)) + SECTION_SIZE;
	u64 *pmds = pg + PTRS_PER_PTE;   // the four second-level tables, one after the other
	for (phys_addr_t p = kernel_sec_start; p < kernel_sec_end; p += SECTION_SIZE)
		pmds[(kernel_lowmem_va(p) >> PMD_SHIFT)] = p | mmuflags;
	if (boot_ptr) {
		phys_addr_t s = boot_ptr & ~(phys_addr_t)(SECTION_SIZE - 1);
		pmds[FDT_FIXED_BASE >> PMD_SHIFT] = s | mmuflags;
		pmds[(FDT_FIXED_BASE >> PMD_SHIFT) + 1] = (s + SECTION_SIZE) | mmuflags;
	}
	bm_pte = (pte_t *)__va(kernel_lowmem_pa(hosted_image.end) - PAGE_SIZE);
	memset(bm_pte, 0, PAGE_SIZE);
}

KERNEL_END
