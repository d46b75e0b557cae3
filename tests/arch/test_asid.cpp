// ASIDs on four simulated CPUs (allocation, rollover, reservation, the
// per-CPU flush), first-level tables of address spaces and the identity map.
#include <gtest/gtest.h>
#include "morva/percpu.h"
#include "asm/mmu_context.h"
#include "asm/mmu.h"
#include "asm/pgtable.h"
#include "asm/setup.h"
#include "asm/cputype.h"
#include "asm/sections.h"
#include "morva/slab.h"
#include "arch/logcap.h"
#include "board/board.h"
#include <set>
#include <vector>

using namespace kernel;

namespace {

u64 ctx(const mm_struct &mm) { return (u64)atomic64_read(const_cast<atomic64_t *>(&mm.context.id)); }

long count(int cpu, hosted_mm_op op)
{
	long n = 0;
	for (auto &r : board::maint_ops(cpu))
		n += r.op == (unsigned)op;
	return n;
}

u64 ttbr0(int cpu)
{
	u64 v = 0;
	board::run_on(cpu, [&] { v = board::sysreg_read64(board::cp15_64(0, 2)); });
	return v;
}

void switch_on(int cpu, mm_struct *mm)
{
	board::run_on(cpu, [mm] { check_and_switch_context(mm, nullptr); });
}

TEST(Asid, GenerationsRolloverAndReservation)
{
	board::machine m;
	hosted_cpu_reset();
	setup_processor();
	pgd_t *pgd = (pgd_t *)kzalloc(32, GFP_KERNEL);
	ASSERT_NE(pgd, nullptr);
	static mm_struct mms[258];
	for (auto &mm : mms)
		mm.pgd = pgd;

	// A and B run on CPUs 1 and 2 from the start.
	mm_struct *a = &mms[256], *b = &mms[257];
	switch_on(1, a);
	switch_on(2, b);
	EXPECT_EQ(ctx(*a), 256u | 1);
	EXPECT_EQ(ctx(*b), 256u | 2);
	EXPECT_EQ(ttbr0(1), __pa(pgd) | (1ull << 48));

	// The rest of the first generation on CPU 0: 3 to 255, none twice, never 0.
	std::set<u64> seen = {1, 2};
	for (int i = 0; i < 253; i++) {
		switch_on(0, &mms[i]);
		u64 id = ctx(mms[i]);
		EXPECT_EQ(id >> 8, 1u) << i;
		EXPECT_TRUE(seen.insert(id & 0xff).second) << i;
		EXPECT_EQ(id & 0xff, (u64)i + 3) << i;
	}
	EXPECT_EQ(seen.count(0), 0u);
	// Same generation, switched again: the same ASID, no flush.
	board::maint_clear();
	switch_on(0, &mms[0]);
	EXPECT_EQ(ctx(mms[0]), 256u | 3);
	EXPECT_EQ(count(0, hosted_mm_op::tlb_inv_all), 0);

	// The 256th address space rolls the generation over. What runs on a CPU
	// (mms[0] on CPU 0, A on 1, B on 2) keeps its number; the newcomer
	// takes the first free one.
	board::maint_clear();
	switch_on(0, &mms[253]);
	EXPECT_EQ(ctx(mms[253]), 512u | 4);
	EXPECT_EQ(count(0, hosted_mm_op::tlb_inv_all), 1);
	EXPECT_EQ(count(0, hosted_mm_op::bp_inv_all), 1);
	EXPECT_EQ(ttbr0(0), __pa(pgd) | (4ull << 48));

	// A moves to CPU 2: reserved from CPU 1, it keeps ASID 1 in the new
	// generation; B, reserved on CPU 2, keeps 2 on CPU 3.
	switch_on(2, a);
	EXPECT_EQ(ctx(*a), 512u | 1);
	switch_on(3, b);
	EXPECT_EQ(ctx(*b), 512u | 2);
	switch_on(1, &mms[0]);
	EXPECT_EQ(ctx(mms[0]), 512u | 3);
	// One that was not running keeps its number while it is free; one that
	// never had one takes the next free number.
	switch_on(1, &mms[5]);
	EXPECT_EQ(ctx(mms[5]), 512u | 8);
	switch_on(1, &mms[254]);
	EXPECT_EQ(ctx(mms[254]), 512u | 5);

	// Every CPU flushed once before running user code of the new
	// generation, however many switches it made.
	switch_on(2, b);
	switch_on(3, a);
	for (int cpu = 0; cpu < 4; cpu++) {
		EXPECT_EQ(count(cpu, hosted_mm_op::tlb_inv_all), 1) << cpu;
		EXPECT_EQ(count(cpu, hosted_mm_op::bp_inv_all), 1) << cpu;
	}
	kfree(pgd);
}

class Tables : public ::testing::Test {
protected:
	board::machine m;
	void SetUp() override
	{
		hosted_cpu_reset();
		setup_processor();
		hosted_create_boot_tables(0, 0x71d);
		board::maint_clear();
	}
};

TEST_F(Tables, FirstLevelOfAnAddressSpace)
{
	mm_struct mm{};
	pgd_t *pgd = pgd_alloc(&mm);
	ASSERT_NE(pgd, nullptr);
	EXPECT_EQ(pgd[0], 0u);
	EXPECT_EQ(pgd[1], 0u);
	// The kernel's entry, shared; the 2-3 GiB range a table of its own.
	EXPECT_EQ(pgd[3], swapper_pg_dir[3]);
	EXPECT_TRUE(pgd[3] & L_PGD_SWAPPER);
	EXPECT_EQ(pgd[2] & 3, 3u);
	EXPECT_NE(pgd[2] & PHYS_MASK_LPAE, swapper_pg_dir[2] & PHYS_MASK_LPAE);
	EXPECT_EQ(atomic_long_read(&mm.pgtables_bytes), 4096);
	// The table reaches memory before a walker can see it.
	EXPECT_GT(count(0, hosted_mm_op::dc_clean), 0);

	// Freeing leaves the kernel's second-level table as it was.
	u64 *kernel_pmd = (u64 *)__va(swapper_pg_dir[3] & PHYS_MASK_LPAE);
	kernel_pmd[100] = 0x12345001;
	pgd_free(&mm, pgd);
	EXPECT_EQ(atomic_long_read(&mm.pgtables_bytes), 0);
	EXPECT_EQ(kernel_pmd[100], 0x12345001u);
	EXPECT_EQ(swapper_pg_dir[3] & PHYS_MASK_LPAE, 0x3000u + 4 * 4096);
	pgd_free(&mm, nullptr);
}

TEST_F(Tables, IdentityMap)
{
	logcap::reset();
	ASSERT_EQ(init_static_idmap(), 0);
	ASSERT_NE(idmap_pgd, nullptr);
	EXPECT_EQ(logcap::lines(), std::vector<std::string>{KERN_INFO
	                                                    "Setting up static identity map for 0x200000 - 0x200040\n"});
	// The code's section maps to itself; the kernel's own entries stay.
	pgdval_t e0 = idmap_pgd[0];
	ASSERT_EQ(e0 & 3, 3u);
	const u64 *pmd = (const u64 *)__va(e0 & PHYS_MASK_LPAE);
	EXPECT_EQ(pmd[1], 0x200000u | 0x401);
	EXPECT_EQ(pmd[0], 0u);
	EXPECT_EQ(idmap_pgd[3], swapper_pg_dir[3]);
	pgd_free(&init_mm, idmap_pgd);
	idmap_pgd = nullptr;

	struct {
		u64 offset;
		unsigned long va, want;
	} cases[] = {
		{0, 0xc0200000, 0x200000},
		{0x80000000, 0xc0200000, 0x80200000},
		{0x100000000ull, 0xc0200000, 0xffffffff}, // beyond 32 bits
	};
	for (auto &c : cases) {
		arch_phys_to_idmap_offset = c.offset;
		EXPECT_EQ(__virt_to_idmap(c.va), c.want) << std::hex << c.offset;
	}
	arch_phys_to_idmap_offset = 0;
}

} // namespace
