// The kernel's memory core, booted once per test program: the buddy
// allocator, per-CPU page lists, watermarks and the slab allocator on a board
// RAM bank that outlives every test's own machine (board::ram_keep_bank), so
// kmalloc, kmem_cache_alloc and __get_free_pages reach the real allocators.
//
// The GoogleTest main of tests/support boots it before the first test. A
// program that brings up its own allocator per test on a layout of its own
// (tests/mm/page_alloc_fixture.h) opts out by defining
// morva_test_boots_own_memory.
#pragma once

extern const bool morva_test_boots_own_memory;

namespace morva_test {

// Physical place of the process's kernel memory: above every board layout
// the tests use (raspi2b 0-1 GiB, virt 1-2 GiB, the LPAE layout's banks).
constexpr unsigned long long kernel_memory_base = 0xa0000000ull;
constexpr unsigned long long kernel_memory_size = 256ull << 20;

// The per-CPU areas on host memory, for every board CPU, with the timer
// wheel's and the high-resolution timers' bases. Idempotent; the tests'
// main runs it first in every program.
void boot_percpu();

// Idempotent. Leaves memblock empty, as a test expects to find it.
void boot_kernel_memory();
// The kernel's page tables (first level and one second-level table per GiB)
// at image_base + 0x3000, as boot lays them out; for programs that boot a
// memory core of their own and map into the vmalloc area.
void boot_kernel_tables(unsigned long long image_base);
bool kernel_memory_booted();

// For programs built with another ABI than the kernel's (the benchmarks):
// a board machine with ncpus CPUs, and fn(cpu, arg) run as a task on each of
// CPUs 0..ncpus-1 at once, returning when all are done. machine_stop does
// nothing when no machine runs.
void machine_start(int ncpus);
void machine_stop();
void run_on_cpus(int ncpus, void (*fn)(int cpu, void *arg), void *arg);

} // namespace morva_test
