// Maple tree node reserve, allocation failures, bulk loading, duplication and
// destruction.
#include "lib/maple_check.h"

namespace {

// Checks how writes get their nodes: reserves taken ahead of a store, allocations made to fail at
// a chosen point, and copies and destroys of whole trees. kmem_cache_fail_after(n) arms a failure
// for the allocations that follow and -1 switches it off; MapleEnv::live() counts nodes, so a lost
// reserve or a partial copy shows up as a difference. The fixture's tree starts outside RCU mode,
// where a destroy frees nodes at once; tests that need deferred frees switch the mode on and wait
// at rcu_barrier().
class MapleReserve : public ::testing::Test {
protected:
	maple_tree mt;
	void SetUp() override
	{
		MapleEnv::init();
		fakes::kmem_cache_fail_after(-1);
		kernel::mt_init_flags(&mt, 0);
	}
	void TearDown() override
	{
		// A test that stops at a failed assertion can leave the failure armed, and it would then
		// reach the destroy below or the next test.
		fakes::kmem_cache_fail_after(-1);
		kernel::mtree_destroy(&mt);
		morva_test::rcu_barrier();
		EXPECT_EQ(MapleEnv::live(), 0) << "nodes leaked";
	}
	// Entry i covers [i * step, i * step + step / 2]: with step 10, index 12 belongs to xv(2) over
	// [10, 15], and 16 to 19 stay free. The expected values in the tests rest on this layout.
	void fill(maple_tree *t, unsigned long n, unsigned long step = 10)
	{
		for (unsigned long i = 0; i < n; i++)
			ASSERT_EQ(kernel::mtree_store_range(t, i * step, i * step + step / 2, xv(i + 1), GFP_KERNEL), 0);
	}
};

TEST_F(MapleReserve, ExpectedEntriesCount)
{
	MA_STATE(mas, &mt, 0, 0);
	// The estimate allows a gap per entry plus one: 2 * 100 + 1 = 201 elements at 30 per leaf
	// round up to 7 leaves.
	ASSERT_EQ(kernel::mas_expected_entries(&mas, 100), 0);
	EXPECT_EQ(kernel::mas_allocated(&mas), 11u) << "7 leaves + 1 internal + 3";
	EXPECT_TRUE(mas.state_flags & MA_STATE_PREALLOC);
	kernel::mas_destroy(&mas);
	EXPECT_EQ(kernel::mas_allocated(&mas), 0u);
	EXPECT_EQ(MapleEnv::live(), 0);

	maple_tree at;
	kernel::mt_init_flags(&at, MT_FLAGS_ALLOC_RANGE);
	MA_STATE(mas2, &at, 0, 0);
	ASSERT_EQ(kernel::mas_expected_entries(&mas2, 1000), 0);
	EXPECT_EQ(kernel::mas_allocated(&mas2), 67u + 4 + 3) << "ceil(2001/30) leaves, ceil(67/19) internal";
	kernel::mas_destroy(&mas2);

	fakes::kmem_cache_fail_after(3);
	MA_STATE(mas3, &mt, 0, 0);
	EXPECT_EQ(kernel::mas_expected_entries(&mas3, 100), -ENOMEM);
	EXPECT_EQ(kernel::mas_allocated(&mas3), 0u);
	EXPECT_FALSE(mas3.state_flags & (MA_STATE_PREALLOC | MA_STATE_BULK));
}

TEST_F(MapleReserve, BulkLoad)
{
	for (unsigned long n : { 100UL, 31UL, 47UL, 1000UL }) {
		maple_tree t;
		kernel::mt_init_flags(&t, n == 1000 ? MT_FLAGS_ALLOC_RANGE : 0);
		MA_STATE(mas, &t, 0, 0);
		kernel::mtree_lock(&t);
		ASSERT_EQ(kernel::mas_expected_entries(&mas, n), 0);
		for (unsigned long i = 0; i < n; i++) {
			kernel::mas_set_range(&mas, i * 4, i * 4 + 1);
			kernel::mas_store(&mas, xv(i + 1));
		}
		// Returns the nodes that the load did not use; left in the cursor, they would count as
		// leaked.
		kernel::mas_destroy(&mas);
		kernel::mtree_unlock(&t);
		check_tree(&t);
		auto got = tree_entries(&t);
		ASSERT_EQ(got.size(), n);
		for (unsigned long i = 0; i < n; i++)
			ASSERT_EQ(got[i], (Range{ i * 4, i * 4 + 1, xv(i + 1) }));
		kernel::mtree_destroy(&t);
	}
}

TEST_F(MapleReserve, Preallocate)
{
	fill(&mt, 100);
	MA_STATE(mas, &mt, 10, 15);
	kernel::mtree_lock(&mt);
	ASSERT_EQ(kernel::mas_preallocate(&mas, xv(500), GFP_KERNEL), 0);
	EXPECT_EQ(kernel::mas_allocated(&mas), 0u) << "exact fit needs no node";
	EXPECT_TRUE(mas.state_flags & MA_STATE_PREALLOC);
	kernel::mas_store_prealloc(&mas, xv(500));
	EXPECT_EQ(kernel::mtree_load(&mt, 12), xv(500));

	// A store spanning many leaves.
	kernel::mas_set_range(&mas, 5, 700);
	ASSERT_EQ(kernel::mas_preallocate(&mas, xv(501), GFP_KERNEL), 0);
	// [5, 700] begins in the last index of xv(1) and ends in the first of xv(71), so both entries
	// are cut. The reserve follows from the height alone, not from the number of leaves covered.
	EXPECT_EQ(kernel::mas_allocated(&mas), 3 * kernel::mt_height(&mt) + 1);
	kernel::mas_store_prealloc(&mas, xv(501));
	EXPECT_EQ(kernel::mas_allocated(&mas), 0u);
	kernel::mtree_unlock(&mt);
	check_tree(&mt);
	EXPECT_EQ(kernel::mtree_load(&mt, 700), xv(501));
	EXPECT_EQ(kernel::mtree_load(&mt, 701), xv(71)) << "rest of the last entry kept";

	// A failed preallocation leaves the cursor reset and the reserve empty.
	fakes::kmem_cache_fail_after(1);
	kernel::mas_set_range(&mas, 800, 2000);
	kernel::mtree_lock(&mt);
	EXPECT_EQ(kernel::mas_preallocate(&mas, nullptr, GFP_KERNEL), -ENOMEM);
	kernel::mtree_unlock(&mt);
	EXPECT_EQ(mas.status, kernel::ma_start);
	EXPECT_EQ(mas.node, nullptr);
	EXPECT_EQ(kernel::mas_allocated(&mas), 0u);
	EXPECT_EQ(mas.allocations, nullptr);
}

// Every write that needs nodes fails cleanly at every point an allocation
// can fail, leaving the tree as it was.
TEST_F(MapleReserve, AllocationFailureLeavesTreeUnchanged)
{
	for (unsigned int flags : { 0u, (unsigned)MT_FLAGS_USE_RCU, (unsigned)MT_FLAGS_ALLOC_RANGE }) {
		maple_tree t;
		kernel::mt_init_flags(&t, flags);
		fill(&t, 300);
		auto before = tree_entries(&t);
		struct Op {
			unsigned long lo, hi;
			void *v;
		};
		// In order: a store across many leaves, one inside the gap [6, 9], one that clears the
		// last index of [1000, 1005], and one that leaves only index 2995 of all the entries.
		for (Op op : { Op{ 3, 2500, xv(900) }, Op{ 6, 8, xv(901) }, Op{ 1005, 1005, nullptr }, Op{ 0, 2994, nullptr } }) {
			// The failure comes one allocation later on each pass, until the write succeeds or
			// eight points have been tried. After a success the tree is rebuilt, so that before
			// still describes it for the next write.
			for (long fail = 0; fail < 8; fail++) {
				fakes::kmem_cache_fail_after(fail);
				int r = kernel::mtree_store_range(&t, op.lo, op.hi, op.v, GFP_NOWAIT);
				fakes::kmem_cache_fail_after(-1);
				if (r == 0) {
					// It fitted; undo with the original entries.
					kernel::mtree_destroy(&t);
					kernel::mt_init_flags(&t, flags);
					fill(&t, 300);
					break;
				}
				ASSERT_EQ(r, -ENOMEM);
				ASSERT_EQ(tree_entries(&t), before);
				check_tree(&t);
			}
		}
		// Insert and allocation paths report -ENOMEM too.
		fakes::kmem_cache_fail_after(0);
		// In RCU mode even a small insert needs a new node, because readers may still be in the
		// old leaf; in the other modes it could succeed without any allocation.
		if (flags & MT_FLAGS_USE_RCU)
			EXPECT_EQ(kernel::mtree_insert(&t, 7, xv(5), GFP_NOWAIT), -ENOMEM);
		fakes::kmem_cache_fail_after(-1);
		ASSERT_EQ(tree_entries(&t), before);
		kernel::mtree_destroy(&t);
		morva_test::rcu_barrier();
	}
}

TEST_F(MapleReserve, EraseFailureReportsNothingErased)
{
	fill(&mt, 300);
	// Erasing [10,15] leaves a NULL between two NULLs: a node store
	// needing no node outside RCU mode, so use RCU mode to need one.
	kernel::mt_set_in_rcu(&mt);
	fakes::kmem_cache_fail_after(0);
	// The result alone looks like erasing an empty index, so the load below is what tells that the
	// entry survived.
	EXPECT_EQ(kernel::mtree_erase(&mt, 12), nullptr) << "the erase did not happen";
	fakes::kmem_cache_fail_after(-1);
	EXPECT_EQ(kernel::mtree_load(&mt, 12), xv(2)) << "entry still in the tree";
	EXPECT_EQ(kernel::mtree_erase(&mt, 12), xv(2));
	EXPECT_EQ(kernel::mtree_load(&mt, 12), nullptr);
	check_tree(&mt);
}

TEST_F(MapleReserve, NomemRetrySleeps)
{
	fill(&mt, 300);
	MA_STATE(mas, &mt, 5, 2000);
	kernel::mtree_lock(&mt);
	// The non-sleeping attempt fails; mas_nomem then gets the nodes.
	fakes::kmem_cache_fail_after(0);
	EXPECT_EQ(kernel::mas_store(&mas, xv(1)), nullptr);
	EXPECT_TRUE(kernel::mas_is_err(&mas));
	fakes::kmem_cache_fail_after(-1);
	EXPECT_TRUE(kernel::mas_nomem(&mas, GFP_KERNEL));
	EXPECT_EQ(mas.status, kernel::ma_start);
	EXPECT_GT(kernel::mas_allocated(&mas), 0u);
	EXPECT_FALSE(kernel::mas_nomem(&mas, GFP_KERNEL)) << "only an -ENOMEM cursor retries";
	kernel::mas_set_range(&mas, 5, 2000);
	kernel::mas_store(&mas, xv(1));
	kernel::mtree_unlock(&mt);
	EXPECT_EQ(kernel::mtree_load(&mt, 1999), xv(1));
	check_tree(&mt);
}

TEST_F(MapleReserve, Duplicate)
{
	maple_tree copy;
	kernel::mt_init_flags(&copy, 0);
	EXPECT_EQ(kernel::mtree_dup(&mt, &copy, GFP_KERNEL), 0) << "empty tree";
	EXPECT_EQ(copy.root, nullptr);
	EXPECT_EQ(copy.flags, mt.flags);

	ASSERT_EQ(kernel::mtree_store(&mt, 0, xv(3), GFP_KERNEL), 0);
	ASSERT_EQ(kernel::mtree_dup(&mt, &copy, GFP_KERNEL), 0);
	EXPECT_EQ(copy.root, xv(3));
	EXPECT_EQ(kernel::mtree_dup(&mt, &copy, GFP_KERNEL), -EINVAL) << "target not empty";
	kernel::mtree_destroy(&copy);

	fill(&mt, 3000);
	long nodes = MapleEnv::live();
	ASSERT_EQ(kernel::mtree_dup(&mt, &copy, GFP_KERNEL), 0);
	// The copy takes one node for each source node and repacks nothing, so the count doubles
	// exactly.
	EXPECT_EQ(MapleEnv::live(), 2 * nodes);
	EXPECT_EQ(kernel::mt_height(&copy), kernel::mt_height(&mt));
	check_tree(&copy);
	EXPECT_EQ(tree_entries(&copy), tree_entries(&mt));
	// The copy is independent.
	ASSERT_EQ(kernel::mtree_store_range(&copy, 0, 20000, nullptr, GFP_KERNEL), 0);
	EXPECT_EQ(kernel::mtree_load(&mt, 10), xv(2));
	kernel::mtree_destroy(&copy);
	EXPECT_EQ(MapleEnv::live(), nodes);

	maple_tree other;
	kernel::mt_init_flags(&other, MT_FLAGS_ALLOC_RANGE);
	EXPECT_EQ(kernel::mtree_dup(&mt, &other, GFP_KERNEL), -EINVAL) << "attributes differ";

	// Failing at any point frees the partial copy.
	for (long fail = 0; fail < 200; fail += 7) {
		maple_tree c;
		kernel::mt_init_flags(&c, 0);
		fakes::kmem_cache_fail_after(fail);
		int r = kernel::mtree_dup(&mt, &c, GFP_KERNEL);
		fakes::kmem_cache_fail_after(-1);
		// The largest value tried is 196, so this holds only while the source tree needs more than
		// 196 allocations to copy; a smaller fill above would let the last passes succeed.
		ASSERT_EQ(r, -ENOMEM);
		EXPECT_EQ(c.root, nullptr);
		EXPECT_EQ(MapleEnv::live(), nodes);
	}
}

TEST_F(MapleReserve, DestroyDefersInRcuMode)
{
	fill(&mt, 2000);
	long nodes = MapleEnv::live();
	ASSERT_GT(nodes, 10);
	kernel::mt_set_in_rcu(&mt);
	morva_test::rcu_barrier();
	kernel::mtree_destroy(&mt);
	EXPECT_EQ(mt.root, nullptr);
	EXPECT_EQ(kernel::mt_height(&mt), 0u);
	EXPECT_TRUE(mt.flags & MT_FLAGS_USE_RCU) << "attributes kept";
	EXPECT_EQ(MapleEnv::live(), nodes) << "nothing freed before a grace period";
	morva_test::rcu_barrier();
	EXPECT_EQ(MapleEnv::live(), 0);

	// The destroy kept MT_FLAGS_USE_RCU, so the tree needs new flags before frees are immediate
	// again.
	kernel::mt_init_flags(&mt, 0);
	fill(&mt, 2000);
	kernel::mtree_destroy(&mt);
	EXPECT_EQ(MapleEnv::live(), 0) << "freed at once outside RCU mode";
}

} // namespace
