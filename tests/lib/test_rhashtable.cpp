// Resizable hash table: parameter handling, growth at three quarters and
// shrinking through the resize worker, duplicates, the element cap, the
// same-size rehash after a long chain, nested tables, walkers across a
// resize, destruction, and lock-free readers while the table is resized.
#include <gtest/gtest.h>
#include <atomic>
#include <cstddef>
#include <map>
#include <set>
#include <vector>

#include "board/board.h"
#include "fakes/fakes.h"
#include "support/rcu.h"
#include "support/workqueue_drive.h"
#include "morva/jhash.h"
#include "morva/rhashtable.h"
#include "morva/cpumask.h"
#include "morva/slab.h"
#include "morva/spinlock.h"
#include "support/slab_hooks.h"

namespace k = kernel;

namespace {

struct obj {
	unsigned int key;
	k::rhash_head node;
	unsigned int val;
};

struct lobj {
	unsigned int key;
	k::rhlist_head node;
	unsigned int val;
};

k::rhashtable_params params_for(unsigned short hint = 0, bool shrink = false, unsigned short min = 0,
				unsigned int max = 0)
{
	k::rhashtable_params p = {};
	p.nelem_hint = hint;
	p.key_len = sizeof(unsigned int);
	p.key_offset = offsetof(obj, key);
	p.head_offset = offsetof(obj, node);
	p.min_size = min;
	p.max_size = max;
	p.automatic_shrinking = shrink;
	return p;
}

k::rhashtable_params lparams()
{
	k::rhashtable_params p = {};
	p.key_len = sizeof(unsigned int);
	p.key_offset = offsetof(lobj, key);
	p.head_offset = offsetof(lobj, node);
	return p;
}

// Large kmalloc blocks (over 8 KiB, where big bucket arrays come from)
// can be made to fail, on top of the common failure injection.
std::atomic<bool> fail_large{ false };
bool large_should_fail(struct k::kmem_cache *c, size_t size) { return fail_large && !c && size > 8192; }
constexpr morva_test::slab_hooks large_hooks = { large_should_fail, nullptr, nullptr };

class Rht : public ::testing::Test {
protected:
	board::machine m;
	k::rhashtable ht;
	k::rhashtable_params p = params_for();
	std::vector<obj> objs;

