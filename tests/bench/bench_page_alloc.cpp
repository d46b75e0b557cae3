// Order-0 page allocation and freeing through the per-CPU lists against the
// host's malloc and free of 4096 bytes.
#include <benchmark/benchmark.h>
#include <cstdlib>
#include "board/board.h"

// Built without -malign-double like the benchmark library, so no kernel
// headers: the plain-argument entry points only.
namespace kernel {
struct page;
using phys_addr_t = unsigned long long;
int memblock_add(phys_addr_t base, phys_addr_t size);
int memblock_reserve(phys_addr_t base, phys_addr_t size);
void memblock_set_current_limit(phys_addr_t limit);
extern unsigned long max_low_pfn, max_pfn;
extern unsigned int mm_online_cpus;
void free_area_init(unsigned long *max_zone_pfn);
void mm_core_init(void);
void setup_per_cpu_pageset(void);
int init_per_zone_wmark_min(void);
struct page *__alloc_pages_noprof(unsigned int gfp, unsigned int order, int preferred_nid, void *nodemask);
void __free_pages(struct page *page, unsigned int order);
} // namespace kernel

namespace {

constexpr unsigned int gfp_kernel = 0xcc0;

void boot_allocator()
{
	static board::machine *m;
	if (m)
		return;
	m = new board::machine();
	kernel::memblock_add(0, 1ull << 30);
	kernel::memblock_reserve(0, 2u << 20);
	kernel::memblock_set_current_limit(1ull << 30);
	kernel::max_low_pfn = kernel::max_pfn = 262144;
	kernel::mm_online_cpus = 1;
	unsigned long mz[4] = {0, 262144, 262144, 0};
	kernel::free_area_init(mz);
	kernel::mm_core_init();
	kernel::setup_per_cpu_pageset();
	kernel::init_per_zone_wmark_min();
}

void BM_alloc_free_page(benchmark::State &state)
{
	boot_allocator();
	for (auto _ : state) {
		kernel::page *p = kernel::__alloc_pages_noprof(gfp_kernel, 0, 0, nullptr);
		benchmark::DoNotOptimize(p);
		kernel::__free_pages(p, 0);
	}
}
BENCHMARK(BM_alloc_free_page);

void BM_host_malloc_4096(benchmark::State &state)
{
	for (auto _ : state) {
		void *p = std::malloc(4096);
		benchmark::DoNotOptimize(p);
		std::free(p);
	}
}
BENCHMARK(BM_host_malloc_4096);

} // namespace

BENCHMARK_MAIN();
