// The memory steps of start-up on the kept board bank: what the ARM layer
// does before mm_core_init (memblock from the memory map, the kernel image
// reserved, the zone limits), then the core's own steps in boot order.
#include "support/kernel_memory.h"
#include "board/board.h"
#include "morva/memblock.h"
#include "morva/mm.h"
#include "morva/hrtimer.h"
#include "morva/percpu.h"
#include "morva/workqueue.h"
#include "morva/radix-tree.h"
#include "morva/printk.h"
#include "morva/timer.h"
#include "morva/vmstat.h"
#include "morva/vmalloc.h"
#include "morva/string.h"
#include "asm/mmu.h"
#include "asm/pgtable.h"
#include "asm/tlbflush.h"
#include "asm/fixmap.h"
#include "morva/highmem.h"
#include <cstdlib>

namespace kernel {
extern struct kmem_cache *radix_tree_node_cachep;
}

namespace morva_test {

namespace {
bool booted;
}

bool kernel_memory_booted() { return booted; }

// Quietly: tests of the kernel log start from an empty one.
void boot_percpu()
{
	int quiet = kernel::suppress_printk;
	kernel::suppress_printk = 1;
	kernel::pcpu_hosted_setup();
	kernel::suppress_printk = quiet;
	// The per-CPU timer bases, as start-up and each CPU's bring-up make them.
	static bool timers;
	if (!timers) {
		timers = true;
		kernel::init_timers();
		kernel::hrtimers_init();
		for (unsigned int cpu = 1; cpu < (unsigned int)board::max_cpus; cpu++) {
			kernel::hrtimers_prepare_cpu(cpu);
			kernel::hrtimers_cpu_starting(cpu);
		}
	}
}

void boot_kernel_tables(unsigned long long image_base)
{
	namespace k = kernel;
	// The kernel's tables in the image's place, as the boot code lays them
	// out: the first level, then one second-level table per GiB.
	const k::phys_addr_t tables = image_base + 0x3000;
	auto *pg = static_cast<k::u64 *>(k::hosted_phys_to_virt(tables));
	k::memset(pg, 0, SWAPPER_PG_DIR_SIZE);
	for (unsigned int i = 0; i < k::PTRS_PER_PGD; i++)
		pg[i] = (tables + 4096 * (i + 1)) | k::PMD_TYPE_TABLE | k::L_PGD_SWAPPER;
	k::swapper_pg_dir = pg;
	k::init_mm.pgd = pg;
	// The processor's TLB operations, as setup_processor picks them.
	if (!k::cpu_tlb.flush_kern_range)
		k::cpu_tlb = k::v7wbi_tlb_fns;
	if (!k::pgprot_kernel)
		k::pgprot_kernel = k::L_PTE_PRESENT | k::L_PTE_YOUNG | k::L_PTE_DIRTY | k::L_PTE_MT_WRITEALLOC |
				   k::L_PTE_SHARED;
}

void boot_kernel_memory()
{
	namespace k = kernel;
	if (booted)
		return;
	booted = true;
	boot_percpu();
	board::ram_keep_bank({kernel_memory_base, kernel_memory_size});
	// Quietly: tests of the kernel log start from an empty one.
	int quiet = k::suppress_printk;
	k::suppress_printk = 1;
	const k::phys_addr_t end = kernel_memory_base + kernel_memory_size;
	k::memblock_add(kernel_memory_base, kernel_memory_size);
	k::memblock_reserve(kernel_memory_base, 1u << 20); // the image's place
	// The linear map stays the board's; lowmem ends where this bank would,
	// so that the vmalloc area lies where it does on a board with 256 MiB.
	boot_kernel_tables(kernel_memory_base);
	k::high_memory = (void *)(PAGE_OFFSET + kernel_memory_size);
	k::memblock_set_current_limit(end);
	k::max_low_pfn = k::max_pfn = (unsigned long)(end >> 12);
	k::mm_online_cpus = board::max_cpus;
	// A DMA zone at the start, as on the board, for GFP_DMA callers.
	unsigned long max_zone_pfn[4] = {(unsigned long)((kernel_memory_base + (64u << 20)) >> 12), k::max_low_pfn,
					 k::max_pfn, 0};
	k::free_area_init(max_zone_pfn);
	k::mm_core_init();
	// What paging_init and start-up add for the kmaps: the persistent
	// kmaps' table, the local kmaps' fixmap table, the page address hash.
	k::page_address_init();
	k::pmd_t *pkmap_pmd = k::pmd_off_k(k::PKMAP_BASE);
	if (k::__pte_alloc_kernel(pkmap_pmd))
		std::abort();
	k::pkmap_page_table = k::pte_offset_kernel(pkmap_pmd, k::PKMAP_BASE);
	if (k::__pte_alloc_kernel(k::pmd_off_k(k::__fix_to_virt(k::FIX_KMAP_BEGIN))))
		std::abort();
	k::setup_per_cpu_pageset();
	k::init_per_zone_wmark_min();
	k::page_alloc_init_late();
	// Tests build memblock layouts of their own from an empty one.
	k::memblock_remove(0, ~0ull);
	k::memblock_phys_free(0, ~0ull);
	k::memblock_set_current_limit(MEMBLOCK_ALLOC_ANYWHERE);
	// The pools and system workqueues exist from early boot: items queued
	// by code under test wait there until a worker (or the test) runs them.
	if (!k::radix_tree_node_cachep)
		k::radix_tree_init();
	k::workqueue_init_early();
	k::suppress_printk = quiet;
}

} // namespace morva_test
