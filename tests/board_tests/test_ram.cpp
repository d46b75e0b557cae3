// Physical RAM and the linear translation behind the hosted __pa/__va.
#include <gtest/gtest.h>
#include <cstring>

#include "board/board.h"
#include "support/kernel_memory.h"

namespace {

TEST(BoardRam, Raspi2bLayoutFromZero)
{
	board::machine m;
	const board::ram_layout &l = board::ram_current();
	ASSERT_EQ(l.nbanks, 1);
	EXPECT_EQ(l.banks[0].base, 0u);
	EXPECT_EQ(l.banks[0].size, 1ull << 30);

	// Both ends of RAM translate and round-trip; one past the end does not.
	for (board::phys_addr_t pa : {0ull, 0x8000ull, (1ull << 30) - 4}) {
		void *p = kernel::hosted_phys_to_virt(pa);
		ASSERT_NE(p, nullptr);
		EXPECT_EQ(kernel::hosted_virt_to_phys(p), pa);
	}
	EXPECT_EQ(board::phys_to_host(1ull << 30), nullptr);
	EXPECT_EQ(board::phys_to_host((1ull << 30) - 4, 8), nullptr);
	EXPECT_TRUE(board::phys_is_ram((1ull << 30) - 8, 8));
}

TEST(BoardRam, BankAboveFourGiB)
{
	board::config cfg;
	cfg.ram = board::lpae_high_ram;
	board::machine m(cfg);
	const board::phys_addr_t high = 0x100000000ull;

	// The high bank is reached by its full 64-bit address, not a truncated one.
	auto *hi = static_cast<unsigned char *>(board::phys_to_host(high + 0x1234));
	auto *lo = static_cast<unsigned char *>(board::phys_to_host(0x1234));
	ASSERT_NE(hi, nullptr);
	ASSERT_NE(lo, nullptr);
	EXPECT_NE(hi, lo);
	hi[0] = 0xa5;
	lo[0] = 0x5a;
	EXPECT_EQ(*static_cast<unsigned char *>(kernel::hosted_phys_to_virt(high + 0x1234)), 0xa5);
	EXPECT_EQ(kernel::hosted_virt_to_phys(hi), high + 0x1234);
	EXPECT_EQ(kernel::hosted_virt_to_phys(lo), 0x1234u);

	// The hole between the banks and the end of the high bank are not RAM.
	EXPECT_FALSE(board::phys_is_ram(256ull << 20));
	EXPECT_FALSE(board::phys_is_ram(0xffff0000ull));
	EXPECT_FALSE(board::phys_is_ram(high + (512ull << 20)));
	EXPECT_TRUE(board::phys_is_ram(high + (512ull << 20) - 1));
	// An access may not straddle the end of a bank.
	EXPECT_EQ(board::phys_to_host((256ull << 20) - 2, 4), nullptr);
}

// Every bank, and the kept bank, sits at a host address congruent to its
// physical base modulo the largest buddy block (4 MiB), as in the image's
// linear map: a physically aligned block is aligned where the kernel uses it.
TEST(BoardRam, HostMappingKeepsPhysicalAlignment)
{
	constexpr uintptr_t block = uintptr_t(4096) << 10;
	const board::ram_layout layouts[] = {
		board::raspi2b_ram,
		board::lpae_high_ram,
		{ 2, { { 0x00300000ull, 8ull << 20 }, { 0x01234000ull, 4ull << 20 } } },
	};
	for (const board::ram_layout &l : layouts) {
		board::config cfg;
		cfg.ram = l;
		board::machine m(cfg);
		for (int i = 0; i < l.nbanks; i++) {
			auto host = reinterpret_cast<uintptr_t>(board::phys_to_host(l.banks[i].base));
			EXPECT_EQ(host % block, uintptr_t(l.banks[i].base % block)) << std::hex << l.banks[i].base;
		}
	}
	morva_test::boot_kernel_memory();
	const board::ram_bank &kept = board::ram_kept_bank();
	auto host = reinterpret_cast<uintptr_t>(board::phys_to_host(kept.base));
	EXPECT_EQ(host % block, uintptr_t(kept.base % block));
}

TEST(BoardRam, FreshMachineHasZeroedRam)
{
	{
		board::machine m;
		std::memset(board::phys_to_host(0x10000, 16), 0xff, 16);
	}
	board::machine m;
	auto *p = static_cast<unsigned char *>(board::phys_to_host(0x10000, 16));
	for (int i = 0; i < 16; i++)
		EXPECT_EQ(p[i], 0) << i;
}

// The kept bank (the program's kernel memory) is outside every layout and
// keeps its contents across machines.
TEST(BoardRam, KeptBankOutlivesMachines)
{
	const board::ram_bank &kb = board::ram_kept_bank();
	ASSERT_EQ(kb.base, morva_test::kernel_memory_base);
	ASSERT_EQ(kb.size, morva_test::kernel_memory_size);
	const board::phys_addr_t pa = kb.base + kb.size - 4096;
	unsigned char *p;
	{
		board::machine m;
		EXPECT_EQ(board::ram_current().nbanks, 1); // not listed
		p = static_cast<unsigned char *>(board::phys_to_host(pa, 4096));
		ASSERT_NE(p, nullptr);
		p[4095] = 0x3c;
		EXPECT_EQ(kernel::hosted_virt_to_phys(p + 4095), pa + 4095);
	}
	board::config cfg;
	cfg.ram = board::lpae_high_ram;
	board::machine m(cfg);
	EXPECT_EQ(board::phys_to_host(pa, 4096), p);
	EXPECT_EQ(p[4095], 0x3c);
	EXPECT_EQ(board::phys_to_host(kb.base + kb.size - 4, 8), nullptr); // no straddling its end
	p[4095] = 0;
}

TEST(BoardRamDeathTest, LayoutOverlappingTheKeptBankAborts)
{
	board::config cfg;
	cfg.ram = {1, {{morva_test::kernel_memory_base - 4096, 8192}}};
	EXPECT_DEATH(board::init(cfg), "overlaps the kept bank");
}

TEST(BoardRamDeathTest, VaOfNonRamAborts)
{
	board::machine m;
	EXPECT_DEATH(kernel::hosted_phys_to_virt(0x40000000ull), "not RAM");
	int local;
	EXPECT_DEATH(kernel::hosted_virt_to_phys(&local), "not in the board's RAM");
}

} // namespace
