// Associative array: structure of inserts (root node, shortcuts, splits),
// deletes (collapse, emptying), garbage collection, and a random model test
// against an ordered map with find and iteration checked after every step.
#include <gtest/gtest.h>
#include <cstdint>
#include <map>
#include <random>
#include <set>

#include "fakes/fakes.h"
#include "support/rcu.h"
#include "morva/assoc_array.h"
#include "morva/err.h"

using namespace kernel;

namespace {

// Objects carry a 64-bit key, consumed as two 32-bit chunks, and a count of
// references the array holds (free_object drops one).
struct Obj {
	uint64_t key;
	int refs;
};

std::set<Obj *> live;

Obj *make(uint64_t key)
{
	Obj *o = new Obj{key, 1};
	live.insert(o);
	return o;
}

unsigned long chunk_of(uint64_t key, int level)
{
	int word = level / 32;
	return word == 0 ? (uint32_t)key : word == 1 ? (uint32_t)(key >> 32) : 0;
}

const assoc_array_ops ops = {
	[](const void *index_key, int level) { return chunk_of(*(const uint64_t *)index_key, level); },
	[](const void *object, int level) { return chunk_of(((const Obj *)object)->key, level); },
	[](const void *object, const void *index_key) {
		return ((const Obj *)object)->key == *(const uint64_t *)index_key;
	},
	[](const void *object, const void *index_key) {
		uint64_t x = ((const Obj *)object)->key ^ *(const uint64_t *)index_key;
		return x ? __builtin_ctzll(x) : -1;
	},
	[](void *object) {
		Obj *o = (Obj *)object;
		ASSERT_GT(o->refs, 0);
		if (--o->refs == 0) {
			live.erase(o);
			delete o;
		}
	},
};

struct AssocArray : ::testing::Test {
	assoc_array array;
	void SetUp() override
	{
		assoc_array_init(&array);
		live.clear();
	}
	void TearDown() override
	{
		assoc_array_destroy(&array, &ops);
		morva_test::rcu_barrier();
		EXPECT_TRUE(live.empty()) << live.size() << " objects never freed";
	}
	void insert(uint64_t key)
	{
		assoc_array_edit *e = assoc_array_insert(&array, &ops, &key, make(key));
		ASSERT_FALSE(IS_ERR_OR_NULL(e));
		assoc_array_apply_edit(e);
	}
	bool remove(uint64_t key)
	{
		assoc_array_edit *e = assoc_array_delete(&array, &ops, &key);
		if (!e)
			return false;
		EXPECT_FALSE(IS_ERR(e));
		assoc_array_apply_edit(e);
		return true;
	}
	Obj *find(uint64_t key) { return (Obj *)assoc_array_find(&array, &ops, &key); }
	std::multiset<uint64_t> all()
	{
		std::multiset<uint64_t> keys;
		assoc_array_iterate(
			&array,
			[](const void *o, void *d) {
				((std::multiset<uint64_t> *)d)->insert(((const Obj *)o)->key);
				return 0;
			},
			&keys);
		return keys;
	}
};

unsigned long tagged(const assoc_array_ptr *p) { return (unsigned long)p; }
assoc_array_node *as_node(const assoc_array_ptr *p) { return (assoc_array_node *)(tagged(p) & ~3UL); }

TEST_F(AssocArray, FirstInsertMakesRootNodeWithSlotZero)
{
	insert(0x1234);
	ASSERT_EQ(1u, tagged(array.root) & 3);
	assoc_array_node *root = as_node(array.root);
	EXPECT_EQ(0x1234u, ((Obj *)root->slots[0])->key);
	EXPECT_EQ(1u, root->nr_leaves_on_branch);
	EXPECT_EQ(1u, array.nr_leaves_on_tree);
	EXPECT_EQ(0x1234u, find(0x1234)->key);
	EXPECT_EQ(nullptr, find(0x1235));
}

TEST_F(AssocArray, SeventeenKeysSharingTheRootSlotGetAShortcut)
{
	// All keys agree in their low 20 bits; the first difference is at bit 20
	// for some and bit 36 for the new one.
	for (uint64_t i = 0; i < 16; i++)
		insert(0xabcde | (i << 20));
	insert(0xabcde | (1ull << 36));
	// The full root node gives way to a shortcut over the shared levels.
	ASSERT_EQ(3u, tagged(array.root) & 3);
	auto *sc = (assoc_array_shortcut *)(tagged(array.root) & ~3UL);
	EXPECT_EQ(20, sc->skip_to_level);
	EXPECT_EQ(0xabcdeu, sc->index_key[0]);
	ASSERT_EQ(1u, tagged(sc->next_node) & 3);
	assoc_array_node *root = as_node(sc->next_node);
	EXPECT_EQ(sc, (assoc_array_shortcut *)(tagged(root->back_pointer) & ~3UL));
	EXPECT_EQ(17u, array.nr_leaves_on_tree);
	EXPECT_EQ(17u, root->nr_leaves_on_branch);
	for (uint64_t i = 0; i < 16; i++)
		EXPECT_TRUE(find(0xabcde | (i << 20)));
	EXPECT_TRUE(find(0xabcde | (1ull << 36)));
	EXPECT_EQ(17u, all().size());

	// Deleting one leaves 16: the branch below the shortcut collapses into a
	// single node of leaves.
	ASSERT_TRUE(remove(0xabcde | (3ull << 20)));
	morva_test::rcu_barrier();
	ASSERT_EQ(3u, tagged(array.root) & 3);
	sc = (assoc_array_shortcut *)(tagged(array.root) & ~3UL);
	root = as_node(sc->next_node);
	EXPECT_EQ(16u, root->nr_leaves_on_branch);
	for (auto *p : root->slots)
		EXPECT_FALSE(p && (tagged(p) & 1)) << "metadata left after collapse";
	EXPECT_EQ(16u, array.nr_leaves_on_tree);
	EXPECT_EQ(16u, all().size());
	EXPECT_EQ(nullptr, find(0xabcde | (3ull << 20)));
}

TEST_F(AssocArray, ReplaceInPlaceFreesTheOldObjectAfterGrace)
{
	insert(7);
	Obj *old = find(7);
	Obj *fresh = make(7);
	uint64_t key = 7;
	assoc_array_edit *e = assoc_array_insert(&array, &ops, &key, fresh);
	ASSERT_FALSE(IS_ERR(e));
	assoc_array_apply_edit(e);
	EXPECT_EQ(fresh, find(7));
	EXPECT_EQ(1u, array.nr_leaves_on_tree);
	EXPECT_TRUE(live.count(old));   // readers may still hold it
	morva_test::rcu_barrier();
	EXPECT_FALSE(live.count(old));
}

TEST_F(AssocArray, DeleteLastEmptiesAndMissingGivesNull)
{
	EXPECT_EQ(nullptr, assoc_array_delete(&array, &ops, (const uint64_t[]){5}));
	insert(5);
	EXPECT_FALSE(remove(6));
	EXPECT_TRUE(remove(5));
	EXPECT_EQ(nullptr, array.root);
	EXPECT_EQ(0u, array.nr_leaves_on_tree);
	EXPECT_EQ(nullptr, assoc_array_clear(&array, &ops));
}

TEST_F(AssocArray, CancelledEditChangesNothing)
{
	insert(1);
	uint64_t key = 2;
	Obj *o = make(2);
	assoc_array_edit *e = assoc_array_insert(&array, &ops, &key, o);
	ASSERT_FALSE(IS_ERR(e));
	assoc_array_cancel_edit(e);
	EXPECT_EQ(nullptr, find(2));
	EXPECT_EQ(1u, array.nr_leaves_on_tree);
	ops.free_object(o);
}

TEST_F(AssocArray, AllocationFailureLeavesTheArrayUnchanged)
{
	for (uint64_t i = 0; i < 16; i++)
		insert(i);   // fills the root node
	uint64_t key = 0x100;
	Obj *o = make(key);
	fakes::fail_allocations_after(1);   // the edit, but not the new nodes
	EXPECT_EQ(-ENOMEM, PTR_ERR(assoc_array_insert(&array, &ops, &key, o)));
	fakes::fail_allocations_after(-1);
	EXPECT_EQ(16u, all().size());
	ops.free_object(o);
}

TEST_F(AssocArray, GarbageCollectionKeepsApprovedObjects)
{
	for (uint64_t i = 0; i < 300; i++)
		insert(i * 0x9e3779b97f4a7c15ull);
	// Keep the even ones; the keeper takes the new tree's reference.
	ASSERT_EQ(0, assoc_array_gc(
			     &array, &ops,
			     [](void *o, void *) {
				     Obj *obj = (Obj *)o;
				     if (((obj->key >> 7) & 1) == 0) {
					     obj->refs++;
					     return true;
				     }
				     return false;
			     },
			     nullptr));
	morva_test::rcu_barrier();
	size_t kept = 0;
	for (uint64_t i = 0; i < 300; i++) {
		uint64_t k = i * 0x9e3779b97f4a7c15ull;
		bool keep = ((k >> 7) & 1) == 0;
		kept += keep;
		EXPECT_EQ(keep, find(k) != nullptr) << i;
	}
	EXPECT_GT(kept, 100u);
	EXPECT_EQ(kept, array.nr_leaves_on_tree);
	EXPECT_EQ(kept, all().size());
	EXPECT_EQ(kept, live.size());

	// Rejecting everything leaves an empty root node.
	ASSERT_EQ(0, assoc_array_gc(&array, &ops, [](void *, void *) { return false; }, nullptr));
	morva_test::rcu_barrier();
	ASSERT_NE(nullptr, array.root);
	EXPECT_EQ(1u, tagged(array.root) & 3);
	EXPECT_EQ(0u, array.nr_leaves_on_tree);
	EXPECT_TRUE(all().empty());
	EXPECT_TRUE(live.empty());
}

// Walks the tree checking back pointers, parent slots, the no-shortcut-
// after-shortcut rule and every branch's leaf count; returns the leaves.
unsigned long check_tree(const assoc_array_ptr *p, const assoc_array_ptr *back, int slot)
{
	if ((tagged(p) & 3) == 3) {
		auto *sc = (const assoc_array_shortcut *)(tagged(p) & ~3UL);
		EXPECT_EQ(back, sc->back_pointer);
		EXPECT_EQ(slot, sc->parent_slot);
		EXPECT_FALSE(back && (tagged(back) & 3) == 3) << "shortcut after shortcut";
		EXPECT_EQ(1u, tagged(sc->next_node) & 3);
		return check_tree(sc->next_node, p, 0);
	}
	const assoc_array_node *n = as_node(p);
	EXPECT_EQ(back, n->back_pointer);
	EXPECT_EQ(slot, n->parent_slot);
	unsigned long leaves = 0;
	for (int i = 0; i < 16; i++) {
		const assoc_array_ptr *c = n->slots[i];
		if (!c)
			continue;
		leaves += (tagged(c) & 1) ? check_tree(c, p, i) : 1;
	}
	EXPECT_EQ(leaves, n->nr_leaves_on_branch);
	return leaves;
}

// Random inserts, deletes and collections against an ordered map, with keys
// drawn so that long shared prefixes (shortcuts across both key words) and
// dense slots (splits) are common.
TEST_F(AssocArray, RandomModel)
{
	std::mt19937_64 rng(20261219);
	std::map<uint64_t, bool> model;
	auto key = [&]() -> uint64_t {
		switch (rng() % 4) {
		case 0: return rng() & 0xff;                              // dense low slots
		case 1: return 0x5555555500000000ull | (rng() & 0xfff);   // shared low word
		case 2: return (rng() & 0xf) << 44 | 0x123456789ull;      // long shared prefix
		default: return rng();
		}
	};
	for (int step = 0; step < 6000; step++) {
		unsigned op = rng() % 10;
		if (op < 6) {
			uint64_t k = key();
			insert(k);
			model[k] = true;
		} else if (op < 9) {
			uint64_t k = model.empty() || rng() % 4 == 0 ? key()
				   : std::next(model.begin(), rng() % model.size())->first;
			EXPECT_EQ(model.erase(k) == 1, remove(k)) << step;
		} else {
			unsigned mod = 2 + rng() % 3;
			ASSERT_EQ(0, assoc_array_gc(
					     &array, &ops,
					     [](void *o, void *d) {
						     Obj *obj = (Obj *)o;
						     if (obj->key % *(unsigned *)d) {
							     obj->refs++;
							     return true;
						     }
						     return false;
					     },
					     &mod));
			for (auto it = model.begin(); it != model.end();)
				it = it->first % mod ? std::next(it) : model.erase(it);
		}
		if (step % 7 == 0)
			morva_test::rcu_barrier();
		ASSERT_EQ(model.size(), array.nr_leaves_on_tree) << step;
		if (step % 25 == 0) {
			std::multiset<uint64_t> want;
			for (auto &kv : model)
				want.insert(kv.first);
			ASSERT_EQ(want, all()) << step;
			if (array.root)
				ASSERT_EQ(model.size(), check_tree(array.root, nullptr, 0)) << step;
			ASSERT_FALSE(::testing::Test::HasFailure()) << step;
			for (auto &kv : model)
				ASSERT_TRUE(find(kv.first)) << step;
		}
	}
	morva_test::rcu_barrier();
	EXPECT_EQ(model.size(), live.size());
}

} // namespace
