// The benchmark's way into the address-space code: built with the kernel's
// ABI flags, called from bench_mmap.cpp with plain arguments only. The
// current task gets an address space of its own, filled with areas that
// do not merge.
#include "process/process_init.h"
#include "morva/mm.h"
#include "morva/mman.h"
#include "morva/sched.h"
#include "morva/sched/signal.h"
#include "morva/maple_tree.h"
#include "asm/setup.h"
#include "asm/cputype.h"

namespace k = kernel;

namespace bench {
void mmap_setup(int nr_areas)
{
	k::hosted_cpu_reset();
	k::setup_processor();
	k::maple_tree_init();
	morva_test::process_init();
	k::task_struct *t = k::get_current();
	for (auto &r : t->signal->rlim)
		r = {k::RLIM_INFINITY, k::RLIM_INFINITY};
	t->signal->rlim[k::RLIMIT_STACK] = {8u << 20, k::RLIM_INFINITY};
	t->personality = k::ADDR_LIMIT_32BIT;
	k::mm_struct *mm = k::mm_alloc();
	t->mm = t->active_mm = mm;
	k::arch_pick_mmap_layout(mm, &t->signal->rlim[k::RLIMIT_STACK]);
	// Alternating protections keep neighbours apart.
	for (int i = 0; i < nr_areas; i++)
		k::vm_mmap(nullptr, 0x100000 + (unsigned long)i * 0x20000, 0x10000,
			   i & 1 ? k::PROT_READ : k::PROT_READ | k::PROT_WRITE,
			   k::MAP_PRIVATE | k::MAP_ANONYMOUS | k::MAP_FIXED, 0);
}
unsigned long mmap_anon(unsigned long len)
{
	return k::vm_mmap(nullptr, 0, len, k::PROT_READ | k::PROT_WRITE, k::MAP_PRIVATE | k::MAP_ANONYMOUS, 0);
}
int munmap_anon(unsigned long addr, unsigned long len) { return k::vm_munmap(addr, len); }
int mmap_area_count() { return k::get_current()->mm->map_count; }
} // namespace bench
