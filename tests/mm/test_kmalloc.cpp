// kmalloc size classes, large blocks from pages, and the size helpers.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "board/board.h"
#include "support/kernel_memory.h"
#include "morva/mm.h"
#include "morva/slab.h"
#include "morva/slab_types.h"
#include "../../mm/slab.h"
#include "morva/mmzone.h"

namespace k = kernel;
using cache_t = struct k::kmem_cache;

namespace {
// Checks kmalloc and its relatives by looking at which cache a block came from, how large and
// aligned it really is, and how the count of unreclaimable slab bytes moves. Requests up to 8192
// bytes are served from size-class caches and larger ones directly from pages. The lookup here
// tells the two apart, because a block without a slab reports "pages"; it needs a block that is
// still allocated.
const char *cache_of(const void *p)
{
	struct k::slab *slab = k::virt_to_slab(p);
	return slab ? slab->slab_cache->name : "pages";
}
long nr_unreclaimable() { return k::nr_slab_unreclaimable_bytes; }
} // namespace

TEST(Kmalloc, ClassTable)
{
	// The rows sit on the class edges: 64 bytes still fit kmalloc-64 while 65 move up. 96 lands in
	// kmalloc-128 because the 96-byte class is absent, and 8193 is the first size past the
	// classes.
	struct row {
		size_t size;
		const char *cache;
	} rows[] = {
		{ 1, "kmalloc-64" },	  { 56, "kmalloc-64" },	    { 64, "kmalloc-64" },   { 65, "kmalloc-128" },
		{ 96, "kmalloc-128" },	  { 128, "kmalloc-128" },   { 129, "kmalloc-192" }, { 192, "kmalloc-192" },
		{ 193, "kmalloc-256" },	  { 256, "kmalloc-256" },   { 257, "kmalloc-512" }, { 1000, "kmalloc-1k" },
		{ 2048, "kmalloc-2k" },	  { 4000, "kmalloc-4k" },   { 4097, "kmalloc-8k" }, { 8192, "kmalloc-8k" },
		{ 8193, "pages" },
	};
	for (const row &r : rows) {
		void *p = k::kmalloc(r.size, GFP_KERNEL);
		ASSERT_NE(p, nullptr) << r.size;
		EXPECT_STREQ(cache_of(p), r.cache) << r.size;
		k::kfree(p);
	}
}

TEST(Kmalloc, EverySizeToTheLargestClassFitsAndIsAligned)
{
	for (size_t size = 1; size <= 8192; size++) {
		char *p = static_cast<char *>(k::kmalloc(size, GFP_KERNEL));
		ASSERT_NE(p, nullptr) << size;
		size_t ks = k::ksize(p);
		ASSERT_GE(ks, size);
		// What the helper promises beforehand must equal what the block has: for 150 bytes both
		// say 192.
		ASSERT_EQ(ks, k::kmalloc_size_roundup(size)) << size;
		ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u) << size;
		// Power-of-two classes are naturally aligned.
		if ((ks & (ks - 1)) == 0)
			ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % ks, 0u) << size;
		// Writes up to ksize() rather than the requested size, as the slack belongs to the caller
		// too.
		std::memset(p, 0x3c, ks);
		k::kfree(p);
	}
}

TEST(Kmalloc, ZeroSizeAndLargeBlocks)
{
	void *z = k::kmalloc(0, GFP_KERNEL);
	// A zero-size request gives a marker distinct from null. It has no usable bytes, yet ksize()
	// and kfree() both accept it.
	EXPECT_EQ(z, ZERO_SIZE_PTR);
	EXPECT_EQ(k::ksize(z), 0u);
	k::kfree(z);
	k::kfree(nullptr);

	// Other live blocks may already be counted, so the test compares differences.
	long before = nr_unreclaimable();
	// 8193 bytes need three pages, and page blocks come in powers of two, so four are taken.
	char *p = static_cast<char *>(k::kmalloc(8193, GFP_KERNEL));
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16384, 0u); // the first byte of an order-2 block
	EXPECT_EQ(nr_unreclaimable() - before, 16384);
	EXPECT_EQ(k::ksize(p), 16384u);
	std::memset(p, 1, 16384);
	k::kfree(p);
	EXPECT_EQ(nr_unreclaimable(), before);
	EXPECT_EQ(k::kmalloc(KMALLOC_MAX_SIZE + 1, GFP_KERNEL), nullptr);
}

