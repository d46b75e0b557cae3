// Read cost of the kernel's clocks (sched_clock, ktime_get and the fast
// monotonic reader) against the host's clock_gettime(CLOCK_MONOTONIC).
#include <benchmark/benchmark.h>
#include <time.h>


namespace bench {
void time_setup();
unsigned long long time_ktime_get();
unsigned long long time_sched_clock();
unsigned long long time_mono_fast();
} // namespace bench

namespace {

void setup()
{
	// The clock benchmarks each call this before their loop, but time_setup must run once per
	// process. A plain flag is enough because they are registered without extra threads.
	static bool up;
	if (!up) {
		bench::time_setup();
		up = true;
	}
}

void BM_sched_clock(benchmark::State &state)
{
	setup();
	for (auto _ : state)
		benchmark::DoNotOptimize(bench::time_sched_clock());
}
BENCHMARK(BM_sched_clock);

void BM_ktime_get(benchmark::State &state)
{
	setup();
	for (auto _ : state)
		benchmark::DoNotOptimize(bench::time_ktime_get());
}
BENCHMARK(BM_ktime_get);

void BM_ktime_get_mono_fast_ns(benchmark::State &state)
{
	setup();
	for (auto _ : state)
		benchmark::DoNotOptimize(bench::time_mono_fast());
}
BENCHMARK(BM_ktime_get_mono_fast_ns);

void BM_host_clock_gettime_monotonic(benchmark::State &state)
{
	// The host clock needs no setup call. It returns its value through this struct, so the struct
	// itself goes to DoNotOptimize, where the kernel readers pass their return value.
	struct timespec ts;
	for (auto _ : state) {
		clock_gettime(CLOCK_MONOTONIC, &ts);
		benchmark::DoNotOptimize(ts);
	}
}
BENCHMARK(BM_host_clock_gettime_monotonic);

} // namespace
