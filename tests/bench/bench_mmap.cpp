// Address-space changes against the host: mmap+munmap of a 64 KiB
// anonymous area in an address space of 1000 areas, the kernel's (tree
// search, merge attempt, area record, commit accounting, the munmap
// protocol) against the host's mmap+munmap of the same size.
#include <benchmark/benchmark.h>
#include <sys/mman.h>

namespace bench {
void mmap_setup(int nr_areas);
unsigned long mmap_anon(unsigned long len);
int munmap_anon(unsigned long addr, unsigned long len);
int mmap_area_count();
} // namespace bench

namespace {

constexpr unsigned long LEN = 64 * 1024;

void kernel_mmap_munmap(benchmark::State &state)
{
	static bool ready = (bench::mmap_setup(1000), true);
	(void)ready;
	for (auto _ : state) {
		unsigned long a = bench::mmap_anon(LEN);
		benchmark::DoNotOptimize(a);
		bench::munmap_anon(a, LEN);
	}
	state.counters["areas"] = bench::mmap_area_count();
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(kernel_mmap_munmap);

void host_mmap_munmap(benchmark::State &state)
{
	for (auto _ : state) {
		void *p = mmap(nullptr, LEN, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		benchmark::DoNotOptimize(p);
		munmap(p, LEN);
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(host_mmap_munmap);

} // namespace
