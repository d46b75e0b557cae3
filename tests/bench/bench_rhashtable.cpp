// Resizable hash table inserts and lookups of a million keys against the host
// standard library's hashed map, like for like: the same keys in the same
// order, one call into shim_rhashtable.cpp per operation on both sides, and
// the same hash, once jhash2 over the key word (the table's default; the map
// with a jhash2 hasher) and once the key itself (the table with an identity
// hash function; the map's own std::hash). The
// resize worker runs on the benchmark's thread, between batches of 1024
// insertions, as a worker on another CPU would catch up.
#include <benchmark/benchmark.h>
#include <algorithm>
#include <cstdlib>
#include <random>
#include <vector>

#include "support/kernel_memory.h"
#include "support/rcu.h"

// Built without -malign-double like the benchmark library: the table is
// reached through shim_rhashtable.cpp, built with the kernel's flags.
namespace bench {
unsigned int rht_obj_size();
void *rht_create(bool identity);
void rht_destroy(void *ht);
int rht_insert(void *ht, void *obj);
void *rht_lookup(void *ht, unsigned int key);
int rht_id_insert(void *ht, void *obj);
void *rht_id_lookup(void *ht, unsigned int key);
void *map_create(bool identity);
void map_destroy(void *m, bool identity);
void map_insert(void *m, unsigned int key, void *obj);
void *map_lookup(void *m, unsigned int key);
void map_id_insert(void *m, unsigned int key, void *obj);
void *map_id_lookup(void *m, unsigned int key);
int rht_run_worker();
} // namespace bench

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

// The table's two forms: the default hash, or the key as its own hash.
struct rht_form {
	bool identity;
	int (*insert)(void *ht, void *obj);
	void *(*lookup)(void *ht, unsigned int key);
};
constexpr rht_form jhash_form = { false, bench::rht_insert, bench::rht_lookup };
constexpr rht_form identity_form = { true, bench::rht_id_insert, bench::rht_id_lookup };

template <const rht_form &F> void fill(void *ht, std::vector<obj> &objs)
{
	unsigned int n = 0;
	for (obj &o : objs) {
		F.insert(ht, &o);
		if (++n % 1024 == 0)
			bench::rht_run_worker();
	}
	bench::rht_run_worker();
}

template <const rht_form &F> void rht_insert(benchmark::State &state)
{
	machine();
	auto objs = make_objs();
	for (auto _ : state) {
		void *ht = bench::rht_create(F.identity);
		fill<F>(ht, objs);
		state.PauseTiming();
		bench::rht_destroy(ht);
		morva_test::rcu_barrier();
		state.ResumeTiming();
	}
	state.SetItemsProcessed(state.iterations() * N);
}

template <const rht_form &F> void rht_lookup(benchmark::State &state)
{
	machine();
	auto objs = make_objs();
	void *ht = bench::rht_create(F.identity);
	fill<F>(ht, objs);
	morva_test::rcu_barrier();
	for (auto _ : state)
		for (const obj &o : objs)
			benchmark::DoNotOptimize(F.lookup(ht, o.key));
	state.SetItemsProcessed(state.iterations() * N);
	bench::rht_destroy(ht);
	morva_test::rcu_barrier();
}

// The map's two forms, reached like the table's (one call per operation).
struct map_form {
	bool identity;
	void (*insert)(void *m, unsigned int key, void *obj);
	void *(*lookup)(void *m, unsigned int key);
};
constexpr map_form map_jhash = { false, bench::map_insert, bench::map_lookup };
constexpr map_form map_identity = { true, bench::map_id_insert, bench::map_id_lookup };

template <const map_form &F> void map_insert(benchmark::State &state)
{
	auto objs = make_objs();
	for (auto _ : state) {
		void *m = bench::map_create(F.identity);
		for (obj &o : objs)
			F.insert(m, o.key, &o);
		state.PauseTiming();
		bench::map_destroy(m, F.identity);
		state.ResumeTiming();
	}
	state.SetItemsProcessed(state.iterations() * N);
}

template <const map_form &F> void map_lookup(benchmark::State &state)
{
	auto objs = make_objs();
	void *m = bench::map_create(F.identity);
	for (obj &o : objs)
		F.insert(m, o.key, &o);
	for (auto _ : state)
		for (const obj &o : objs)
			benchmark::DoNotOptimize(F.lookup(m, o.key));
	state.SetItemsProcessed(state.iterations() * N);
	bench::map_destroy(m, F.identity);
}

} // namespace

BENCHMARK(rht_insert<jhash_form>)->Name("rht_insert/jhash")->Unit(benchmark::kMillisecond);
BENCHMARK(map_insert<map_jhash>)->Name("map_insert/jhash")->Unit(benchmark::kMillisecond);
BENCHMARK(rht_lookup<jhash_form>)->Name("rht_lookup/jhash")->Unit(benchmark::kMillisecond);
BENCHMARK(map_lookup<map_jhash>)->Name("map_lookup/jhash")->Unit(benchmark::kMillisecond);
BENCHMARK(rht_insert<identity_form>)->Name("rht_insert/identity")->Unit(benchmark::kMillisecond);
BENCHMARK(map_insert<map_identity>)->Name("map_insert/identity")->Unit(benchmark::kMillisecond);
BENCHMARK(rht_lookup<identity_form>)->Name("rht_lookup/identity")->Unit(benchmark::kMillisecond);
BENCHMARK(map_lookup<map_identity>)->Name("map_lookup/identity")->Unit(benchmark::kMillisecond);
