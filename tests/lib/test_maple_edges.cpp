// Maple tree: behaviour at the limits (empty tree, root entry, index 0 and the
// top index), node-capacity splits, tree growth and shrinking.
#include "lib/maple_check.h"
#include "trace/events/maple_tree.h"

namespace {

// Pins down exact results at the limits of a tree: the ranges a cursor ends on, heights, live node
// counts and, in the split tests, the pivots of the root node. Layouts are built with known
// element counts, because a leaf holds 32 elements and the free ranges between entries take slots
// just as the entries do. Checker::run() lists the empty ranges too, while tree_entries() gives
// the entries alone. The fixture owns one tree, and its teardown waits for deferred frees before
// it counts nodes.
class MapleEdges : public ::testing::Test {
protected:
	maple_tree mt;
	void SetUp() override
	{
		MapleEnv::init();
		kernel::mt_init_flags(&mt, 0);
	}
	void TearDown() override
	{
		kernel::mtree_destroy(&mt);
		morva_test::rcu_barrier();
		EXPECT_EQ(MapleEnv::live(), 0) << "nodes leaked";
	}
	// Valid only while the root word refers to a node, not for an empty tree or a single entry
	// kept in the root word. Call it again after a store that can replace the root.
	maple_node *root_node() { return kernel::mte_to_node(kernel::mte_safe_root(mt.root)); }
};

TEST_F(MapleEdges, EmptyTree)
{
	MA_STATE(mas, &mt, 7, 7);
	EXPECT_EQ(kernel::mas_walk(&mas), nullptr);
	EXPECT_EQ(mas.status, kernel::ma_none);
	EXPECT_EQ(mas.index, 0u);
	EXPECT_EQ(mas.last, MAXI);
	kernel::mas_set(&mas, 0);
	EXPECT_EQ(kernel::mas_find(&mas, MAXI), nullptr);
	EXPECT_EQ(kernel::mt_prev(&mt, 5, 0), nullptr);
	EXPECT_EQ(kernel::mtree_load(&mt, 0), nullptr);
	EXPECT_EQ(kernel::mt_height(&mt), 0u);
	EXPECT_EQ(mt.root, nullptr);
}

TEST_F(MapleEdges, RootEntry)
{
	ASSERT_EQ(kernel::mtree_store(&mt, 0, xv(1), GFP_KERNEL), 0);
	EXPECT_EQ(mt.root, xv(1)) << "kept in the root word";
	EXPECT_EQ(kernel::mt_height(&mt), 0u);
	EXPECT_EQ(kernel::mtree_load(&mt, 0), xv(1));
	EXPECT_EQ(kernel::mtree_load(&mt, 1), nullptr);
	MA_STATE(mas, &mt, 3, 3);
	EXPECT_EQ(kernel::mas_walk(&mas), nullptr);
	EXPECT_EQ(mas.status, kernel::ma_none);
	EXPECT_EQ(mas.index, 1u);
	EXPECT_EQ(mas.last, MAXI);
	unsigned long idx = 0;
	EXPECT_EQ(kernel::mt_find(&mt, &idx, MAXI), xv(1));
	EXPECT_EQ(idx, 1u);
	EXPECT_EQ(kernel::mt_prev(&mt, 5, 0), xv(1));
	EXPECT_EQ(MapleEnv::live(), 0);

	// An internal-looking value at [0, 0] needs a leaf.
	void *internal = (void *)0x5002;
	// 0x5002 ends in the bits 10, as XArray internal entries do, and lies above 4096, so in the
	// root word it would be taken for a node. It therefore goes into a leaf, and the root word
	// then holds a real node.
	ASSERT_EQ(kernel::mtree_store(&mt, 0, internal, GFP_KERNEL), 0);
	EXPECT_TRUE(kernel::xa_is_node_entry(mt.root));
	EXPECT_EQ(kernel::mtree_load(&mt, 0), internal);
	check_tree(&mt);
}

TEST_F(MapleEdges, RangeIntoRootEntryTree)
{
	ASSERT_EQ(kernel::mtree_store(&mt, 0, xv(1), GFP_KERNEL), 0);
	ASSERT_EQ(kernel::mtree_store_range(&mt, 5, 10, xv(2), GFP_KERNEL), 0);
	std::vector<Range> want = { { 0, 0, xv(1) }, { 1, 4, nullptr }, { 5, 10, xv(2) }, { 11, MAXI, nullptr } };
	Checker c{ &mt, 0, {}, false };
	EXPECT_EQ(c.run(), want);
	EXPECT_EQ(kernel::mt_height(&mt), 1u);
}

TEST_F(MapleEdges, NullMergesNeighbours)
{
	ASSERT_EQ(kernel::mtree_store_range(&mt, 3, 3, xv(1), GFP_KERNEL), 0);
	ASSERT_EQ(kernel::mtree_store_range(&mt, 10, 20, xv(2), GFP_KERNEL), 0);
	MA_STATE(mas, &mt, 3, 3);
	kernel::mtree_lock(&mt);
	EXPECT_EQ(kernel::mas_store(&mas, nullptr), xv(1));
	kernel::mtree_unlock(&mt);
	// [0, 2] and [4, 9] were empty on both sides, so the cleared [3, 3] joins them and the cursor
	// reports the merged range, not the one it was given.
	EXPECT_EQ(mas.index, 0u);
	EXPECT_EQ(mas.last, 9u);
	std::vector<Range> want = { { 0, 9, nullptr }, { 10, 20, xv(2) }, { 21, MAXI, nullptr } };
	Checker c{ &mt, 0, {}, false };
	EXPECT_EQ(c.run(), want);
}

TEST_F(MapleEdges, WholeRangeReplacesTree)
{
	for (unsigned long i = 0; i < 500; i++)
		ASSERT_EQ(kernel::mtree_store_range(&mt, i * 10, i * 10 + 5, xv(i + 1), GFP_KERNEL), 0);
	ASSERT_GE(kernel::mt_height(&mt), 2u);
	ASSERT_EQ(kernel::mtree_store_range(&mt, 0, MAXI, xv(7), GFP_KERNEL), 0);
	EXPECT_EQ(kernel::mt_height(&mt), 1u);
	// An entry over all indices takes one leaf, unlike an entry at [0, 0], which stays in the root
	// word. NULL over all indices, stored below, needs no node.
	EXPECT_EQ(MapleEnv::live(), 1) << "old nodes destroyed";
	EXPECT_EQ(kernel::mtree_load(&mt, 12345), xv(7));
	ASSERT_EQ(kernel::mtree_store_range(&mt, 0, MAXI, nullptr, GFP_KERNEL), 0);
	EXPECT_EQ(mt.root, nullptr);
	EXPECT_EQ(MapleEnv::live(), 0);
}

TEST_F(MapleEdges, EntryChecks)
{
	EXPECT_EQ(kernel::mtree_store(&mt, 1, (void *)2, GFP_KERNEL), -EINVAL);
	EXPECT_EQ(kernel::mtree_insert(&mt, 1, (void *)2, GFP_KERNEL), -EINVAL);
	EXPECT_EQ(kernel::mtree_store_range(&mt, 9, 8, xv(1), GFP_KERNEL), -EINVAL);
	EXPECT_EQ(kernel::mtree_store(&mt, 1, (void *)4094, GFP_KERNEL), 0);
	EXPECT_EQ(kernel::mtree_load(&mt, 1), (void *)4094);
	ASSERT_EQ(kernel::mtree_store(&mt, 5, MT_ZERO_ENTRY, GFP_KERNEL), 0);
	EXPECT_EQ(kernel::mtree_load(&mt, 5), nullptr) << "zero entry reads as NULL";
	MA_STATE(mas, &mt, 5, 5);
	EXPECT_EQ(kernel::mas_walk(&mas), MT_ZERO_ENTRY) << "the cursor returns it as stored";
	unsigned long idx = 2;
	EXPECT_EQ(kernel::mt_find(&mt, &idx, MAXI), nullptr) << "mt_find skips the zero entry";
	EXPECT_EQ(kernel::mtree_insert(&mt, 5, xv(3), GFP_KERNEL), -EEXIST) << "it occupies its range";
}

TEST_F(MapleEdges, FindLimits)
{
	ASSERT_EQ(kernel::mtree_store_range(&mt, 10, 19, xv(1), GFP_KERNEL), 0);
	ASSERT_EQ(kernel::mtree_store_range(&mt, 30, 39, xv(2), GFP_KERNEL), 0);
	ASSERT_EQ(kernel::mtree_store_range(&mt, 100, MAXI, xv(3), GFP_KERNEL), 0);

	unsigned long idx = 50;
	EXPECT_EQ(kernel::mt_find(&mt, &idx, MAXI), xv(3));
	EXPECT_EQ(idx, 0u) << "range ends at the top index";
	// The index after MAXI wraps to 0. mt_find_after takes that 0 as the end of the iteration and
	// does not start over at the bottom.
	EXPECT_EQ(kernel::mt_find_after(&mt, &idx, MAXI), nullptr);
	idx = 20;
	EXPECT_EQ(kernel::mt_find(&mt, &idx, 29), nullptr);
	EXPECT_EQ(idx, 20u) << "left alone when nothing is found";

	MA_STATE(mas, &mt, 10, 10);
	EXPECT_EQ(kernel::mas_find(&mas, 19), xv(1));
	EXPECT_EQ(kernel::mas_find(&mas, 19), nullptr) << "max equal to last";
	kernel::mas_set(&mas, 10);
	EXPECT_EQ(kernel::mas_find(&mas, MAXI), xv(1));
	EXPECT_EQ(kernel::mas_find(&mas, MAXI), xv(2)) << "the empty range is skipped";
	kernel::mas_set(&mas, 10);
	EXPECT_EQ(kernel::mas_find_range(&mas, MAXI), xv(1));
	// Unlike mas_find, this stops at the empty range between the entries too; nullptr with [20,
	// 29] in the cursor is a step, not the end.
	EXPECT_EQ(kernel::mas_find_range(&mas, MAXI), nullptr);
	EXPECT_EQ(mas.index, 20u);
	EXPECT_EQ(mas.last, 29u);

	kernel::mas_set(&mas, 100);
	EXPECT_EQ(kernel::mas_walk(&mas), xv(3));
	EXPECT_EQ(kernel::mas_next(&mas, MAXI), nullptr);
	EXPECT_EQ(mas.status, kernel::ma_overflow);
	// After an overflow the cursor still stands on xv(3), so the first step back returns that
	// entry and only the second moves on to xv(2). The underflow below behaves the same way in the
	// other direction.
	EXPECT_EQ(kernel::mas_prev(&mas, 0), xv(3)) << "re-walks to the entry under the cursor";
	EXPECT_EQ(kernel::mas_prev(&mas, 0), xv(2));
	EXPECT_EQ(kernel::mas_prev(&mas, 0), xv(1));
	EXPECT_EQ(kernel::mas_prev(&mas, 0), nullptr);
	EXPECT_EQ(mas.status, kernel::ma_underflow);
	EXPECT_EQ(kernel::mas_next(&mas, MAXI), xv(1));

	kernel::mas_set(&mas, 0);
	EXPECT_EQ(kernel::mas_find(&mas, MAXI), xv(1));
	kernel::mas_pause(&mas);
	EXPECT_EQ(kernel::mas_find(&mas, MAXI), xv(2)) << "resumes after last";
	EXPECT_EQ(mas.index, 30u);

	EXPECT_EQ(kernel::mt_next(&mt, 15, MAXI), xv(2));
	EXPECT_EQ(kernel::mt_prev(&mt, 35, 0), xv(1));
	EXPECT_EQ(kernel::mt_prev(&mt, 35, 35), nullptr);
}

TEST_F(MapleEdges, InsertRefusesOverlap)
{
	ASSERT_EQ(kernel::mtree_insert_range(&mt, 10, 20, xv(1), GFP_KERNEL), 0);
	for (auto r : std::vector<std::pair<unsigned long, unsigned long>>{ { 5, 10 }, { 20, 25 }, { 0, 100 }, { 15, 15 } })
		EXPECT_EQ(kernel::mtree_insert_range(&mt, r.first, r.second, xv(2), GFP_KERNEL), -EEXIST);
	EXPECT_EQ(kernel::mtree_insert_range(&mt, 21, 25, xv(2), GFP_KERNEL), 0);
	EXPECT_EQ(kernel::mtree_insert_range(&mt, 0, 9, xv(3), GFP_KERNEL), 0);
	std::vector<Range> want = { { 0, 9, xv(3) }, { 10, 20, xv(1) }, { 21, 25, xv(2) } };
	EXPECT_EQ(tree_entries(&mt), want);
	ASSERT_EQ(kernel::mtree_store(&mt, 0, nullptr, GFP_KERNEL), 0);
	ASSERT_EQ(kernel::mtree_store_range(&mt, 1, 9, nullptr, GFP_KERNEL), 0);
	EXPECT_EQ(kernel::mtree_insert(&mt, 0, xv(4), GFP_KERNEL), 0);
}

// A full root leaf takes a 33rd element by splitting into 0-16 and 17-32.
TEST_F(MapleEdges, FirstSplit)
{
	// 32 elements: entries at even steps with gaps between them.
	for (unsigned long i = 0; i < 16; i++)
		ASSERT_EQ(kernel::mtree_store_range(&mt, i * 10, i * 10 + 4, xv(i + 1), GFP_KERNEL), 0);
	// [0,4] e, [5,9] NULL, ... [150,154] e, [155, MAX] NULL: 32 slots.
	ASSERT_EQ(kernel::mt_height(&mt), 1u);
	maple_node *n = root_node();
	// 16 entries, 15 gaps between them and the empty tail make 32 elements, so the last slot is
	// 31. It has no pivot of its own: pivot[30] is 154, the end of the last entry, and slot 31
	// runs to the node's maximum.
	EXPECT_EQ(kernel::ma_data_end(n, kernel::maple_leaf_64, n->mr64.pivot, MAXI), 31);
	EXPECT_NE(n->mr64.pivot[30], 0u);
	EXPECT_NE(n->mr64.pivot[30], MAXI);
	ASSERT_EQ(kernel::mtree_store_range(&mt, 200, 204, xv(99), GFP_KERNEL), 0);
	ASSERT_EQ(kernel::mt_height(&mt), 2u);
	n = root_node();
	EXPECT_EQ(kernel::mte_node_type(kernel::mte_safe_root(mt.root)), kernel::maple_range_64);
	EXPECT_EQ(n->mr64.meta.end, 1);
	// Elements alternate entry and gap, so element 16 is entry 8, which ends at 8 * 10 + 4 = 84.
	EXPECT_EQ(n->mr64.pivot[0], 84u) << "left leaf holds elements 0-16";
	check_tree(&mt);
}

TEST_F(MapleEdges, AllocRangeRootIsArange)
{
	kernel::mt_init_flags(&mt, MT_FLAGS_ALLOC_RANGE);
	// 17 entries with their gaps pass the 32 slots of one leaf, so the root becomes an internal
	// node, and in this mode that is the type which also keeps gap sizes.
	for (unsigned long i = 0; i < 17; i++)
		ASSERT_EQ(kernel::mtree_store_range(&mt, i * 10, i * 10 + 4, xv(i + 1), GFP_KERNEL), 0);
	EXPECT_EQ(kernel::mte_node_type(kernel::mte_safe_root(mt.root)), kernel::maple_arange_64);
	check_tree(&mt);
}

TEST_F(MapleEdges, GrowAndShrink)
{
	const unsigned long N = 20000;
	for (unsigned long i = 0; i < N; i++)
		ASSERT_EQ(kernel::mtree_insert(&mt, i * 2, xv(i + 1), GFP_KERNEL), 0);
	check_tree(&mt);
	EXPECT_GE(kernel::mt_height(&mt), 3u);
	unsigned int tall = kernel::mt_height(&mt);
	// Erase all but a few, from both ends toward the middle.
	for (unsigned long i = 0; i < N / 2 - 2; i++) {
		ASSERT_EQ(kernel::mtree_erase(&mt, i * 2), xv(i + 1));
		// The entry at (N - 1 - i) * 2 was stored as xv(N - i). The loop stops after 9998 erases
		// from each end, which leaves 4 of the 20000 entries.
		ASSERT_EQ(kernel::mtree_erase(&mt, (N - 1 - i) * 2), xv(N - i));
		if (i % 997 == 0)
			check_tree(&mt);
		if (::testing::Test::HasFailure())
			FAIL() << i;
	}
	check_tree(&mt);
	EXPECT_LT(kernel::mt_height(&mt), tall) << "the tree shrank";
	EXPECT_EQ(tree_entries(&mt).size(), 4u);
	// Big NULL stores over several leaves merge into one empty range.
	for (unsigned long i = 0; i < 3000; i++)
		ASSERT_EQ(kernel::mtree_store(&mt, 100000 + i * 3, xv(i + 1), GFP_KERNEL), 0);
	// 108000 is the last index before the entry at 100000 + 2667 * 3 = 108001, and 100000 itself
	// is an entry, so the stored NULL range has no empty neighbour and the walk must return
	// exactly its bounds.
	ASSERT_EQ(kernel::mtree_store_range(&mt, 100001, 108000, nullptr, GFP_KERNEL), 0);
	check_tree(&mt);
	MA_STATE(mas, &mt, 100001, 100001);
	EXPECT_EQ(kernel::mas_walk(&mas), nullptr);
	EXPECT_EQ(mas.index, 100001u);
	EXPECT_EQ(mas.last, 108000u);
}


// A full leaf whose left sibling has room pushes data there: no new leaf.
TEST_F(MapleEdges, PushIntoSibling)
{
	for (unsigned long i = 0; i < 17; i++)
		ASSERT_EQ(kernel::mtree_store_range(&mt, i * 10, i * 10 + 4, xv(i + 1), GFP_KERNEL), 0);
	ASSERT_EQ(kernel::mt_height(&mt), 2u);
	ASSERT_EQ(root_node()->mr64.meta.end, 1);
	// Each store adds an entry and a gap to the right leaf, which starts with 17 elements: 31
	// after i = 23, and i = 24 would make 33. The 50 elements are then shared out as 31 on the
	// left, up to entry 15 ending at 154, and 19 on the right.
	for (unsigned long i = 17; i < 25; i++)
		ASSERT_EQ(kernel::mtree_store_range(&mt, i * 10, i * 10 + 4, xv(i + 1), GFP_KERNEL), 0);
	EXPECT_EQ(kernel::mt_height(&mt), 2u);
	EXPECT_EQ(root_node()->mr64.meta.end, 1) << "still two leaves";
	EXPECT_EQ(root_node()->mr64.pivot[0], 154u) << "left leaf took 31 elements";
	check_tree(&mt);
}

TEST_F(MapleEdges, TraceEvents)
{
	// Static, so that the lambdas can use it without a capture; it outlives the test, hence the
	// clear.
	static std::vector<std::string> seen;
	seen.clear();
	auto rd = [](void *, const kernel::trace_event_raw_ma_read *r) { seen.push_back(r->fn); };
	auto wr = [](void *, const kernel::trace_event_raw_ma_write *r) { seen.push_back(r->fn); };
	kernel::__tracepoint_ma_read.probe_read = rd;
	kernel::__tracepoint_ma_op.probe_read = rd;
	kernel::__tracepoint_ma_write.probe_write = wr;
	ASSERT_EQ(kernel::mtree_store_range(&mt, 5, 9, xv(1), GFP_KERNEL), 0);
	EXPECT_TRUE(seen.empty()) << "nothing recorded while the events are off";
	kernel::__tracepoint_ma_read.enabled = true;
	kernel::__tracepoint_ma_op.enabled = true;
	kernel::__tracepoint_ma_write.enabled = true;
	kernel::mtree_load(&mt, 5);
	unsigned long idx = 0;
	kernel::mt_find(&mt, &idx, MAXI);
	kernel::mtree_store_range(&mt, 20, 30, xv(2), GFP_KERNEL);
	kernel::mtree_erase(&mt, 5);
	// Switched off before the checks, so that neither a failed assertion nor the destroy in
	// TearDown leaves the events recording.
	kernel::__tracepoint_ma_read.enabled = false;
	kernel::__tracepoint_ma_op.enabled = false;
	kernel::__tracepoint_ma_write.enabled = false;
	ASSERT_GE(seen.size(), 4u);
	EXPECT_EQ(seen[0], "mtree_load");
	EXPECT_EQ(seen[1], "mt_find");
	EXPECT_EQ(seen[2], "mtree_store_range");
	EXPECT_NE(std::find(seen.begin(), seen.end(), "mtree_erase"), seen.end());
}

// In bulk mode a leaf split keeps elements 0-18 on the left.
TEST_F(MapleEdges, BulkSplitPoint)
{
	MA_STATE(mas, &mt, 0, 0);
	kernel::mtree_lock(&mt);
	ASSERT_EQ(kernel::mas_expected_entries(&mas, 32), 0);
	for (unsigned long i = 0; i < 32; i++) {
		kernel::mas_set_range(&mas, i * 10, i * 10 + 9);
		kernel::mas_store(&mas, xv(i + 1));
	}
	// The ranges touch, so 32 entries and the empty tail make 33 elements. Bulk mode leaves 19 of
	// them on the left, and element 18 ends at 18 * 10 + 9 = 189.
	ASSERT_EQ(kernel::mt_height(&mt), 2u) << "32 entries and the tail split at last index 32";
	EXPECT_EQ(root_node()->mr64.pivot[0], 189u) << "left leaf holds 0-18";
	kernel::mas_destroy(&mas);
	kernel::mtree_unlock(&mt);
	check_tree(&mt);
	EXPECT_EQ(tree_entries(&mt).size(), 32u);
}

} // namespace
