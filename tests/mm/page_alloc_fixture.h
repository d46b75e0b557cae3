// A booted page allocator on the hosted board: memblock filled from the
// board's RAM layout, zones and memory map set up, boot memory handed over,
// per-CPU lists and watermarks in place. Plus a free-list self-check and a
// console that keeps what the kernel printed.
#pragma once
#include <gtest/gtest.h>
#include <string>
#include <cstring>
#include "board/board.h"
#include "morva/percpu.h"
#include "morva/memblock.h"
#include "morva/mm.h"
#include "morva/slab.h"
#include "morva/vmstat.h"
#include "morva/vmalloc.h"
#include "asm/pgtable.h"
#include "morva/console.h"
#include "support/log_console.h"
#include "morva/printk.h"
#include "morva/panic.h"
#include "../../mm/internal.h"

// Each test here boots an allocator of its own (Machine below): the
// program's shared kernel memory stays down.
extern const bool morva_test_boots_own_memory = true;

// The slab caches live as long as the program, each test's allocator as long
// as its machine: unless a program defines MMTEST_SLAB_ON_MACHINE (one
// machine for the whole program), the slab allocator comes up before the
// first test on pages from the test tree (tests/fakes/page_alloc_fake.cpp,
// linked in place of the kernel's page services for the slab once
// referenced here).
namespace fakes {
extern const bool slab_pages_from_test_tree;
}
#ifndef MMTEST_SLAB_ON_MACHINE
namespace mmtest {
struct SlabOnTestPages : ::testing::Environment {
	void SetUp() override
	{
		if (fakes::slab_pages_from_test_tree)
			kernel::kmem_cache_init();
	}
};
[[maybe_unused]] inline ::testing::Environment *const slab_on_test_pages =
	::testing::AddGlobalTestEnvironment(new SlabOnTestPages);
} // namespace mmtest
#endif

namespace mmtest {

namespace k = kernel;

struct LogConsole : morva_test::LogConsole {
	LogConsole() : morva_test::LogConsole("mmtest") {}
};

struct Layout {
	board::ram_layout ram = board::raspi2b_ram;
	k::phys_addr_t dma_end = 0;    // end of the DMA zone (0: none)
	k::phys_addr_t lowmem_end = 0; // end of low memory (0: all RAM)
	int ncpus = 4;
	k::phys_addr_t reserve = 2u << 20; // at the start of RAM: the kernel image
	bool init_on_free = false;
};

inline board::config make_config(const Layout &l)
{
	board::config cfg;
	cfg.ram = l.ram;
	cfg.ncpus = l.ncpus;
	return cfg;
}

inline void reset_allocator_globals()
{
	k::memblock_remove(0, ~0ull);
	k::memblock_phys_free(0, ~0ull);
	k::memblock.bottom_up = false;
	k::memblock_set_current_limit(MEMBLOCK_ALLOC_ANYWHERE);
	// Areas registered before vmalloc_init belong to one boot.
	if (!k::vmap_initialized)
		k::vmlist = nullptr;
	k::atomic_long_set(&k::_totalram_pages, 0);
	for (auto &c : k::vm_zone_stat)
		k::atomic_long_set(&c, 0);
	for (auto &c : k::vm_node_stat)
		k::atomic_long_set(&c, 0);
	k::atomic_long_set(&k::nr_memmap_boot_pages, 0);
	for (unsigned int cpu = 0; cpu < k::NR_CPUS; cpu++)
		memset(per_cpu_ptr(&k::vm_event_states, cpu), 0, sizeof(k::vm_event_state));
	k::min_free_kbytes = 1024;
	k::user_min_free_kbytes = -1;
	k::watermark_scale_factor = 10;
	k::watermark_boost_factor = 15000;
	k::percpu_pagelist_high_fraction = 0;
	int ratios[4] = {256, 32, 0, 0};
	memcpy(k::sysctl_lowmem_reserve_ratio, ratios, sizeof(ratios));
	k::init_on_alloc = k::init_on_free = k::check_pages_enabled = false;
	k::_alloc_in_cma_threshold = 12;
	k::totalcma_pages = 0;
}

// Brings the allocator up the way boot does.
struct Machine {
	board::machine m;
	Layout layout;