// Sizes beyond the large-allocation limit fail whole, however close to the
// top of the 32-bit range; the limit itself is one order-10 block.
TEST(Kmalloc, SizesBeyondTheLimitFail)
{
	for (size_t size : { (size_t)KMALLOC_MAX_SIZE + 1, (size_t)0x80000000u, (size_t)0x80000001u,
			     (size_t)0xfffff001u, (size_t)0xffffffffu }) {
		EXPECT_EQ(k::kmalloc(size, GFP_KERNEL), nullptr) << std::hex << size;
		// A size that cannot be served comes back unchanged. Rounding 0xfffff001 up to a page in
		// 32 bits would give 0, and a caller would then get a far too small block.
		EXPECT_EQ(k::kmalloc_size_roundup(size), size) << std::hex << size;
	}
	void *p = k::kmalloc(KMALLOC_MAX_SIZE, GFP_KERNEL);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(k::ksize(p), (size_t)KMALLOC_MAX_SIZE);
	k::kfree(p);
	EXPECT_EQ(k::kmalloc_size_roundup(KMALLOC_MAX_SIZE - 1), (size_t)KMALLOC_MAX_SIZE);
	EXPECT_EQ(k::get_order(0xffffffffu), 20); // the page-order helper does not wrap
	EXPECT_EQ(k::get_order(KMALLOC_MAX_SIZE), MAX_PAGE_ORDER);
}

TEST(Kmalloc, KindsSelectTheirCaches)
{
	// The same 40 bytes under different flags. DMA and reclaimable requests keep their own caches
	// even with accounting asked for, while __GFP_NO_OBJ_EXT sends a DMA request back to the plain
	// ones.
	struct row {
		k::gfp_t flags;
		const char *cache;
	} rows[] = {
		{ GFP_KERNEL, "kmalloc-64" },
		{ GFP_KERNEL | __GFP_DMA | __GFP_ACCOUNT, "dma-kmalloc-64" },
		{ GFP_KERNEL | __GFP_RECLAIMABLE | __GFP_ACCOUNT, "kmalloc-rcl-64" },
		{ GFP_KERNEL | __GFP_ACCOUNT, "kmalloc-64" }, // no memory cgroups: shared
		{ GFP_KERNEL | __GFP_DMA | __GFP_NO_OBJ_EXT, "kmalloc-64" },
	};
	for (const row &r : rows) {
		void *p = k::kmalloc(40, r.flags);
		ASSERT_NE(p, nullptr);
		EXPECT_STREQ(cache_of(p), r.cache) << std::hex << r.flags;
		k::kfree(p);
	}
	EXPECT_EQ(k::kmalloc_caches[k::KMALLOC_NORMAL][1], nullptr); // the 96-byte class is never made
	cache_t *c192 = k::kmalloc_caches[k::KMALLOC_NORMAL][2];
	ASSERT_NE(c192, nullptr);
	EXPECT_EQ(c192->align, 64u);
	// Apart from the odd sizes at 1 and 2, the index is the binary logarithm of the size: 13 means
	// 8192 bytes and 8 means 256.
	EXPECT_EQ(k::kmalloc_caches[k::KMALLOC_NORMAL][13]->align, 8192u);
	EXPECT_TRUE(k::kmalloc_caches[k::KMALLOC_NORMAL][8]->flags & SLAB_NO_MERGE);
}

TEST(Kmalloc, RoundupTable)
{
	EXPECT_EQ(k::kmalloc_size_roundup(0), 0u);
	EXPECT_EQ(k::kmalloc_size_roundup(100), 128u);
	EXPECT_EQ(k::kmalloc_size_roundup(150), 192u);
	EXPECT_EQ(k::kmalloc_size_roundup(10000), 16384u);
	// 5 MiB is over the 4 MiB limit, so it is returned as it is.
	EXPECT_EQ(k::kmalloc_size_roundup(5u << 20), 5u << 20);
}

