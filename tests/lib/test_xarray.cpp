// XArray: the cursor, walks and array operations against an ordered-map
// model, with the structural check after each batch; node lifetime under
// RCU; allocation and the edge cases of the encoding.
#include <map>
#include <random>
#include <vector>
#include "lib/test_xarray_check.h"
#include "fakes/fakes.h"
#include "board/board.h"

using namespace kernel;

namespace {

alignas(8) unsigned long objs[4096];
void *obj(unsigned i) { return &objs[i % 4096]; }

class XArray : public ::testing::Test {
protected:
	xarray xa;
	void SetUp() override
	{
		xa_test::init();
		morva_test::rcu_barrier();
		base_nodes = xa_test::live_nodes();
		xa_init(&xa);
	}
	void TearDown() override
	{
		xa_destroy(&xa);
		EXPECT_EQ(xa_test::live_nodes(), base_nodes) << "nodes leaked";
		fakes::kmem_cache_fail_after(-1);
	}
	long nodes() { return xa_test::live_nodes() - base_nodes; }
	long base_nodes = 0;
};

// One model entry: covers [first, first + 2^order).
struct ment {
	void *p;
	unsigned order;
	unsigned marks;
};

struct model {
	std::map<unsigned long, ment> m; // by first index
	std::map<unsigned long, ment>::iterator covering(unsigned long i)
	{
		auto it = m.upper_bound(i);
		if (it == m.begin())
			return m.end();
		--it;
		unsigned long last = it->first + ((1UL << it->second.order) - 1);
		return i <= last ? it : m.end();
	}
	void *load(unsigned long i)
	{
		auto it = covering(i);
		return it == m.end() ? nullptr : it->second.p;
	}
};

TEST_F(XArray, HeadAndFirstLeaf)
{
	EXPECT_EQ(xa_store(&xa, 0, obj(1), GFP_KERNEL), nullptr);
	EXPECT_EQ(xa.xa_head, obj(1)) << "index 0 lives in the head";
	EXPECT_EQ(nodes(), 0);
	EXPECT_EQ(xa_store(&xa, 1, obj(2), GFP_KERNEL), nullptr);
	ASSERT_TRUE(xa_is_node(xa.xa_head));
	EXPECT_EQ(xa_to_node(xa.xa_head)->shift, 0);
	EXPECT_EQ(xa_to_node(xa.xa_head)->count, 2);
	EXPECT_EQ(xa_load(&xa, 0), obj(1));
	EXPECT_EQ(xa_load(&xa, 1), obj(2));
	EXPECT_EQ(xa_load(&xa, 2), nullptr);
	EXPECT_EQ(xa_test::check(&xa), "");
	// Erasing all but index 0 shrinks back to a bare head.
	EXPECT_EQ(xa_erase(&xa, 1), obj(2));
	EXPECT_EQ(xa.xa_head, obj(1));
	EXPECT_EQ(nodes(), 0);
}

TEST_F(XArray, TwoLevelEraseFreesBothNodes)
{
	xa_store(&xa, 5, obj(1), GFP_KERNEL);
	xa_store(&xa, 70, obj(2), GFP_KERNEL);
	EXPECT_EQ(nodes(), 3);
	EXPECT_EQ(xa_test::check(&xa), "");
	xa_erase(&xa, 5);
	EXPECT_EQ(xa_test::check(&xa), "");
	xa_erase(&xa, 70);
	EXPECT_EQ(xa.xa_head, nullptr);
	EXPECT_EQ(nodes(), 0);
}

TEST_F(XArray, ValueEntriesAndCounts)
{
	for (unsigned long i = 0; i < 200; i++)
		xa_store(&xa, i, i % 3 ? xa_mk_value(i) : obj(i), GFP_KERNEL);
	EXPECT_EQ(xa_test::check(&xa), "");
	EXPECT_EQ(xa_to_value(xa_load(&xa, 100)), 100u);
	// Replacing a value by a pointer and back keeps the value count right.
	xa_store(&xa, 100, obj(7), GFP_KERNEL);
	xa_store(&xa, 99, xa_mk_value(5), GFP_KERNEL);
	EXPECT_EQ(xa_test::check(&xa), "");
	// Advanced entries are refused.
	fakes::reset_warnings();
	void *r = xa_store(&xa, 3, XA_RETRY_ENTRY, GFP_KERNEL);
	EXPECT_EQ(xa_err(r), -EINVAL);
	EXPECT_EQ(fakes::warn_count(), 1);
	EXPECT_EQ(fakes::last_warn().file, "lib/xarray");
	EXPECT_EQ(xa_load(&xa, 3), obj(3));
}

// A multi-index entry that turns from pointer to value or back counts every
// slot it spans, whichever of its indices the store comes through; erasing
// it then takes exactly that many values away again.
TEST_F(XArray, KindChangeCountsTheWholeEntry)
{
	struct {
		bool value_first; // the order-5 entry at 96 starts as a value
		unsigned long via, erase_via;
	} cases[] = { { false, 118, 96 }, { false, 96, 127 }, { false, 127, 110 }, { true, 118, 96 }, { true, 96, 100 } };
	for (auto c : cases) {
		SCOPED_TRACE("value first " + std::to_string(c.value_first) + " via " + std::to_string(c.via));
		xa_store(&xa, 64, xa_mk_value(1), GFP_KERNEL);
		xa_store(&xa, 85, xa_mk_value(2), GFP_KERNEL);
		void *before = c.value_first ? xa_mk_value(3) : obj(3);
		void *after = c.value_first ? obj(4) : xa_mk_value(4);
		{
			XA_CURSOR_ORDER(xas, &xa, 96, 5);
			xa_lock(&xa);
			ASSERT_EQ(xas_store(&xas, before), nullptr);
			xa_unlock(&xa);
		}
		const xarray_node *leaf;
		{
			XA_CURSOR(xas, &xa, 64);
			rcu_read_guard g;
			xas_load(&xas);
			leaf = xas.xa_node;
			ASSERT_FALSE(xas_invalid(&xas) || !leaf);
		}
		ASSERT_EQ(leaf->shift, 0);
		EXPECT_EQ(leaf->count, 34);
		EXPECT_EQ(leaf->nr_values, c.value_first ? 34 : 2);
		EXPECT_EQ(xa_test::check(&xa), "");

		EXPECT_EQ(xa_store(&xa, c.via, after, GFP_KERNEL), before);
		EXPECT_EQ(leaf->count, 34);
		EXPECT_EQ(leaf->nr_values, c.value_first ? 2 : 34);
		EXPECT_EQ(xa_test::check(&xa), "");
		EXPECT_EQ(xa_load(&xa, 127), after);
		EXPECT_EQ(xa_get_order(&xa, 100), 5);

		EXPECT_EQ(xa_erase(&xa, c.erase_via), after);
		EXPECT_EQ(leaf->count, 2);
		EXPECT_EQ(leaf->nr_values, 2);
		EXPECT_EQ(xa_test::check(&xa), "");
		xa_destroy(&xa);
	}
}

TEST_F(XArray, MultiIndexEntry)
{
	XA_CURSOR_ORDER(xas, &xa, 4, 2);
	xa_lock(&xa);
	EXPECT_EQ(xas_store(&xas, obj(9)), nullptr);
	xa_unlock(&xa);
	EXPECT_EQ(xa_test::check(&xa), "");
	for (unsigned long i = 4; i < 8; i++)
		EXPECT_EQ(xa_load(&xa, i), obj(9)) << i;
	EXPECT_EQ(xa_load(&xa, 3), nullptr);
	EXPECT_EQ(xa_load(&xa, 8), nullptr);
	{
		XA_CURSOR(c, &xa, 6);
		rcu_read_guard g;
		EXPECT_EQ(xas_load(&c), obj(9));
		EXPECT_EQ(c.xa_offset, 4) << "the cursor rests on the canonical slot";
		EXPECT_EQ(xas_get_order(&c), 2);
	}
	EXPECT_EQ(xa_get_order(&xa, 7), 2);
	EXPECT_EQ(xa_get_order(&xa, 8), 0);
	// find_after skips the rest of the entry.
	xa_store(&xa, 9, obj(10), GFP_KERNEL);
	unsigned long idx = 4;
	EXPECT_EQ(xa_find_after(&xa, &idx, ~0UL, XA_PRESENT), obj(10));
	EXPECT_EQ(idx, 9u);
	// Marks squash onto the canonical slot; erase at any inner index removes it.
	xa_set_mark(&xa, 5, XA_MARK_1);
	EXPECT_TRUE(xa_get_mark(&xa, 7, XA_MARK_1));
	EXPECT_EQ(xa_test::check(&xa), "");
	EXPECT_EQ(xa_erase(&xa, 6), obj(9));
	EXPECT_EQ(xa_load(&xa, 4), nullptr);
	EXPECT_FALSE(xa_marked(&xa, XA_MARK_1));
	EXPECT_EQ(xa_test::check(&xa), "");
}

TEST_F(XArray, SplitMultiIndexEntries)
{
	// Order 6 at index 64 (one slot of a shift-6 node) into order-0 entries:
	// one new leaf, every slot holding the entry, the mark carried along.
	{
		XA_CURSOR_ORDER(xas, &xa, 64, 6);
		xa_lock(&xa);
		xas_store(&xas, obj(1));
		xa_unlock(&xa);
		xa_store(&xa, 200, obj(2), GFP_KERNEL);
		xa_set_mark(&xa, 64, XA_MARK_1);
	}
	ASSERT_EQ(xa_get_order(&xa, 100), 6);
	{
		XA_CURSOR_ORDER(xas, &xa, 64, 0);
		xas_split_alloc(&xas, obj(1), 6, GFP_KERNEL);
		ASSERT_EQ(xas_error(&xas), 0);
		xa_lock(&xa);
		xas_split(&xas, obj(1), 6);
		xa_unlock(&xa);
		xas_destroy(&xas);
	}
	EXPECT_EQ(xa_test::check(&xa), "");
	for (unsigned long i = 64; i < 128; i++) {
		ASSERT_EQ(xa_load(&xa, i), obj(1)) << i;
		ASSERT_EQ(xa_get_order(&xa, i), 0);
		ASSERT_TRUE(xa_get_mark(&xa, i, XA_MARK_1)) << i;
	}
	EXPECT_EQ(xa_erase(&xa, 70), obj(1));
	EXPECT_EQ(xa_load(&xa, 71), obj(1));
	EXPECT_EQ(xa_test::check(&xa), "");
	xa_destroy(&xa);

	// Order 3 into order 1 inside a leaf needs no new node.
	{
		XA_CURSOR_ORDER(xas, &xa, 8, 3);
		xa_lock(&xa);
		xas_store(&xas, xa_mk_value(5));
		xa_unlock(&xa);
		xa_store(&xa, 1, obj(3), GFP_KERNEL);
	}
	{
		XA_CURSOR_ORDER(xas, &xa, 8, 1);
		xas_split_alloc(&xas, xa_mk_value(5), 3, GFP_KERNEL);
		EXPECT_EQ(xas.xa_alloc, nullptr);
		xa_lock(&xa);
		xas_split(&xas, xa_mk_value(5), 3);
		xa_unlock(&xa);
	}
	EXPECT_EQ(xa_test::check(&xa), "");
	for (unsigned long i = 8; i < 16; i++) {
		EXPECT_EQ(xa_load(&xa, i), xa_mk_value(5));
		EXPECT_EQ(xa_get_order(&xa, i), 1);
	}
	// A split by more than two levels is refused.
	fakes::reset_warnings();
	XA_CURSOR_ORDER(xas, &xa, 0, 0);
	xas_split_alloc(&xas, obj(1), 13, GFP_KERNEL);
	EXPECT_EQ(xas_error(&xas), -ENOMEM);
	EXPECT_EQ(fakes::warn_count(), 1);
}

TEST_F(XArray, DeleteNodeFromOutside)
{
	xa_store(&xa, 3, obj(1), GFP_KERNEL);
	xa_store(&xa, 64 + 5, obj(2), GFP_KERNEL);
	// Empty the second leaf by hand, as a shadow-node shrinker would, then
	// remove it.
	XA_CURSOR(xas, &xa, 69);
	xa_lock(&xa);
	xas_load(&xas);
	xarray_node *leaf = xas.xa_node;
	ASSERT_EQ(leaf->shift, 0);
	rcu_assign_pointer(leaf->slots[5], nullptr);
	leaf->count = 0;
	xa_delete_node(leaf, nullptr);
	xa_unlock(&xa);
	EXPECT_EQ(xa_load(&xa, 69), nullptr);
	EXPECT_EQ(xa_test::check(&xa), "");
	EXPECT_EQ(nodes(), 1) << "the top shrank to the first leaf";
}

TEST_F(XArray, StoreRange)
{
	EXPECT_EQ(xa_store_range(&xa, 0, 127, obj(1), GFP_KERNEL), nullptr);
	EXPECT_EQ(xa_test::check(&xa), "");
	ASSERT_TRUE(xa_is_node(xa.xa_head));
	const xarray_node *top = xa_to_node(xa.xa_head);
	EXPECT_EQ(top->shift, 6);
	EXPECT_EQ(top->count, 2) << "two slots of order 6";
	EXPECT_EQ(xa_load(&xa, 127), obj(1));
	EXPECT_EQ(xa_load(&xa, 128), nullptr);
	xa_destroy(&xa);

	EXPECT_EQ(xa_store_range(&xa, 3, 3, obj(2), GFP_KERNEL), nullptr);
	EXPECT_EQ(xa_get_order(&xa, 3), 0);

	// An odd range is covered exactly, and a whole-space range works too.
	struct {
		unsigned long first, last;
	} ranges[] = { { 5, 1000 }, { 63, 64 }, { 4096, 8191 }, { 0xfffff000, 0xffffffff }, { 0, 0xffffffff } };
	for (auto r : ranges) {
		xa_destroy(&xa);
		ASSERT_EQ(xa_store_range(&xa, r.first, r.last, obj(3), GFP_KERNEL), nullptr);
		ASSERT_EQ(xa_test::check(&xa), "") << r.first;
		EXPECT_EQ(xa_load(&xa, r.first), obj(3));
		EXPECT_EQ(xa_load(&xa, r.last), obj(3));
		EXPECT_EQ(xa_load(&xa, r.first + (r.last - r.first) / 2), obj(3));
		if (r.first)
			EXPECT_EQ(xa_load(&xa, r.first - 1), nullptr);
		if (r.last != ~0UL)
			EXPECT_EQ(xa_load(&xa, r.last + 1), nullptr);
	}
	// Erasing with a range store of NULL.
	xa_destroy(&xa);
	xa_store_range(&xa, 0, 300, obj(4), GFP_KERNEL);
	xa_store_range(&xa, 0, 300, nullptr, GFP_KERNEL);
	EXPECT_EQ(xa.xa_head, nullptr);
	EXPECT_EQ(xa_err(xa_store_range(&xa, 5, 4, obj(1), GFP_KERNEL)), -EINVAL);
}

TEST_F(XArray, WalksOnSmallArrays)
{
	{
		XA_CURSOR(xas, &xa, 0);
		rcu_read_guard g;
		EXPECT_EQ(xas_find(&xas, ~0UL), nullptr);
		EXPECT_EQ(xas.xa_node, XAS_BOUNDS);
	}
	xa_store(&xa, 0, obj(1), GFP_KERNEL);
	{
		XA_CURSOR(xas, &xa, 0);
		rcu_read_guard g;
		EXPECT_EQ(xas_find(&xas, ~0UL), obj(1));
		EXPECT_EQ(xas_find(&xas, ~0UL), nullptr);
		EXPECT_EQ(xas.xa_node, XAS_BOUNDS);
		EXPECT_EQ(xas.xa_index, 1u);
	}
	// Stepping from the end of a leaf into the next one, and back.
	xa_store(&xa, 63, obj(2), GFP_KERNEL);
	xa_store(&xa, 64, obj(3), GFP_KERNEL);
	{
		XA_CURSOR(xas, &xa, 63);
		rcu_read_guard g;
		EXPECT_EQ(xas_load(&xas), obj(2));
		EXPECT_EQ(xas_next(&xas), obj(3));
		EXPECT_EQ(xas.xa_index, 64u);
		EXPECT_EQ(xas_prev(&xas), obj(2));
		EXPECT_EQ(xas_prev(&xas), nullptr);
		EXPECT_EQ(xas.xa_index, 62u);
	}
	// A marked walk whose maximum lies below every mark ends in restart.
	xa_set_mark(&xa, 64, XA_MARK_2);
	{
		XA_CURSOR(xas, &xa, 0);
		rcu_read_guard g;
		EXPECT_EQ(xas_find_marked(&xas, 10, XA_MARK_2), nullptr);
		EXPECT_EQ(xas.xa_node, XAS_RESTART);
		xas_set(&xas, 0);
		EXPECT_EQ(xas_find_marked(&xas, ~0UL, XA_MARK_2), obj(3));
		EXPECT_EQ(xas.xa_index, 64u);
	}
	// Pause at the last index of the space ends the walk.
	xa_store(&xa, ~0UL, obj(4), GFP_KERNEL);
	{
		XA_CURSOR(xas, &xa, ~0UL);
		rcu_read_guard g;
		EXPECT_EQ(xas_load(&xas), obj(4));
		xas_pause(&xas);
		EXPECT_EQ(xas.xa_node, XAS_BOUNDS);
		EXPECT_EQ(xas_find(&xas, ~0UL), nullptr);
	}
	EXPECT_EQ(xa_test::check(&xa), "");
	void *buf[8];
	EXPECT_EQ(xa_extract(&xa, buf, 0, ~0UL, 0, XA_PRESENT), 0u);
	EXPECT_EQ(xa_extract(&xa, buf, 0, ~0UL, 8, XA_PRESENT), 4u);
	EXPECT_EQ(buf[3], obj(4));
	EXPECT_EQ(xa_extract(&xa, buf, 0, ~0UL, 8, XA_MARK_2), 1u);
}

TEST_F(XArray, PauseResumesAfterMultiIndexEntry)
{
	xa_store_range(&xa, 8, 15, obj(1), GFP_KERNEL);
	xa_store(&xa, 16, obj(2), GFP_KERNEL);
	XA_CURSOR(xas, &xa, 10);
	rcu_read_guard g;
	EXPECT_EQ(xas_load(&xas), obj(1));
	xas_pause(&xas);
	EXPECT_EQ(xas.xa_index, 16u);
	EXPECT_EQ(xas_find(&xas, ~0UL), obj(2));
}

TEST_F(XArray, ConflictSearch)
{
	xa_store(&xa, 70, obj(1), GFP_KERNEL);
	xa_store(&xa, 200, obj(2), GFP_KERNEL);
	xa_lock(&xa);
	{
		XA_CURSOR_ORDER(xas, &xa, 64, 6);
		EXPECT_EQ(xas_find_conflict(&xas), obj(1));
	}
	{
		XA_CURSOR_ORDER(xas, &xa, 128, 6);
		EXPECT_EQ(xas_find_conflict(&xas), nullptr);
		// And the store over that range then works.
		xas_store(&xas, obj(3));
	}
	xa_unlock(&xa);
	EXPECT_EQ(xa_load(&xa, 150), obj(3));
	EXPECT_EQ(xa_test::check(&xa), "");
}

TEST_F(XArray, MarksPropagateAndClear)
{
	xa_store(&xa, 3, obj(1), GFP_KERNEL);
	xa_store(&xa, 5000, obj(2), GFP_KERNEL);
	xa_set_mark(&xa, 5000, XA_MARK_0);
	xa_set_mark(&xa, 4, XA_MARK_0); // empty index: nothing happens
	EXPECT_FALSE(xa_get_mark(&xa, 4, XA_MARK_0));
	EXPECT_TRUE(xa_get_mark(&xa, 5000, XA_MARK_0));
	EXPECT_TRUE(xa_marked(&xa, XA_MARK_0));
	EXPECT_EQ(xa_test::check(&xa), "");
	xa_clear_mark(&xa, 5000, XA_MARK_0);
	EXPECT_FALSE(xa_marked(&xa, XA_MARK_0));
	EXPECT_EQ(xa_test::check(&xa), "");
	xa_set_mark(&xa, 3, XA_MARK_1);
	xa_erase(&xa, 3);
	EXPECT_FALSE(xa_marked(&xa, XA_MARK_1)) << "erase resets the marks";
	xa_set_mark(&xa, 5000, XA_MARK_2);
	xa_destroy(&xa);
	EXPECT_FALSE(xa_marked(&xa, XA_MARK_2)) << "destroy resets the root summary";
}

TEST_F(XArray, Cmpxchg)
{
	EXPECT_EQ(xa_cmpxchg(&xa, 7, nullptr, obj(1), GFP_KERNEL), nullptr);
	EXPECT_EQ(xa_cmpxchg(&xa, 7, obj(2), obj(3), GFP_KERNEL), obj(1));
	EXPECT_EQ(xa_load(&xa, 7), obj(1));
	EXPECT_EQ(xa_insert(&xa, 7, obj(4), GFP_KERNEL), -EBUSY);
	EXPECT_EQ(xa_reserve(&xa, 8, GFP_KERNEL), 0);
	EXPECT_EQ(xa_load(&xa, 8), nullptr);
	EXPECT_EQ(xa_insert(&xa, 8, obj(4), GFP_KERNEL), -EBUSY) << "a reserved index is busy";
	xa_release(&xa, 8);
	EXPECT_EQ(xa_insert(&xa, 8, obj(4), GFP_KERNEL), 0);
	EXPECT_EQ(xa_test::check(&xa), "");
}

TEST_F(XArray, OutOfMemory)
{
	// Non-sleeping stores fail cleanly; the array stays consistent.
	xa_store(&xa, 1, obj(1), GFP_KERNEL);
	fakes::kmem_cache_fail_after(0);
	void *r = xa_store(&xa, 1UL << 20, obj(2), GFP_NOWAIT);
	EXPECT_EQ(xa_err(r), -ENOMEM);
	EXPECT_EQ(xa_load(&xa, 1), obj(1));
	EXPECT_EQ(xa_load(&xa, 1UL << 20), nullptr);
	EXPECT_EQ(xa_test::check(&xa), "");
	// With one node at a time allowed, the retry loop gets there.
	for (int i = 0; i < 20 && xa_is_err(r); i++) {
		fakes::kmem_cache_fail_after(1);
		r = xa_store(&xa, (1UL << 24) + 2, obj(3), GFP_KERNEL);
	}
	fakes::kmem_cache_fail_after(-1);
	EXPECT_FALSE(xa_is_err(r));
	EXPECT_EQ(xa_load(&xa, (1UL << 24) + 2), obj(3));
	EXPECT_EQ(xa_test::check(&xa), "");
}

// ---------------------------------------------------------------------------
// Allocating arrays.

TEST_F(XArray, AllocBasics)
{
	xa_init_flags(&xa, XA_FLAGS_ALLOC);
	EXPECT_EQ(xa.xa_flags, 0x2000004u);
	u32 id = 99;
	for (u32 want = 0; want < 10; want++) {
		ASSERT_EQ(xa_alloc(&xa, &id, obj(want), xa_limit_32b, GFP_KERNEL), 0);
		EXPECT_EQ(id, want);
	}
	{
		XA_CURSOR(xas, &xa, 0);
		rcu_read_guard g;
		EXPECT_EQ(xas_find_marked(&xas, ~0UL, XA_FREE_MARK), nullptr);
		EXPECT_EQ(xas.xa_index, 10u) << "first free index";
	}
	// Storing NULL reserves: not loadable, not free.
	xa_store(&xa, 10, nullptr, GFP_KERNEL);
	EXPECT_EQ(xa_load(&xa, 10), nullptr);
	EXPECT_EQ(xa_insert(&xa, 10, obj(1), GFP_KERNEL), -EBUSY);
	ASSERT_EQ(xa_alloc(&xa, &id, obj(1), xa_limit_32b, GFP_KERNEL), 0);
	EXPECT_EQ(id, 11u);
	xa_erase(&xa, 10);
	ASSERT_EQ(xa_alloc(&xa, &id, obj(1), xa_limit_32b, GFP_KERNEL), 0);
	EXPECT_EQ(id, 10u);
	// A one-ID range that is taken.
	id = 1234;
	EXPECT_EQ(xa_alloc(&xa, &id, obj(1), XA_LIMIT(5, 5), GFP_KERNEL), -EBUSY);
	EXPECT_EQ(id, 1234u);
	EXPECT_EQ(xa_test::check(&xa), "");
	// Plain arrays refuse to allocate.
	xarray plain;
	xa_init(&plain);
	EXPECT_EQ(xa_alloc(&plain, &id, obj(1), xa_limit_32b, GFP_KERNEL), -EINVAL);
}

TEST_F(XArray, AllocFromOne)
{
	xa_init_flags(&xa, XA_FLAGS_ALLOC1);
	u32 id;
	ASSERT_EQ(xa_alloc(&xa, &id, obj(1), xa_limit_32b, GFP_KERNEL), 0);
	EXPECT_EQ(id, 1u) << "index 0 is busy";
	EXPECT_EQ(xa_test::check(&xa), "");
	xa_erase(&xa, 1);
	EXPECT_EQ(xa.xa_head, nullptr) << "only the reserved 0 is left: head stays empty";
	EXPECT_EQ(xa_test::check(&xa), "");
	ASSERT_EQ(xa_alloc(&xa, &id, obj(1), xa_limit_32b, GFP_KERNEL), 0);
	EXPECT_EQ(id, 1u);
}

TEST_F(XArray, AllocCyclic)
{
	xa_init_flags(&xa, XA_FLAGS_ALLOC);
	u32 id, next = 0xffffffff;
	EXPECT_EQ(xa_alloc_cyclic(&xa, &id, obj(1), xa_limit_32b, &next, GFP_KERNEL), 0);
	EXPECT_EQ(id, 0xffffffffu);
	EXPECT_EQ(next, 0u);
	EXPECT_TRUE(xa.xa_flags & XA_FLAGS_ALLOC_WRAPPED);
	EXPECT_EQ(xa_alloc_cyclic(&xa, &id, obj(2), xa_limit_32b, &next, GFP_KERNEL), 1);
	EXPECT_EQ(id, 0u);
	EXPECT_FALSE(xa.xa_flags & XA_FLAGS_ALLOC_WRAPPED);
	EXPECT_EQ(xa_alloc_cyclic(&xa, &id, obj(3), xa_limit_32b, &next, GFP_KERNEL), 0);
	EXPECT_EQ(id, 1u);
	xa_destroy(&xa);

	// Range [1, 10], hint 10, 10 in use: wraps to 1.
	xa_init_flags(&xa, XA_FLAGS_ALLOC);
	xa_store(&xa, 10, obj(1), GFP_KERNEL);
	next = 10;
	EXPECT_EQ(xa_alloc_cyclic(&xa, &id, obj(2), XA_LIMIT(1, 10), &next, GFP_KERNEL), 1);
	EXPECT_EQ(id, 1u);
	EXPECT_EQ(next, 2u);
	EXPECT_EQ(xa_test::check(&xa), "");
}

// ---------------------------------------------------------------------------
// Model-based: random operations against an ordered map.

unsigned long pick_index(std::mt19937 &rng)
{
	switch (rng() % 4) {
	case 0:
		return rng() % 64;
	case 1:
		return rng() % 5000;
	case 2:
		return rng() % 300000;
	default:
		return rng(); // anywhere in 32 bits
	}
}

std::string dump(model &m)
{
	std::string s;
	for (auto &e : m.m)
		s += " [" + std::to_string(e.first) + " o" + std::to_string(e.second.order) + " m" +
		     std::to_string(e.second.marks) + "]";
	return s;
}

void verify(xarray *xa, model &m, std::mt19937 &rng)
{
	ASSERT_EQ(xa_test::check(xa), "");
	// Full forward iteration matches the model's entries in order.
	unsigned long index;
	void *entry;
	auto it = m.m.begin();
	xa_for_each(xa, index, entry)
	{
		ASSERT_NE(it, m.m.end()) << "extra entry at " << index;
		ASSERT_EQ(index, it->first);
		ASSERT_EQ(entry, it->second.p);
		++it;
	}
	ASSERT_EQ(it, m.m.end()) << "missing entry at " << it->first;
	// Marked iteration.
	for (xa_mark_t mk = 0; mk <= XA_MARK_MAX; mk++) {
		auto mit = m.m.begin();
		xa_for_each_marked(xa, index, entry, mk)
		{
			while (mit != m.m.end() && !(mit->second.marks & (1u << mk)))
				++mit;
			ASSERT_NE(mit, m.m.end()) << "extra marked entry at " << index << " mark " << mk << " model has "
						  << m.m.size() << " entries" << dump(m);
			ASSERT_EQ(index, mit->first) << "mark " << mk;
			++mit;
		}
		while (mit != m.m.end() && !(mit->second.marks & (1u << mk)))
			++mit;
		ASSERT_EQ(mit, m.m.end()) << "missed marked entry, mark " << mk;
		bool any = false;
		for (auto &e : m.m)
			any |= (e.second.marks >> mk) & 1;
		ASSERT_EQ(xa_marked(xa, mk), any);
	}
	// Point loads at the boundaries of some entries and at random.
	size_t step = m.m.size() / 200 + 1, n = 0;
	for (auto &e : m.m) {
		if (n++ % step)
			continue;
		unsigned long last = e.first + ((1UL << e.second.order) - 1);
		for (unsigned long i : { e.first, last, e.first - 1, last + 1 })
			ASSERT_EQ(xa_load(xa, i), m.load(i)) << "load " << i;
	}
	for (int k = 0; k < 20; k++) {
		unsigned long i = pick_index(rng);
		ASSERT_EQ(xa_load(xa, i), m.load(i)) << "load " << i;
	}
}

TEST_F(XArray, ModelMillionOperations)
{
	std::mt19937 rng(20261219);
	model m;
	const int total = getenv("XA_OPS") ? atoi(getenv("XA_OPS")) : 1000000;
	const int batch = getenv("XA_BATCH") ? atoi(getenv("XA_BATCH")) : 2000;
	// Counts on the path of every change are checked at once; the whole tree
	// after each batch.
	auto counted = [&](unsigned long index) { return xa_test::check_path(&xa, index); };
	for (int op = 0; op < total; op++) {
		unsigned r = rng() % 100;
		unsigned long i = pick_index(rng);
		if (r < 36) {
			void *p = rng() % 2 ? obj(rng()) : xa_mk_value(rng() & 0x7fffffff);
			auto it = m.covering(i);
			if (it != m.m.end() && it->second.order && rng() % 2) {
				// Storing inside a multi-index entry: take it out first.
				ASSERT_EQ(xa_erase(&xa, i), it->second.p);
				ASSERT_EQ(counted(i), "");
				m.m.erase(it);
				it = m.m.end();
			}
			// Otherwise a store through any of its indices replaces the
			// whole entry, order and marks kept.
			void *old = xa_store(&xa, i, p, GFP_KERNEL);
			ASSERT_EQ(old, it == m.m.end() ? nullptr : it->second.p);
			ASSERT_EQ(counted(i), "") << "store " << i;
			if (it == m.m.end())
				m.m[i] = { p, 0, 0 };
			else
				it->second.p = p; // marks survive a replacement
		} else if (r < 70) {
			auto it = m.covering(i);
			if (it == m.m.end() && !m.m.empty() && rng() % 4) {
				// Erase something that exists.
				it = m.m.lower_bound(i);
				if (it == m.m.end())
					it = m.m.begin();
				i = it->first + (rng() % (1UL << it->second.order));
			}
			ASSERT_EQ(xa_erase(&xa, i), it == m.m.end() ? nullptr : it->second.p) << "erase " << i;
			ASSERT_EQ(counted(i), "") << "erase " << i;
			if (it != m.m.end())
				m.m.erase(it);
		} else if (r < 78) {
			// Multi-index store over a clear aligned range.
			unsigned order = 1 + rng() % (rng() % 4 ? 7 : 14);
			unsigned long first = (i >> order) << order;
			unsigned long last = first + ((1UL << order) - 1);
			if (last < first)
				continue;
			for (auto it = m.m.lower_bound(first); it != m.m.end() && it->first <= last;) {
				ASSERT_EQ(xa_erase(&xa, it->first), it->second.p);
				ASSERT_EQ(counted(it->first), "");
				it = m.m.erase(it);
			}
			if (auto it = m.covering(first); it != m.m.end()) {
				ASSERT_NE(xa_erase(&xa, it->first), nullptr);
				ASSERT_EQ(counted(it->first), "");
				m.m.erase(it);
			}
			void *p = rng() % 2 ? obj(rng()) : xa_mk_value(rng() & 0x7fffffff);
			XA_CURSOR_ORDER(xas, &xa, first, order);
			do {
				xas_lock(&xas);
				ASSERT_EQ(xas_find_conflict(&xas), nullptr);
				xas_set_order(&xas, first, order);
				xas_store(&xas, p);
				xas_unlock(&xas);
			} while (xas_nomem(&xas, GFP_KERNEL));
			ASSERT_EQ(xas_error(&xas), 0);
			ASSERT_EQ(counted(i), "") << "order " << order << " store at " << first;
			m.m[first] = { p, order, 0 };
		} else if (r < 94) {
			auto it = m.covering(i);
			if (it == m.m.end() && !m.m.empty()) {
				it = m.m.lower_bound(i);
				if (it == m.m.end())
					it = m.m.begin();
				i = it->first;
			}
			xa_mark_t mk = rng() % 3;
			if (rng() % 2) {
				xa_set_mark(&xa, i, mk);
				if (it != m.m.end())
					it->second.marks |= 1u << mk;
			} else {
				xa_clear_mark(&xa, i, mk);
				if (it != m.m.end())
					it->second.marks &= ~(1u << mk);
			}
			ASSERT_EQ(xa_get_mark(&xa, i, mk), it != m.m.end() && (it->second.marks >> mk & 1));
		} else {
			// Finds from a random start.
			unsigned long idx = i;
			void *e = xa_find(&xa, &idx, ~0UL, XA_PRESENT);
			auto it = m.covering(i);
			if (it == m.m.end())
				it = m.m.lower_bound(i);
			if (it == m.m.end()) {
				ASSERT_EQ(e, nullptr);
				ASSERT_EQ(idx, i);
			} else {
				ASSERT_EQ(e, it->second.p);
				ASSERT_EQ(idx, std::max(i, it->first));
			}
		}
		if (op % batch == batch - 1) {
			SCOPED_TRACE("op " + std::to_string(op) + " kind " + std::to_string(r) + " index " + std::to_string(i));
			verify(&xa, m, rng);
			if (HasFatalFailure())
				return;
			morva_test::rcu_barrier();
		}
		// Now and then empty the array completely.
		if (op % 100000 == 99999) {
			for (auto &e : m.m)
				ASSERT_EQ(xa_erase(&xa, e.first), e.second.p);
			m.m.clear();
			ASSERT_EQ(xa.xa_head, nullptr);
			ASSERT_EQ(nodes(), 0) << "shrinks back to an empty head";
			ASSERT_FALSE(xa_marked(&xa, XA_MARK_0) || xa_marked(&xa, XA_MARK_1) || xa_marked(&xa, XA_MARK_2));
		}
	}
}

TEST_F(XArray, ModelAllocating)
{
	xa_init_flags(&xa, XA_FLAGS_ALLOC1);
	std::mt19937 rng(7);
	std::map<u32, void *> m;
	for (int op = 0; op < 200000; op++) {
		unsigned r = rng() % 10;
		if (r < 5) {
			u32 lo = rng() % 3 ? 0 : rng() % 3000;
			u32 hi = lo + (rng() % 4 ? 5000 : 50);
			u32 id;
			void *p = rng() % 8 ? obj(rng()) : nullptr;
			int ret = xa_alloc(&xa, &id, p, XA_LIMIT(lo, hi), GFP_KERNEL);
			if (ret == 0)
				ASSERT_EQ(xa_test::check_path(&xa, id), "");
			// The model's lowest free ID in [max(lo,1), hi].
			u32 want = std::max(lo, 1u);
			for (auto it = m.lower_bound(want); it != m.end() && it->first == want; ++it)
				want++;
			if (want > hi) {
				ASSERT_EQ(ret, -EBUSY);
			} else {
				ASSERT_EQ(ret, 0);
				ASSERT_EQ(id, want);
				m[id] = p;
			}
		} else if (r < 9 && !m.empty()) {
			auto it = m.lower_bound(rng() % 6000);
			if (it == m.end())
				it = m.begin();
			ASSERT_EQ(xa_erase(&xa, it->first), it->second);
			ASSERT_EQ(xa_test::check_path(&xa, it->first), "");
			m.erase(it);
		} else {
			u32 i = rng() % 6000;
			ASSERT_EQ(xa_load(&xa, i), m.count(i) ? m[i] : nullptr);
		}
		if (op % 1000 == 999)
			ASSERT_EQ(xa_test::check(&xa), "");
	}
}

// ---------------------------------------------------------------------------
// Node lifetime under RCU.

TEST_F(XArray, ReaderInShrunkNodeSeesRetry)
{
	xa_store(&xa, 0, obj(1), GFP_KERNEL);
	xa_store(&xa, 1, obj(2), GFP_KERNEL);
	XA_CURSOR(xas, &xa, 0);
	rcu_read_lock();
	EXPECT_EQ(xas_load(&xas), obj(1));
	const xarray_node *leaf = xas.xa_node;
	ASSERT_NE(leaf, nullptr);
	// The writer shrinks the tree back into the head while we sit in the leaf.
	xa_erase(&xa, 1);
	EXPECT_EQ(xa.xa_head, obj(1));
	EXPECT_EQ(morva_test::rcu_callbacks_queued(), 1);
	EXPECT_EQ(xas_reload(&xas), XA_RETRY_ENTRY) << "the old leaf tells readers to restart";
	EXPECT_EQ(leaf->array, XA_RCU_FREE);
	EXPECT_TRUE(xas_retry(&xas, XA_RETRY_ENTRY));
	EXPECT_EQ(xas_load(&xas), obj(1));
	rcu_read_unlock();
	morva_test::rcu_barrier();
	EXPECT_EQ(morva_test::rcu_callbacks_queued(), 0);
}

TEST_F(XArray, DestroyedSubtreeHoldsRetryEntries)
{
	for (unsigned long i = 0; i < 300; i++)
		xa_store(&xa, i * 7, obj(i), GFP_KERNEL);
	XA_CURSOR(xas, &xa, 700);
	rcu_read_lock();
	EXPECT_EQ(xas_load(&xas), obj(100));
	xa_destroy(&xa);
	EXPECT_EQ(xas_reload(&xas), XA_RETRY_ENTRY);
	xas_reset(&xas);
	EXPECT_EQ(xas_load(&xas), nullptr);
	rcu_read_unlock();
}

// Readers on three CPUs walk and load while CPU 0 grows and shrinks the
// array; frees wait for grace periods, so ASan sees any reader touching a
// freed node, and the readers must meet retry entries along the way.
TEST_F(XArray, ConcurrentReadersOnBoard)
{
	board::machine mach;
	std::atomic<bool> stop{ false };
	std::atomic<long> retries{ 0 }, bad{ 0 };
	auto reader = [&](unsigned seed) {
		std::mt19937 rng(seed);
		while (!stop.load()) {
			rcu_read_lock();
			XA_CURSOR(xas, &xa, 0);
			void *e;
			xas_for_each(&xas, e, ~0UL)
			{
				if (xas_retry(&xas, e)) {
					retries++;
					continue;
				}
				if (e != obj((unsigned)xas.xa_index))
					bad++;
			}
			unsigned long i = rng() % 5000;
			XA_CURSOR(c, &xa, i);
			do {
				e = xas_load(&c);
				if (xa_is_retry(e))
					retries++;
			} while (xas_retry(&c, e));
			if (e && e != obj((unsigned)i))
				bad++;
			rcu_read_unlock();
			morva_test::quiescent_point();
		}
	};
	std::vector<board::task *> ts;
	for (int cpu = 1; cpu < 4; cpu++)
		ts.push_back(board::task_start(cpu, [&, cpu] { reader(cpu * 77); }));
	std::mt19937 rng(3);
	for (int round = 0; round < 300 && (round < 60 || retries.load() == 0); round++) {
		// Grow to three levels, then tear down to the head.
		for (int k = 0; k < 40; k++) {
			unsigned long i = rng() % 5000;
			xa_store(&xa, i, obj((unsigned)i), GFP_KERNEL);
		}
		xa_store(&xa, 0, obj(0), GFP_KERNEL);
		if (round % 2) {
			// Whole subtrees get retry entries.
			xa_destroy(&xa);
		} else {
			// Node by node, then the last leaf shrinks into the head.
			unsigned long index;
			void *entry;
			xa_for_each(&xa, index, entry)
			{
				if (index)
					xa_erase(&xa, index);
			}
		}
		morva_test::rcu_barrier();
	}
	stop = true;
	for (auto *t : ts)
		board::task_join(t);
	EXPECT_EQ(bad.load(), 0);
	EXPECT_GT(retries.load(), 0) << "readers met the retry entry";
}

} // namespace
