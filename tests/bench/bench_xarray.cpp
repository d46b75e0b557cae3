// XArray loads and stores of dense and sparse indices against the host
// standard library's ordered and hashed maps.
#include <benchmark/benchmark.h>
#include <map>
#include <random>
#include <unordered_map>
#include <vector>
#include "support/rcu.h"

// Built without -malign-double like the benchmark library, so no kernel
// headers: only these plain-argument entry points and an opaque head.
namespace kernel {
// The entry points take this by address, so its size and field order must match the layout they
// work on; callers start it as all zeros with a null head.
struct xarray {
	unsigned int lock, flags;
	void *head;
};
void radix_tree_init(void);
void *xa_load(struct xarray *xa, unsigned long index);
void *xa_store(struct xarray *xa, unsigned long index, void *entry, unsigned int gfp);
void xa_destroy(struct xarray *xa);
} // namespace kernel

namespace {

constexpr unsigned int GFP_KERNEL = 0xcc0;
constexpr int N = 1000000;

// The generator has a fixed seed, so each benchmark with the same argument gets the same sequence.
// Sparse draws may repeat; a repeated index overwrites its entry, so a container can end up
// holding fewer than N.
std::vector<unsigned long> indices(bool sparse)
{
	std::vector<unsigned long> v(N);
	std::mt19937 rng(1);
	for (int i = 0; i < N; i++)
		v[i] = sparse ? rng() : (unsigned long)i;
	return v;
}
// Index 5 becomes (5 << 1) | 1 = 11. The set low bit keeps index 0 from turning into a null entry.
void *val(unsigned long i) { return (void *)((i << 1) | 1); } // value entries

void xa_store_n(benchmark::State &state)
{
	auto idx = indices(state.range(0));
	kernel::radix_tree_init();
	for (auto _ : state) {
		kernel::xarray xa{ 0, 0, nullptr };
		for (unsigned long i : idx)
			kernel::xa_store(&xa, i, val(i), GFP_KERNEL);
		// Teardown stays off the clock, so the figure covers stores into an array that starts
		// empty each iteration.
		state.PauseTiming();
		kernel::xa_destroy(&xa);
		// Waits for queued RCU callbacks here, so that they do not run on into the next timed
		// pass.
		morva_test::rcu_barrier();
		state.ResumeTiming();
	}
	state.SetItemsProcessed(state.iterations() * N);
}

// The array is filled once, before the loop; only the lookups are timed, in the order the indices
// were stored.
void xa_load_n(benchmark::State &state)
{
	auto idx = indices(state.range(0));
	kernel::radix_tree_init();
	kernel::xarray xa{ 0, 0, nullptr };
	for (unsigned long i : idx)
		kernel::xa_store(&xa, i, val(i), GFP_KERNEL);
	for (auto _ : state)
		for (unsigned long i : idx)
			benchmark::DoNotOptimize(kernel::xa_load(&xa, i));
	state.SetItemsProcessed(state.iterations() * N);
	kernel::xa_destroy(&xa);
	morva_test::rcu_barrier();
}

template <typename Map> void map_store_n(benchmark::State &state)
{
	auto idx = indices(state.range(0));
	for (auto _ : state) {
		Map m;
		for (unsigned long i : idx)
			m[i] = val(i);
		state.PauseTiming();
		// Frees the elements while the clock is stopped; the destructor, which runs after timing
		// resumes, then finds an empty map.
		m.clear();
		state.ResumeTiming();
	}
	state.SetItemsProcessed(state.iterations() * N);
}

template <typename Map> void map_load_n(benchmark::State &state)
{
	auto idx = indices(state.range(0));
	Map m;
	for (unsigned long i : idx)
		m[i] = val(i);
	for (auto _ : state)
		for (unsigned long i : idx)
			benchmark::DoNotOptimize(m.find(i));
	state.SetItemsProcessed(state.iterations() * N);
}

using omap = std::map<unsigned long, void *>;
using hmap = std::unordered_map<unsigned long, void *>;

// Argument: 0 dense indices 0..N-1, 1 sparse random 32-bit indices.
BENCHMARK(xa_store_n)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(map_store_n, omap)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(map_store_n, hmap)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(xa_load_n)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(map_load_n, omap)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(map_load_n, hmap)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace
