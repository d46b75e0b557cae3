// Watermarks, lower-zone reserves and their sysctls; the watermark test
// with its reserves; the slow path's retries and failure report.
#include <vector>
#include "page_alloc_fixture.h"
#include "morva/errno.h"
#include "morva/math.h"

using namespace mmtest;

namespace {

// A detached zone with empty free lists for the watermark test.
struct BareZone {
	k::zone z{};
	BareZone()
	{
		for (auto &a : z.free_area)
			for (auto &l : a.free_list)
				k::INIT_LIST_HEAD(&l);
	}
};

TEST(Watermark, SignedFreeCount)
{
	BareZone b;
	// Reserved high-atomic pages exceed the free count: must fail, not wrap.
	b.z.nr_free_highatomic = 10;
	EXPECT_FALSE(k::__zone_watermark_ok(&b.z, 0, 0, 0, 0, 5));
	EXPECT_TRUE(k::__zone_watermark_ok(&b.z, 0, 0, 0, ALLOC_HIGHATOMIC, 5));
	EXPECT_FALSE(k::__zone_watermark_ok(&b.z, 3, 0, 0, ALLOC_HIGHATOMIC, 5));
}

TEST(Watermark, ReserveFlagsLowerTheMark)
{
	BareZone b;
	// mark 100: MIN_RESERVE halves it, NON_BLOCK takes another quarter,
	// OOM halves what is left.
	struct {
		unsigned flags;
		long pass_at; // smallest free count that passes
	} cases[] = {
		{0, 101},
		{ALLOC_MIN_RESERVE, 51},
		{ALLOC_MIN_RESERVE | ALLOC_NON_BLOCK, 39},
		{ALLOC_OOM, 51},
		{ALLOC_MIN_RESERVE | ALLOC_OOM, 26},
	};
	for (auto &c : cases) {
		EXPECT_TRUE(k::__zone_watermark_ok(&b.z, 0, 100, 0, c.flags, c.pass_at)) << c.flags;
		EXPECT_FALSE(k::__zone_watermark_ok(&b.z, 0, 100, 0, c.flags, c.pass_at - 1)) << c.flags;
	}
	b.z.lowmem_reserve[2] = 50;
	EXPECT_FALSE(k::__zone_watermark_ok(&b.z, 0, 100, 2, 0, 150));
	EXPECT_TRUE(k::__zone_watermark_ok(&b.z, 0, 100, 2, 0, 151));
}

TEST(Watermark, HighOrderNeedsABlockOfThatOrder)
{
	Layout l;
	l.ram = {1, {{0, 64u << 20}}};
	Machine mc(l);
	k::zone *z = mc.zone(k::ZONE_NORMAL);
	BareZone b;
	std::vector<k::page> pages(64);
	for (int i = 0; i < 8; i++)
		k::list_add(&pages[i].lru, &b.z.free_area[0].free_list[k::MIGRATE_MOVABLE]);
	b.z.free_area[0].nr_free = 8;
	EXPECT_FALSE(k::__zone_watermark_ok(&b.z, 3, 0, 0, 0, 1000));
	k::list_add(&pages[20].lru, &b.z.free_area[5].free_list[k::MIGRATE_MOVABLE]);
	b.z.free_area[5].nr_free = 1;
	EXPECT_TRUE(k::__zone_watermark_ok(&b.z, 3, 0, 0, 0, 1000));
	// Only a high-atomic block of the order: reserves may use it.
	k::list_del(&pages[20].lru);
	k::list_add(&pages[20].lru, &b.z.free_area[5].free_list[k::MIGRATE_HIGHATOMIC]);
	EXPECT_FALSE(k::__zone_watermark_ok(&b.z, 3, 0, 0, 0, 1000));
	EXPECT_TRUE(k::__zone_watermark_ok(&b.z, 3, 0, 0, ALLOC_HIGHATOMIC, 1000));
	EXPECT_TRUE(k::__zone_watermark_ok(&b.z, 3, 0, 0, ALLOC_OOM, 1000));
	EXPECT_FALSE(k::__zone_watermark_ok(&b.z, 11, 0, 0, ALLOC_OOM, 1000));
	(void)z;
}

// 256 MiB of DMA and 1 GiB of Normal memory.
Layout dma_normal()
{
	Layout l;
	l.ram = {1, {{0, 1280ull << 20}}};
	l.dma_end = 256ull << 20;
	l.reserve = 0;
	return l;
}

TEST(Watermark, ComputedFromMinFreeKbytes)
{
	Machine mc(dma_normal());
	k::zone *dma = mc.zone(k::ZONE_DMA), *normal = mc.zone(k::ZONE_NORMAL);
	unsigned long lowmem = k::zone_managed_pages(dma) + k::zone_managed_pages(normal);
	// int_sqrt of the free buffer pages (before watermarks) in KiB times 16.
	unsigned long expect_min_free = k::int_sqrt(lowmem * 4 * 16);
	EXPECT_NEAR(k::min_free_kbytes, (int)expect_min_free, 2);
	unsigned long pages_min = (unsigned long)k::min_free_kbytes / 4;
	unsigned long nmin = (unsigned long)((unsigned long long)pages_min * k::zone_managed_pages(normal) / lowmem);
	EXPECT_EQ(normal->_watermark[k::WMARK_MIN], nmin);
	unsigned long dist = std::max(nmin / 4, k::zone_managed_pages(normal) * 10 / 10000);
	EXPECT_EQ(normal->_watermark[k::WMARK_LOW], nmin + dist);
	EXPECT_EQ(normal->_watermark[k::WMARK_HIGH], nmin + 2 * dist);
	EXPECT_EQ(normal->_watermark[k::WMARK_PROMO], nmin + 3 * dist);
	// Lower-zone reserve: the Normal zone's pages over the DMA ratio 256.
	EXPECT_EQ(dma->lowmem_reserve[k::ZONE_NORMAL], (long)(k::zone_managed_pages(normal) / 256));
	EXPECT_EQ(normal->lowmem_reserve[k::ZONE_NORMAL], 0);
	EXPECT_GT(k::totalreserve_pages, 0ul);
}

TEST(Watermark, HighMemMinimumIsClamped)
{
	struct {
		unsigned long long high_mib;
		unsigned long min;
	} cases[] = {{100, 32}, {1024, 128}};
	for (auto &c : cases) {
		Layout l;
		l.ram = {1, {{0, (256ull + c.high_mib) << 20}}};
		l.lowmem_end = 256ull << 20;
		Machine mc(l);
		EXPECT_EQ(mc.zone(k::ZONE_HIGHMEM)->_watermark[k::WMARK_MIN], c.min) << c.high_mib;
	}
}

TEST(Watermark, Sysctls)
{
	Machine mc(dma_normal());
	k::zone *normal = mc.zone(k::ZONE_NORMAL);
	EXPECT_EQ(k::watermark_scale_factor_write(0), -EINVAL);
	EXPECT_EQ(k::watermark_scale_factor, 10);
	EXPECT_EQ(k::watermark_scale_factor_write(3000), 0);
	unsigned long managed = k::zone_managed_pages(normal);
	EXPECT_EQ(normal->_watermark[k::WMARK_LOW] - normal->_watermark[k::WMARK_MIN], managed / 10000 * 3000 + managed % 10000 * 3000 / 10000);

	int ratios[4] = {-5, 32, 0, 0};
	EXPECT_EQ(k::lowmem_reserve_ratio_write(ratios, 4), 0);
	EXPECT_EQ(k::sysctl_lowmem_reserve_ratio[0], 0);
	EXPECT_EQ(k::sysctl_lowmem_reserve_ratio[1], 32);
	EXPECT_EQ(mc.zone(k::ZONE_DMA)->lowmem_reserve[k::ZONE_NORMAL], 0);

	EXPECT_EQ(k::min_free_kbytes_write(2000), 0);
	EXPECT_EQ(k::user_min_free_kbytes, 2000);
	LogConsole log;
	k::calculate_min_free_kbytes(); // the computed value is larger: it wins
	EXPECT_GT(k::min_free_kbytes, 2000);
	EXPECT_EQ(k::min_free_kbytes_write(100000), 0);
	k::calculate_min_free_kbytes();
	EXPECT_EQ(k::min_free_kbytes, 100000);
	EXPECT_TRUE(log.has("min_free_kbytes is not updated to")) << log.out;
	EXPECT_EQ(k::min_free_kbytes_write(-1), -EINVAL);
}

// Everything but a few pages allocated: what each kind of request gets.
TEST(SlowPath, RetriesThenFailsWithTheReport)
{
	Layout l;
	l.ram = {1, {{0, 32u << 20}}};
	Machine mc(l);
	std::vector<k::page *> held;
	// Drain the zone down to its min watermark with ordinary requests.
	while (k::page *p = k::alloc_page(GFP_KERNEL | __GFP_NOWARN))
		held.push_back(p);
	k::zone *z = mc.zone(k::ZONE_NORMAL);
	EXPECT_LE(mc.free_pages(k::ZONE_NORMAL), k::min_wmark_pages(z) + 64);
	{
		LogConsole log;
		EXPECT_EQ(k::alloc_page(GFP_KERNEL), nullptr);
		EXPECT_TRUE(log.has("page allocation failure: order:0")) << log.out;
		EXPECT_TRUE(log.has("mode:0xcc0(GFP_KERNEL)")) << log.out;
	}
	{
		LogConsole log;
		EXPECT_EQ(k::alloc_page(GFP_NOWAIT), nullptr);
		EXPECT_FALSE(log.has("page allocation failure")) << log.out; // NOWARN
	}
	// Atomic requests may dig into the min reserve.
	k::page *a = k::alloc_page(GFP_ATOMIC);
	EXPECT_NE(a, nullptr);
	// Orders above the maximum fail at once.
	EXPECT_EQ(k::alloc_pages(GFP_KERNEL | __GFP_NOWARN, 11), nullptr);
	if (a)
		k::__free_pages(a, 0);
	for (auto *p : held)
		k::__free_pages(p, 0);
	k::drain_all_pages(nullptr);
	EXPECT_NE(k::alloc_page(GFP_KERNEL), nullptr);
}

} // namespace
