// Resizable hash table inserts and lookups of a million keys against the host
// standard library's hashed map. The resize worker runs on the benchmark's
// thread, between batches of 1024 insertions, as a worker on another CPU
// would catch up.
#include <benchmark/benchmark.h>
#include <cstddef>
#include <random>
#include <unordered_map>
#include <vector>

#include "board/board.h"
#include "fakes/rcu_fake.h"
#include "fakes/workqueue_fake.h"
#include "morva/rhashtable.h"

// Built without -malign-double like the benchmark library: these records
// hold no 64-bit fields, so their layout is the kernel build's.
static_assert(alignof(kernel::rhashtable) == 4 && alignof(kernel::rhash_head) == 4);

namespace {

constexpr unsigned int N = 1000000;

struct obj {
	unsigned int key;
	kernel::rhash_head node;
};

const kernel::rhashtable_params params = [] {
	kernel::rhashtable_params p = {};
	p.key_len = sizeof(unsigned int);
	p.key_offset = offsetof(obj, key);
	p.head_offset = offsetof(obj, node);
	return p;
}();

std::vector<obj> make_objs()
{
	std::vector<obj> v(N);
	std::mt19937 rng(1);
	for (unsigned int i = 0; i < N; i++)
		v[i].key = i * 2654435761u; // distinct, scattered
	std::shuffle(v.begin(), v.end(), rng);
	return v;
}

board::machine &machine()
{
	static board::machine m;
	return m;
}

void fill(kernel::rhashtable *ht, std::vector<obj> &objs)
{
	unsigned int n = 0;
	for (obj &o : objs) {
		kernel::rhashtable_insert_fast(ht, &o.node, params);
		if (++n % 1024 == 0)
			fakes::run_work();
	}
	fakes::run_work();
}

void rht_insert(benchmark::State &state)
{
	machine();
	auto objs = make_objs();
	for (auto _ : state) {
		kernel::rhashtable ht;
		kernel::rhashtable_init(&ht, &params);
		fill(&ht, objs);
		state.PauseTiming();
		kernel::rhashtable_destroy(&ht);
		fakes::rcu_grace_period();
		state.ResumeTiming();
	}
	state.SetItemsProcessed(state.iterations() * N);
}

void rht_lookup(benchmark::State &state)
{
	machine();
	auto objs = make_objs();
	kernel::rhashtable ht;
	kernel::rhashtable_init(&ht, &params);
	fill(&ht, objs);
	fakes::rcu_grace_period();
	for (auto _ : state)
		for (const obj &o : objs)
			benchmark::DoNotOptimize(kernel::rhashtable_lookup_fast(&ht, &o.key, params));
	state.SetItemsProcessed(state.iterations() * N);
	kernel::rhashtable_destroy(&ht);
	fakes::rcu_grace_period();
}

void map_insert(benchmark::State &state)
{
	auto objs = make_objs();
	for (auto _ : state) {
		std::unordered_map<unsigned int, obj *> m;
		for (obj &o : objs)
			m.emplace(o.key, &o);
		state.PauseTiming();
		m.clear();
		state.ResumeTiming();
	}
	state.SetItemsProcessed(state.iterations() * N);
}

void map_lookup(benchmark::State &state)
{
	auto objs = make_objs();
	std::unordered_map<unsigned int, obj *> m;
	for (obj &o : objs)
		m.emplace(o.key, &o);
	for (auto _ : state)
		for (const obj &o : objs)
			benchmark::DoNotOptimize(m.find(o.key));
	state.SetItemsProcessed(state.iterations() * N);
}

} // namespace

BENCHMARK(rht_insert)->Unit(benchmark::kMillisecond);
BENCHMARK(map_insert)->Unit(benchmark::kMillisecond);
BENCHMARK(rht_lookup)->Unit(benchmark::kMillisecond);
BENCHMARK(map_lookup)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
