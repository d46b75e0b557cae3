// Page fragments: carving from the end, alignment, reuse of a block whose
// fragments all came back, a new block while old fragments live, and
// fragments larger than the block.
#include "page_alloc_fixture.h"
#include "morva/page_frag.h"

using namespace mmtest;

namespace {

TEST(PageFrag, CarvesFromTheEndAndReusesAFreeBlock)
{
	Machine mc;
	k::page_frag_cache nc{};
	char *a = (char *)k::page_frag_alloc(&nc, 1000, GFP_KERNEL);
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(nc.size, 32768);
	char *base = (char *)nc.va;
	EXPECT_EQ(a, base + 32768 - 1000);
	char *b = (char *)k::page_frag_alloc_align(&nc, 100, GFP_KERNEL, 64);
	EXPECT_EQ((unsigned long)b % 64, 0ul);
	EXPECT_LT(b, a);
	k::page *head = k::virt_to_page(base);
	EXPECT_EQ(k::compound_order(head), 3u);
	memset(a, 1, 1000);
	k::page_frag_free(a);
	k::page_frag_free(b);
	// Use the rest; the next request wraps and reuses the same block.
	while (nc.offset >= 4096)
		k::page_frag_free(k::page_frag_alloc(&nc, 4096, GFP_KERNEL));
	char *c = (char *)k::page_frag_alloc(&nc, 8192, GFP_KERNEL);
	EXPECT_EQ(nc.va, base);
	EXPECT_EQ(c, base + 32768 - 8192);
	k::page_frag_free(c);
	k::page_frag_cache_drain(&nc);
	EXPECT_EQ(nc.va, nullptr);
	k::drain_all_pages(nullptr);
	check_free_lists(mc.zone(k::ZONE_NORMAL));
}

TEST(PageFrag, LiveFragmentForcesANewBlock)
{
	Machine mc;
	k::page_frag_cache nc{};
	char *keep = (char *)k::page_frag_alloc(&nc, 20000, GFP_KERNEL);
	ASSERT_NE(keep, nullptr);
	void *first = nc.va;
	char *next = (char *)k::page_frag_alloc(&nc, 20000, GFP_KERNEL);
	ASSERT_NE(next, nullptr);
	EXPECT_NE(nc.va, first);
	// The old block lives on through its fragment alone.
	k::page *old = k::virt_to_page(first);
	EXPECT_EQ(k::page_ref_count(old), 1);
	k::page_frag_free(keep);
	k::page_frag_free(next);
	k::page_frag_cache_drain(&nc);
	k::drain_all_pages(nullptr);
	check_free_lists(mc.zone(k::ZONE_NORMAL));
}

TEST(PageFrag, TooLargeFragmentFails)
{
	Machine mc;
	k::page_frag_cache nc{};
	EXPECT_EQ(k::page_frag_alloc(&nc, 40000, GFP_KERNEL), nullptr);
	// The cache is still usable.
	void *a = k::page_frag_alloc(&nc, 100, GFP_KERNEL);
	ASSERT_NE(a, nullptr);
	// Exhaust the block, then ask for more than a block.
	while (nc.offset >= 8192)
		k::page_frag_free(k::page_frag_alloc(&nc, 8192, GFP_KERNEL));
	k::page_frag_free(a);
	EXPECT_EQ(k::page_frag_alloc(&nc, 40000, GFP_KERNEL), nullptr);
	k::page_frag_cache_drain(&nc);
}

} // namespace
