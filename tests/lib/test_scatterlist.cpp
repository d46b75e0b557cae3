// Scatter-gather lists: table shapes and their release, pool tables, lists
// of fresh pages, page and mapping cursors, copying, building from pages and
// extraction from I/O iterators, on a booted page allocator and the slab.
#include <gtest/gtest.h>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "mm/page_alloc_fixture.h"
#include "lib/sg_page_services.h"
#include "asm/setup.h"
#include "fakes/fakes.h"
#include "morva/errno.h"
#include "morva/iov_iter.h"
#include "morva/scatterlist.h"
#include "morva/slab.h"
#include "morva/slab_types.h"
#include "morva/uaccess.h"
#include "../../mm/slab.h"
#include "support/slab_hooks.h"

namespace k = kernel;

namespace {

// Objects of the "sgpool-*" caches handed out and not yet returned, per
// cache, and failure injection for them (after n more successes; < 0: off).
std::map<std::string, long> pool_live;
int pool_fail_after = -1;
bool is_pool_cache(struct k::kmem_cache *c) { return c && c->name && !strncmp(c->name, "sgpool-", 7); }
bool pool_should_fail(struct k::kmem_cache *c, size_t)
{
	if (!is_pool_cache(c) || pool_fail_after < 0)
		return false;
	if (pool_fail_after == 0)
		return true;
	pool_fail_after--;
	return false;
}
void pool_allocated(struct k::kmem_cache *c, const void *)
{
	if (is_pool_cache(c))
		pool_live[c->name]++;
}
void pool_freed(struct k::kmem_cache *c, const void *)
{
	if (is_pool_cache(c))
		pool_live[c->name]--;
}
constexpr morva_test::slab_hooks pool_hooks = { pool_should_fail, pool_allocated, pool_freed };

const char *cache_of(const void *p)
{
	struct k::slab *slab = k::virt_to_slab(p);
	return slab ? slab->slab_cache->name : "pages";
}

// The pools live for the whole program, as after boot.
void pools_up()
{
	static bool up;
	if (!up) {
		morva_test::register_slab_hooks(&pool_hooks);
		ASSERT_EQ(k::sg_pool_init(), 0);
		up = true;
	}
}

mmtest::Layout small_ram()
{
	mmtest::Layout l;
	l.ram = { 1, { { 0, 64ull << 20 } } };
	return l;
}

class Sg : public ::testing::Test {
protected:
	mmtest::Machine mc{ small_ram() };
	k::page *base = nullptr; // 64 physically contiguous pages
	unsigned long free0 = 0;
	int live0 = 0;

	k::page *page_nr(unsigned n) { return base + n; }
	unsigned char *bytes(unsigned n) { return (unsigned char *)k::page_address(base + n); }
	unsigned index_of(const k::page *p) { return (unsigned)(p - base); }
	unsigned long free_now()
	{
		unsigned long n = mc.total_free();
		for (int i = 0; i < MAX_NR_ZONES; i++)
			n += mmtest::pcp_pages(mc.zone(i));
		return n;
	}

	void SetUp() override
	{
		fakes::reset_warnings();
		fakes::fail_allocations_after(-1);
		sgtest::reset();
		base = k::alloc_pages(GFP_KERNEL | __GFP_ZERO, 6);
		ASSERT_NE(base, nullptr);
		free0 = free_now();
		live0 = fakes::live_allocations();
	}
	void TearDown() override
	{
		give_back();
		fakes::fail_allocations_after(-1);
		pool_fail_after = -1;
		EXPECT_EQ(sgtest::kmaps, 0);
		EXPECT_EQ(sgtest::pf_depth, 0);
		EXPECT_EQ(free_now(), free0); // every page the lists took came back
		EXPECT_EQ(fakes::live_allocations(), live0);
		k::__free_pages(base, 6);
	}