	void SetUp() override
	{
		morva_test::register_slab_hooks(&large_hooks);
		fakes::reset_warnings();
		objs.resize(5000);
		for (unsigned int i = 0; i < objs.size(); i++)
			objs[i] = { i * 7 + 1, {}, i };
	}
	void TearDown() override
	{
		fail_large = false;
		EXPECT_EQ(fakes::warn_count(), 0);
	}
	void init(const k::rhashtable_params &params)
	{
		p = params;
		ASSERT_EQ(k::rhashtable_init(&ht, &p), 0);
	}
	void destroy()
	{
		k::rhashtable_destroy(&ht);
		morva_test::rcu_barrier();
		EXPECT_EQ(morva_test::work_queued(), 0);
	}
	int insert(unsigned int i) { return k::rhashtable_lookup_insert_fast(&ht, &objs[i].node, p); }
	obj *find(unsigned int key) { return (obj *)k::rhashtable_lookup_fast(&ht, &key, p); }
	unsigned int size() { return ht.tbl->size; }
	// Runs the resize worker until it stops queueing itself; then the old
	// tables' grace period ends.
	void settle()
	{
		morva_test::run_work();
		EXPECT_EQ(morva_test::work_queued(), 0);
		morva_test::rcu_barrier();
	}
	void expect_all(unsigned int n)
	{
		for (unsigned int i = 0; i < n; i++)
			ASSERT_EQ(find(objs[i].key), &objs[i]) << i;
		unsigned int absent = 0;
		EXPECT_EQ(find(absent), nullptr);
	}
};

TEST_F(Rht, Parameters)
{
	k::rhashtable_params bad = params_for();
	bad.key_len = 0;
	EXPECT_EQ(k::rhashtable_init(&ht, &bad), -EINVAL);
	bad.obj_hashfn = [](const void *, k::u32, k::u32) -> k::u32 { return 0; };
	EXPECT_EQ(k::rhashtable_init(&ht, &bad), -EINVAL); // object hash without compare

	struct row {
		unsigned short hint, min;
		unsigned int max;
		unsigned int size, min_size, max_size, max_elems;
	} rows[] = {
		{ 0, 0, 0, 64, 4, 0, 1u << 31 },
		{ 100, 0, 0, 256, 4, 0, 1u << 31 }, // 133 rounds up
		{ 0, 3, 0, 64, 4, 0, 1u << 31 },
		{ 0, 0, 1000, 64, 4, 512, 1024 },
		{ 0, 100, 0, 128, 128, 0, 1u << 31 },
		{ 0, 40000, 0, 32768, 32768, 0, 1u << 31 }, // 65536 does not fit 16 bits
	};
	for (const row &r : rows) {
		init(params_for(r.hint, false, r.min, r.max));
		EXPECT_EQ(size(), r.size) << r.hint << " " << r.min << " " << r.max;
		EXPECT_EQ(ht.p.min_size, r.min_size);
		EXPECT_EQ(ht.p.max_size, r.max_size);
		EXPECT_EQ(ht.max_elems, r.max_elems);
		EXPECT_EQ(ht.key_len, 1u); // one word for the word hash
		EXPECT_EQ(ht.p.hashfn, k::rhashtable_jhash2);
		destroy();
	}
	// A key that is not whole words is hashed as bytes.
	k::rhashtable_params bytes = params_for();
	bytes.key_len = 3;
	init(bytes);
	EXPECT_EQ(ht.key_len, 3u);
	unsigned int key = 0x00abcdef;
	EXPECT_EQ(ht.p.hashfn(&key, 3, 7), k::jhash(&key, 3, 7));
	destroy();
}

TEST_F(Rht, GrowsAtThreeQuartersInTheWorker)
{
	init(params_for());
	ASSERT_EQ(size(), 64u);
	for (unsigned int i = 0; i < 48; i++)
		ASSERT_EQ(insert(i), 0);
	EXPECT_FALSE(morva_test::work_is_pending(&ht.run_work)); // 48 is not above 48
	ASSERT_EQ(insert(48), 0);
	EXPECT_TRUE(morva_test::work_is_pending(&ht.run_work));
	EXPECT_EQ(size(), 64u); // nothing moves before the worker runs
	expect_all(49);
	settle();
	EXPECT_EQ(size(), 128u);
	EXPECT_EQ(ht.tbl->future_tbl, nullptr);
	EXPECT_EQ(k::rhashtable_nelems(&ht), 49u);
	expect_all(49);

	// Many more: repeated doublings, the count stays exact.
	for (unsigned int i = 49; i < 3000; i++) {
		ASSERT_EQ(insert(i), 0) << i;
		if (i % 97 == 0)
			morva_test::run_work();
	}
	settle();
	EXPECT_EQ(size(), 4096u);
	expect_all(3000);
	EXPECT_EQ(k::rhashtable_nelems(&ht), 3000u);
	destroy();
}

TEST_F(Rht, PresentKeysAndRemoval)
{
	init(params_for());
	ASSERT_EQ(insert(0), 0);
	obj twin = { objs[0].key, {}, 99 };
	EXPECT_EQ(k::rhashtable_lookup_insert_fast(&ht, &twin.node, p), -EEXIST);
	EXPECT_EQ(k::rhashtable_lookup_get_insert_fast(&ht, &twin.node, p), &objs[0]);
	EXPECT_EQ(k::rhashtable_nelems(&ht), 1u);
	EXPECT_EQ(find(objs[0].key)->val, 0u);

	for (unsigned int i = 1; i < 40; i++)
		ASSERT_EQ(insert(i), 0);
	// Removal from the middle, head and end of chains.
	for (unsigned int i = 0; i < 40; i += 3)
		ASSERT_EQ(k::rhashtable_remove_fast(&ht, &objs[i].node, p), 0) << i;
	EXPECT_EQ(k::rhashtable_remove_fast(&ht, &objs[0].node, p), -ENOENT);
	EXPECT_EQ(k::rhashtable_remove_fast(&ht, &twin.node, p), -ENOENT);
	for (unsigned int i = 0; i < 40; i++)
		EXPECT_EQ(find(objs[i].key), i % 3 ? &objs[i] : nullptr) << i;
	EXPECT_EQ(k::rhashtable_nelems(&ht), 26u);
	destroy();
}

TEST_F(Rht, DuplicatesModeAndDestroyFreesEachObjectOnce)
{
	k::rhltable hlt;
	k::rhashtable_params lp = lparams();
	ASSERT_EQ(k::rhltable_init(&hlt, &lp), 0);
	std::vector<lobj> lo(60);
	for (unsigned int i = 0; i < lo.size(); i++)
		lo[i] = { i % 20, {}, i };
	for (auto &o : lo)
		ASSERT_EQ(k::rhltable_insert(&hlt, &o.node, lp), 0);
	EXPECT_EQ(k::rhashtable_nelems(&hlt.ht), 20u); // one per key

	auto dups = [&](unsigned int key) {
		std::vector<unsigned int> v;
		k::rcu_read_lock();
		for (k::rhlist_head *l = k::rhltable_lookup(&hlt, &key, lp); l; l = l->next)
			v.push_back(container_of(l, lobj, node)->val);
		k::rcu_read_unlock();
		return v;
	};
	EXPECT_EQ(dups(5), (std::vector<unsigned int>{ 45, 25, 5 })); // newest first
	// Removing a duplicate keeps the key; removing the chain entry lets the
	// next duplicate take its place.
	ASSERT_EQ(k::rhltable_remove(&hlt, &lo[25].node, lp), 0);
	ASSERT_EQ(k::rhltable_remove(&hlt, &lo[45].node, lp), 0);
	EXPECT_EQ(dups(5), (std::vector<unsigned int>{ 5 }));
	EXPECT_EQ(k::rhashtable_nelems(&hlt.ht), 20u);
	ASSERT_EQ(k::rhltable_remove(&hlt, &lo[5].node, lp), 0);
	EXPECT_TRUE(dups(5).empty());
	EXPECT_EQ(k::rhashtable_nelems(&hlt.ht), 19u);
	EXPECT_EQ(k::rhltable_remove(&hlt, &lo[5].node, lp), -ENOENT);

	// A walk sees every object, duplicates included.
	k::rhashtable_iter it;
	k::rhltable_walk_enter(&hlt, &it);
	k::rhashtable_walk_start(&it);
	std::multiset<unsigned int> seen;
	while (void *o = k::rhashtable_walk_next(&it)) {
		ASSERT_FALSE(k::IS_ERR(o));
		seen.insert(((lobj *)o)->val);
	}
	k::rhashtable_walk_stop(&it);
	k::rhashtable_walk_exit(&it);
	EXPECT_EQ(seen.size(), 57u);
	for (unsigned int v : seen)
		EXPECT_EQ(seen.count(v), 1u) << v;

	std::map<unsigned int, int> freed;
	k::rhltable_free_and_destroy(
		&hlt, [](void *o, void *arg) { (*(std::map<unsigned int, int> *)arg)[((lobj *)o)->val]++; }, &freed);
	EXPECT_EQ(freed.size(), 57u);
	for (auto &[v, n] : freed)
		EXPECT_EQ(n, 1) << v;
	EXPECT_EQ(freed.count(5), 0u);
	morva_test::rcu_barrier();
}

TEST_F(Rht, FullTableRefusesWithE2big)
{
	init(params_for(0, false, 0, 128)); // at most 128 buckets and 256 elements
	for (unsigned int i = 0; i < 256; i++) {
		ASSERT_EQ(insert(i), 0) << i;
		morva_test::run_work();
	}
	EXPECT_EQ(size(), 128u); // grew once, then stopped at the maximum
	EXPECT_EQ(insert(256), -E2BIG);
	EXPECT_EQ(find(objs[256].key), nullptr);
	EXPECT_EQ(k::rhashtable_nelems(&ht), 256u);
	expect_all(256);
	// Room again after a removal.
	ASSERT_EQ(k::rhashtable_remove_fast(&ht, &objs[3].node, p), 0);
	EXPECT_EQ(insert(256), 0);
	settle();
	EXPECT_EQ(size(), 128u);
	destroy();
}

// Keys collide while the table has the seed they were aimed at.
std::atomic<k::u32> collide_seed;
k::u32 aimed_hash(const void *key, k::u32 len, k::u32 seed)
{
	if (seed == collide_seed)
		return 0;
	return k::jhash(key, len, seed);
}

TEST_F(Rht, LongChainRehashesAtTheSameSizeWithANewSeed)
{
	k::rhashtable_params aimed = params_for();
	aimed.hashfn = aimed_hash;
	init(aimed);
	k::bucket_table *first = ht.tbl;
	collide_seed = first->hash_rnd;
	for (unsigned int i = 0; i < 16; i++)
		ASSERT_EQ(insert(i), 0);
	EXPECT_EQ(first->future_tbl, nullptr);
	ASSERT_EQ(insert(16), 0); // a 17th in the same bucket
	k::bucket_table *next = first->future_tbl;
	ASSERT_NE(next, nullptr);
	EXPECT_EQ(next->size, 64u);
	EXPECT_NE(next->hash_rnd, first->hash_rnd);
	EXPECT_TRUE(morva_test::work_is_pending(&ht.run_work));
	expect_all(17); // found in either table

	// A walk meets the end of the old table, reports it, then goes on in
	// the new one.
	k::rhashtable_iter it;
	k::rhashtable_walk_enter(&ht, &it);
	k::rhashtable_walk_start(&it);
	int again = 0;
	std::set<unsigned int> seen;
	for (void *o; (o = k::rhashtable_walk_next(&it));) {
		if (k::IS_ERR(o)) {
			EXPECT_EQ(k::PTR_ERR(o), -EAGAIN);
			again++;
			continue;
		}
		seen.insert(((obj *)o)->val);
	}
	k::rhashtable_walk_stop(&it);
	k::rhashtable_walk_exit(&it);
	EXPECT_EQ(again, 1);
	EXPECT_EQ(seen.size(), 17u);

	settle();
	EXPECT_EQ(ht.tbl, next);
	expect_all(17);
	destroy();
}

TEST_F(Rht, ChainsLongerThanTheLimitStillTriggerARehash)
{
	// Every key in one bucket whatever the seed: the worker builds a
	// chain of 17, and the next insertion must still see it as too long.
	k::rhashtable_params one = params_for();
	one.hashfn = [](const void *, k::u32, k::u32) -> k::u32 { return 0; };
	init(one);
	for (unsigned int i = 0; i < 17; i++)
		ASSERT_EQ(insert(i), 0);
	settle();
	ASSERT_EQ(ht.tbl->future_tbl, nullptr);
	ASSERT_EQ(insert(17), 0);
	EXPECT_NE(ht.tbl->future_tbl, nullptr); // not simply chained on
	settle();
	expect_all(18);
	destroy();
}

TEST_F(Rht, ShrinksWhenAskedNotBelowTheMinimum)
{
	init(params_for(150, true, 16)); // 200 rounds up to 256 buckets
	ASSERT_EQ(size(), 256u);
	for (unsigned int i = 0; i < 150; i++)
		ASSERT_EQ(insert(i), 0);
	EXPECT_FALSE(morva_test::work_is_pending(&ht.run_work));
	unsigned int i = 0;
	for (; k::rhashtable_nelems(&ht) >= 256 * 3 / 10; i++)
		ASSERT_EQ(k::rhashtable_remove_fast(&ht, &objs[i].node, p), 0);
	EXPECT_EQ(k::rhashtable_nelems(&ht), 75u);
	EXPECT_TRUE(morva_test::work_is_pending(&ht.run_work));
	settle();
	EXPECT_EQ(size(), 128u); // 75 * 3 / 2 = 112 rounds up
	for (unsigned int j = i; j < 150; j++)
		ASSERT_EQ(find(objs[j].key), &objs[j]);
	for (; i < 150; i++) {
		ASSERT_EQ(k::rhashtable_remove_fast(&ht, &objs[i].node, p), 0);
		morva_test::run_work();
	}
	settle();
	EXPECT_EQ(size(), 16u);
	EXPECT_EQ(k::rhashtable_nelems(&ht), 0u);
	destroy();

	// Without automatic shrinking nothing is queued.
	init(params_for(150));
	for (unsigned int j = 0; j < 150; j++)
		ASSERT_EQ(insert(j), 0);
	for (unsigned int j = 0; j < 150; j++)
		ASSERT_EQ(k::rhashtable_remove_fast(&ht, &objs[j].node, p), 0);
	EXPECT_FALSE(morva_test::work_is_pending(&ht.run_work));
	destroy();
}

TEST_F(Rht, WalkerGetsEagainOnceAfterAResize)
{
	init(params_for());
	for (unsigned int i = 0; i < 40; i++)
		ASSERT_EQ(insert(i), 0);
	k::rhashtable_iter it;
	k::rhashtable_walk_enter(&ht, &it);
	ASSERT_EQ(k::rhashtable_walk_start_check(&it), 0);
	std::set<unsigned int> before, after;
	for (int n = 0; n < 10; n++) {
		obj *o = (obj *)k::rhashtable_walk_next(&it);
		ASSERT_TRUE(o && !k::IS_ERR(o));
		before.insert(o->val);
	}
	obj *peeked = (obj *)k::rhashtable_walk_peek(&it);
	EXPECT_TRUE(peeked && before.count(peeked->val)); // the current object again
	k::rhashtable_walk_stop(&it);

	// Parked walkers survive a stop/start with no resize.
	ASSERT_EQ(k::rhashtable_walk_start_check(&it), 0);
	k::rhashtable_walk_stop(&it);

	for (unsigned int i = 40; i < 49; i++)
		ASSERT_EQ(insert(i), 0);
	settle(); // 128 buckets now; the old table is gone
	ASSERT_EQ(size(), 128u);

	EXPECT_EQ(k::rhashtable_walk_start_check(&it), -EAGAIN);
	for (void *o; (o = k::rhashtable_walk_next(&it));) {
		ASSERT_FALSE(k::IS_ERR(o)) << "only one -EAGAIN";
		EXPECT_TRUE(after.insert(((obj *)o)->val).second);
	}
	k::rhashtable_walk_stop(&it);
	EXPECT_EQ(k::rhashtable_walk_start_check(&it), 0); // at the end: stays there
	EXPECT_EQ(k::rhashtable_walk_next(&it), nullptr);
	k::rhashtable_walk_stop(&it);
	k::rhashtable_walk_exit(&it);
	EXPECT_EQ(after.size(), 49u); // the restart sees everything
	destroy();
}

TEST_F(Rht, WalkResumesAfterItsEntryWasRemoved)
{
	// Four buckets in use, so the current entry sits inside a chain.
	k::rhashtable_params few = params_for();
	few.hashfn = [](const void *key, k::u32, k::u32) -> k::u32 { return *(const unsigned int *)key % 4; };
	init(few);
	for (unsigned int i = 0; i < 30; i++)
		ASSERT_EQ(insert(i), 0);
	k::rhashtable_iter it;
	k::rhashtable_walk_enter(&ht, &it);
	k::rhashtable_walk_start(&it);
	std::multiset<unsigned int> seen;
	for (int n = 0; n < 12; n++)
		seen.insert(((obj *)k::rhashtable_walk_next(&it))->val);
	obj *cur = (obj *)k::rhashtable_walk_peek(&it);
	k::rhashtable_walk_stop(&it);
	ASSERT_EQ(k::rhashtable_remove_fast(&ht, &cur->node, p), 0);
	ASSERT_EQ(k::rhashtable_walk_start_check(&it), 0);
	while (void *o = k::rhashtable_walk_next(&it)) {
		ASSERT_FALSE(k::IS_ERR(o));
		seen.insert(((obj *)o)->val);
	}
	k::rhashtable_walk_stop(&it);
	k::rhashtable_walk_exit(&it);
	for (unsigned int i = 0; i < 30; i++)
		if (&objs[i] != cur)
			EXPECT_EQ(seen.count(i), 1u) << i; // none lost, none twice
	destroy();
}

TEST_F(Rht, NestedTableWhenABigArrayCannotBeHad)
{
	init(params_for(700)); // 933 rounds up to 1024
	ASSERT_EQ(size(), 1024u);
	for (unsigned int i = 0; i < 1024; i++)
		ASSERT_EQ(insert(i), 0);
	EXPECT_EQ(ht.tbl->future_tbl, nullptr); // the worker has not run
	// Above 100 %: the insertion attaches a 2048-bucket table at once,
	// without sleeping; no 8 KiB block: built from pages.
	fail_large = true;
	for (unsigned int i = 1024; i < 1100; i++)
		ASSERT_EQ(insert(i), 0) << i;
	k::bucket_table *nested = ht.tbl->future_tbl;
	ASSERT_NE(nested, nullptr);
	EXPECT_EQ(nested->size, 2048u);
	EXPECT_EQ(nested->nest, 1u);
	expect_all(1100);
	fail_large = false;

	// The worker moves everything into a flat table of the same size.
	settle();
	EXPECT_EQ(ht.tbl->nest, 0u);
	EXPECT_EQ(size(), 2048u);
	expect_all(1100);
	EXPECT_EQ(k::rhashtable_nelems(&ht), 1100u);
	destroy();
}

TEST_F(Rht, ReadersFindEveryKeyWhileTheTableResizes)
{
	init(params_for(0, true));
	constexpr unsigned int stable = 64; // present throughout
	for (unsigned int i = 0; i < stable; i++)
		ASSERT_EQ(insert(i), 0);
	std::atomic<bool> stop{ false };
	std::atomic<long> misses{ 0 }, lookups{ 0 };
	std::vector<board::task *> readers;
	for (int cpu = 1; cpu < board::ncpus(); cpu++)
		readers.push_back(board::task_start(cpu, [&] {
			while (!stop) {
				for (unsigned int i = 0; i < stable; i++) {
					k::rcu_read_lock();
					obj *o = (obj *)k::rhashtable_lookup(&ht, &objs[i].key, p);
					if (o != &objs[i])
						misses++;
					k::rcu_read_unlock();
					lookups++;
				}
				morva_test::quiescent_point();
			}
		}));
	// Grow to 4096 buckets and shrink back, three times, with the worker
	// running between batches while the readers look.
	for (int round = 0; round < 3; round++) {
		for (unsigned int i = stable; i < 3000; i++) {
			ASSERT_EQ(insert(i), 0);
			if (i % 256 == 0)
				morva_test::run_work();
		}
		morva_test::run_work();
		for (unsigned int i = stable; i < 3000; i++) {
			ASSERT_EQ(k::rhashtable_remove_fast(&ht, &objs[i].node, p), 0);
			if (i % 256 == 0)
				morva_test::run_work();
		}
		morva_test::run_work();
		morva_test::rcu_barrier();
	}
	stop = true;
	for (auto *t : readers)
		board::task_join(t);
	EXPECT_EQ(misses.load(), 0);
	EXPECT_GT(lookups.load(), 0);
	settle();
	EXPECT_EQ(k::rhashtable_nelems(&ht), stable);
	expect_all(stable);
	destroy();
}

TEST_F(Rht, BucketSpinlocks)
{
	k::spinlock_t *locks = nullptr;
	unsigned int mask = 0;
	ASSERT_EQ(k::__alloc_bucket_spinlocks(&locks, &mask, 1024, 0, GFP_KERNEL, "t", nullptr), 0);
	EXPECT_EQ(mask, 1023u);
	k::free_bucket_spinlocks(locks);
	// With a CPU multiplier: min(possible CPUs, 64) x multiplier, capped.
	ASSERT_EQ(k::__alloc_bucket_spinlocks(&locks, &mask, 1024, 4, GFP_KERNEL, "t", nullptr), 0);
	EXPECT_EQ(mask, k::nr_cpu_ids * 4 - 1);
	k::spin_lock(&locks[mask]);
	k::spin_unlock(&locks[mask]);
	k::free_bucket_spinlocks(locks);
	fakes::fail_allocations_after(0);
	EXPECT_EQ(k::__alloc_bucket_spinlocks(&locks, &mask, 64, 0, GFP_KERNEL, "t", nullptr), -ENOMEM);
	fakes::fail_allocations_after(-1);
	EXPECT_EQ(k::__alloc_bucket_spinlocks(&locks, &mask, 0x40000000u, 0, GFP_KERNEL, "t", nullptr), -ENOMEM);
}

} // namespace
