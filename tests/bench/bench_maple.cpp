// Maple tree range stores and point lookups against the host standard
// library's ordered map keyed by range start (the usual way to keep
// disjoint intervals there: upper_bound, step back, check the end).
#include <benchmark/benchmark.h>
#include <algorithm>
#include <map>
#include <random>
#include <vector>
#include "support/rcu.h"

// Built without -malign-double like the benchmark library, so no kernel
// headers: only these plain-argument entry points and an opaque head.
namespace kernel {
struct maple_tree {
	unsigned int lock, flags;
	void *root;
};
void maple_tree_init(void);
void *mtree_load(struct maple_tree *mt, unsigned long index);
int mtree_store_range(struct maple_tree *mt, unsigned long index, unsigned long last, void *entry, unsigned int gfp);
void mtree_destroy(struct maple_tree *mt);
} // namespace kernel

namespace {

constexpr unsigned int GFP_KERNEL = 0xcc0;
constexpr int N = 1000000;
constexpr unsigned long STRIDE = 16, LEN = 10; // [16i, 16i+9], gaps between

struct Range {
	unsigned long first, last;
};

std::vector<Range> ranges(bool shuffled)
{
	std::vector<Range> v(N);
	for (int i = 0; i < N; i++)
		v[i] = { i * STRIDE, i * STRIDE + LEN - 1 };
	if (shuffled)
		std::shuffle(v.begin(), v.end(), std::mt19937(1));
	return v;
}

std::vector<unsigned long> points()
{
	std::vector<unsigned long> v(N);
	std::mt19937 rng(2);
	for (auto &p : v)
		p = rng() % (N * STRIDE); // about 5 in 8 land inside a range
	return v;
}

void *val(unsigned long i) { return (void *)((i << 2) | 2); }

void fill(kernel::maple_tree *mt, const std::vector<Range> &rs)
{
	*mt = { 0, 0, nullptr };
	for (const Range &r : rs)
		kernel::mtree_store_range(mt, r.first, r.last, val(r.first), GFP_KERNEL);
}

void maple_store(benchmark::State &state)
{
	auto rs = ranges(state.range(0));
	kernel::maple_tree_init();
	for (auto _ : state) {
		kernel::maple_tree mt;
		fill(&mt, rs);
		state.PauseTiming();
		kernel::mtree_destroy(&mt);
		morva_test::rcu_barrier();
		state.ResumeTiming();
	}
	state.SetItemsProcessed(state.iterations() * N);
}

void maple_load(benchmark::State &state)
{
	auto rs = ranges(true);
	auto ps = points();
	kernel::maple_tree_init();
	kernel::maple_tree mt;
	fill(&mt, rs);
	unsigned long hits = 0;
	for (auto _ : state) {
		for (unsigned long p : ps)
			hits += kernel::mtree_load(&mt, p) != nullptr;
	}
	benchmark::DoNotOptimize(hits);
	state.SetItemsProcessed(state.iterations() * N);
	kernel::mtree_destroy(&mt);
	morva_test::rcu_barrier();
}

using Map = std::map<unsigned long, std::pair<unsigned long, void *>>;

void map_store(benchmark::State &state)
{
	auto rs = ranges(state.range(0));
	for (auto _ : state) {
		Map m;
		for (const Range &r : rs)
			m.emplace(r.first, std::make_pair(r.last, val(r.first)));
		state.PauseTiming();
		m.clear();
		state.ResumeTiming();
	}
	state.SetItemsProcessed(state.iterations() * N);
}

void map_load(benchmark::State &state)
{
	auto rs = ranges(true);
	auto ps = points();
	Map m;
	for (const Range &r : rs)
		m.emplace(r.first, std::make_pair(r.last, val(r.first)));
	unsigned long hits = 0;
	for (auto _ : state) {
		for (unsigned long p : ps) {
			auto it = m.upper_bound(p);
			if (it != m.begin() && (--it)->second.first >= p)
				hits += it->second.second != nullptr;
		}
	}
	benchmark::DoNotOptimize(hits);
	state.SetItemsProcessed(state.iterations() * N);
}

} // namespace

// Argument: 0 = ranges stored in ascending order, 1 = in random order.
BENCHMARK(maple_store)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(map_store)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(maple_load)->Unit(benchmark::kMillisecond);
BENCHMARK(map_load)->Unit(benchmark::kMillisecond);
