// The kernel's heap sort against its fair peer, the host's heap sort
// (std::make_heap + std::sort_heap), on the same 32-bit keys. The kernel
// compares through a function pointer: the host sort runs both with a
// comparator it can inline and with a function pointer like the kernel's.
#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdint>
#include <cstring>
#include <vector>

// Built without -malign-double like the benchmark library, so no kernel
// headers: only the plain-argument entry point.
namespace kernel {
void sort(void *base, size_t num, size_t size, int (*cmp)(const void *, const void *),
	  void (*swap)(void *, void *, int));
}

namespace {

std::vector<std::uint32_t> keys(size_t n)
{
	std::vector<std::uint32_t> v(n);
	std::uint32_t x = 2463534242u;
	for (auto &k : v) {
		x ^= x << 13;
		x ^= x >> 17;
		x ^= x << 5;
		k = x;
	}
	return v;
}

int cmp_u32(const void *a, const void *b)
{
	std::uint32_t x, y;
	std::memcpy(&x, a, 4);
	std::memcpy(&y, b, 4);
	return x < y ? -1 : x > y;
}

bool less_u32(std::uint32_t a, std::uint32_t b) { return a < b; }

// Each iteration sorts a fresh copy of the same keys; the copy is timed
// apart and left out.
template <typename Sort> void run(benchmark::State &state, Sort sort)
{
	const auto src = keys((size_t)state.range(0));
	std::vector<std::uint32_t> v(src.size());
	for (auto _ : state) {
		state.PauseTiming();
		v = src;
		state.ResumeTiming();
		sort(v);
		benchmark::DoNotOptimize(v.data());
		benchmark::ClobberMemory();
	}
	if (!std::is_sorted(v.begin(), v.end()))
		state.SkipWithError("not sorted");
	state.SetItemsProcessed(state.iterations() * state.range(0));
}

void sort_kernel(benchmark::State &state)
{
	run(state, [](std::vector<std::uint32_t> &v) { kernel::sort(v.data(), v.size(), 4, cmp_u32, nullptr); });
}

void heap_host_inline(benchmark::State &state)
{
	run(state, [](std::vector<std::uint32_t> &v) {
		std::make_heap(v.begin(), v.end());
		std::sort_heap(v.begin(), v.end());
	});
}

void heap_host_fnptr(benchmark::State &state)
{
	bool (*less)(std::uint32_t, std::uint32_t) = less_u32;
	benchmark::DoNotOptimize(less);
	run(state, [less](std::vector<std::uint32_t> &v) {
		std::make_heap(v.begin(), v.end(), less);
		std::sort_heap(v.begin(), v.end(), less);
	});
}

BENCHMARK(sort_kernel)->Arg(1000)->Arg(100000);
BENCHMARK(heap_host_fnptr)->Arg(1000)->Arg(100000);
BENCHMARK(heap_host_inline)->Arg(1000)->Arg(100000);

} // namespace
