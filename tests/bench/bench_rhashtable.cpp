// Resizable hash table inserts and lookups of a million keys against the host
// standard library's hashed map. The resize worker runs on the benchmark's
// thread, between batches of 1024 insertions, as a worker on another CPU
// would catch up.
#include <benchmark/benchmark.h>
#include <algorithm>
#include <cstdlib>
#include <random>
#include <unordered_map>
#include <vector>

#include "support/kernel_memory.h"

// Built without -malign-double like the benchmark library: the table is
// reached through shim_rhashtable.cpp, built with the kernel's flags.
namespace bench {
unsigned int rht_obj_size();
void *rht_create();
void rht_destroy(void *ht);
int rht_insert(void *ht, void *obj);
void *rht_lookup(void *ht, unsigned int key);
int rht_run_worker();
} // namespace bench
namespace fakes {
void rcu_grace_period();
}

namespace {

constexpr unsigned int N = 1000000;

struct obj {
	unsigned int key;
	void *link;
};

std::vector<obj> make_objs()
{
	if (bench::rht_obj_size() != sizeof(obj))
		abort();
	std::vector<obj> v(N);
	for (unsigned int i = 0; i < N; i++)
		v[i].key = i * 2654435761u; // distinct, scattered
	std::shuffle(v.begin(), v.end(), std::mt19937(1));
	return v;
}

// The kernel's memory core and a board to run on, once (plain-argument
// entry points: board records are built with the kernel's ABI).
void machine()
{
	static bool up;
	if (!up) {
		morva_test::boot_kernel_memory();
		morva_test::machine_start(4);
		up = true;
	}
}

void fill(void *ht, std::vector<obj> &objs)
{
	unsigned int n = 0;
	for (obj &o : objs) {
		bench::rht_insert(ht, &o);
		if (++n % 1024 == 0)
			bench::rht_run_worker();
	}
	bench::rht_run_worker();
}

void rht_insert(benchmark::State &state)
{
	machine();
	auto objs = make_objs();
	for (auto _ : state) {
		void *ht = bench::rht_create();
		fill(ht, objs);
		state.PauseTiming();
		bench::rht_destroy(ht);
		fakes::rcu_grace_period();
		state.ResumeTiming();
	}
	state.SetItemsProcessed(state.iterations() * N);
}

void rht_lookup(benchmark::State &state)
{
	machine();
	auto objs = make_objs();
	void *ht = bench::rht_create();
	fill(ht, objs);
	fakes::rcu_grace_period();
	for (auto _ : state)
		for (const obj &o : objs)
			benchmark::DoNotOptimize(bench::rht_lookup(ht, o.key));
	state.SetItemsProcessed(state.iterations() * N);
	bench::rht_destroy(ht);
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