	// Takes every page the allocator will give to a non-sleeping request.
	std::vector<std::pair<k::page *, unsigned>> hoard;
	void take_all()
	{
		for (int order = 10; order >= 0; order--)
			while (k::page *p = k::alloc_pages(GFP_NOWAIT | __GFP_NOWARN, (unsigned)order))
				hoard.push_back({ p, (unsigned)order });
	}
	void give_back()
	{
		for (auto &[p, o] : hoard)
			k::__free_pages(p, o);
		hoard.clear();
	}
	// Single pages a non-sleeping request can still get (handed back).
	unsigned room()
	{
		k::drain_all_pages(nullptr);
		std::vector<k::page *> probe;
		while (k::page *p = k::alloc_pages(GFP_NOWAIT | __GFP_NOWARN, 0))
			probe.push_back(p);
		for (auto *p : probe)
			k::__free_pages(p, 0);
		// Back to the free lists, where the watermark check counts them.
		k::drain_all_pages(nullptr);
		return (unsigned)probe.size();
	}
	// Hoards all but a few pages; returns how many are left to take.
	unsigned leave_few()
	{
		take_all();
		unsigned c;
		while ((c = room()) == 0 && !hoard.empty()) {
			k::__free_pages(hoard.back().first, hoard.back().second);
			hoard.pop_back();
		}
		return c;
	}
	void pools_ready()
	{
		pools_up();
		live0 = fakes::live_allocations(); // the pools' own records stay
	}
};

std::vector<unsigned> lengths(k::scatterlist *sg, unsigned n = ~0u)
{
	std::vector<unsigned> v;
	for (; sg && n; sg = k::sg_next(sg), n--)
		v.push_back(sg->length);
	return v;
}

TEST_F(Sg, TableOfOnePageAndChain)
{
	k::sg_table t;
	ASSERT_EQ(k::sg_alloc_table(&t, 170, GFP_KERNEL), 0);
	EXPECT_EQ(t.alloc_nents, 170u);
	EXPECT_EQ(t.nents, 170u);
	EXPECT_EQ(free_now(), free0 - 1); // one page
	EXPECT_EQ(fakes::live_allocations(), live0);
	EXPECT_EQ((unsigned long)t.sgl & (PAGE_SIZE - 1), 0ul);
	EXPECT_TRUE(k::sg_is_last(&t.sgl[169]));
	EXPECT_FALSE(k::sg_is_chain(&t.sgl[169]));
	EXPECT_EQ(k::sg_nents(t.sgl), 170);
	EXPECT_EQ(k::sg_last(t.sgl, 170), &t.sgl[169]);
	k::sg_free_table(&t);
	EXPECT_EQ(t.sgl, nullptr);
	EXPECT_EQ(free_now(), free0);

	ASSERT_EQ(k::sg_alloc_table(&t, 171, GFP_KERNEL), 0);
	EXPECT_EQ(t.alloc_nents, 171u);
	EXPECT_EQ(free_now(), free0 - 1);
	EXPECT_EQ(fakes::live_allocations(), live0 + 1); // the 2-entry array
	ASSERT_TRUE(k::sg_is_chain(&t.sgl[169]));
	k::scatterlist *second = k::sg_chain_ptr(&t.sgl[169]);
	EXPECT_STREQ(cache_of(second), "kmalloc-64");
	EXPECT_EQ(k::sg_next(&t.sgl[168]), &second[0]);
	EXPECT_FALSE(k::sg_is_last(&second[0]));
	EXPECT_TRUE(k::sg_is_last(&second[1]));
	EXPECT_EQ(k::sg_nents(t.sgl), 171);
	EXPECT_EQ(k::sg_last(t.sgl, 171), &second[1]);
	k::sg_free_table(&t);
}

TEST_F(Sg, FailedLaterArrayReleasesEarlierOnes)
{
	k::sg_table t;
	fakes::fail_allocations_after(0); // the 2-entry array
	EXPECT_EQ(k::sg_alloc_table(&t, 171, GFP_KERNEL), -ENOMEM);
	EXPECT_EQ(t.sgl, nullptr);
	EXPECT_EQ(free_now(), free0);
	// Three arrays, the small third one fails: both pages come back.
	EXPECT_EQ(k::sg_alloc_table(&t, 400, GFP_KERNEL), -ENOMEM);
	EXPECT_EQ(t.sgl, nullptr);
	EXPECT_EQ(free_now(), free0);
	fakes::fail_allocations_after(-1);
	EXPECT_EQ(k::sg_alloc_table(&t, 0, GFP_KERNEL), -EINVAL);

	// Out of pages after c of them: a table needing c + 1 page arrays.
	unsigned c = leave_few();
	ASSERT_GE(c, 1u);
	EXPECT_EQ(k::sg_alloc_table(&t, 169 * c + 170, GFP_NOWAIT | __GFP_NOWARN), -ENOMEM);
	EXPECT_EQ(t.sgl, nullptr);
	EXPECT_EQ(room(), c); // nothing was kept
	give_back();
}

TEST_F(Sg, NentsForLen)
{
	k::scatterlist sg[3];
	k::sg_init_table(sg, 3);
	for (auto &e : sg)
		k::sg_set_page(&e, page_nr(0), 1000, 0);
	struct {
		unsigned long long len;
		int want;
	} cases[] = { { 0, 0 }, { 1, 1 }, { 1000, 1 }, { 1001, 2 }, { 3000, 3 }, { 3001, -EINVAL },
		      { 1ull << 40, -EINVAL } };
	for (auto &c : cases)
		EXPECT_EQ(k::sg_nents_for_len(sg, c.len), c.want) << c.len;
	EXPECT_EQ(k::sg_nents_for_len(nullptr, 5), -EINVAL);
	EXPECT_EQ(k::sg_nents(nullptr), 0);

	// A one-entry list over a buffer in the linear map.
	k::scatterlist one;
	k::sg_init_one(&one, bytes(3) + 100, 50);
	EXPECT_EQ(k::sg_page(&one), page_nr(3));
	EXPECT_EQ(one.offset, 100u);
	EXPECT_EQ(one.length, 50u);
	EXPECT_TRUE(k::sg_is_last(&one));
	EXPECT_EQ(k::sg_virt(&one), bytes(3) + 100);
	EXPECT_EQ(k::sg_phys(&one), k::page_to_phys(page_nr(3)) + 100);
}

TEST_F(Sg, PoolInitFailureUndoesEverything)
{
	if (!pool_live.empty())
		GTEST_SKIP() << "pools already up";
	morva_test::register_slab_hooks(&pool_hooks);
	mmtest::LogConsole log;
	// The third pool's reserve cannot be filled.
	pool_fail_after = 4;
	EXPECT_EQ(k::sg_pool_init(), -ENOMEM);
	pool_fail_after = -1;
	EXPECT_TRUE(log.has("SG_POOL: can't init sg mempool sgpool-32")) << log.out;
	for (auto &[name, n] : pool_live)
		EXPECT_EQ(n, 0) << name; // the first two pools' reserves went back
	EXPECT_EQ(fakes::live_allocations(), live0);
	pools_ready();
	for (const char *name : { "sgpool-8", "sgpool-16", "sgpool-32", "sgpool-64", "sgpool-128" })
		EXPECT_EQ(pool_live[name], 2) << name; // a reserve of two arrays each
}

TEST_F(Sg, ChainedPoolTables)
{
	pools_ready();
	auto live = pool_live;

	k::scatterlist chunk[8];
	k::sg_table t;
	t.sgl = chunk;
	ASSERT_EQ(k::sg_alloc_table_chained(&t, 5, chunk, 8), 0);
	EXPECT_EQ(t.sgl, chunk);
	EXPECT_EQ(t.alloc_nents, 5u);
	EXPECT_TRUE(k::sg_is_last(&chunk[4]));
	EXPECT_EQ(pool_live, live);
	k::sg_free_table_chained(&t, 8);

	ASSERT_EQ(k::sg_alloc_table_chained(&t, 200, nullptr, 0), 0);
	EXPECT_EQ(t.alloc_nents, 200u);
	EXPECT_EQ(k::sg_nents(t.sgl), 200);
	// 127 data entries and a link, then 73 entries: both arrays from the
	// 128-entry pool.
	ASSERT_TRUE(k::sg_is_chain(&t.sgl[127]));
	k::scatterlist *second = k::sg_chain_ptr(&t.sgl[127]);
	EXPECT_STREQ(cache_of(t.sgl), "sgpool-128");
	EXPECT_STREQ(cache_of(second), "sgpool-128");
	EXPECT_TRUE(k::sg_is_last(&second[72]));
	EXPECT_EQ(pool_live["sgpool-128"], live["sgpool-128"] + 2);
	k::sg_free_table_chained(&t, 0);
	EXPECT_EQ(pool_live, live);

	// With a caller chunk of 8: 7 data entries there, then pool arrays.
	t.sgl = chunk;
	ASSERT_EQ(k::sg_alloc_table_chained(&t, 20, chunk, 8), 0);
	EXPECT_EQ(t.sgl, chunk);
	EXPECT_TRUE(k::sg_is_chain(&chunk[7]));
	EXPECT_STREQ(cache_of(k::sg_chain_ptr(&chunk[7])), "sgpool-16"); // 13 entries
	EXPECT_EQ(k::sg_nents(t.sgl), 20);
	k::sg_free_table_chained(&t, 8);
	EXPECT_EQ(pool_live, live);

	// With the caches failing, arrays come from the reserves of two; once
	// the 128-entry reserve runs dry part-way through a table, what was
	// taken goes back and refills the reserve.
	pool_fail_after = 0;
	k::sg_table held;
	ASSERT_EQ(k::sg_alloc_table_chained(&held, 128, nullptr, 0), 0); // reserve now one
	EXPECT_EQ(k::sg_alloc_table_chained(&t, 300, nullptr, 0), -ENOMEM); // 128 taken, next 128 fails
	k::sg_free_table_chained(&held, 0);
	k::sg_table two[2];
	for (auto &x : two) // both reserve arrays are back
		ASSERT_EQ(k::sg_alloc_table_chained(&x, 128, nullptr, 0), 0);
	EXPECT_EQ(k::sg_alloc_table_chained(&t, 1, nullptr, 0), 0); // 8-entry pool still has its own
	k::sg_free_table_chained(&t, 0);
	for (auto &x : two)
		k::sg_free_table_chained(&x, 0);
	pool_fail_after = -1;
	EXPECT_EQ(pool_live, live);
}

TEST_F(Sg, FreshPageLists)
{
	unsigned n = 0;
	k::scatterlist *sgl = k::sgl_alloc(10000, GFP_KERNEL, &n);
	ASSERT_NE(sgl, nullptr);
	EXPECT_EQ(n, 3u);
	EXPECT_EQ(lengths(sgl), (std::vector<unsigned>{ 4096, 4096, 1808 }));
	EXPECT_EQ(free_now(), free0 - 3);
	k::sgl_free(sgl);

	sgl = k::sgl_alloc_order(10000, 0, true, GFP_KERNEL, &n);
	ASSERT_NE(sgl, nullptr);
	EXPECT_EQ(n, 3u);
	EXPECT_EQ(lengths(sgl), (std::vector<unsigned>{ 4096, 4096, 1808, 0 }));
	EXPECT_EQ(k::sg_page(&sgl[3]), nullptr);
	k::sgl_free(sgl);

	sgl = k::sgl_alloc_order(10000, 1, false, GFP_KERNEL, &n);
	ASSERT_NE(sgl, nullptr);
	EXPECT_EQ(lengths(sgl), (std::vector<unsigned>{ 8192, 1808 }));
	EXPECT_EQ(k::page_to_pfn(k::sg_page(&sgl[0])) % 2, 0ul); // whole order-1 blocks
	EXPECT_EQ(free_now(), free0 - 4);
	k::sgl_free_order(sgl, 1);

	fakes::fail_allocations_after(0); // the entry array
	EXPECT_EQ(k::sgl_alloc(20000, GFP_KERNEL, &n), nullptr);
	fakes::fail_allocations_after(-1);
	EXPECT_EQ(k::sgl_alloc(0, GFP_KERNEL, &n), nullptr);
	EXPECT_EQ(k::sgl_alloc(~0ull - 100, GFP_KERNEL, &n), nullptr); // count overflow

	// The pages run out part-way: what was taken goes back.
	unsigned c = leave_few();
	ASSERT_GE(c, 1u);
	EXPECT_EQ(k::sgl_alloc((c + 1) * 4096ull, GFP_NOWAIT | __GFP_NOWARN, &n), nullptr);
	EXPECT_EQ(room(), c);
	give_back();
}

TEST_F(Sg, CursorsFromOffset5000)
{
	k::scatterlist sg;
	k::sg_init_table(&sg, 1);
	k::sg_set_page(&sg, page_nr(4), 100, 5000);

	k::sg_page_iter pi;
	std::vector<unsigned> seen;
	for (k::__sg_page_iter_start(&pi, &sg, 1, 0); k::__sg_page_iter_next(&pi);)
		seen.push_back(index_of(k::sg_page_iter_page(&pi)));
	EXPECT_EQ(seen, (std::vector<unsigned>{ 4, 5 }));

	k::sg_mapping_iter mi;
	k::sg_miter_start(&mi, &sg, 1, SG_MITER_ATOMIC | SG_MITER_READS_SG);
	ASSERT_TRUE(k::sg_miter_next(&mi));
	EXPECT_EQ(mi.page, page_nr(5));
	EXPECT_EQ(mi.offset, 904u);
	EXPECT_EQ(mi.remaining, 100u);
	EXPECT_EQ(mi.length, 100u);
	EXPECT_EQ(sgtest::pf_depth, 1);
	EXPECT_FALSE(k::sg_miter_next(&mi));
	k::sg_miter_stop(&mi);
	EXPECT_EQ(fakes::warn_count(), 0);
}

TEST_F(Sg, CopyAndZero)
{
	// Entries: page 1 [100, 4096), pages 2-3 [0, 6000), page 8 [10, 20).
	k::scatterlist sg[3];
	k::sg_init_table(sg, 3);
	k::sg_set_page(&sg[0], page_nr(1), 3996, 100);
	k::sg_set_page(&sg[1], page_nr(2), 6000, 0);
	k::sg_set_page(&sg[2], page_nr(8), 10, 10);
	const size_t total = 3996 + 6000 + 10;
	// Writes into the pages are flushed: on this data cache that marks each
	// page as possibly dirty in the cache (arch_1 cleared).
	const unsigned int saved_cacheid = k::cacheid;
	k::cacheid = CACHEID_VIPT_NONALIASING;
	for (int n : {1, 2, 3, 8})
		k::SetPage_arch_1(page_nr(n));

	std::vector<unsigned char> src(total + 50);
	for (size_t i = 0; i < src.size(); i++)
		src[i] = (unsigned char)(i * 7 + 1);
	EXPECT_EQ(k::sg_copy_from_buffer(sg, 3, src.data(), src.size()), total);
	EXPECT_EQ(bytes(1)[100], src[0]);
	EXPECT_EQ(bytes(3)[6000 - 4096 - 1], src[3996 + 5999]);
	EXPECT_EQ(bytes(8)[10], src[9996]);
	EXPECT_EQ(bytes(8)[20], 0);

	std::vector<unsigned char> dst(total + 50, 0xee);
	EXPECT_EQ(k::sg_copy_to_buffer(sg, 3, dst.data(), dst.size()), total);
	EXPECT_EQ(0, memcmp(dst.data(), src.data(), total));
	EXPECT_EQ(dst[total], 0xee);

	// Partial copies across entry and page boundaries.
	std::vector<unsigned char> part(5000);
	EXPECT_EQ(k::sg_pcopy_to_buffer(sg, 3, part.data(), part.size(), 3000), 5000u);
	EXPECT_EQ(0, memcmp(part.data(), src.data() + 3000, 5000));
	EXPECT_EQ(k::sg_pcopy_from_buffer(sg, 3, src.data(), 10, total + 1), 0u);
	EXPECT_EQ(k::sg_pcopy_to_buffer(sg, 2, part.data(), part.size(), 9990), 6u); // nents limits the list

	EXPECT_EQ(k::sg_zero_buffer(sg, 3, 4000, 3990), 4000u);
	EXPECT_EQ(k::sg_copy_to_buffer(sg, 3, dst.data(), total), total);
	for (size_t i = 0; i < total; i++) {
		bool zero = i >= 3990 && i < 7990;
		ASSERT_EQ(dst[i], zero ? 0 : src[i]) << i;
	}
	for (int n : {1, 2, 3, 8})
		EXPECT_FALSE(k::Page_arch_1(page_nr(n))) << n;
	k::cacheid = saved_cacheid;
}

TEST_F(Sg, SkipAndConsumed)
{
	k::scatterlist sg;
	k::sg_init_table(&sg, 1);
	k::sg_set_page(&sg, page_nr(2), 8192, 0);
	k::sg_mapping_iter mi;
	k::sg_miter_start(&mi, &sg, 1, SG_MITER_READS_SG);
	ASSERT_TRUE(k::sg_miter_next(&mi));
	EXPECT_EQ(mi.addr, bytes(2));
	mi.consumed = 96; // the user took only part of the piece
	ASSERT_TRUE(k::sg_miter_next(&mi));
	EXPECT_EQ(mi.addr, bytes(2) + 96);
	EXPECT_EQ(mi.length, 4000u);
	ASSERT_TRUE(k::sg_miter_skip(&mi, 100));
	ASSERT_TRUE(k::sg_miter_next(&mi));
	EXPECT_EQ(mi.addr, bytes(3) + 100);
	EXPECT_FALSE(k::sg_miter_skip(&mi, 5000));
	k::sg_miter_stop(&mi);
}

TEST_F(Sg, TableFromPages)
{
	k::page *pages[4] = { page_nr(10), page_nr(11), page_nr(12), page_nr(20) };
	k::sg_table t;
	ASSERT_EQ(k::sg_alloc_table_from_pages_segment(&t, pages, 4, 0, 16384, 8192, GFP_KERNEL), 0);
	EXPECT_EQ(t.nents, 3u);
	EXPECT_EQ(lengths(t.sgl), (std::vector<unsigned>{ 8192, 4096, 4096 }));
	EXPECT_EQ(k::sg_page(&t.sgl[2]), pages[3]);
	k::sg_free_table(&t);

	// A leading offset and a short size trim the first and last entries.
	ASSERT_EQ(k::sg_alloc_table_from_pages_segment(&t, pages, 4, 100, 16000, 1 << 20, GFP_KERNEL), 0);
	EXPECT_EQ(lengths(t.sgl), (std::vector<unsigned>{ 3 * 4096 - 100, 16000 - (3 * 4096 - 100) }));
	EXPECT_EQ(t.sgl[0].offset, 100u);
	k::sg_free_table(&t);

	EXPECT_EQ(k::sg_alloc_table_from_pages_segment(&t, pages, 4, 0, 16384, 4095, GFP_KERNEL), -EINVAL);
	EXPECT_EQ(fakes::warn_count(), 1);
}

TEST_F(Sg, AppendExtendsAndChains)
{
	k::sg_append_table a = {};
	k::page *p1[2] = { page_nr(30), page_nr(31) };
	ASSERT_EQ(k::sg_alloc_append_table_from_pages(&a, p1, 2, 0, 8192, 1 << 20, 2, GFP_KERNEL), 0);
	EXPECT_EQ(a.sgt.nents, 1u);
	EXPECT_FALSE(k::sg_is_last(a.prev));
	// Continues page 31: the entry grows instead of a new one appearing.
	k::page *p2[2] = { page_nr(32), page_nr(40) };
	ASSERT_EQ(k::sg_alloc_append_table_from_pages(&a, p2, 2, 0, 8192, 1 << 20, 0, GFP_KERNEL), 0);
	EXPECT_EQ(a.sgt.nents, 2u);
	EXPECT_EQ(lengths(a.sgt.sgl), (std::vector<unsigned>{ 3 * 4096, 4096 }));
	EXPECT_TRUE(k::sg_is_last(a.prev));
	EXPECT_EQ(k::sg_alloc_append_table_from_pages(&a, p2, 1, 5, 10, 1 << 20, 0, GFP_KERNEL), -EINVAL);
	k::sg_free_append_table(&a);

	// Many separate pages across calls: arrays chain, all entries reachable.
	a = {};
	std::vector<k::page *> odd;
	for (unsigned i = 0; i < 32; i += 2)
		odd.push_back(page_nr(i));
	for (int round = 0; round < 23; round++)
		ASSERT_EQ(k::sg_alloc_append_table_from_pages(&a, odd.data(), 16, 0, 16 * 4096, 4096, 1, GFP_KERNEL), 0);
	EXPECT_EQ(a.sgt.nents, 23u * 16);
	EXPECT_FALSE(k::sg_is_last(a.prev)); // open: spare entries follow
	// A failed append keeps every entry and the last one's length.
	fakes::fail_allocations_after(0);
	unsigned before = a.sgt.nents;
	unsigned last_len = a.prev->length;
	k::page *more[200];
	for (unsigned i = 0; i < 200; i++)
		more[i] = page_nr((i % 2) * 40);
	EXPECT_EQ(k::sg_alloc_append_table_from_pages(&a, more, 200, 0, 200 * 4096, 4096, 0, GFP_KERNEL), -ENOMEM);
	fakes::fail_allocations_after(-1);
	EXPECT_EQ(a.sgt.nents, before);
	EXPECT_EQ(a.prev->length, last_len);
	ASSERT_EQ(k::sg_alloc_append_table_from_pages(&a, odd.data(), 16, 0, 16 * 4096, 4096, 0, GFP_KERNEL), 0);
	EXPECT_EQ(a.sgt.nents, 24u * 16);
	EXPECT_EQ(k::sg_nents(a.sgt.sgl), 24 * 16);
	EXPECT_TRUE(k::sg_is_last(a.prev));
	k::sg_free_append_table(&a);
}

TEST_F(Sg, ExtractKvecBvecDiscard)
{
	k::scatterlist sg[8];
	k::sg_table t = { sg, 0, 0 };
	k::sg_init_table(sg, 8);
	k::kvec kv = { bytes(5) + 3000, 6000 };
	k::iov_iter it;
	k::iov_iter_kvec(&it, ITER_SOURCE, &kv, 1, 6000);
	EXPECT_EQ(k::extract_iter_to_sg(&it, 6000, &t, 8, 0), 6000);
	EXPECT_EQ(t.nents, 3u);
	EXPECT_EQ(lengths(sg, 3), (std::vector<unsigned>{ 1096, 4096, 808 }));
	EXPECT_EQ(sg[0].offset, 3000u);
	EXPECT_EQ(k::sg_page(&sg[2]), page_nr(7));
	EXPECT_EQ(it.count, 0u);

	// Entries run out inside the element: only what was described counts.
	t.nents = 0;
	k::iov_iter_kvec(&it, ITER_SOURCE, &kv, 1, 6000);
	EXPECT_EQ(k::extract_iter_to_sg(&it, 6000, &t, 2, 0), 1096 + 4096);
	EXPECT_EQ(it.count, 6000u - 1096 - 4096);

	k::bio_vec bv[2] = { { page_nr(3), 100, 50 }, { page_nr(9), 5000, 0 } };
	t.nents = 1;
	k::iov_iter_bvec(&it, ITER_SOURCE, bv, 2, 5100);
	k::iov_iter_advance(&it, 60);
	EXPECT_EQ(k::extract_iter_to_sg(&it, 3000, &t, 7, 0), 3000);
	EXPECT_EQ(t.nents, 3u);
	EXPECT_EQ(sg[1].offset, 110u);
	EXPECT_EQ(sg[1].length, 40u);
	EXPECT_EQ(sg[2].length, 2960u);
	EXPECT_EQ(it.count, 5100u - 60 - 3000);

	EXPECT_EQ(k::extract_iter_to_sg(&it, 0, &t, 7, 0), 0);
	k::iov_iter_discard(&it, ITER_DEST, 100);
	EXPECT_EQ(k::extract_iter_to_sg(&it, 100, &t, 7, 0), -EIO);
}

TEST_F(Sg, ExtractUserPinsAndUndo)
{
	k::scatterlist sg[8];
	k::sg_table t = { sg, 1, 1 };
	k::sg_init_table(sg, 8);
	k::iovec iov = { (void *)(uintptr_t)0x10000f00u, 5000 };
	k::iov_iter it;
	k::iov_iter_init(&it, ITER_DEST, &iov, 1, 5000);
	sgtest::gup_first = page_nr(12);
	sgtest::gup_nr = 3;
	EXPECT_EQ(k::extract_iter_to_sg(&it, 5000, &t, 7, 0), 5000);
	EXPECT_EQ(t.nents, 4u);
	EXPECT_EQ(sg[1].offset, 0xf00u);
	EXPECT_EQ(lengths(&sg[1], 3), (std::vector<unsigned>{ 256, 4096, 648 }));
	EXPECT_EQ(k::sg_page(&sg[3]), page_nr(14));
	EXPECT_EQ(sgtest::pins[page_nr(13)], 1);
	EXPECT_TRUE(sgtest::gup_pinned);

	// A failing lookup drops every entry beyond alloc_nents and undoes
	// its pin.
	sgtest::gup_nr = -EFAULT;
	k::iov_iter_init(&it, ITER_DEST, &iov, 1, 5000);
	EXPECT_EQ(k::extract_iter_to_sg(&it, 5000, &t, 4, 0), -EFAULT);
	EXPECT_EQ(t.nents, 1u);
	for (unsigned p = 12; p < 15; p++)
		EXPECT_EQ(sgtest::pins[page_nr(p)], 0) << p;
}

} // namespace