	explicit Machine(const Layout &l = Layout()) : m(make_config(l)), layout(l)
	{
		reset_allocator_globals();
		k::phys_addr_t end = 0;
		for (int i = 0; i < l.ram.nbanks; i++) {
			k::memblock_add(l.ram.banks[i].base, l.ram.banks[i].size);
			end = l.ram.banks[i].base + l.ram.banks[i].size;
		}
		if (l.reserve)
			k::memblock_reserve(l.ram.banks[0].base, l.reserve);
		k::phys_addr_t low = l.lowmem_end ? l.lowmem_end : end;
		k::memblock_set_current_limit(low);
		k::max_low_pfn = (unsigned long)(low >> 12);
		k::max_pfn = (unsigned long)(end >> 12);
		unsigned long mz[4] = {(unsigned long)(l.dma_end >> 12), k::max_low_pfn, k::max_pfn, 0};
		k::mm_online_cpus = (unsigned)l.ncpus;
		// Where the linear map would end (at most 768 MiB of it), so that
		// the vmalloc area lies above it as on the board.
		k::phys_addr_t lowmem = low - (l.ram.nbanks ? l.ram.banks[0].base : 0);
		k::high_memory = (void *)(0xc0000000ul + (unsigned long)(lowmem < 0x30000000ull ? lowmem : 0x30000000ull));
		if (l.init_on_free)
			k::init_on_free = true;
		k::free_area_init(mz);
		k::mm_core_init();
		if (l.init_on_free) {
			k::init_on_free = true;
			k::check_pages_enabled = true;
		}
		k::setup_per_cpu_pageset();
		k::init_per_zone_wmark_min();
	}
	~Machine()
	{
		k::mm_online_cpus = 1;
		reset_allocator_globals();
	}

	k::zone *zone(int idx) { return &k::contig_page_data.node_zones[idx]; }
	unsigned long free_pages(int idx) { return k::zone_page_state_snapshot(zone(idx), k::NR_FREE_PAGES); }
	unsigned long total_free()
	{
		unsigned long n = 0;
		for (int i = 0; i < MAX_NR_ZONES; i++)
			n += free_pages(i);
		return n;
	}
};

// Every block on a free list is buddy-typed with its order, aligned to it,
// inside its zone; per-order counts match; the free-page counter matches the
// pages on the non-isolated lists. Returns the number of free pages.
inline unsigned long check_free_lists(k::zone *z)
{
	unsigned long pages = 0;
	unsigned long flags = k::_raw_spin_lock_irqsave(&z->lock.rlock);
	for (unsigned order = 0; order < NR_PAGE_ORDERS; order++) {
		unsigned long blocks = 0;
		for (int t = 0; t < k::MIGRATE_TYPES; t++) {
			k::list_head *head = &z->free_area[order].free_list[t];
			for (k::list_head *p = head->next; p != head; p = p->next) {
				k::page *pg = (k::page *)((char *)p - __builtin_offsetof(k::page, lru));
				unsigned long pfn = k::page_to_pfn(pg);
				EXPECT_TRUE(k::PageBuddy(pg)) << "pfn " << pfn;
				EXPECT_EQ(k::buddy_order(pg), order) << "pfn " << pfn;
				EXPECT_EQ(pfn & ((1ul << order) - 1), 0ul) << "pfn " << pfn << " order " << order;
				EXPECT_TRUE(k::zone_spans_pfn(z, pfn)) << "pfn " << pfn;
				EXPECT_EQ(k::page_zone(pg), z);
				blocks++;
				if (t != k::MIGRATE_ISOLATE)
					pages += 1ul << order;
			}
		}
		EXPECT_EQ(blocks, z->free_area[order].nr_free) << "order " << order;
	}
	k::spin_unlock_irqrestore(&z->lock, flags);
	EXPECT_EQ(pages, k::zone_page_state_snapshot(z, k::NR_FREE_PAGES)) << z->name;
	return pages;
}

inline unsigned long pcp_pages(k::zone *z)
{
	unsigned long n = 0;
	for (unsigned c = 0; c < k::mm_online_cpus; c++)
		n += (unsigned long)k::zone_pcp(z, (int)c)->count;
	return n;
}

} // namespace mmtest
