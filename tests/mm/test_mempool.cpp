// Memory pools: the reserve under allocation failure, sleeping callers,
// resizing, and the ready-made element kinds.
#include <gtest/gtest.h>
#include <atomic>
#include "board/board.h"
#include "morva/mm.h"
#include "support/tasks.h"
#include "support/timers.h"
#include "fakes/fakes.h"
#include "locking/lock_helpers.h"
#include "morva/mempool.h"
#include "morva/slab.h"

namespace k = kernel;
using namespace locktest;

namespace {
// An allocator that can be switched off, counting what it hands out.
std::atomic<bool> allocator_fails;
std::atomic<int> outstanding;
void *test_alloc(k::gfp_t gfp, void *data)
{
	if (allocator_fails)
		return nullptr;
	outstanding++;
	return k::kmalloc((size_t)data, gfp);
}
void test_free(void *p, void *)
{
	outstanding--;
	k::kfree(p);
}

class Mempool : public ::testing::Test {
protected:
	board::machine machine;
	void SetUp() override
	{
		allocator_fails = false;
		outstanding = 0;
	}
};
} // namespace

TEST_F(Mempool, ReserveCarriesAtomicCallersThenFails)
{
	k::mempool_t *pool = k::mempool_create(2, test_alloc, test_free, (void *)32);
	ASSERT_NE(pool, nullptr);
	EXPECT_EQ(pool->curr_nr, 2);
	allocator_fails = true;
	void *a = k::mempool_alloc(pool, GFP_ATOMIC);
	void *b = k::mempool_alloc(pool, GFP_ATOMIC);
	EXPECT_TRUE(a && b && a != b);
	EXPECT_EQ(k::mempool_alloc(pool, GFP_ATOMIC), nullptr);
	EXPECT_EQ(k::mempool_alloc_preallocated(pool), nullptr);
	k::mempool_free(a, pool); // refills the reserve
	EXPECT_EQ(pool->curr_nr, 1);
	EXPECT_EQ(k::mempool_alloc_preallocated(pool), a);
	k::mempool_free(a, pool);
	k::mempool_free(b, pool);
	allocator_fails = false;
	void *c = k::mempool_alloc(pool, GFP_KERNEL); // from the allocator
	k::mempool_free(c, pool);		      // reserve full: to the allocator
	EXPECT_EQ(pool->curr_nr, 2);
	EXPECT_EQ(outstanding, 2);
	k::mempool_destroy(pool);
	EXPECT_EQ(outstanding, 0);
	k::mempool_destroy(nullptr);
}

TEST_F(Mempool, SleepingCallerWaitsForAFree)
{
	k::mempool_t *pool = k::mempool_create(1, test_alloc, test_free, (void *)64);
	ASSERT_NE(pool, nullptr);
	allocator_fails = true;
	void *held = k::mempool_alloc(pool, GFP_KERNEL);
	ASSERT_NE(held, nullptr);
	std::atomic<void *> got{ nullptr };
	spawned t;
	spawn(t, 1, [&] { got = k::mempool_alloc(pool, GFP_KERNEL); });
	morva_test::wait_asleep(t.ts);
	EXPECT_EQ(got.load(), nullptr);
	k::mempool_free(held, pool);
	join(t);
	EXPECT_EQ(got.load(), held);
	k::mempool_free(got.load(), pool);
	allocator_fails = false;
	k::mempool_destroy(pool);
}

TEST_F(Mempool, BlockedCallerRetriesTheAllocatorAfterFiveSeconds)
{
	k::mempool_t *pool = k::mempool_create(0, test_alloc, test_free, (void *)64);
	ASSERT_NE(pool, nullptr);
	allocator_fails = true;
	std::atomic<void *> got{ nullptr };
	spawned t;
	spawn(t, 1, [&] { got = k::mempool_alloc(pool, GFP_KERNEL); });
	morva_test::wait_asleep(t.ts);
	allocator_fails = false; // no free comes: only the timeout wakes it
	// The timer wheel runs a 500-jiffy time-out at most one granularity of
	// its level (8 jiffies) after it, never before.
	morva_test::advance_jiffies(500);
	EXPECT_TRUE(morva_test::asleep(t.ts));
	morva_test::advance_jiffies(8);
	join(t);
	ASSERT_NE(got.load(), nullptr);
	k::mempool_free(got.load(), pool);
	k::mempool_destroy(pool);
	EXPECT_EQ(outstanding, 0);
}

TEST_F(Mempool, Resize)
{
	k::mempool_t *pool = k::mempool_create(4, test_alloc, test_free, (void *)16);
	ASSERT_NE(pool, nullptr);
	EXPECT_EQ(k::mempool_resize(pool, 2), 0);
	EXPECT_EQ(pool->curr_nr, 2);
	EXPECT_EQ(outstanding, 2);
	EXPECT_EQ(k::mempool_resize(pool, 4), 0);
	EXPECT_EQ(pool->curr_nr, 4);
	// Growing when the allocator gives out after one more object still
	// succeeds with a short reserve.
	struct once {
		static void *alloc(k::gfp_t gfp, void *data)
		{
			static int n;
			return n++ < 1 ? test_alloc(gfp, data) : nullptr;
		}
	};
	pool->alloc = once::alloc;
	EXPECT_EQ(k::mempool_resize(pool, 6), 0);
	EXPECT_EQ(pool->min_nr, 6);
	EXPECT_EQ(pool->curr_nr, 5);
	k::mempool_destroy(pool);
	EXPECT_EQ(outstanding, 0);
}

TEST_F(Mempool, CreationFailsCleanlyAndKindsWork)
{
	allocator_fails = true;
	int live = fakes::live_allocations();
	EXPECT_EQ(k::mempool_create(3, test_alloc, test_free, (void *)16), nullptr);
	EXPECT_EQ(fakes::live_allocations(), live);
	allocator_fails = false;

	k::mempool_t *km = k::mempool_create_kmalloc_pool(2, 100);
	ASSERT_NE(km, nullptr);
	void *p = k::mempool_alloc(km, GFP_KERNEL);
	EXPECT_GE(k::ksize(p), 100u);
	k::mempool_free(p, km);
	k::mempool_destroy(km);

	struct k::kmem_cache *c = k::kmem_cache_create("test_pool_cache", 48, 0, 0, nullptr);
	k::mempool_t *sp = k::mempool_create_slab_pool(3, c);
	ASSERT_NE(sp, nullptr);
	fakes::fail_allocations_after(0); // kmalloc fails; the cache still serves
	void *o = k::mempool_alloc(sp, GFP_ATOMIC);
	fakes::fail_allocations_after(-1);
	EXPECT_NE(o, nullptr);
	k::mempool_free(o, sp);
	k::mempool_destroy(sp);
	k::kmem_cache_destroy(c);

	EXPECT_EQ(fakes::live_allocations(), live);
}

// Page pools take whole pages from the page allocator.
TEST(MempoolPages, PagePoolReserve)
{
	k::mempool_t *pp = k::mempool_create_page_pool(2, 1);
	ASSERT_NE(pp, nullptr);
	EXPECT_EQ(pp->curr_nr, 2);
	struct k::page *pg = static_cast<struct k::page *>(k::mempool_alloc(pp, GFP_KERNEL));
	ASSERT_NE(pg, nullptr);
	EXPECT_EQ(k::compound_order(pg), 0u); // order-1 blocks without __GFP_COMP
	k::mempool_free(pg, pp);
	k::mempool_destroy(pp);
}
