// Hosted per-CPU set-up: tests have no start-up sequence, so the first use
// of a per-CPU offset or allocation lays the areas out, on host memory (board
// RAM is wiped by every machine set-up), for all the board's CPUs.
#include <cstdlib>
#include <cstring>
#include "percpu-internal.h"

KERNEL_BEGIN

namespace {
struct host_block {
	char *ptr;
	size_t size;
};
constexpr int max_blocks = 64;
host_block blocks[max_blocks];
int nr_blocks;
bool on_host;
int setup_state; // 0 idle, 1 running
thread_local bool setting_up;
} // namespace

void *pcpu_hosted_boot_alloc(size_t size, size_t align)
{
	if (!on_host || nr_blocks == max_blocks)
		return nullptr;
	void *p = nullptr;
	if (align < sizeof(void *))
		align = sizeof(void *);
	if (::posix_memalign(&p, align, size ? size : 1))
		return nullptr;
	::memset(p, 0, size);
	blocks[nr_blocks++] = { (char *)p, size };
	return p;
}

// Host blocks are kept whole until the next reset.
bool pcpu_hosted_boot_free(void *ptr, size_t size)
{
	for (int i = 0; i < nr_blocks; i++)
		if ((char *)ptr >= blocks[i].ptr && (char *)ptr < blocks[i].ptr + blocks[i].size)
			return true;
	return false;
}

void pcpu_hosted_release_boot_memory(void)
{
	for (int i = 0; i < nr_blocks; i++)
		::free(blocks[i].ptr);
	nr_blocks = 0;
}

// The section's initial contents, byte by byte: instrumented copies would
// object to the gaps between the variables of the host section.
__attribute__((no_sanitize("address"))) void pcpu_hosted_copy(void *dst, const void *src, size_t n)
{
	const volatile char *s = (const volatile char *)src;
	char *d = (char *)dst;
	for (size_t i = 0; i < n; i++)
		d[i] = s[i];
}

void pcpu_hosted_setup(void)
{
	if (__atomic_load_n(&pcpu_hosted_ready, __ATOMIC_ACQUIRE) || setting_up)
		return; // done, or per-CPU data used by the set-up itself (offsets still 0)
	int idle = 0;
	if (__atomic_compare_exchange_n(&setup_state, &idle, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
		setting_up = true;
		for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
			cpumask_set_cpu(cpu, &__cpu_possible_mask);
		on_host = true;
		setup_per_cpu_areas();
		on_host = false;
		setting_up = false;
		__atomic_store_n(&setup_state, 0, __ATOMIC_RELEASE);
		return;
	}
	while (!__atomic_load_n(&pcpu_hosted_ready, __ATOMIC_ACQUIRE))
		;
}

KERNEL_END
