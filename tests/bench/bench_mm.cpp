// The page allocator and kmalloc against the host's malloc: order-0 pages
// through the per-CPU lists (one at a time, in bursts that refill and drain
// them, and on 1 and 4 simulated CPUs at once) and 64- and 512-byte
// kmalloc/kfree pairs (one at a time, and on 1 and 4 simulated CPUs at once).
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <thread>
#include <vector>
#include "support/kernel_memory.h"

// Built with the benchmark library's ABI: plain-argument entry points only.
namespace kernel {
struct page;
page *__alloc_pages_noprof(unsigned int gfp, unsigned int order, int preferred_nid, void *nodemask);
void __free_pages(page *page, unsigned int order);
void *__kmalloc_noprof(size_t size, unsigned int gfp);
void kfree(const void *block);
} // namespace kernel

namespace {

constexpr unsigned int GFP_KERNEL = 0xcc0;
constexpr int burst = 256;

void page_pair(benchmark::State &state)
{
	for (auto _ : state) {
		kernel::page *p = kernel::__alloc_pages_noprof(GFP_KERNEL, 0, 0, nullptr);
		benchmark::DoNotOptimize(p);
		kernel::__free_pages(p, 0);
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(page_pair);

void host_page_pair(benchmark::State &state)
{
	for (auto _ : state) {
		void *p = malloc(4096);
		benchmark::DoNotOptimize(p);
		free(p);
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(host_page_pair);

void page_burst(benchmark::State &state)
{
	kernel::page *p[burst];
	for (auto _ : state) {
		for (auto &x : p)
			x = kernel::__alloc_pages_noprof(GFP_KERNEL, 0, 0, nullptr);
		benchmark::DoNotOptimize(p);
		for (auto x : p)
			kernel::__free_pages(x, 0);
	}
	state.SetItemsProcessed(state.iterations() * burst);
}
BENCHMARK(page_burst);

void host_page_burst(benchmark::State &state)
{
	void *p[burst];
	for (auto _ : state) {
		for (auto &x : p)
			x = malloc(4096);
		benchmark::DoNotOptimize(p);
		for (auto x : p)
			free(x);
	}
	state.SetItemsProcessed(state.iterations() * burst);
}
BENCHMARK(host_page_burst);

// One kmalloc/kfree pair of range(0) bytes at a time on the calling thread
// (board CPU 0), against the host's malloc/free.
void kmalloc_pair(benchmark::State &state)
{
	size_t size = (size_t)state.range(0);
	for (auto _ : state) {
		void *p = kernel::__kmalloc_noprof(size, GFP_KERNEL);
		benchmark::DoNotOptimize(p);
		kernel::kfree(p);
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(kmalloc_pair)->Arg(64)->Arg(512);

void host_malloc_pair(benchmark::State &state)
{
	size_t size = (size_t)state.range(0);
	for (auto _ : state) {
		void *p = malloc(size);
		benchmark::DoNotOptimize(p);
		free(p);
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(host_malloc_pair)->Arg(64)->Arg(512);

// kmalloc/kfree pairs on every simulated CPU at once; range(0) bytes,
// range(1) CPUs. Wall-clock time of the whole round.
constexpr int pairs_per_cpu = 200000;

// Order-0 pairs on 1 and 4 simulated CPUs at once, each CPU on its own lists.
void page_pairs(int, void *)
{
	for (int i = 0; i < pairs_per_cpu; i++) {
		kernel::page *p = kernel::__alloc_pages_noprof(GFP_KERNEL, 0, 0, nullptr);
		benchmark::DoNotOptimize(p);
		kernel::__free_pages(p, 0);
	}
}

void page_cpus(benchmark::State &state)
{
	int ncpus = (int)state.range(0);
	morva_test::machine_start(ncpus);
	for (auto _ : state)
		morva_test::run_on_cpus(ncpus, page_pairs, nullptr);
	morva_test::machine_stop();
	state.SetItemsProcessed(state.iterations() * ncpus * pairs_per_cpu);
}
BENCHMARK(page_cpus)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

struct round {
	size_t size;
};

void kmalloc_pairs(int, void *arg)
{
	size_t size = static_cast<round *>(arg)->size;
	for (int i = 0; i < pairs_per_cpu; i++) {
		void *p = kernel::__kmalloc_noprof(size, GFP_KERNEL);
		benchmark::DoNotOptimize(p);
		kernel::kfree(p);
	}
}

void kmalloc_cpus(benchmark::State &state)
{
	round r{(size_t)state.range(0)};
	int ncpus = (int)state.range(1);
	morva_test::machine_start(ncpus);
	for (auto _ : state)
		morva_test::run_on_cpus(ncpus, kmalloc_pairs, &r);
	morva_test::machine_stop();
	state.SetItemsProcessed(state.iterations() * ncpus * pairs_per_cpu);
}
BENCHMARK(kmalloc_cpus)->ArgsProduct({{64, 512}, {1, 4}})->UseRealTime()->Unit(benchmark::kMillisecond);

void host_malloc_threads(benchmark::State &state)
{
	size_t size = (size_t)state.range(0);
	int nthreads = (int)state.range(1);
	for (auto _ : state) {
		std::vector<std::thread> t;
		for (int c = 0; c < nthreads; c++)
			t.emplace_back([size] {
				for (int i = 0; i < pairs_per_cpu; i++) {
					void *p = malloc(size);
					benchmark::DoNotOptimize(p);
					free(p);
				}
			});
		for (auto &x : t)
			x.join();
	}
	state.SetItemsProcessed(state.iterations() * nthreads * pairs_per_cpu);
}
BENCHMARK(host_malloc_threads)->ArgsProduct({{64, 512}, {1, 4}})->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
