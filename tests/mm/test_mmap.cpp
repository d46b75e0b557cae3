// mmap, brk, the unmapped-area search, stack growth, the layout rules,
// overcommit accounting, duplication at fork and teardown, on real address
// spaces; a sequence fuzzer over random mmap/munmap/brk calls.
#include "mm_space.h"
#include "morva/sysctl.h"
#include "morva/completion.h"

using namespace mmtest;

namespace {

constexpr unsigned long ANON = k::MAP_PRIVATE | k::MAP_ANONYMOUS;

class Mmap : public Space {
protected:
	long do_mmap_locked(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
			    unsigned long pgoff = 0)
	{
		unsigned long populate;
		k::mmap_write_guard g(&mm->mmap_lock);
		return (long)k::do_mmap(nullptr, addr, len, prot, flags, 0, pgoff, &populate, nullptr);
	}
};

TEST_F(Mmap, Errors)
{
	ASSERT_EQ(fixed(0x100000, 2 * PG), 0x100000ul);
	struct {
		const char *name;
		unsigned long addr, len, prot, flags, pgoff;
		long ret;
	} cases[] = {
		{"zero length", 0, 0, k::PROT_READ, ANON, 0, -EINVAL},
		{"fixed below the first user address", 0x1000, PG, k::PROT_READ, ANON | k::MAP_FIXED, 0, -EINVAL},
		{"longer than the task size", 0, 0xbf001000, k::PROT_READ, ANON, 0, -ENOMEM},
		{"rounding wraps", 0, 0xfffff001, k::PROT_READ, ANON, 0, -ENOMEM},
		{"noreplace over an area", 0x101000, PG, k::PROT_READ, ANON | k::MAP_FIXED_NOREPLACE, 0, -EEXIST},
		{"offset past 32 bits", 0, 2 * PG, k::PROT_READ, ANON, 0xffffffff, -EOVERFLOW},
		{"offset one page short of the limit", 0, 2 * PG, k::PROT_READ, ANON, 0xfffffffe, -EOVERFLOW},
		{"validated shared without a file", 0, PG, k::PROT_READ, k::MAP_SHARED_VALIDATE | k::MAP_ANONYMOUS, 0,
		 -EINVAL},
		{"droppable", 0, PG, k::PROT_READ, 0x08 | k::MAP_ANONYMOUS, 0, -EOPNOTSUPP},
		{"no type", 0, PG, k::PROT_READ, k::MAP_ANONYMOUS, 0, -EINVAL},
		{"growing shared", 0, PG, k::PROT_READ, k::MAP_SHARED | k::MAP_ANONYMOUS | k::MAP_GROWSDOWN, 0, -EINVAL},
		{"huge pages", 0, PG, k::PROT_READ, ANON | k::MAP_HUGETLB, 0, -EINVAL},
	};
	for (auto &c : cases) {
		long r = c.flags & k::MAP_HUGETLB ? (long)k::ksys_mmap_pgoff(c.addr, c.len, c.prot, c.flags, -1, c.pgoff)
						  : do_mmap_locked(c.addr, c.len, c.prot, c.flags, c.pgoff);
		EXPECT_EQ(r, c.ret) << c.name;
	}
	// The largest offset that still fits.
	EXPECT_FALSE(k::IS_ERR_VALUE((unsigned long)do_mmap_locked(0, 2 * PG, k::PROT_READ, ANON, 0xfffffffd)));
	EXPECT_EQ(areas().size(), 2u);
	check_invariants();
}

TEST_F(Mmap, FixedReplacesAndHints)
{
	ASSERT_EQ(fixed(0x100000, 4 * PG, k::PROT_READ), 0x100000ul);
	// MAP_FIXED over the middle replaces that part.
	ASSERT_EQ(fixed(0x101000, 2 * PG), 0x101000ul);
	EXPECT_EQ(areas(), (std::vector<area>{{0x100000, 0x101000, RW & ~k::VM_WRITE},
					      {0x101000, 0x103000, RW | k::VM_ACCOUNT},
					      {0x103000, 0x104000, RW & ~k::VM_WRITE}}));
	check_invariants();
	// A free hint is used (rounded down to a page); an overlapping one is ignored.
	EXPECT_EQ(map(0x200123, PG), 0x200000ul);
	unsigned long r = map(0x100000, PG);
	EXPECT_FALSE(k::IS_ERR_VALUE(r));
	EXPECT_NE(r, 0x100000ul);
	// A hint below the minimum address is raised to it (one below a page
	// rounds down to no hint at all).
	unsigned long saved_min = k::mmap_min_addr;
	k::mmap_min_addr = 0x10000;
	EXPECT_EQ(map(0x8000, PG), 0x10000ul);
	EXPECT_NE(map(0x800, PG), 0x1000ul);
	k::mmap_min_addr = saved_min;
	check_invariants();
}

// A request must not end within the guard gap below a stack; next to an
// ordinary area it may end right at its start.
TEST_F(Mmap, GuardGapSearch)
{
	mm->mmap_base = 0x10000000;
	k::clear_bit(k::MMF_TOPDOWN, &mm->flags);
	ASSERT_EQ(map(0x10000000 + 0x200000, PG, k::PROT_READ | k::PROT_WRITE, ANON | k::MAP_FIXED | k::MAP_GROWSDOWN),
		  0x10200000ul);
	// Bottom-up from the base: 2 MiB fits before the stack only without the gap.
	unsigned long a = map(0, 0x200000);
	EXPECT_NE(a, 0x10000000ul);
	EXPECT_GE(a, 0x10201000ul);
	// 1 MiB fits exactly: it ends where the gap begins.
	EXPECT_EQ(map(0, 0x100000), 0x10000000ul);
	// With an ordinary area instead, the range may end at its start.
	TearDown();
	SetUp();
	mm->mmap_base = 0x10000000;
	k::clear_bit(k::MMF_TOPDOWN, &mm->flags);
	ASSERT_EQ(fixed(0x10200000, PG), 0x10200000ul);
	EXPECT_EQ(map(0, 0x200000), 0x10000000ul);

	// A hint that would end inside the gap is not taken.
	TearDown();
	SetUp();
	ASSERT_EQ(map(0x20000000, PG, k::PROT_READ | k::PROT_WRITE, ANON | k::MAP_FIXED | k::MAP_GROWSDOWN),
		  0x20000000ul);
	EXPECT_NE(map(0x20000000 - 0x80000, PG), 0x20000000ul - 0x80000);
	EXPECT_EQ(map(0x20000000 - 0x100000 - PG, PG), 0x20000000ul - 0x100000 - PG);
}

TEST_F(Mmap, TopDown)
{
	ASSERT_TRUE(k::test_bit(k::MMF_TOPDOWN, &mm->flags));
	unsigned long base = mm->mmap_base;
	unsigned long a = map(0, PG), b = map(0, PG);
	EXPECT_EQ(a, base - PG);
	EXPECT_EQ(b, base - 2 * PG);
	// Below the base full: the search continues above it.
	TearDown();
	SetUp();
	mm->mmap_base = 0x100000;
	ASSERT_EQ(fixed(0x2000, 0x100000 - 0x2000), 0x2000ul);
	unsigned long c = map(0, PG);
	EXPECT_EQ(c, 0x100000ul);
	check_invariants();
}

struct layout_case {
	const char *name;
	unsigned long stack;   // RLIMIT_STACK soft value
	unsigned int personality;
	bool randomize;
	bool topdown;
	unsigned long base_lo, base_hi;   // inclusive range of mmap_base
};

TEST_F(Mmap, Layout)
{
	const unsigned long R = 0xffull << 12;   // at most 2^8 - 1 random pages
	const unsigned long G = 0x100000;        // stack guard gap
	const layout_case cases[] = {
		{"unlimited stack: legacy", k::RLIM_INFINITY, k::ADDR_LIMIT_32BIT, false, false, 0x40000000, 0x40000000},
		{"unlimited stack, randomised", k::RLIM_INFINITY, k::ADDR_LIMIT_32BIT, true, false, 0x40000000,
		 0x40000000 + R},
		{"compatible layout", 8u << 20, k::ADDR_LIMIT_32BIT | k::ADDR_COMPAT_LAYOUT, false, false, 0x40000000,
		 0x40000000},
		{"1 MiB stack: the 128 MiB minimum gap", 1u << 20, k::ADDR_LIMIT_32BIT, false, true,
		 0xbf000000 - (128u << 20), 0xbf000000 - (128u << 20)},
		{"1 MiB stack, randomised", 1u << 20, k::ADDR_LIMIT_32BIT, true, true, 0xbf000000 - (128u << 20) - R,
		 0xbf000000 - (128u << 20)},
		{"256 MiB stack: limit plus guard gap", 256u << 20, k::ADDR_LIMIT_32BIT, false, true,
		 0xbf000000 - (256u << 20) - G, 0xbf000000 - (256u << 20) - G},
		{"huge stack: five sixths of the top", 0xf0000000, k::ADDR_LIMIT_32BIT, false, true,
		 PAGE_ALIGN(0xbf000000 - 0xbf000000 / 6 * 5), PAGE_ALIGN(0xbf000000 - 0xbf000000 / 6 * 5)},
		{"no 32-bit limit: the low stack top, no minimum gap", 1u << 20, 0, false, true, 0x4000000 - (2u << 20),
		 0x4000000 - (2u << 20)},
		{"no 32-bit limit, large stack: five sixths", 64u << 20, 0, false, true,
		 PAGE_ALIGN(0x4000000 - 0x4000000 / 6 * 5), PAGE_ALIGN(0x4000000 - 0x4000000 / 6 * 5)},
		{"limit plus pad wraps: limit alone", 0xfff00000, k::ADDR_LIMIT_32BIT, false, true,
		 PAGE_ALIGN(0xbf000000 - 0xbf000000 / 6 * 5), PAGE_ALIGN(0xbf000000 - 0xbf000000 / 6 * 5)},
	};
	k::task_struct *t = k::get_current();
	for (auto &c : cases) {
		t->personality = c.personality;
		if (c.randomize)
			t->flags |= k::PF_RANDOMIZE;
		else
			t->flags &= ~k::PF_RANDOMIZE;
		k::rlimit stack = {c.stack, k::RLIM_INFINITY};
		for (int i = 0; i < (c.randomize ? 64 : 1); i++) {
			k::arch_pick_mmap_layout(mm, &stack);
			EXPECT_EQ(k::test_bit(k::MMF_TOPDOWN, &mm->flags), c.topdown) << c.name;
			EXPECT_GE(mm->mmap_base, c.base_lo) << c.name;
			EXPECT_LE(mm->mmap_base, c.base_hi) << c.name;
			EXPECT_EQ(mm->mmap_base & ~PAGE_MASK, 0ul) << c.name;
		}
	}
	t->flags &= ~k::PF_RANDOMIZE;
	t->personality = k::ADDR_LIMIT_32BIT;
	k::sysctl_legacy_va_layout = 1;
	k::rlimit stack = {8u << 20, k::RLIM_INFINITY};
	k::arch_pick_mmap_layout(mm, &stack);
	EXPECT_EQ(mm->mmap_base, 0x40000000ul);
	k::sysctl_legacy_va_layout = 0;
}

TEST_F(Mmap, RandomOffsets)
{
	// A page-aligned start with less than a page of range stays put.
	EXPECT_EQ(k::randomize_page(0x10000, 0xfff), 0x10000ul);
	// An unaligned start is rounded up and the range shortened.
	EXPECT_EQ(k::randomize_page(0x10001, 0x1000), 0x11000ul);
	for (int i = 0; i < 200; i++) {
		unsigned long p = k::randomize_page(0x10000, 0x10000);
		EXPECT_GE(p, 0x10000ul);
		EXPECT_LT(p, 0x20000ul);
		EXPECT_EQ(p & ~PAGE_MASK, 0ul);
		// Near the top of the address space the range is cut, never wrapped.
		unsigned long q = k::randomize_page(0xffff0000, 0x100000);
		EXPECT_GE(q, 0xffff0000ul);
		unsigned long top = k::randomize_stack_top(0xbf000000);
		EXPECT_EQ(top, 0xbf000000ul);   // not randomised
	}
	k::get_current()->flags |= k::PF_RANDOMIZE;
	for (int i = 0; i < 200; i++) {
		unsigned long top = k::randomize_stack_top(0xbefff800);
		EXPECT_LE(top, 0xbf000000ul);
		EXPECT_GE(top, 0xbf000000ul - 0x7ff000);
		EXPECT_EQ(top & ~PAGE_MASK, 0ul);
		EXPECT_LT(k::arch_mmap_rnd(), 256ul << 12);
	}
	k::get_current()->flags &= ~k::PF_RANDOMIZE;
}

// ---------------------------------------------------------------------------
// brk.

class Brk : public Mmap {
protected:
	void SetUp() override
	{
		Mmap::SetUp();
		mm->start_brk = mm->brk = 0x800000;
		mm->start_data = mm->end_data = 0x800000;
	}
};

TEST_F(Brk, GrowShrinkRefuse)
{
	EXPECT_EQ(k::sys_brk(0), 0x800000);
	EXPECT_EQ(k::sys_brk(0x7ff000), 0x800000);   // below the start
	EXPECT_EQ(k::sys_brk(0x803100), 0x803100);
	EXPECT_EQ(areas(), (std::vector<area>{{0x800000, 0x804000, RW | k::VM_ACCOUNT}}));
	// Within the same page: only the break moves.
	EXPECT_EQ(k::sys_brk(0x803010), 0x803010);
	EXPECT_EQ(mm->brk, 0x803010ul);
	EXPECT_EQ(areas().size(), 1u);
	// Growing again expands the one heap area.
	EXPECT_EQ(k::sys_brk(0x806000), 0x806000);
	EXPECT_EQ(areas(), (std::vector<area>{{0x800000, 0x806000, RW | k::VM_ACCOUNT}}));
	EXPECT_EQ(k::sys_brk(0x801000), 0x801000);
	EXPECT_EQ(areas(), (std::vector<area>{{0x800000, 0x801000, RW | k::VM_ACCOUNT}}));
	check_invariants();
	// A data limit refuses growth and keeps the break.
	k::get_current()->signal->rlim[k::RLIMIT_DATA].rlim_cur = 0x2000;
	EXPECT_EQ(k::sys_brk(0x803000), 0x801000);
	k::get_current()->signal->rlim[k::RLIMIT_DATA].rlim_cur = k::RLIM_INFINITY;
}

TEST_F(Brk, StackGuardGap)
{
	// A stack area 2 MiB above the heap.
	ASSERT_EQ(map(0xa00000, 0x10000, k::PROT_READ | k::PROT_WRITE, ANON | k::MAP_FIXED | k::MAP_GROWSDOWN),
		  0xa00000ul);
	// Up to one page plus the guard gap below it: refused.
	unsigned long limit = 0xa00000 - 0x100000 - PG;
	EXPECT_EQ(k::sys_brk(limit + 1), 0x800000);
	EXPECT_EQ(k::sys_brk(limit), (long)limit);
	// An ordinary area only needs the one page.
	TearDown();
	SetUp();
	ASSERT_EQ(fixed(0xa00000, 0x10000), 0xa00000ul);
	EXPECT_EQ(k::sys_brk(0xa00000 - PG), (long)(0xa00000 - PG));
	EXPECT_EQ(k::sys_brk(0xa00000 - PG + 1), (long)(0xa00000 - PG));
}

TEST_F(Brk, KernelBrk)
{
	EXPECT_EQ(k::vm_brk_flags(0x900000, 0, 0), 0);
	EXPECT_EQ(k::vm_brk_flags(0x900000, PG, k::VM_READ), -EINVAL);
	EXPECT_EQ(k::vm_brk_flags(0x900000, 0xfffff001, 0), -ENOMEM);
	ASSERT_EQ(fixed(0x900000, PG, k::PROT_READ), 0x900000ul);
	// Replaces what lay there.
	EXPECT_EQ(k::vm_brk_flags(0x900000, 2 * PG + 1, k::VM_EXEC), 0);
	auto a = areas();
	ASSERT_EQ(a.size(), 1u);
	EXPECT_EQ(a[0].start, 0x900000ul);
	EXPECT_EQ(a[0].end, 0x903000ul);
	EXPECT_TRUE(a[0].flags & k::VM_EXEC);
	check_invariants();
}

// ---------------------------------------------------------------------------
// Stack growth.

TEST_F(Mmap, StackGrowth)
{
	ASSERT_EQ(map(0x400000, PG, k::PROT_READ | k::PROT_WRITE, ANON | k::MAP_FIXED | k::MAP_GROWSDOWN), 0x400000ul);
	ASSERT_EQ(fixed(0x200000, PG), 0x200000ul);
	k::mmap_write_guard g(&mm->mmap_lock);
	k::vm_area_struct *st = k::vma_lookup(mm, 0x400000);
	struct {
		unsigned long addr;
		int ret;
	} cases[] = {
		{0x200000 + PG + 0x100000 - PG, -ENOMEM},   // inside the gap above the area below
		{0x200000 + PG + 0x100000, 0},              // exactly the gap
		{0x301000 + 0x123, 0},                      // already covered: nothing to do
		{0x1000, -EPERM},                           // below the minimum address
	};
	for (auto &c : cases)
		EXPECT_EQ(k::expand_downwards(st, c.addr), c.ret) << std::hex << c.addr;
	EXPECT_EQ(st->vm_start, 0x301000ul);
	EXPECT_EQ(mm->stack_vm, (0x401000ul - 0x301000) >> 12);
	// Not a stack.
	EXPECT_EQ(k::expand_downwards(k::vma_lookup(mm, 0x200000), 0x1ff000), -EFAULT);
	// The page offset cannot go negative.
	st->vm_pgoff = 2;
	EXPECT_EQ(k::expand_downwards(st, st->vm_start - 3 * PG), -ENOMEM);
	st->vm_pgoff = st->vm_start >> 12;
	// The stack size limit.
	k::get_current()->signal->rlim[k::RLIMIT_STACK].rlim_cur = 0x101000;
	EXPECT_EQ(k::expand_downwards(st, st->vm_start - PG), -ENOMEM);
	k::get_current()->signal->rlim[k::RLIMIT_STACK].rlim_cur = 8u << 20;
}

TEST_F(Mmap, StackGapIgnoresInaccessibleAndStacks)
{
	ASSERT_EQ(map(0x400000, PG, k::PROT_READ | k::PROT_WRITE, ANON | k::MAP_FIXED | k::MAP_GROWSDOWN), 0x400000ul);
	ASSERT_EQ(fixed(0x3f0000, PG, k::PROT_NONE), 0x3f0000ul);
	k::mmap_write_guard g(&mm->mmap_lock);
	k::vm_area_struct *st = k::vma_lookup(mm, 0x400000);
	// A mapping without access rights does not count.
	EXPECT_EQ(k::expand_downwards(st, 0x3f1000), 0);
	EXPECT_EQ(st->vm_start, 0x3f1000ul);
}

// ---------------------------------------------------------------------------
// Overcommit.

TEST_F(Mmap, OvercommitPolicies)
{
	int saved_policy = k::sysctl_overcommit_memory, saved_ratio = k::sysctl_overcommit_ratio;
	unsigned long saved_kb = k::sysctl_overcommit_kbytes;
	long ram = (long)k::totalram_pages();
	unsigned long before = k::vm_memory_committed();

	k::sysctl_overcommit_memory = k::OVERCOMMIT_GUESS;
	EXPECT_EQ(k::__vm_enough_memory(mm, ram + 1, 1), -ENOMEM);   // larger than RAM and swap
	EXPECT_EQ(k::vm_memory_committed(), before);
	EXPECT_EQ(k::__vm_enough_memory(mm, ram, 1), 0);
	k::vm_unacct_memory(ram);

	k::sysctl_overcommit_memory = k::OVERCOMMIT_ALWAYS;
	EXPECT_EQ(k::__vm_enough_memory(mm, 4 * ram, 0), 0);
	k::vm_unacct_memory(4 * ram);

	k::sysctl_overcommit_memory = k::OVERCOMMIT_NEVER;
	k::sysctl_overcommit_ratio = 0;
	k::sysctl_overcommit_kbytes = 0;
	// Ratio and kbytes 0: only swap (none) minus the reserves.
	EXPECT_EQ(k::vm_commit_limit(), 0ul);
	EXPECT_EQ(k::__vm_enough_memory(mm, 1, 1), -ENOMEM);
	k::sysctl_overcommit_kbytes = 4096;   // 1024 pages
	EXPECT_EQ(k::vm_commit_limit(), 1024ul);
	EXPECT_EQ(k::__vm_enough_memory(mm, 10, 1), 0);
	k::vm_unacct_memory(10);
	// Without CAP_SYS_ADMIN the administrator's reserve (8 MiB) is kept back.
	EXPECT_EQ(k::__vm_enough_memory(mm, 10, 0), -ENOMEM);
	// A private writable mapping is charged; the same with MAP_NORESERVE is
	// charged too under the strict policy.
	EXPECT_EQ(map(0, 2048 * PG), (unsigned long)-ENOMEM);
	EXPECT_EQ(map(0, 2048 * PG, k::PROT_READ | k::PROT_WRITE, ANON | k::MAP_NORESERVE), (unsigned long)-ENOMEM);
	EXPECT_FALSE(k::IS_ERR_VALUE(map(0, 2048 * PG, k::PROT_READ)));   // read-only is never charged
	EXPECT_EQ(k::vm_memory_committed(), before);

	k::sysctl_overcommit_memory = saved_policy;
	k::sysctl_overcommit_ratio = saved_ratio;
	k::sysctl_overcommit_kbytes = saved_kb;
}

TEST_F(Mmap, OvercommitHandlers)
{
	int saved_policy = k::sysctl_overcommit_memory, saved_ratio = k::sysctl_overcommit_ratio;
	unsigned long saved_kb = k::sysctl_overcommit_kbytes;
	static const int zero = 0, two = 2;
	k::ctl_table policy = {"overcommit_memory", &k::sysctl_overcommit_memory, sizeof(int), 0644,
			       k::overcommit_policy_handler, nullptr, (void *)&zero, (void *)&two};
	k::ctl_table ratio = {"overcommit_ratio", &k::sysctl_overcommit_ratio, sizeof(int), 0644,
			      k::overcommit_ratio_handler, nullptr, nullptr, nullptr};
	k::ctl_table kbytes = {"overcommit_kbytes", &k::sysctl_overcommit_kbytes, sizeof(unsigned long), 0644,
			       k::overcommit_kbytes_handler, nullptr, nullptr, nullptr};
	auto write = [](k::ctl_table *t, const char *text) {
		char buf[32];
		std::strcpy(buf, text);
		size_t len = std::strlen(buf);
		k::loff_t pos = 0;
		return t->proc_handler(t, 1, buf, &len, &pos);
	};
	k::sysctl_overcommit_memory = 0;
	EXPECT_EQ(write(&policy, ""), 0);
	EXPECT_EQ(k::sysctl_overcommit_memory, 0);   // nothing parsed: unchanged
	EXPECT_NE(write(&policy, "3"), 0);
	EXPECT_EQ(k::sysctl_overcommit_memory, 0);
	EXPECT_EQ(write(&policy, "2"), 0);
	EXPECT_EQ(k::sysctl_overcommit_memory, 2);
	EXPECT_EQ(write(&kbytes, "1000"), 0);
	EXPECT_EQ(k::sysctl_overcommit_ratio, 0);
	EXPECT_EQ(write(&ratio, "40"), 0);
	EXPECT_EQ(k::sysctl_overcommit_kbytes, 0ul);
	EXPECT_EQ(k::sysctl_overcommit_ratio, 40);
	k::sysctl_overcommit_memory = saved_policy;
	k::sysctl_overcommit_ratio = saved_ratio;
	k::sysctl_overcommit_kbytes = saved_kb;
}

// ---------------------------------------------------------------------------
// Fork and teardown.

TEST_F(Mmap, DupAndExit)
{
	unsigned long before = k::vm_memory_committed();
	ASSERT_EQ(fixed(0x100000, 4 * PG), 0x100000ul);
	ASSERT_EQ(map(0x200000, 2 * PG, k::PROT_READ | k::PROT_WRITE, ANON | k::MAP_FIXED | k::MAP_LOCKED), 0x200000ul);
	ASSERT_EQ(fixed(0x300000, 8 * PG), 0x300000ul);
	vma_at(0x300000)->vm_flags |= k::VM_DONTCOPY;
	EXPECT_EQ(k::vm_memory_committed(), before + 14);
	k::mm_struct *child = k::dup_mm(k::get_current(), mm);
	ASSERT_NE(child, nullptr);
	EXPECT_EQ(child->map_count, 2);
	EXPECT_EQ(child->total_vm, 6ul);
	EXPECT_EQ(child->hiwater_vm, 6ul);
	{
		k::mmap_read_guard g(&child->mmap_lock);
		k::vm_area_struct *locked = k::vma_lookup(child, 0x200000);
		ASSERT_NE(locked, nullptr);
		EXPECT_FALSE(locked->vm_flags & k::VM_LOCKED);   // not locked in the child
		EXPECT_EQ(locked->vm_mm, child);
		EXPECT_NE(locked, vma_at(0x200000));
		EXPECT_EQ(k::vma_lookup(child, 0x300000), nullptr);
	}
	// The child's accounted areas were charged again.
	EXPECT_EQ(k::vm_memory_committed(), before + 14 + 6);
	k::mmput(child);
	EXPECT_EQ(k::vm_memory_committed(), before + 14);
	TearDown();
	mm = nullptr;
	EXPECT_EQ(k::vm_memory_committed(), before);
	SetUp();
}

// Borrowing another task's address space, and the release step.
TEST_F(Mmap, BorrowAndRelease)
{
	k::task_struct *t = k::get_current();
	t->flags &= ~k::PF_KTHREAD;   // the test thread stands for a user task
	k::mm_struct *got = k::get_task_mm(t);
	ASSERT_EQ(got, mm);
	EXPECT_EQ(k::atomic_read(&mm->mm_users), 2);
	k::mmput(got);
	got = k::mm_access(t, 0);
	ASSERT_EQ(got, mm);   // one's own: no ptrace check
	k::mmput(got);
	t->flags |= k::PF_KTHREAD;
	EXPECT_EQ(k::get_task_mm(t), nullptr);
	EXPECT_EQ(k::mm_access(t, 0), k::ERR_PTR(-ESRCH));
	t->flags &= ~k::PF_KTHREAD;

	// The only user: the child-id word is forgotten, not written; a vfork
	// parent is woken.
	k::completion vfork;
	k::init_completion(&vfork);
	int tid = 7;
	t->clear_child_tid = reinterpret_cast<int *>(&tid);
	t->vfork_done = &vfork;
	k::exit_mm_release(t, mm);
	EXPECT_EQ(t->clear_child_tid, nullptr);
	EXPECT_EQ(t->vfork_done, nullptr);
	EXPECT_TRUE(k::completion_done(&vfork));
	EXPECT_EQ(tid, 7);
}

// ---------------------------------------------------------------------------
// Random sequences.

TEST_F(Mmap, SequenceFuzzer)
{
	unsigned long before = k::vm_memory_committed();
	mm->start_brk = mm->brk = 0x01000000;
	std::mt19937 rng(48);
	auto pick = [&](unsigned long lo, unsigned long hi) {
		return lo + (unsigned long)(rng() % (hi - lo));
	};
	const unsigned long prots[] = {k::PROT_READ, k::PROT_READ | k::PROT_WRITE, k::PROT_NONE,
				       k::PROT_READ | k::PROT_EXEC};
	for (int round = 0; round < 3; round++) {
		for (int step = 0; step < 1500; step++) {
			unsigned long op = rng() % 10;
			unsigned long len = pick(1, 32) * PG - (rng() % 2 ? 0 : pick(0, PG));
			unsigned long addr = 0x02000000 + pick(0, 0x4000) * PG;
			unsigned long prot = prots[rng() % 4];
			if (op < 4) {
				unsigned long r = map(op == 0 ? 0 : addr, len, prot,
						      ANON | (op == 2 ? k::MAP_FIXED : 0) |
							      (op == 3 ? k::MAP_FIXED_NOREPLACE : 0));
				if (op == 2)
					ASSERT_EQ(r, addr);
				else if (op != 3)
					ASSERT_FALSE(k::IS_ERR_VALUE(r));
			} else if (op < 8) {
				ASSERT_EQ(k::vm_munmap(addr & PAGE_MASK, len), 0);
			} else {
				unsigned long target = 0x01000000 + pick(0, 0x400) * PG + pick(0, PG);
				long r = k::sys_brk(target);
				ASSERT_TRUE((unsigned long)r == target || (unsigned long)r == mm->brk);
			}
			check_invariants();
			if (HasFatalFailure())
				return;
		}
		// Everything committed comes back at teardown.
		TearDown();
		EXPECT_EQ(k::vm_memory_committed(), before);
		SetUp();
		mm->start_brk = mm->brk = 0x01000000;
	}
}

} // namespace
