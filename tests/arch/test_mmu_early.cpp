// Boot cache policy and the early fixmap.
#include <gtest/gtest.h>
#include "asm/mmu.h"
#include "asm/fixmap.h"
#include "asm/memory.h"
#include "arch/logcap.h"
#include "board/board.h"
#include "morva/kern_levels.h"
#include <algorithm>
#include <string>

using namespace kernel;

TEST(CachePolicy, FromBootSectionFlags)
{
	init_default_cache_policy(0x40d);   // uniprocessor boot tables: write-back
	EXPECT_STREQ(cache_policies[cachepolicy].policy, "writeback");
	init_default_cache_policy(0x71d);   // SMP boot tables: write-allocate, shareable
	EXPECT_STREQ(cache_policies[cachepolicy].policy, "writealloc");
	EXPECT_EQ(initial_pmd_value, 0x71du);

	// On ARMv7 the options never change the policy the tables were built with.
	const std::string only = KERN_WARNING "Only cachepolicy=writealloc supported on ARMv6 and later\n";
	const std::string unknown = KERN_ERR "ERROR: unknown or unsupported cache policy\n";
	struct { const char *val; std::vector<std::string> log; } cases[] = {
		{"writeback", {only}},
		{"writealloc-please", {}},   // a prefix match selects the current policy
		{"fastest", {unknown, only}},
	};
	for (auto &c : cases) {
		logcap::reset();
		std::string v = c.val;
		EXPECT_EQ(early_cachepolicy(v.data()), 0);
		EXPECT_STREQ(cache_policies[cachepolicy].policy, "writealloc") << c.val;
		EXPECT_EQ(logcap::lines(), c.log) << c.val;
	}
	logcap::reset();
	EXPECT_EQ(early_nocache(nullptr), 0);
	EXPECT_EQ(logcap::lines(),
	          (std::vector<std::string>{KERN_WARNING "nocache is deprecated; use cachepolicy=buffered\n", only}));
	EXPECT_EQ(early_nowrite(nullptr), 0);
	EXPECT_STREQ(cache_policies[cachepolicy].policy, "writealloc");
}

TEST(Fixmap, SlotAddresses)
{
	EXPECT_EQ(fix_to_virt(FIX_EARLYCON_MEM_BASE), 0xffeff000ul);
	EXPECT_EQ(fix_to_virt(FIX_BTMAP_BEGIN), 0xffeff000ul - 224 * 4096);
	EXPECT_GE(fix_to_virt(FIX_BTMAP_BEGIN), FIXADDR_START);
	EXPECT_EQ(virt_to_fix(0xffeff123), (unsigned)FIX_EARLYCON_MEM_BASE);
	EXPECT_EQ(FIX_TEXT_POKE0, 65);
	EXPECT_EQ(__end_of_fixed_addresses, 225);
}

TEST(Fixmap, EarlyTableAndIoSlot)
{
	board::machine m;
	hosted_create_boot_tables(0, 0x71d);
	early_fixmap_init();
	// The fixmap's second-level entry points at the static table, by its
	// physical address in the boot tables of board RAM.
	const u64 *pg = (const u64 *)board::phys_to_host(0x3000, 32);
	ASSERT_EQ(pg[3] & 3, 3u);
	const u64 *pmd3 = (const u64 *)board::phys_to_host(pg[3] & 0xfffff000ull, 4096);
	board::phys_addr_t bm_phys;
	ASSERT_TRUE(board::host_to_phys(bm_pte, &bm_phys));
	EXPECT_EQ(pmd3[(FIXADDR_TOP >> 21) & 511], bm_phys | 3);
	EXPECT_EQ(pmd_off_k(FIXADDR_TOP), &pmd3[(FIXADDR_TOP >> 21) & 511]);
	EXPECT_EQ(pmd_off_k(FIXADDR_TOP), pmd_off_k(FIXADDR_START + 0x180000));

	unsigned long v = set_fixmap_offset_io(FIX_EARLYCON_MEM_BASE, 0x3f201018);
	EXPECT_EQ(v, 0xffeff018ul);
	pte_t *slot0 = &bm_pte[(0xffeff000ul >> 12) & 511];
	EXPECT_EQ(*slot0, 0x3f201000ull | FIXMAP_PAGE_IO);

	// A 64-bit physical address keeps its upper bits.
	__set_fixmap(FIX_TEXT_POKE0, 0x100002000ull, FIXMAP_PAGE_IO);
	EXPECT_EQ(bm_pte[(fix_to_virt(FIX_TEXT_POKE0) >> 12) & 511], 0x100002000ull | FIXMAP_PAGE_IO);
	clear_fixmap(FIX_TEXT_POKE0);
	EXPECT_EQ(bm_pte[(fix_to_virt(FIX_TEXT_POKE0) >> 12) & 511], 0u);

	// Normal-memory attributes are refused until the memory types exist
	// (the test program's memory core set them: undone for this check).
	const pgprot_t booted_kernel_prot = pgprot_kernel;
	pgprot_kernel = 0;
	logcap::reset();
	__set_fixmap(FIX_EARLYCON_MEM_BASE, 0x1000, 0x0080000000000703ull);
	EXPECT_EQ(logcap::lines().size(), 1u);
	EXPECT_EQ(*slot0, 0x3f201000ull | FIXMAP_PAGE_IO);
	clear_fixmap(FIX_EARLYCON_MEM_BASE);
	EXPECT_EQ(*slot0, 0u);
	pgprot_kernel = booted_kernel_prot;
}

TEST(VmallocOption, Limits)
{
	struct { const char *val; unsigned long size; const char *warn; } cases[] = {
		{"8M", 16ul << 20, KERN_WARNING "vmalloc area is too small, limiting to 16MiB\n"},
		{"2G", 976ul << 20, KERN_WARNING "vmalloc area is too big, limiting to 976MiB\n"},
		{"256M", 256ul << 20, nullptr},
		{"976M", 976ul << 20, nullptr},
	};
	for (auto &c : cases) {
		std::string v = c.val;
		logcap::reset();
		EXPECT_EQ(early_vmalloc(v.data()), 0);
		EXPECT_EQ(vmalloc_size, c.size) << c.val;
		EXPECT_EQ(logcap::lines(), c.warn ? std::vector<std::string>{c.warn} : std::vector<std::string>{}) << c.val;
	}
	vmalloc_size = 240ul << 20;
}
