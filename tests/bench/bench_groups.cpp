// Supplementary group lists and the per-user record table: groups_sort and
// groups_search against std::sort and std::binary_search on the same ids,
// and a per-user record lookup (under its lock, with the reference taken
// and dropped) against std::unordered_map::find.
#include <benchmark/benchmark.h>
#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace shim {
void *groups_make(unsigned int n, const unsigned int *gids);
void groups_fill(void *gi, unsigned int n, const unsigned int *gids);
void groups_sort(void *gi);
int groups_search(void *gi, unsigned int gid);
void groups_free(void *gi);
void uid_init();
void *uid_alloc(unsigned int uid);
bool uid_lookup(unsigned int uid);
} // namespace shim

namespace {

// The multiplier is 1 modulo 4 and the increment is odd, so the seed repeats only after 2^32
// steps; the xor-shift is reversible, so a list holds no duplicates. It also mixes higher bits
// into the weak low ones. Equal seeds give equal lists, which lets both sorts work on the same
// input.
std::vector<unsigned int> random_ids(size_t n, std::uint32_t seed)
{
	std::vector<unsigned int> v(n);
	for (auto &x : v) {
		seed = seed * 1103515245u + 12345u;
		x = seed ^ (seed >> 7);
	}
	return v;
}

void BM_groups_sort(benchmark::State &state)
{
	auto ids = random_ids((size_t)state.range(0), 1);
	void *gi = shim::groups_make((unsigned)ids.size(), ids.data());
	for (auto _ : state) {
		// The sort works in place, so without this untimed refill every iteration after the first
		// would time already sorted input.
		state.PauseTiming();
		shim::groups_fill(gi, (unsigned)ids.size(), ids.data());
		state.ResumeTiming();
		shim::groups_sort(gi);
	}
	shim::groups_free(gi);
}
BENCHMARK(BM_groups_sort)->Arg(32)->Arg(1024)->Arg(65536);

void BM_std_sort(benchmark::State &state)
{
	auto ids = random_ids((size_t)state.range(0), 1);
	std::vector<unsigned int> v;
	for (auto _ : state) {
		state.PauseTiming();
		v = ids;
		state.ResumeTiming();
		std::sort(v.begin(), v.end());
		benchmark::DoNotOptimize(v.data());
	}
}
BENCHMARK(BM_std_sort)->Arg(32)->Arg(1024)->Arg(65536);

void BM_groups_search(benchmark::State &state)
{
	auto ids = random_ids((size_t)state.range(0), 2);
	void *gi = shim::groups_make((unsigned)ids.size(), ids.data());
	shim::groups_sort(gi);
	auto probes = random_ids(1024, 3);
	// Even slots take ids from the list and are certain hits; odd slots keep random values, which
	// mostly miss.
	for (size_t i = 0; i < probes.size(); i += 2)
		probes[i] = ids[i % ids.size()];
	size_t i = 0;
	for (auto _ : state)
		benchmark::DoNotOptimize(shim::groups_search(gi, probes[i++ & 1023]));
	shim::groups_free(gi);
}
BENCHMARK(BM_groups_search)->Arg(32)->Arg(1024)->Arg(65536);

void BM_std_binary_search(benchmark::State &state)
{
	auto ids = random_ids((size_t)state.range(0), 2);
	std::sort(ids.begin(), ids.end());
	auto probes = random_ids(1024, 3);
	for (size_t i = 0; i < probes.size(); i += 2)
		probes[i] = ids[i % ids.size()];
	size_t i = 0;
	for (auto _ : state)
		benchmark::DoNotOptimize(std::binary_search(ids.begin(), ids.end(), probes[i++ & 1023]));
}
BENCHMARK(BM_std_binary_search)->Arg(32)->Arg(1024)->Arg(65536);

void BM_uid_lookup(benchmark::State &state)
{
	// The library may call this function several times, so the static initializer keeps the setup
	// to a single run.
	static bool once = [] {
		shim::uid_init();
		for (unsigned int u = 1000; u < 1000 + 4096; u++)
			shim::uid_alloc(u);
		return true;
	}();
	(void)once;
	unsigned int n = (unsigned int)state.range(0), i = 0;
	// n must be a power of two no larger than 4096. The multiplier is odd, so n steps visit each
	// uid once, and wraparound of i does no harm. With n = 4096 the uids go 1000, 3481, 1866; with
	// n = 16 they simply ascend.
	for (auto _ : state)
		benchmark::DoNotOptimize(shim::uid_lookup(1000 + (i++ * 2654435761u) % n));
}
BENCHMARK(BM_uid_lookup)->Arg(16)->Arg(4096);

void BM_unordered_map_find(benchmark::State &state)
{
	std::unordered_map<unsigned int, void *> m;
	// The map holds all 4096 uids for either argument; n only limits how many of them are looked
	// up.
	for (unsigned int u = 1000; u < 1000 + 4096; u++)
		m[u] = &m;
	unsigned int n = (unsigned int)state.range(0), i = 0;
	for (auto _ : state)
		benchmark::DoNotOptimize(m.find(1000 + (i++ * 2654435761u) % n));
}
BENCHMARK(BM_unordered_map_find)->Arg(16)->Arg(4096);

} // namespace
