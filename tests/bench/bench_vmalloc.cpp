// Kernel virtual memory against the host: vmalloc+vfree of 1, 16 and 256
// pages (each page touched) against mmap+munmap of the same sizes, and the
// vmap area search (lowest fit in the augmented free tree) against a first
// fit over an ordered map of free ranges, both in a window fragmented by a
// thousand one-page holes below the space that fits.
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <cstring>
#include <iterator>
#include <map>
#include <vector>
#include "support/kernel_memory.h"

// Built with the benchmark library's ABI: plain-argument entry points only.
namespace kernel {
struct vmap_area;
struct vm_struct;
void *vmalloc_noprof(unsigned long size);
void vfree(const void *addr);
vmap_area *alloc_vmap_area(unsigned long size, unsigned long align, unsigned long vstart, unsigned long vend, int node,
			   unsigned int gfp_mask, unsigned long va_flags, vm_struct *vm);
vmap_area *find_unlink_vmap_area(unsigned long addr);
void free_vmap_area_noflush(vmap_area *va);
void vm_unmap_aliases(void);
} // namespace kernel

namespace {

constexpr unsigned int GFP_KERNEL = 0xcc0;
constexpr unsigned long PAGE = 4096;
// A private window of the vmalloc area, and its hole-ridden start.
constexpr unsigned long win_lo = 0xf8000000ul, win_hi = 0xfc000000ul;
constexpr int holes = 1000;

unsigned long va_start(kernel::vmap_area *va) { return *reinterpret_cast<unsigned long *>(va); }

void vmalloc_vfree(benchmark::State &state)
{
	const unsigned long size = (unsigned long)state.range(0) * PAGE;
	for (auto _ : state) {
		auto *p = static_cast<char *>(kernel::vmalloc_noprof(size));
		for (unsigned long off = 0; off < size; off += PAGE)
			p[off] = 1;
		benchmark::DoNotOptimize(p);
		kernel::vfree(p);
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(vmalloc_vfree)->Arg(1)->Arg(16)->Arg(256);

void host_mmap_munmap(benchmark::State &state)
{
	const size_t size = (size_t)state.range(0) * PAGE;
	for (auto _ : state) {
		auto *p = static_cast<char *>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
		for (size_t off = 0; off < size; off += PAGE)
			p[off] = 1;
		benchmark::DoNotOptimize(p);
		munmap(p, size);
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(host_mmap_munmap)->Arg(1)->Arg(16)->Arg(256);

// Two-page areas past the holes; released lazily, so the free tree's tail
// moves up until the window is spent and the allocator purges.
void vmap_area_search(benchmark::State &state)
{
	std::vector<kernel::vmap_area *> fill;
	for (int i = 0; i < 2 * holes; i++)
		fill.push_back(kernel::alloc_vmap_area(PAGE, PAGE, win_lo, win_hi, -1, GFP_KERNEL, 0, nullptr));
	for (int i = 0; i < 2 * holes; i += 2) {
		kernel::find_unlink_vmap_area(va_start(fill[i]));
		kernel::free_vmap_area_noflush(fill[i]);
	}
	kernel::vm_unmap_aliases();
	for (auto _ : state) {
		kernel::vmap_area *va = kernel::alloc_vmap_area(2 * PAGE, PAGE, win_lo, win_hi, -1, GFP_KERNEL, 0, nullptr);
		benchmark::DoNotOptimize(va);
		kernel::find_unlink_vmap_area(va_start(va));
		kernel::free_vmap_area_noflush(va);
	}
	state.SetItemsProcessed(state.iterations());
	for (int i = 1; i < 2 * holes; i += 2) {
		kernel::find_unlink_vmap_area(va_start(fill[i]));
		kernel::free_vmap_area_noflush(fill[i]);
	}
	kernel::vm_unmap_aliases();
}
BENCHMARK(vmap_area_search);

// The same layout as free ranges in an ordered map; first fit by a walk in
// address order, freeing merges with both neighbours.
void ordered_map_first_fit(benchmark::State &state)
{
	std::map<unsigned long, unsigned long> free_ranges; // start -> end
	for (int i = 0; i < holes; i++)
		free_ranges[win_lo + 2 * (unsigned long)i * PAGE] = win_lo + (2 * (unsigned long)i + 1) * PAGE;
	free_ranges[win_lo + 2 * holes * PAGE] = win_hi;
	for (auto _ : state) {
		auto it = free_ranges.begin();
		while (it != free_ranges.end() && it->second - it->first < 2 * PAGE)
			++it;
		unsigned long start = it->first, end = it->second;
		free_ranges.erase(it);
		if (end - start > 2 * PAGE)
			free_ranges[start + 2 * PAGE] = end;
		benchmark::DoNotOptimize(start);
		// Release: merge with the neighbours.
		unsigned long s = start, e = start + 2 * PAGE;
		auto next = free_ranges.lower_bound(s);
		if (next != free_ranges.end() && next->first == e) {
			e = next->second;
			next = free_ranges.erase(next);
		}
		if (next != free_ranges.begin()) {
			auto prev = std::prev(next);
			if (prev->second == s) {
				s = prev->first;
				free_ranges.erase(prev);
			}
		}
		free_ranges[s] = e;
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(ordered_map_first_fit);

} // namespace
