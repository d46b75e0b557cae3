// High-memory mappings on the kept board bank: persistent kmaps (shared
// slots, the page address hash, sleeping for a slot), local kmaps (16
// nested per task, carried across a real context switch) and early
// remapping windows. The pages are the bank's, marked as high memory for
// the test, so that only a kmap gives them a kernel address of their own.
#include <gtest/gtest.h>
#include <atomic>
#include <cstring>
#include <vector>

#include "board/board.h"
#include "fakes/fakes.h"
#include "locking/lock_helpers.h"
#include "support/tasks.h"
#include "morva/highmem.h"
#include "morva/early_ioremap.h"
#include "morva/mm.h"
#include "morva/sched.h"
#include "asm/pgtable.h"
#include "asm/mmu.h"
#include "asm/fixmap.h"

namespace k = kernel;
using namespace locktest;

namespace {

// Pages of the bank that count as high memory while the object lives.
struct high_pages {
	std::vector<k::page *> pages;
	explicit high_pages(unsigned n)
	{
		for (unsigned i = 0; i < n; i++) {
			k::page *p = k::alloc_page(GFP_KERNEL | __GFP_ZERO);
			if (!p)
				std::abort();
			k::set_page_zone(p, k::ZONE_HIGHMEM);
			pages.push_back(p);
		}
	}
	~high_pages()
	{
		k::__kmap_flush_unused();
		for (auto *p : pages) {
			k::set_page_zone(p, k::ZONE_NORMAL);
			k::__free_pages(p, 0);
		}
	}
	k::page *operator[](unsigned i) const { return pages[i]; }
	// The page's bytes through its linear (host) view.
	unsigned char *bytes(unsigned i) const { return static_cast<unsigned char *>(k::lowmem_page_address(pages[i])); }
};

k::pteval_t kernel_entry(unsigned long va)
{
	return k::entry_read(k::pte_offset_kernel(k::pmd_off_k(va), va));
}

struct Highmem : ::testing::Test {
	board::machine machine;
	void SetUp() override
	{
		fakes::reset_warnings();
		k::__kmap_flush_unused();
	}
};

TEST_F(Highmem, PersistentKmapIsSharedAndLingersUntilTheFlush)
{
	high_pages hp(2);
	EXPECT_TRUE(k::PageHighMem(hp[0]));
	auto *a = static_cast<unsigned char *>(k::kmap_high(hp[0]));
	ASSERT_GE((unsigned long)a, k::PKMAP_BASE);
	ASSERT_LT((unsigned long)a, k::PKMAP_BASE + k::LAST_PKMAP * PAGE_SIZE);
	EXPECT_EQ(k::kmap_high(hp[0]), a) << "a second kmap reuses the slot";
	EXPECT_EQ(k::page_address(hp[0]), a);
	EXPECT_EQ(k::kmap_high_get(hp[0]), a);
	EXPECT_EQ(k::kmap_high_get(hp[1]), nullptr) << "not mapped: no reference taken";
	a[10] = 0x77;
	EXPECT_EQ(hp.bytes(0)[10], 0x77);
	EXPECT_EQ(k::__kmap_to_page(a), hp[0]);
	EXPECT_EQ(fakes::warn_count(), 1) << "kmap addresses are not for __kmap_to_page";
	for (int i = 0; i < 3; i++)
		k::kunmap_high(hp[0]);
	// Unused but still mapped: the entry stays until the next flush.
	EXPECT_EQ(k::page_address(hp[0]), a);
	EXPECT_NE(kernel_entry((unsigned long)a), 0u);
	k::__kmap_flush_unused();
	EXPECT_EQ(kernel_entry((unsigned long)a), 0u);
	EXPECT_EQ(k::page_address_highmem(hp[0]), nullptr);
}

TEST_F(Highmem, The513thKmapSleepsUntilAKunmap)
{
	high_pages hp(k::LAST_PKMAP + 1);
	std::vector<void *> addrs;
	for (unsigned i = 0; i < k::LAST_PKMAP; i++)
		addrs.push_back(k::kmap_high(hp[i]));
	std::atomic<void *> got{nullptr};
	spawned t;
	spawn(t, 1, [&] { got = k::kmap_high(hp[k::LAST_PKMAP]); });
	morva_test::wait_asleep(t.ts);
	EXPECT_EQ(got.load(), nullptr);
	k::kunmap_high(hp[7]);
	join(t);
	// The freed slot came back after the flush of the wrap.
	EXPECT_EQ(got.load(), addrs[7]);
	EXPECT_EQ(k::page_address(hp[k::LAST_PKMAP]), addrs[7]);
	for (unsigned i = 0; i <= k::LAST_PKMAP; i++)
		if (i != 7)
			k::kunmap_high(hp[i]);
}

TEST_F(Highmem, LowPagesNeedNoSlot)
{
	k::page *low = k::alloc_page(GFP_KERNEL);
	ASSERT_NE(low, nullptr);
	EXPECT_EQ(k::kmap_local_page(low), k::page_address(low));
	EXPECT_EQ(k::get_current()->kmap_ctrl.idx, 0);
	k::kunmap_local(k::page_address(low));
	EXPECT_EQ(k::get_current()->kmap_ctrl.idx, 0);
	k::__free_pages(low, 0);
}

// Sixteen nested local kmaps, held across a switch to another task on the
// same CPU that uses the slots itself: the entries follow their task.
TEST_F(Highmem, LocalKmapsNestSixteenDeepAcrossASwitch)
{
	high_pages mine(16), theirs(1);
	for (unsigned i = 0; i < 16; i++)
		mine.bytes(i)[0] = (unsigned char)(0xa0 + i);
	theirs.bytes(0)[0] = 0x11;
	std::atomic<bool> mapped{false}, go_on{false};
	std::vector<unsigned long> addrs;
	std::atomic<int> readback_errors{0}, other_seen{-1};
	spawned a;
	spawn(a, 1, [&] {
		for (unsigned i = 0; i < 16; i++)
			addrs.push_back((unsigned long)k::kmap_local_page(mine[i]));
		mapped = true;
		board::notify();
		// Off the CPU while holding all sixteen.
		while (!go_on)
			sleep_until_woken();
		for (unsigned i = 0; i < 16; i++)
			if (reinterpret_cast<unsigned char *>(addrs[i])[0] != 0xa0 + i)
				readback_errors++;
		for (int i = 15; i >= 0; i--)
			k::kunmap_local((void *)addrs[i]);
	});
	board::wait_until([&] { return mapped.load(); });
	morva_test::wait_asleep(a.ts);
	EXPECT_EQ(a.ts.load()->kmap_ctrl.idx, 16);
	// Slots count down from the top of the kmap range, one page each.
	for (unsigned i = 0; i < 16; i++)
		EXPECT_EQ(addrs[i], k::__fix_to_virt(k::FIX_KMAP_BEGIN + 16 + i)) << i; // CPU 1's slots
	// While it sleeps its entries are gone from the CPU's slots.
	EXPECT_EQ(kernel_entry(addrs[0]), 0u);
	spawned b;
	spawn(b, 1, [&] {
		auto *p = static_cast<unsigned char *>(k::kmap_local_page(theirs[0]));
		other_seen = p[0];
		EXPECT_EQ((unsigned long)p, addrs[0]) << "the same slot, another task's page";
		k::kunmap_local(p);
	});
	join(b);
	EXPECT_EQ(other_seen.load(), 0x11);
	go_on = true;
	k::wake_up_process(a.ts);
	join(a);
	EXPECT_EQ(readback_errors.load(), 0);
	EXPECT_EQ(kernel_entry(addrs[0]), 0u);
}

TEST_F(Highmem, ZeroUserSegmentsThroughLocalKmaps)
{
	high_pages hp(1);
	std::memset(hp.bytes(0), 0xff, PAGE_SIZE);
	k::zero_user_segments(hp[0], 10, 20, 4000, 4096);
	const unsigned char *b = hp.bytes(0);
	EXPECT_EQ(b[9], 0xff);
	EXPECT_EQ(b[10], 0);
	EXPECT_EQ(b[19], 0);
	EXPECT_EQ(b[20], 0xff);
	EXPECT_EQ(b[3999], 0xff);
	EXPECT_EQ(b[4000], 0);
	EXPECT_EQ(b[4095], 0);
	EXPECT_EQ(k::get_current()->kmap_ctrl.idx, 0);
}

TEST_F(Highmem, NoHighMemoryOnTheBank)
{
	EXPECT_EQ(k::__totalhigh_pages(), 0u);
	EXPECT_EQ(k::__nr_free_highpages(), 0u);
}

} // namespace