TEST(Kmalloc, Krealloc)
{
	char *p = static_cast<char *>(k::kmalloc(100, GFP_KERNEL));
	// Fills the whole 128-byte class, not just the 100 bytes asked for, so that the zero check
	// below also covers the slack.
	std::memset(p, 0x77, 128);
	char *q = static_cast<char *>(k::krealloc(p, 50, GFP_KERNEL | __GFP_ZERO));
	EXPECT_EQ(q, p); // shrinking keeps the block
	EXPECT_EQ(q[49], 0x77);
	for (int i = 50; i < 128; i++)
		ASSERT_EQ(q[i], 0) << "the freed tail reads as zeros";
	// 1000 bytes do not fit in 128, so the contents move to a new block and q must not be used
	// afterwards.
	char *r = static_cast<char *>(k::krealloc(q, 1000, GFP_KERNEL));
	ASSERT_NE(r, nullptr);
	EXPECT_STREQ(cache_of(r), "kmalloc-1k");
	EXPECT_EQ(r[0], 0x77);
	// Resizing to 0 frees r and returns the marker, which leaves nothing to free here.
	EXPECT_EQ(k::krealloc(r, 0, GFP_KERNEL), ZERO_SIZE_PTR);
	char *n = static_cast<char *>(k::krealloc(nullptr, 30, GFP_KERNEL));
	ASSERT_NE(n, nullptr);
	EXPECT_STREQ(cache_of(n), "kmalloc-64");
	k::kfree_sensitive(n);
	char *big = static_cast<char *>(k::krealloc(nullptr, 9000, GFP_KERNEL));
	std::memset(big, 0x12, 9000);
	// 9000 bytes sit in a 16384-byte block, so 20000 force a move; byte 8999 is the last one
	// written before it.
	char *bigger = static_cast<char *>(k::krealloc(big, 20000, GFP_KERNEL));
	EXPECT_EQ(bigger[8999], 0x12);
	k::kfree(bigger);
}

TEST(Kmalloc, StringHelpers)
{
	char *s = k::kstrdup("hello", GFP_KERNEL);
	EXPECT_STREQ(s, "hello");
	char *t = k::kstrndup("abcdef", 3, GFP_KERNEL);
	EXPECT_STREQ(t, "abc");
	k::kfree(s);
	k::kfree(t);
	EXPECT_EQ(k::kstrdup(nullptr, GFP_KERNEL), nullptr);
	char *c = static_cast<char *>(k::kcalloc(10, 30, GFP_KERNEL));
	for (int i = 0; i < 300; i++)
		ASSERT_EQ(c[i], 0);
	k::kfree(c);
	// The product is 2^32, which wraps to 0 in 32 bits. It must fail rather than yield a tiny
	// block.
	EXPECT_EQ(k::kmalloc_array(0x10000, 0x10000, GFP_KERNEL), nullptr);
}

// Objects and large blocks come from the program's page allocator and keep
// their contents across a test's own machine set-up.
TEST(Kmalloc, BlocksLiveOnThePageAllocatorAcrossMachines)
{
	char *small = static_cast<char *>(k::kmalloc(100, GFP_KERNEL));
	char *large = static_cast<char *>(k::kmalloc(20000, GFP_KERNEL));
	ASSERT_NE(small, nullptr);
	ASSERT_NE(large, nullptr);
	for (char *p : {small, large}) {
		k::phys_addr_t pa = k::hosted_virt_to_phys(p);
		EXPECT_GE(pa, morva_test::kernel_memory_base);
		EXPECT_LT(pa, morva_test::kernel_memory_base + morva_test::kernel_memory_size);
	}
	k::page *pg = k::virt_to_page(large);
	EXPECT_TRUE(k::PageHead(pg));
	// 20000 bytes need five pages, rounded up to eight, hence order 3.
	EXPECT_EQ(k::compound_order(pg), 3u);
	EXPECT_FALSE(k::PageSlab(pg));
	// A slab may span several pages, so the flag is read from the head page.
	EXPECT_TRUE(k::PageSlab(k::compound_head(k::virt_to_page(small))));
	memset(small, 0x11, 100);
	memset(large, 0x22, 20000);
	{
		board::config cfg;
		cfg.ncpus = 2;
		board::machine m(cfg);
		EXPECT_EQ(small[99], 0x11);
	}
	EXPECT_EQ(small[0], 0x11);
	EXPECT_EQ(large[19999], 0x22);
	k::kfree(large);
	k::kfree(small);
}
