// Radix tree: insert/lookup/delete against a model, tags and tagged walks,
// gang lookups, growing and shrinking, and preloading that makes
// non-sleeping inserts succeed with the node cache failing.
#include <map>
#include <random>
#include "lib/test_xarray_check.h"
#include "fakes/fakes.h"

using namespace kernel;

namespace {

// Only the addresses matter. Each element starts on a multiple of its own size, so the low bits
// that mark value entries and internal nodes stay clear.
alignas(8) unsigned long objs[1024];
// Wraps at 1024, so obj(5000) is &objs[904]; two indices can share an item, which the tree allows.
void *obj(unsigned i) { return &objs[i % 1024]; }

class RadixTree : public ::testing::Test {
protected:
	radix_tree_root root;
	void SetUp() override
	{
		xa_test::init();
		// Empties CPU 0's preload reserve before the baseline is taken. TearDown does the same, so
		// parked nodes do not look like leaks.
		radix_tree_cpu_dead(0);
		base = xa_test::live_nodes();
		INIT_RADIX_TREE(&root, GFP_KERNEL);
	}
	void TearDown() override
	{
		// A test that stopped at a failed ASSERT may have left the cache failing.
		fakes::kmem_cache_fail_after(-1);
		// Empty the tree through the interface.
		struct radix_tree_chunk_iter iter;
		void **slot;
		radix_tree_for_each_slot(slot, &root, &iter, 0)
		{
			radix_tree_iter_delete(&root, &iter, slot);
		}
		EXPECT_EQ(root.xa_head, nullptr);
		radix_tree_cpu_dead(0);
		EXPECT_EQ(xa_test::live_nodes(), base) << "nodes leaked";
	}
	long base = 0;
};

TEST_F(RadixTree, HeadGrowAndShrink)
{
	EXPECT_EQ(radix_tree_insert(&root, 0, obj(1)), 0);
	EXPECT_EQ(root.xa_head, obj(1));
	EXPECT_EQ(radix_tree_insert(&root, 0, obj(2)), -EEXIST);
	// A node has 64 slots, so index 64 needs a second level: slot 1 of a root with shift 6, then
	// slot 0 of a leaf. Index 0 moves from the head into slot 0 of the first leaf.
	EXPECT_EQ(radix_tree_insert(&root, 64, obj(3)), 0);
	ASSERT_TRUE(radix_tree_is_internal_node(root.xa_head));
	EXPECT_EQ(xa_to_node(root.xa_head)->shift, 6);
	EXPECT_EQ(radix_tree_lookup(&root, 0), obj(1));
	EXPECT_EQ(radix_tree_lookup(&root, 64), obj(3));
	EXPECT_EQ(radix_tree_lookup(&root, 65), nullptr);
	EXPECT_EQ(xa_test::check(&root), "");
	EXPECT_EQ(radix_tree_delete(&root, 64), obj(3));
	EXPECT_EQ(root.xa_head, obj(1)) << "shrinks back into the head";
	EXPECT_EQ(radix_tree_delete_item(&root, 0, obj(2)), nullptr) << "wrong expected item";
	EXPECT_EQ(radix_tree_delete(&root, 0), obj(1));
	EXPECT_EQ(root.xa_head, nullptr);
	EXPECT_EQ(radix_tree_delete(&root, 0), nullptr);
}

TEST_F(RadixTree, ModelInsertDelete)
{
	// The fixed seed makes a failure repeatable.
	std::mt19937 rng(11);
	std::map<unsigned long, void *> m;
	for (int op = 0; op < 100000; op++) {
		// Two thirds of the indices fall in a dense range below 20000, the rest anywhere in 32
		// bits, so full leaves and long sparse paths both occur.
		unsigned long i = rng() % 3 ? rng() % 20000 : rng();
		if (rng() % 5 < 3) {
			// Mixes pointers with value entries, which nodes count separately.
			void *p = rng() % 2 ? obj(rng()) : xa_mk_value(rng() & 0xffff);
			int ret = radix_tree_insert(&root, i, p);
			ASSERT_EQ(ret, m.count(i) ? -EEXIST : 0);
			if (!ret)
				m[i] = p;
		} else {
			auto it = m.lower_bound(i);
			// A random index is seldom present, so half the time the delete moves to the next
			// stored one and really removes something.
			if (it != m.end() && rng() % 2)
				i = it->first;
			void *want = m.count(i) ? m[i] : nullptr;
			ASSERT_EQ(radix_tree_delete(&root, i), want);
			m.erase(i);
		}
		if (op % 2000 == 1999) {
			ASSERT_EQ(xa_test::check(&root), "");
			void *res[64];
			unsigned long start = 0;
			auto it = m.begin();
			// Pages through the whole tree 64 items at a time, in step with the sorted model. A
			// short batch ends the walk; a total that is a multiple of 64 ends with an empty one.
			for (;;) {
				unsigned n = radix_tree_gang_lookup(&root, res, start, 64);
				for (unsigned k = 0; k < n; k++, ++it) {
					ASSERT_NE(it, m.end());
					ASSERT_EQ(res[k], it->second);
				}
				if (n < 64)
					break;
				start = std::prev(it)->first + 1;
			}
			ASSERT_EQ(it, m.end());
			morva_test::rcu_barrier();
		}
	}
}

TEST_F(RadixTree, Tags)
{
	// 1 and 40 share the first leaf, while 100, 5000 and 70000 each have their own, so tags must
	// travel up different paths.
	for (unsigned long i : { 1UL, 40UL, 100UL, 5000UL, 70000UL })
		ASSERT_EQ(radix_tree_insert(&root, i, obj((unsigned)i)), 0);
	EXPECT_FALSE(radix_tree_tagged(&root, 1));
	void *res[8];
	EXPECT_EQ(radix_tree_gang_lookup_tag(&root, res, 0, 8, 1), 0u) << "clear root summary: nothing";
	EXPECT_EQ(radix_tree_tag_set(&root, 100, 1), obj(100));
	EXPECT_EQ(radix_tree_tag_set(&root, 70000, 1), obj(70000));
	EXPECT_TRUE(radix_tree_tagged(&root, 1));
	EXPECT_TRUE(radix_tree_tag_get(&root, 100, 1));
	EXPECT_FALSE(radix_tree_tag_get(&root, 40, 1));
	EXPECT_FALSE(radix_tree_tag_get(&root, 100, 2));
	EXPECT_EQ(xa_test::check(&root), "");
	ASSERT_EQ(radix_tree_gang_lookup_tag(&root, res, 0, 8, 1), 2u);
	EXPECT_EQ(res[0], obj(100));
	EXPECT_EQ(res[1], obj(70000));
	void **slots[8];
	// Starting at 101 skips the tagged 100. The results are slot addresses, hence the dereference
	// below.
	ASSERT_EQ(radix_tree_gang_lookup_tag_slot(&root, slots, 101, 8, 1), 1u);
	EXPECT_EQ(*slots[0], obj(70000));
	EXPECT_EQ(radix_tree_gang_lookup(&root, res, 0, 0), 0u);
	EXPECT_EQ(radix_tree_tag_clear(&root, 100, 1), obj(100));
	// With 100 already cleared, 70000 holds the last tag, so deleting it must also clear the tag
	// in every node above and in the root.
	EXPECT_EQ(radix_tree_delete(&root, 70000), obj(70000));
	EXPECT_FALSE(radix_tree_tagged(&root, 1)) << "delete clears tags upwards";
	EXPECT_EQ(xa_test::check(&root), "");
}

TEST_F(RadixTree, ChunkIterationAcrossLeaves)
{
	// Stores 30, 33, ... 198, which spans four leaves; every third one, 30 to 192, gets tag 0.
	for (unsigned long i = 30; i < 200; i += 3)
		ASSERT_EQ(radix_tree_insert(&root, i, obj((unsigned)i)), 0);
	for (unsigned long i = 30; i < 200; i += 9)
		radix_tree_tag_set(&root, i, 0);
	struct radix_tree_chunk_iter iter;
	void **slot;
	unsigned long want = 30;
	radix_tree_for_each_slot(slot, &root, &iter, 0)
	{
		ASSERT_EQ(iter.index, want);
		ASSERT_EQ(*slot, obj((unsigned)want));
		want += 3;
	}
	EXPECT_EQ(want, 201u);
	want = 30;
	radix_tree_for_each_tagged(slot, &root, &iter, 0, 0)
	{
		ASSERT_EQ(iter.index, want);
		want += 9;
	}
	// 19 tagged entries, each advancing want by 9: 30 + 171 = 201.
	EXPECT_EQ(want, 30u + 9 * 19);
	// Resume after dropping the lock.
	unsigned n = 0;
	radix_tree_for_each_slot(slot, &root, &iter, 100)
	{
		n++;
		// Gives up the current chunk, so the walk looks up the next index afresh instead of
		// trusting old slot pointers.
		slot = radix_tree_iter_resume(slot, &iter);
	}
	// The first entry at or after 100 is 102 and the last is 198, which makes 33.
	EXPECT_EQ(n, (unsigned)((199 - 102) / 3 + 1));
}

TEST_F(RadixTree, PreloadMakesAtomicInsertSucceed)
{
	INIT_RADIX_TREE(&root, GFP_ATOMIC);
	// Starts from a small tree. Reaching 0xfffffff0 from here takes ten new nodes: five to raise
	// the root to shift 30 and five down the new path.
	ASSERT_EQ(radix_tree_insert(&root, 1, obj(1)), 0);
	// Each preload covers one insert, even a full path to the top of the
	// index space with the cache failing every allocation.
	for (unsigned long index : { 0xfffffff0UL, 0x12345678UL, 0x80000000UL }) {
		ASSERT_EQ(radix_tree_preload(GFP_KERNEL), 0);
		// From here every cache allocation fails, so the nodes can come from nowhere but the
		// reserve.
		fakes::kmem_cache_fail_after(0);
		EXPECT_EQ(radix_tree_insert(&root, index, obj(2)), 0) << index;
		radix_tree_preload_end();
		fakes::kmem_cache_fail_after(-1);
		EXPECT_EQ(radix_tree_lookup(&root, index), obj(2));
	}
	EXPECT_EQ(xa_test::check(&root), "");
	// With the reserve spent and the cache failing, an insert fails cleanly.
	fakes::kmem_cache_fail_after(0);
	int ret = 0;
	unsigned long i = 1;
	// These indices are 65536 apart and each needs at least two new nodes, so whatever the
	// preloads left over runs out within the loop.
	for (; i < 64; i++) {
		ret = radix_tree_insert(&root, i << 16, obj(4));
		if (ret)
			break;
	}
	EXPECT_EQ(ret, -ENOMEM);
	EXPECT_EQ(radix_tree_preload(GFP_KERNEL), -ENOMEM);
	fakes::kmem_cache_fail_after(-1);
	// The empty path left behind is used by the next insert there.
	EXPECT_EQ(radix_tree_insert(&root, i << 16, obj(4)), 0);
	EXPECT_EQ(xa_test::check(&root), "");
	EXPECT_EQ(radix_tree_maybe_preload(GFP_ATOMIC), 0);
}

TEST_F(RadixTree, ReplaceKeepsCounts)
{
	ASSERT_EQ(radix_tree_insert(&root, 10, obj(1)), 0);
	ASSERT_EQ(radix_tree_insert(&root, 11, xa_mk_value(3)), 0);
	struct xarray_node *node;
	void **slot;
	EXPECT_EQ(__radix_tree_lookup(&root, 11, &node, &slot), xa_mk_value(3));
	// Replacing a value with a pointer must lower the node's value count; the second replacement
	// below raises it again.
	__radix_tree_replace(&root, node, slot, obj(2));
	EXPECT_EQ(xa_test::check(&root), "");
	EXPECT_EQ(__radix_tree_lookup(&root, 10, &node, &slot), obj(1));
	__radix_tree_replace(&root, node, slot, xa_mk_value(9));
	EXPECT_EQ(radix_tree_lookup(&root, 10), xa_mk_value(9));
	EXPECT_EQ(xa_test::check(&root), "");

	// In the head slot there is no node to count a value in: warned.
	radix_tree_root r2;
	INIT_RADIX_TREE(&r2, GFP_KERNEL);
	ASSERT_EQ(radix_tree_insert(&r2, 0, obj(1)), 0);
	slot = radix_tree_lookup_slot(&r2, 0);
	// A lone entry at index 0 sits in the head itself, so its slot is the address of xa_head.
	ASSERT_EQ(slot, (void **)&r2.xa_head);
	fakes::reset_warnings();
	radix_tree_replace_slot(&r2, slot, obj(5));
	EXPECT_EQ(fakes::warn_count(), 0);
	// The warning does not stop the store: the delete below returns the new value.
	radix_tree_replace_slot(&r2, slot, xa_mk_value(1));
	EXPECT_EQ(fakes::warn_count(), 1);
	EXPECT_EQ(fakes::last_warn().file, "lib/radix-tree");
	EXPECT_EQ(radix_tree_delete(&r2, 0), xa_mk_value(1));
}

} // namespace