namespace {

struct EarlyRemap : ::testing::Test {
	void SetUp() override
	{
		k::early_ioremap_setup();
		fakes::reset_warnings();
	}
};

TEST_F(EarlyRemap, WindowsOffsetsSizesAndSlots)
{
	constexpr unsigned long window0 = 0xffe1f000ul, window_size = 0x20000ul;
	void *a = (void *)k::early_ioremap(0x1ffe, 4);
	EXPECT_EQ((unsigned long)a, window0 + 0xffe);
	EXPECT_TRUE(k::early_remap_live());
	k::early_iounmap((void __iomem *)a, 8);
	EXPECT_EQ(fakes::warn_count(), 1);
	EXPECT_NE(fakes::last_warn().text.find("size not consistent"), std::string::npos) << fakes::last_warn().text;
	k::early_iounmap((void __iomem *)a, 4);
	EXPECT_EQ(fakes::warn_count(), 1);
	EXPECT_FALSE(k::early_remap_live());

	// 128 KiB fits a window when page aligned; one byte in, it needs 33 pages.
	void *full = (void *)k::early_ioremap(0x3f000000, 128 * 1024);
	EXPECT_EQ((unsigned long)full, window0);
	EXPECT_EQ(k::early_ioremap(0x3f000001, 128 * 1024), nullptr);
	EXPECT_EQ(fakes::warn_count(), 2);
	EXPECT_EQ(k::early_ioremap(0x3f000000, 0), nullptr);
	EXPECT_EQ(k::early_ioremap(0xfffffffffffff000ull, 0x2000), nullptr) << "wraps";

	// Seven windows, lowest free first; the eighth finds none.
	std::vector<void *> more;
	for (int i = 1; i < 7; i++) {
		more.push_back((void *)k::early_ioremap(0x3f200000, 16));
		EXPECT_EQ((unsigned long)more.back(), window0 + i * window_size) << i;
	}
	fakes::reset_warnings();
	EXPECT_EQ(k::early_ioremap(0x3f200000, 16), nullptr);
	EXPECT_NE(fakes::last_warn().text.find("not found slot"), std::string::npos) << fakes::last_warn().text;
	for (void *m : more)
		k::early_iounmap((void __iomem *)m, 16);
	k::early_iounmap((void __iomem *)full, 128 * 1024);
	EXPECT_FALSE(k::early_remap_live());
	EXPECT_EQ(k::check_early_ioremap_leak(), 0);
}

// The windows share fixmap slots with the local kmaps: never both live.
TEST_F(EarlyRemap, NoLocalKmapWhileAWindowIsLive)
{
	high_pages hp(1);
	void *w = (void *)k::early_ioremap(0x3f000000, 16);
	ASSERT_NE(w, nullptr);
	EXPECT_DEATH(k::kmap_local_page(hp[0]), "");
	k::early_iounmap((void __iomem *)w, 16);
	void *m = k::kmap_local_page(hp[0]);
	EXPECT_NE(m, nullptr);
	k::kunmap_local(m);
}

} // namespace
