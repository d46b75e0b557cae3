// The timer wheel against a timer heap, and the hrtimer queues against an
// ordered multiset: arming and cancelling, modifying and expiring 10^3 to
// 10^6 wheel timers (a std::multimap keyed by expiry for arming, modifying
// and cancelling, a std::priority_queue for expiry); inserting, removing
// and finding the first of as many hrtimers.
#include <benchmark/benchmark.h>
#include <functional>
#include <map>
#include <queue>
#include <set>
#include <vector>

namespace bench {
unsigned int rand_distance(unsigned int max);
void wheel_setup(unsigned int n);
void wheel_arm(unsigned int i, unsigned long distance);
void wheel_cancel(unsigned int i);
unsigned long wheel_expire(unsigned long past);
void hr_setup(unsigned int n);
void hr_insert(unsigned int i, long long expires);
void hr_remove(unsigned int i);
unsigned long long hr_first();
} // namespace bench

namespace {

// Distances up to about 16 minutes of jiffies: levels 0 to 4.
constexpr unsigned int MAX_DISTANCE = 100000;

// Drawn before the timed loops so that random number generation is not measured. Two calls make
// two separate draws, which the modify benchmarks use as old and new expiries.
std::vector<unsigned long> distances(unsigned int n)
{
	std::vector<unsigned long> d(n);
	for (auto &x : d)
		x = bench::rand_distance(MAX_DISTANCE);
	return d;
}

void BM_wheel_arm_cancel(benchmark::State &state)
{
	unsigned int n = (unsigned int)state.range(0);
	bench::wheel_setup(n);
	auto d = distances(n);
	for (auto _ : state) {
		for (unsigned int i = 0; i < n; i++)
			bench::wheel_arm(i, d[i]);
		// Cancelling in arming order leaves the wheel without these timers, so the next iteration
		// starts from the same state.
		for (unsigned int i = 0; i < n; i++)
			bench::wheel_cancel(i);
	}
	state.SetItemsProcessed(state.iterations() * n * 2);
}

void BM_heap_arm_cancel(benchmark::State &state)
{
	unsigned int n = (unsigned int)state.range(0);
	auto d = distances(n);
	std::multimap<unsigned long, unsigned int> heap;
	// Multimap iterators survive insertions and erasures of other elements, so each timer can be
	// erased directly, without a search by key. Equal expiries must be kept apart: a million
	// timers cannot all have distinct distances of at most 100000.
	std::vector<std::multimap<unsigned long, unsigned int>::iterator> where(n);
	for (auto _ : state) {
		for (unsigned int i = 0; i < n; i++)
			where[i] = heap.emplace(d[i], i);
		for (unsigned int i = 0; i < n; i++)
			heap.erase(where[i]);
	}
	state.SetItemsProcessed(state.iterations() * n * 2);
}

void BM_wheel_modify(benchmark::State &state)
{
	unsigned int n = (unsigned int)state.range(0);
	bench::wheel_setup(n);
	auto d = distances(n), d2 = distances(n);
	// Armed once outside the timing, so that the loop measures moving timers that are already
	// armed.
	for (unsigned int i = 0; i < n; i++)
		bench::wheel_arm(i, d[i]);
	bool flip = false;
	for (auto _ : state) {
		// The timers start at d, so the first pass moves them to d2, the next back to d, and so
		// on. Starting with d would re-arm each timer at the distance it already had.
		auto &to = flip ? d : d2;
		for (unsigned int i = 0; i < n; i++)
			bench::wheel_arm(i, to[i]);
		flip = !flip;
	}
	// Leaves no timer of this run armed when the next benchmark or size calls wheel_setup.
	for (unsigned int i = 0; i < n; i++)
		bench::wheel_cancel(i);
	state.SetItemsProcessed(state.iterations() * n);
}

void BM_heap_modify(benchmark::State &state)
{
	unsigned int n = (unsigned int)state.range(0);
	auto d = distances(n), d2 = distances(n);
	std::multimap<unsigned long, unsigned int> heap;
	std::vector<std::multimap<unsigned long, unsigned int>::iterator> where(n);
	for (unsigned int i = 0; i < n; i++)
		where[i] = heap.emplace(d[i], i);
	bool flip = false;
	for (auto _ : state) {
		auto &to = flip ? d : d2;
		// A move is an erase and a new insertion. The erased iterator is dead, so where[i] must
		// take the new one before the next pass.
		for (unsigned int i = 0; i < n; i++) {
			heap.erase(where[i]);
			where[i] = heap.emplace(to[i], i);
		}
		flip = !flip;
	}
	state.SetItemsProcessed(state.iterations() * n);
}

void BM_wheel_expire(benchmark::State &state)
{
	unsigned int n = (unsigned int)state.range(0);
	bench::wheel_setup(n);
	auto d = distances(n);
	for (auto _ : state) {
		// Expiry empties the wheel, so each iteration has to arm all the timers again, with the
		// clock stopped.
		state.PauseTiming();
		for (unsigned int i = 0; i < n; i++)
			bench::wheel_arm(i, d[i]);
		state.ResumeTiming();
		// 200000 jiffies is twice the longest distance, so every timer is due and the returned
		// count must equal n. A smaller count would mean that less work was timed than is
		// reported.
		if (bench::wheel_expire(2 * MAX_DISTANCE) != n)
			state.SkipWithError("not every timer ran");
	}
	state.SetItemsProcessed(state.iterations() * n);
}

void BM_heap_expire(benchmark::State &state)
{
	unsigned int n = (unsigned int)state.range(0);
	auto d = distances(n);
	for (auto _ : state) {
		state.PauseTiming();
		// std::greater puts the earliest expiry on top; the default order would put the latest
		// there. The heap is built from a copy of d because popping consumes it, and the next
		// iteration needs the same values.
		std::priority_queue<unsigned long, std::vector<unsigned long>, std::greater<unsigned long>> heap(
			std::greater<unsigned long>(), std::vector<unsigned long>(d.begin(), d.end()));
		state.ResumeTiming();
		unsigned long ran = 0;
		// The cutoff lies beyond every distance, so the loop pops all n entries. The comparison
		// stays as the due check made before each expiry.
		while (!heap.empty() && heap.top() <= 2 * MAX_DISTANCE) {
			heap.pop();
			ran++;
		}
		benchmark::DoNotOptimize(ran);
	}
	state.SetItemsProcessed(state.iterations() * n);
}

void BM_hrtimer_insert_remove_first(benchmark::State &state)
{
	unsigned int n = (unsigned int)state.range(0);
	bench::hr_setup(n);
	auto d = distances(n);
	for (auto _ : state) {
		// Expiries are the distance times 1000 on a base of 10^12, so d = 5 gives 1000000005000.
		// The multiset benchmark uses the same formula.
		for (unsigned int i = 0; i < n; i++)
			bench::hr_insert(i, (long long)d[i] * 1000 + 1000000000000LL);
		// A single lookup while all n timers are queued. It is not counted in the n * 2 items
		// reported.
		benchmark::DoNotOptimize(bench::hr_first());
		for (unsigned int i = 0; i < n; i++)
			bench::hr_remove(i);
	}
	state.SetItemsProcessed(state.iterations() * n * 2);
}

void BM_multiset_insert_remove_first(benchmark::State &state)
{
	unsigned int n = (unsigned int)state.range(0);
	auto d = distances(n);
	std::multiset<long long> set;
	std::vector<std::multiset<long long>::iterator> where(n);
	for (auto _ : state) {
		for (unsigned int i = 0; i < n; i++)
			where[i] = set.insert((long long)d[i] * 1000 + 1000000000000LL);
		benchmark::DoNotOptimize(*set.begin());
		// Erasing by iterator removes just this entry; erasing by value would drop every equal
		// expiry and leave other saved iterators dangling.
		for (unsigned int i = 0; i < n; i++)
			set.erase(where[i]);
	}
	state.SetItemsProcessed(state.iterations() * n * 2);
}

// Expands to the tail of the call chain after "->", giving every benchmark the sizes 1000, 10000,
// 100000 and 1000000, so that rivals are compared at equal n.
#define SIZES RangeMultiplier(10)->Range(1000, 1000000)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_wheel_arm_cancel)->SIZES;
BENCHMARK(BM_heap_arm_cancel)->SIZES;
BENCHMARK(BM_wheel_modify)->SIZES;
BENCHMARK(BM_heap_modify)->SIZES;
BENCHMARK(BM_wheel_expire)->SIZES;
BENCHMARK(BM_heap_expire)->SIZES;
BENCHMARK(BM_hrtimer_insert_remove_first)->SIZES;
BENCHMARK(BM_multiset_insert_remove_first)->SIZES;

} // namespace
