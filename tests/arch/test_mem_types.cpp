// Memory types and user attributes as early_mm_init builds them for the
// processor and system, user entries and the caches (set_ptes), and the
// DMA line maintenance, as the board sees each maintenance operation.
#include <gtest/gtest.h>
#include "morva/percpu.h"
#include "asm/mmu.h"
#include "asm/pgtable.h"
#include "asm/setup.h"
#include "asm/cputype.h"
#include "asm/cacheflush.h"
#include "asm/mach/arch.h"
#include "morva/mm.h"
#include "morva/mm_fault.h"
#include "morva/gfp.h"
#include "morva/sched.h"
#include "arch/logcap.h"
#include "board/board.h"
#include "support/kernel_memory.h"
#include "morva/memblock.h"
#include <cstring>
#include <vector>

using namespace kernel;

namespace {

// B, WB, WA and DEVI are values of one three-bit field at bits 2 to 4, not separate flags: WA
// (0x1c) already contains the bits of the others, so combining two of them gives the value of a
// different type.
constexpr u64 P = 3, S1 = 1, AF = 1ull << 10, SH = 3ull << 8, B = 1ull << 2, WB = 3ull << 2, WA = 7ull << 2;
constexpr u64 DEVI = 4ull << 2, U = 1ull << 6, AP2 = 1ull << 7, NG = 1ull << 11, PXN = 1ull << 53, XN = 1ull << 54;
// Bits 55 to 58 are left to software by the descriptor format; the processor does not act on them.
constexpr u64 D = 1ull << 55, SPECIAL = 1ull << 56, NONE = 1ull << 57, RO = 1ull << 58;

// The tables as the image starts with them, to build them afresh per case.
struct initial_tables {
	mem_type types[MEMTYPE_NR];
	pgprot_t prot[16];
	initial_tables()
	{
		memcpy(types, mem_types, sizeof(types));
		memcpy(prot, protection_map, sizeof(prot));
	}
	void restore() const
	{
		memcpy(mem_types, types, sizeof(types));
		memcpy(protection_map, prot, sizeof(prot));
	}
};
// Copied while static objects are constructed, before a test body can call early_mm_init, which
// changes the tables in place.
const initial_tables initial;

struct type_row {
	u64 pte, l1, sect;
};

// Rebuilds the memory types for one boot situation: boot_pmd holds the section flags the boot
// tables used, and up selects a uniprocessor system. The tables and processor state are reset
// first, so nothing set by an earlier case, such as SH, carries over. The results stay in the
// global tables after the return.
void build(unsigned long boot_pmd, bool up)
{
	initial.restore();
	hosted_cpu_reset();
	smp_on_up = up;
	setup_processor();
	init_default_cache_policy(boot_pmd);
	// Cleared here so that the captured lines come from early_mm_init alone.
	logcap::reset();
	early_mm_init(nullptr);
	smp_on_up = 0;
}

TEST(MemTypes, SmpArmv7TexRemap)
{
	build(0x71d, false);
	// 0x71d is AF, SH, WA and the section bit, so the boot tables already suit SMP and no
	// "Forcing" warning appears.
	EXPECT_EQ(logcap::lines(), std::vector<std::string>{KERN_INFO "Memory policy: Data cache writealloc\n"});
	const u64 K = WA | SH | AF; // kernel and vector base
	// Rows are indexed by memory type. A 0 in the second column goes with page attributes that
	// lack P, so such a type has no page mapping; a 0 in the third means it has no section
	// mapping.
	const type_row want[MEMTYPE_NR] = {
		{P | DEVI | SH | AF | XN | D, 3, S1 | SH | XN | AF},
		{P | DEVI | AF | XN | D, 3, S1 | XN | AF},
		{P | WB | SH | AF | XN | D, 3, S1 | WB | SH | XN | AF},
		{P | B | SH | AF | XN | D, 3, S1 | B | SH | XN | AF},
		{P | AF | XN | D, 3, S1 | XN | AF},
		{AF, 0, S1 | XN | AF | WB}, // every row's page attributes get the access flag
		{AF, 0, 0},
		{P | AF | D | RO | K, 3, 0},
		{P | U | AF | D | RO | K, 3, 0},
		{P | AF | D | K, 3, S1 | SH | AF | WA},
		{P | AF | XN | D | K, 3, S1 | SH | AF | WA | XN},
		{P | AF | XN | D | RO | K, 3, S1 | AP2 | RO | SH | AF | WA | XN},
		{AF, 0, S1 | AF | WA},
		{P | B | SH | AF | D, 3, S1 | B | SH | AF},
		{P | AF | XN | D, 3, S1 | XN | AF},
		{P | AF | D, 3, 0},
		{P | AF | XN | D, 3, S1 | SH | XN | AF},
		{P | AF | XN | D | K, 3, 0},
	};
	for (unsigned int t = 0; t < MEMTYPE_NR; t++) {
		const mem_type *m = get_mem_type(t);
		ASSERT_NE(m, nullptr);
		EXPECT_EQ(m->prot_pte, want[t].pte) << "type " << t;
		EXPECT_EQ(m->prot_l1, want[t].l1) << "type " << t;
		EXPECT_EQ(m->prot_sect, want[t].sect) << "type " << t;
	}
	EXPECT_EQ(get_mem_type(MEMTYPE_NR), nullptr);
	// The values the device-tree window and the vectors are mapped with.
	EXPECT_EQ(mem_types[MEMTYPE_MEMORY_RO].prot_sect, 0x044000000000079dull);
	// AP2 is absent although RO is set: page attributes get it from cpu_v7_pte_hw_value when an
	// entry is written, while the section value above has to carry it itself.
	EXPECT_EQ(mem_types[MEMTYPE_HIGH_VECTORS].prot_pte, 0x048000000000075full);

	const u64 user = WA | SH | PXN;
	const u64 none = P | AF | XN | NONE | RO, ro = P | AF | U | XN | RO, rx = P | AF | U | RO, rw = P | AF | U | XN,
		  rwx = P | AF | U;
	// The index is read 1, write 2, execute 4, shared 8. Private writable mappings (2, 3) are
	// read-only so that the first write faults and the page can be copied; shared ones (10, 11)
	// are writable at once.
	const u64 want_prot[16] = {none, ro, ro, ro, rx, rx, rx, rx, none, ro, rw, rw, rx, rx, rwx, rwx};
	for (int i = 0; i < 16; i++) {
		EXPECT_EQ(protection_map[i], want_prot[i] | user) << i;
		// The 0x70 bits lie above the four index bits and must not affect the result.
		EXPECT_EQ(vm_get_page_prot(0x70 | (unsigned long)i), protection_map[i]) << i;
	}
	EXPECT_EQ(pgprot_user, P | AF | user);
	EXPECT_EQ(pgprot_kernel, P | AF | D | WA | SH);
}

TEST(MemTypes, PolicyAndSharingFromTheBootTables)
{
	struct {
		const char *name;
		// 0x40d is AF, WB and the section bit, without SH. That suits a uniprocessor, while SMP
		// needs both write-allocate and sharing forced, hence the two warnings in the second case.
		unsigned long boot_pmd;
		bool up;
		std::vector<std::string> log;
		u64 rw_sect, kernel;
	} cases[] = {
		{"uniprocessor, write-back", 0x40d, true, {KERN_INFO "Memory policy: Data cache writeback\n"},
		 S1 | AF | WB | XN, P | AF | D | WB},
		{"SMP from uniprocessor tables", 0x40d, false,
		 {KERN_WARNING "Forcing write-allocate cache policy for SMP\n", KERN_WARNING "Forcing shared mappings for SMP\n",
		  KERN_INFO "Memory policy: Data cache writealloc\n"},
		 S1 | SH | AF | WA | XN, P | AF | D | WA | SH},
	};
	for (auto &c : cases) {
		build(c.boot_pmd, c.up);
		EXPECT_EQ(logcap::lines(), c.log) << c.name;
		EXPECT_EQ(mem_types[MEMTYPE_MEMORY_RW].prot_sect, c.rw_sect) << c.name;
		EXPECT_EQ(pgprot_kernel, c.kernel) << c.name;
	}
	// Leaves the SMP tables in place for the tests that run after this one.
	build(0x71d, false);
}

struct ops {
	std::vector<board::maint_record> v;
	// Takes a snapshot of the CPU's record, so create it after the operation under test and call
	// maint_clear before that operation.
	explicit ops(int cpu = 0) : v(board::maint_ops(cpu)) {}
	long count(hosted_mm_op op) const
	{
		long n = 0;
		for (auto &r : v)
			n += r.op == (unsigned)op;
		return n;
	}
};

TEST(DmaLines, PartialLinesAreCleanedFirst)
{
	hosted_cpu_reset(); // 64-byte data lines
	board::maint_clear();
	// Both ends fall inside a line, at 0x1000 and 0x2000. Those lines also hold bytes outside the
	// range, which a plain invalidate would lose; the 63 whole lines from 0x1040 to 0x1fc0 can be
	// discarded.
	v7_dma_inv_range((void *)0x1004, (void *)0x2004);
	std::vector<board::maint_record> want = {{(unsigned)hosted_mm_op::dc_clean_inv, 0x1000},
	                                         {(unsigned)hosted_mm_op::dc_clean_inv, 0x2000}};
	for (u32 a = 0x1040; a < 0x2000; a += 64)
		want.push_back({(unsigned)hosted_mm_op::dc_inv, a});
	auto got = board::maint_ops(0);
	ASSERT_EQ(got.size(), want.size());
	for (size_t i = 0; i < got.size(); i++) {
		EXPECT_EQ(got[i].op, want[i].op) << i;
		EXPECT_EQ(got[i].arg, want[i].arg) << i;
	}

	// Map and unmap by direction (0 both, 1 to the device, 2 from it) over
	// four aligned lines.
	struct {
		bool map;
		int dir;
		hosted_mm_op op;
		long lines;
	} cases[] = {
		{true, 1, hosted_mm_op::dc_clean, 4}, {true, 0, hosted_mm_op::dc_clean, 4},
		{true, 2, hosted_mm_op::dc_inv, 4},   {false, 1, hosted_mm_op::dc_inv, 0},
		{false, 2, hosted_mm_op::dc_inv, 4},  {false, 0, hosted_mm_op::dc_inv, 4},
	};
	for (auto &c : cases) {
		board::maint_clear();
		(c.map ? v7_dma_map_area : v7_dma_unmap_area)((void *)0x4000, 256, c.dir);
		ops o;
		EXPECT_EQ(o.count(c.op), c.lines) << c.map << " " << c.dir;
		// The total equals the count of the expected operation, so no other kind was issued;
		// unmapping after a transfer to the device must issue none.
		EXPECT_EQ((long)o.v.size(), c.lines) << c.map << " " << c.dir;
	}
}

// User entries: not global, and the caches made coherent once for an
// executable page whose data may still be dirty in the cache.
TEST(SetPtes, UserEntriesAndCaches)
{
	build(0x71d, false);
	// The frames have descriptors where the memory map says there is RAM.
	memblock_add(morva_test::kernel_memory_base, morva_test::kernel_memory_size);
	page *pg = alloc_pages(GFP_KERNEL, 1);
	ASSERT_NE(pg, nullptr);
	const unsigned long pfn = page_to_pfn(pg);
	// A clear flag means the page's data may still be dirty in the cache, which is the state the
	// first executable case needs.
	ClearPage_arch_1(pg);
	ClearPage_arch_1(pg + 1);
	mm_struct mm{};
	alignas(8) pte_t ptes[2] = {};

	// The order matters: the first three cases must leave the flag clear, the fourth cleans the
	// data and sets it, and the fifth relies on it being set. The instruction cache is still
	// invalidated in the fifth.
	struct {
		const char *name;
		unsigned long addr;
		pteval_t prot;
		unsigned nr;
		bool ng;
		long dclean_lines, icache;
		bool arch_1;
	} cases[] = {
		{"non-executable user page", 0x10000, protection_map[VM_READ | VM_WRITE] | D, 1, true, 0, 0, false},
		{"special page", 0x10000, protection_map[VM_READ | VM_EXEC] | SPECIAL, 1, true, 0, 0, false},
		{"kernel address", 0xc0100000, pgprot_kernel, 1, false, 0, 0, false},
		{"executable user page", 0x10000, protection_map[VM_READ | VM_EXEC], 2, true, 64, 1, true},
		{"executable again: data already clean", 0x10000, protection_map[VM_READ | VM_EXEC], 1, true, 0, 1, true},
	};
	for (auto &c : cases) {
		board::maint_clear();
		memset(ptes, 0, sizeof(ptes));
		set_ptes(&mm, c.addr, ptes, pfn_pte(pfn, c.prot), c.nr);
		for (unsigned i = 0; i < c.nr; i++) {
			EXPECT_EQ(pte_pfn(ptes[i]), pfn + i) << c.name;
			// None of the protections passed in contains NG; set_ptes adds it according to the
			// address, so 0x10000 gets it and 0xc0100000 does not.
			EXPECT_EQ((ptes[i] & NG) != 0, c.ng) << c.name;
		}
		ops o;
		EXPECT_EQ(o.count(hosted_mm_op::dc_clean_inv), c.dclean_lines) << c.name;
		EXPECT_EQ(o.count(hosted_mm_op::ic_inv_all_is), c.icache) << c.name;
		EXPECT_EQ(Page_arch_1(pg), c.arch_1) << c.name;
	}

	// A kernel write to the page marks it possibly dirty again.
	flush_dcache_page(pg);
	EXPECT_FALSE(Page_arch_1(pg));
	__free_pages(pg, 1);
	memblock_remove(morva_test::kernel_memory_base, morva_test::kernel_memory_size);
}

} // namespace
