// The deadline CPU heap and the CPU priority map against standard
// containers doing the same job: a std::set of (deadline, CPU) with erase
// and a std::priority_queue with lazy deletion for the heap, and a std::set
// of (level, CPU) scanned from the lowest level for the map. One round
// changes one CPU and searches once.
#include <benchmark/benchmark.h>
#include <cstdint>
#include <queue>
#include <set>
#include <utility>
#include <vector>

namespace bench {
int cpumaps_cpus();
void cpumaps_setup();
int cpudl_round();
int cpupri_round();
} // namespace bench

namespace {

struct rng {
	std::uint32_t seed = 1;
	std::uint32_t next()
	{
		seed = seed * 1664525u + 1013904223u;
		return seed >> 8;
	}
};

void BM_Cpudl(benchmark::State &state)
{
	bench::cpumaps_setup();
	for (auto _ : state)
		benchmark::DoNotOptimize(bench::cpudl_round());
}
BENCHMARK(BM_Cpudl);

// The latest deadline is the set's last element.
void BM_CpudlStdSet(benchmark::State &state)
{
	int ncpus = bench::cpumaps_cpus();
	std::set<std::pair<std::uint64_t, int>> heap;
	std::vector<std::uint64_t> cur(ncpus, 0); // 0: not in the set
	std::uint32_t free_cpus = (1u << ncpus) - 1;
	rng r;
	for (auto _ : state) {
		std::uint32_t v = r.next();
		int cpu = int(v % unsigned(ncpus));
		if (cur[cpu])
			heap.erase({cur[cpu], cpu});
		if (v & 0x100) {
			cur[cpu] = 1000000 + (v >> 10);
			heap.insert({cur[cpu], cpu});
			free_cpus &= ~(1u << cpu);
		} else {
			cur[cpu] = 0;
			free_cpus |= 1u << cpu;
		}
		std::uint64_t dl = 1000000 + (r.next() >> 10);
		int found = free_cpus || (!heap.empty() && dl < heap.rbegin()->first);
		benchmark::DoNotOptimize(found);
	}
}
BENCHMARK(BM_CpudlStdSet);

// Stale entries are skipped at the top.
void BM_CpudlStdPriorityQueue(benchmark::State &state)
{
	int ncpus = bench::cpumaps_cpus();
	std::priority_queue<std::pair<std::uint64_t, int>> heap;
	std::vector<std::uint64_t> cur(ncpus, 0);
	std::uint32_t free_cpus = (1u << ncpus) - 1;
	rng r;
	for (auto _ : state) {
		std::uint32_t v = r.next();
		int cpu = int(v % unsigned(ncpus));
		if (v & 0x100) {
			cur[cpu] = 1000000 + (v >> 10);
			heap.push({cur[cpu], cpu});
			free_cpus &= ~(1u << cpu);
		} else {
			cur[cpu] = 0;
			free_cpus |= 1u << cpu;
		}
		while (!heap.empty() && cur[heap.top().second] != heap.top().first)
			heap.pop();
		std::uint64_t dl = 1000000 + (r.next() >> 10);
		int found = free_cpus || (!heap.empty() && dl < heap.top().first);
		benchmark::DoNotOptimize(found);
	}
}
BENCHMARK(BM_CpudlStdPriorityQueue);

void BM_Cpupri(benchmark::State &state)
{
	bench::cpumaps_setup();
	for (auto _ : state)
		benchmark::DoNotOptimize(bench::cpupri_round());
}
BENCHMARK(BM_Cpupri);

// The lowest level below the task's that holds a CPU, and its CPUs.
void BM_CpupriStdSet(benchmark::State &state)
{
	int ncpus = bench::cpumaps_cpus();
	std::set<std::pair<int, int>> levels;
	std::vector<int> cur(ncpus, 0);
	for (int c = 0; c < ncpus; c++)
		levels.insert({0, c});
	rng r;
	for (auto _ : state) {
		std::uint32_t v = r.next();
		int cpu = int(v % unsigned(ncpus));
		int prio = int((v >> 8) % 100);
		levels.erase({cur[cpu], cpu});
		cur[cpu] = prio == 99 ? 0 : 99 - prio;
		levels.insert({cur[cpu], cpu});
		int task_level = 99 - int((v >> 16) % 99);
		std::uint32_t mask = 0;
		auto it = levels.begin();
		if (it != levels.end() && it->first < task_level)
			for (int l = it->first; it != levels.end() && it->first == l; ++it)
				mask |= 1u << it->second;
		benchmark::DoNotOptimize(mask);
	}
}
BENCHMARK(BM_CpupriStdSet);

} // namespace
