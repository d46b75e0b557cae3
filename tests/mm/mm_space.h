// A user address space for the current task, built with the real records
// (mm_alloc, the maple tree, the mmap lock) and torn down with mmput; the
// resource limits opened for the test and put back afterwards.
#pragma once
#include <gtest/gtest.h>
#include <mutex>
#include <random>
#include <cstring>
#include <ostream>
#include <vector>
#include "process/process_init.h"
#include "morva/mm.h"
#include "morva/mman.h"
#include "morva/mmap_lock.h"
#include "morva/maple_tree.h"
#include "morva/sched.h"
#include "morva/sched/signal.h"
#include "morva/err.h"
#include "morva/mm_fault.h"
#include "asm/setup.h"
#include "asm/cputype.h"
#include "../mm/vma.h"

namespace mmtest {

namespace k = kernel;

// Gives each test a fresh address space attached to the running task, and ways to map into it and
// inspect the result. Processor, maple tree and process setup happen once per program through
// mm_boot, while SetUp and TearDown swap the task's limits, personality, flags and mm in and out
// around each test. Mappings go in through vm_mmap; areas and check_invariants then walk the tree
// under the mmap read lock, so a test must not call them while holding that lock for writing.
inline void mm_boot()
{
	static std::once_flag once;
	std::call_once(once, [] {
		// The processor's cache routines (the page tables of each mm).
		k::hosted_cpu_reset();
		k::setup_processor();
		k::maple_tree_init();
		morva_test::process_init();
	});
}

class Space : public ::testing::Test {
protected:
	k::mm_struct *mm = nullptr;
	k::rlimit saved[k::RLIM_NLIMITS];
	unsigned int saved_personality = 0, saved_flags = 0;

	void SetUp() override
	{
		mm_boot();
		k::task_struct *t = k::get_current();
		for (int i = 0; i < k::RLIM_NLIMITS; i++) {
			saved[i] = t->signal->rlim[i];
			t->signal->rlim[i] = {k::RLIM_INFINITY, k::RLIM_INFINITY};
		}
		// The stack keeps a finite soft limit of 8 MiB, because arch_pick_mmap_layout below is
		// given this limit to place the mmap area.
		t->signal->rlim[k::RLIMIT_STACK] = {8u << 20, k::RLIM_INFINITY};
		saved_personality = t->personality;
		saved_flags = t->flags;
		t->personality = k::ADDR_LIMIT_32BIT;
		// Without randomisation the layout is repeatable, so tests can compare addresses.
		t->flags &= ~k::PF_RANDOMIZE;
		mm = k::mm_alloc();
		ASSERT_NE(mm, nullptr);
		t->mm = mm;
		t->active_mm = mm;
		// Comes last because it depends on the personality, flags and stack limit set above.
		k::arch_pick_mmap_layout(mm, &t->signal->rlim[k::RLIMIT_STACK]);
	}

	void TearDown() override
	{
		k::task_struct *t = k::get_current();
		// Still null when mm_alloc failed: TearDown runs even after a fatal failure in SetUp, and
		// the limits must be put back either way.
		if (mm) {
			// Detach the task first, so that it does not point at an mm that mmput may free.
			t->mm = nullptr;
			t->active_mm = nullptr;
			k::mmput(mm);
		}
		for (int i = 0; i < k::RLIM_NLIMITS; i++)
			t->signal->rlim[i] = saved[i];
		t->personality = saved_personality;
		t->flags = saved_flags;
	}

	// mmap through the kernel entry point (lock taken inside).
	unsigned long map(unsigned long addr, unsigned long len, unsigned long prot = k::PROT_READ | k::PROT_WRITE,
			  unsigned long flags = k::MAP_PRIVATE | k::MAP_ANONYMOUS)
	{
		return k::vm_mmap(nullptr, addr, len, prot, flags, 0);
	}
	unsigned long fixed(unsigned long addr, unsigned long len, unsigned long prot = k::PROT_READ | k::PROT_WRITE)
	{
		// MAP_FIXED places the area exactly at addr and replaces whatever was mapped in that
		// range.
		return map(addr, len, prot, k::MAP_PRIVATE | k::MAP_ANONYMOUS | k::MAP_FIXED);
	}

	struct area {
		unsigned long start, end, flags;
		bool operator==(const area &o) const { return start == o.start && end == o.end && flags == o.flags; }
		// Lets a failed comparison print readable ranges; the stream is set back to decimal for
		// whatever follows.
		friend std::ostream &operator<<(std::ostream &os, const area &a)
		{
			return os << std::hex << "[" << a.start << "," << a.end << ") " << a.flags << std::dec;
		}
	};
	std::vector<area> areas()
	{
		std::vector<area> v;
		k::mmap_read_guard g(&mm->mmap_lock);
		MA_STATE(mas, &mm->mm_mt, 0, 0);
		// The state remembers its position, so each call returns the next area upwards until null
		// ends the walk.
		while (void *e = k::mas_find(&mas, ~0UL)) {
			auto *vma = static_cast<k::vm_area_struct *>(e);
			v.push_back({vma->vm_start, vma->vm_end, vma->vm_flags});
		}
		return v;
	}
	k::vm_area_struct *vma_at(unsigned long addr)
	{
		k::mmap_read_guard g(&mm->mmap_lock);
		// Null when addr falls in a gap. The lock is dropped on return, so use the pointer only
		// until the area is next changed or unmapped.
		return k::vma_lookup(mm, addr);
	}
	// The tree, the counters and the map count agree; areas do not overlap.
	void check_invariants()
	{
		k::mmap_read_guard g(&mm->mmap_lock);
		MA_STATE(mas, &mm->mm_mt, 0, 0);
		int count = 0;
		unsigned long last_end = 0, total = 0, data = 0, stack = 0, exec = 0;
		while (void *e = k::mas_find(&mas, ~0UL)) {
			auto *vma = static_cast<k::vm_area_struct *>(e);
			ASSERT_LT(vma->vm_start, vma->vm_end);
			// Equality is allowed: neighbouring areas may touch without being merged.
			ASSERT_GE(vma->vm_start, last_end);
			ASSERT_EQ(mas.index, vma->vm_start);
			// The tree stores an inclusive last address, the area an exclusive end: [0x1000,
			// 0x3000) is stored as 0x1000 to 0x2fff and counts as 2 pages.
			ASSERT_EQ(mas.last, vma->vm_end - 1);
			ASSERT_EQ(vma->vm_mm, mm);
			ASSERT_FALSE(vma->detached);
			last_end = vma->vm_end;
			total += k::vma_pages(vma);
			// The order matters: an area is counted in at most one class, the first that matches,
			// while total takes in every area.
			if (k::is_exec_mapping(vma->vm_flags))
				exec += k::vma_pages(vma);
			else if (k::is_stack_mapping(vma->vm_flags))
				stack += k::vma_pages(vma);
			else if (k::is_data_mapping(vma->vm_flags))
				data += k::vma_pages(vma);
			count++;
		}
		ASSERT_EQ(count, mm->map_count);
		ASSERT_EQ(total, mm->total_vm);
		ASSERT_EQ(data, mm->data_vm);
		ASSERT_EQ(stack, mm->stack_vm);
		ASSERT_EQ(exec, mm->exec_vm);
	}
};

constexpr unsigned long PG = 4096;
// The flags of a private area that is readable and writable now; the MAY bits say what a later
// mprotect could turn on, which includes exec.
constexpr unsigned long RW = k::VM_READ | k::VM_WRITE | k::VM_MAYREAD | k::VM_MAYWRITE | k::VM_MAYEXEC;

} // namespace mmtest
