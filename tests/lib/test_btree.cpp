/*
 * Exercises a B+tree by checking exact node layouts, comparing random operations with an ordered
 * map, and forcing node allocations to fail. The fixture notes how many nodes are live before it
 * opens a tree, and after each test it empties the tree and expects the same count, so a leaked
 * node fails the test that leaked it. Layout checks read node memory directly: key words come
 * first, then the pointers, with pairs in descending key order. A test that limits allocations
 * must lift the limit before it needs nodes again.
 */
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <vector>
#include "fakes/kmem_cache_fake.h"
#include "morva/btree.h"
#include "morva/errno.h"

using namespace kernel;

namespace {

// Turns a number into a distinct, non-null value that is never dereferenced. V(0) is 4, not null,
// which matters because a null result means "not found" and a null slot ends the count in fill.
void *V(unsigned long n) { return reinterpret_cast<void *>(n * 4 + 4); }

// Owns one tree per test. TearDown empties it with the 32-bit geometry, so a test that uses wider
// keys has to empty head itself before it ends.
struct Tree : ::testing::Test {
	btree_anchor head{};
	void SetUp() override
	{
		// The node cache is global and outlives a single test, so it is created just once.
		if (!btree_cachep)
			btree_module_init();
		ASSERT_NE(btree_cachep, nullptr);
		// Taken before btree_init, so whatever the tree allocates from here on must be gone again
		// after btree_destroy.
		live0 = fakes::kmem_cache_live(btree_cachep);
		ASSERT_EQ(btree_init(&head), 0);
	}
	void TearDown() override
	{
		// Allocation failures are switched off first, in case a test stopped early with a limit in
		// force. The tree is then emptied before it is destroyed, and the live count is compared
		// last.
		fakes::kmem_cache_fail_after(-1);
		btree_grim_visitor(&head, &btree_geo32, 0, nullptr, nullptr);
		btree_destroy(&head);
		EXPECT_EQ(fakes::kmem_cache_live(btree_cachep), live0);
	}
	// Counts the used pairs of a node. They are packed from slot 0, so the first null pointer ends
	// them; the pointers start after the no_longs key words.
	int fill(unsigned long *node, const btree_geo &g)
	{
		int i = 0;
		while (i < g.no_pairs && node[g.no_longs + i])
			i++;
		return i;
	}
	long live0 = 0;
};

TEST_F(Tree, GeometriesFitOneNode)
{
	const btree_geo *gs[] = { &btree_geo32, &btree_geo64, &btree_geo128 };
	// Columns are key words, pairs per node and total key words; the last is the product of the
	// first two, such as 2 * 10 = 20.
	const int want[][3] = { { 1, 16, 16 }, { 2, 10, 20 }, { 4, 6, 24 } };
	for (int i = 0; i < 3; i++) {
		EXPECT_EQ(gs[i]->keylen, want[i][0]);
		EXPECT_EQ(gs[i]->no_pairs, want[i][1]);
		EXPECT_EQ(gs[i]->no_longs, want[i][2]);
		// Words are 4 bytes: (16 + 16) * 4 = 128 fills a node exactly, while the wider keys use
		// (20 + 10) * 4 = 120 and (24 + 6) * 4 = 120.
		EXPECT_LE((gs[i]->no_longs + gs[i]->no_pairs) * 4, 128);
	}
}

TEST_F(Tree, SeventeenthKeySplitsRootLeaf)
{
	for (unsigned long k = 1; k <= 16; k++) {
		ASSERT_EQ(btree_insert(&head, &btree_geo32, &k, V(k), GFP_KERNEL), 0);
		ASSERT_EQ(head.height, 1);
	}
	unsigned long k = 17;
	ASSERT_EQ(btree_insert(&head, &btree_geo32, &k, V(k), GFP_KERNEL), 0);
	ASSERT_EQ(head.height, 2);
	unsigned long *root = head.node;
	ASSERT_EQ(fill(root, btree_geo32), 2);
	// In an inner node the pointer slots hold child nodes instead of values.
	auto *l0 = reinterpret_cast<unsigned long *>(root[btree_geo32.no_longs]);
	auto *l1 = reinterpret_cast<unsigned long *>(root[btree_geo32.no_longs + 1]);
	int f0 = fill(l0, btree_geo32), f1 = fill(l1, btree_geo32);
	EXPECT_EQ(f0 + f1, 17);
	// A full leaf of 16 splits into halves of 8, and the new pair may land in either half.
	EXPECT_TRUE(f0 == 8 || f0 == 9) << f0;
	EXPECT_TRUE(f1 == 8 || f1 == 9) << f1;
	// Inner keys are lower bounds of their children, in descending order.
	EXPECT_GT(root[0], root[1]);
	// Keys descend within a node, so the last used slot is the child's smallest key and the
	// parent's key may not exceed it.
	EXPECT_LE(root[0], l0[f0 - 1]);
	EXPECT_LE(root[1], l1[f1 - 1]);
	for (unsigned long q = 1; q <= 17; q++)
		EXPECT_EQ(btree_lookup(&head, &btree_geo32, &q), V(q));
}

TEST_F(Tree, SmallerKeyLowersBoundsWithoutNewLevel)
{
	for (unsigned long k = 100; k < 140; k++)
		ASSERT_EQ(btree_insert(&head, &btree_geo32, &k, V(k), GFP_KERNEL), 0);
	int h = head.height;
	ASSERT_GE(h, 2);
	unsigned long k = 5;
	ASSERT_EQ(btree_insert(&head, &btree_geo32, &k, V(k), GFP_KERNEL), 0);
	EXPECT_EQ(head.height, h);
	unsigned long *root = head.node;
	// The root's last key bounds the smallest subtree. It must drop to 5, or a lookup of 5 would
	// fall below each bound and find no child to enter.
	EXPECT_EQ(root[fill(root, btree_geo32) - 1], 5u);
	EXPECT_EQ(btree_lookup(&head, &btree_geo32, &k), V(5));
}

// On this little-endian system a 64-bit key's low half is word 0, so the
// tree orders 64-bit keys by low half first.
TEST_F(Tree, SixtyFourBitKeysOrderByLowHalfFirst)
{
	// As numbers a is greater than b, but its low word is 1 against 2, so the tree must treat b as
	// the last key.
	unsigned long long a = (5ULL << 32) | 1; // high larger, low smaller
	unsigned long long b = 2;
	unsigned long ka[2], kb[2];
	memcpy(ka, &a, 8);
	memcpy(kb, &b, 8);
	ASSERT_EQ(btree_insert(&head, &btree_geo64, ka, V(1), GFP_KERNEL), 0);
	ASSERT_EQ(btree_insert(&head, &btree_geo64, kb, V(2), GFP_KERNEL), 0);
	unsigned long last[2];
	EXPECT_EQ(btree_last(&head, &btree_geo64, last), V(2));
	EXPECT_EQ(memcmp(last, kb, 8), 0);
	// btree_get_prev reads the key from last and overwrites it with the one it found, so repeated
	// calls walk down the tree.
	EXPECT_EQ(btree_get_prev(&head, &btree_geo64, last), V(1));
	EXPECT_EQ(memcmp(last, ka, 8), 0);
	EXPECT_EQ(btree_get_prev(&head, &btree_geo64, last), nullptr);

	// Static, so that the lambda can reach it without a capture; a capturing lambda would not
	// convert to the plain function pointer needed below.
	static std::vector<unsigned long long> seen;
	seen.clear();
	auto cb = [](void *, unsigned long, unsigned long long key, size_t) { seen.push_back(key); };
	// The conversion to a pointer needs its own variable, because a lambda object cannot be cast
	// straight to void *.
	void (*fn)(void *, unsigned long, unsigned long long, size_t) = cb;
	EXPECT_EQ(btree_visitor(&head, &btree_geo64, 0, visitor64, reinterpret_cast<void *>(fn)), 2u);
	EXPECT_EQ(seen, (std::vector<unsigned long long>{ b, a }));
	// Emptied here with the geometry it was built with, since TearDown assumes 32-bit keys.
	btree_grim_visitor(&head, &btree_geo64, 0, nullptr, nullptr);
}

TEST_F(Tree, PrevEdgesAndUpdate)
{
	unsigned long zero = 0, k = 10;
	EXPECT_EQ(btree_get_prev(&head, &btree_geo32, &k), nullptr);
	for (unsigned long i = 10; i <= 50; i += 10)
		ASSERT_EQ(btree_insert(&head, &btree_geo32, &i, V(i), GFP_KERNEL), 0);
	EXPECT_EQ(btree_get_prev(&head, &btree_geo32, &zero), nullptr);
	k = 10;
	// The search is strictly below the given key, so the smallest key has no predecessor.
	EXPECT_EQ(btree_get_prev(&head, &btree_geo32, &k), nullptr);
	k = 35;
	// The starting key need not be present: from 35 the walk finds 30 and stores it in k, which
	// the update below then uses.
	EXPECT_EQ(btree_get_prev(&head, &btree_geo32, &k), V(30));
	EXPECT_EQ(k, 30u);
	EXPECT_EQ(btree_update(&head, &btree_geo32, &k, V(99)), 0);
	EXPECT_EQ(btree_lookup(&head, &btree_geo32, &k), V(99));
	k = 31;
	// Updating an absent key reports an error instead of inserting it.
	EXPECT_EQ(btree_update(&head, &btree_geo32, &k, V(1)), -ENOENT);
	EXPECT_EQ(btree_remove(&head, &btree_geo32, &k), nullptr);
}

TEST_F(Tree, RemovingLastPairEmptiesTree)
{
	for (unsigned long k = 1; k <= 40; k++)
		ASSERT_EQ(btree_insert(&head, &btree_geo32, &k, V(k), GFP_KERNEL), 0);
	for (unsigned long k = 1; k <= 40; k++)
		ASSERT_EQ(btree_remove(&head, &btree_geo32, &k), V(k));
	// Removing the final pair must free the root as well and return the anchor to its empty state,
	// with no node left over.
	EXPECT_EQ(head.node, nullptr);
	EXPECT_EQ(head.height, 0);
	EXPECT_EQ(fakes::kmem_cache_live(btree_cachep), live0);
	unsigned long k = 1;
	EXPECT_EQ(btree_remove(&head, &btree_geo32, &k), nullptr);
}

TEST_F(Tree, UnderfilledLeafMergesOnlyWhenNeighboursFit)
{
	for (unsigned long k = 1; k <= 17; k++)
		ASSERT_EQ(btree_insert(&head, &btree_geo32, &k, V(k), GFP_KERNEL), 0);
	ASSERT_EQ(head.height, 2);
	// Leaves of 8 and 9: dropping one under 8 still leaves 7 + 9 = 16, which fits.
	unsigned long k = 17;
	ASSERT_EQ(btree_remove(&head, &btree_geo32, &k), V(17));
	k = 16;
	ASSERT_EQ(btree_remove(&head, &btree_geo32, &k), V(16));
	// The upper leaf held 9..17, so losing 17 and 16 leaves it 7 pairs, under the half of 8.
	// Together with 8 in the lower leaf that is 15, which fits one node, and the extra level
	// disappears.
	EXPECT_EQ(head.height, 1);
	EXPECT_EQ(fill(head.node, btree_geo32), 15);

	// Leaves 9..23 (15 pairs, position 0) and 1..8 (position 1): the small
	// leaf stays under-filled until its remainder fits beside its neighbour.
	btree_grim_visitor(&head, &btree_geo32, 0, nullptr, nullptr);
	for (unsigned long q = 1; q <= 23; q++)
		ASSERT_EQ(btree_insert(&head, &btree_geo32, &q, V(q), GFP_KERNEL), 0);
	ASSERT_EQ(head.height, 2);
	ASSERT_EQ(fill(head.node, btree_geo32), 2);
	// Word 16 is the first pointer slot after the 16 key words, so 16 and 17 are children 0 and 1.
	auto *big = reinterpret_cast<unsigned long *>(head.node[16]);
	auto *small = reinterpret_cast<unsigned long *>(head.node[17]);
	ASSERT_EQ(fill(big, btree_geo32), 15);
	ASSERT_EQ(fill(small, btree_geo32), 8);
	// The small leaf shrinks from 7 pairs to 2. Even 2 + 15 = 17 is one too many for a node of 16,
	// so no step may merge.
	for (unsigned long q = 1; q <= 6; q++) {
		ASSERT_EQ(btree_remove(&head, &btree_geo32, &q), V(q));
		ASSERT_EQ(head.height, 2) << "merged with " << 8 - q << " + 15 pairs";
		EXPECT_EQ(fill(small, btree_geo32), int(8 - q));
	}
	// Now 1 + 15 = 16 fits exactly and the merge happens. From here the pairs are read through
	// head.node, because one of the two leaves has been freed.
	k = 7;
	ASSERT_EQ(btree_remove(&head, &btree_geo32, &k), V(7));
	EXPECT_EQ(head.height, 1);
	EXPECT_EQ(fill(head.node, btree_geo32), 16);
	for (unsigned long q = 8; q <= 23; q++)
		EXPECT_EQ(btree_lookup(&head, &btree_geo32, &q), V(q));
}

// Only a caller that cannot sleep sees -ENOMEM: a sleeping allocation from
// the node pool waits for memory instead of failing.
TEST_F(Tree, FailedSplitLeavesTreeValid)
{
	for (unsigned long k = 1; k <= 16; k++)
		ASSERT_EQ(btree_insert(&head, &btree_geo32, &k, V(k), GFP_KERNEL), 0);
	unsigned long k = 17;
	// n = 0: the new leaf cannot be had; n = 1: the new root cannot.
	for (long n = 0; n < 2; n++) {
		// Lets n more allocations succeed before failing. With n = 1 the new leaf is obtained but
		// unused; if it were not given back, TearDown's live count would show it.
		fakes::kmem_cache_fail_after(n);
		EXPECT_EQ(btree_insert(&head, &btree_geo32, &k, V(k), GFP_ATOMIC), -ENOMEM);
		EXPECT_EQ(head.height, 1);
		// Lifted inside the loop, so the limit covers just the one insert under test.
		fakes::kmem_cache_fail_after(-1);
		for (unsigned long q = 1; q <= 16; q++)
			ASSERT_EQ(btree_lookup(&head, &btree_geo32, &q), V(q));
		EXPECT_EQ(btree_lookup(&head, &btree_geo32, &k), nullptr);
	}
	EXPECT_EQ(btree_insert(&head, &btree_geo32, &k, V(k), GFP_KERNEL), 0);
	EXPECT_EQ(btree_lookup(&head, &btree_geo32, &k), V(k));
}

// Random operations against an ordered map, for every key width.
TEST_F(Tree, MatchesModel)
{
	const btree_geo *gs[] = { &btree_geo32, &btree_geo64, &btree_geo128 };
	// A fixed seed repeats the same operations on every run.
	std::mt19937 rng(14);
	for (const btree_geo *cg : gs) {
		auto *g = const_cast<btree_geo *>(cg);
		using Key = std::vector<unsigned long>;
		// Vectors compare word by word from index 0, the same order as the tree, so lower_bound
		// and the reverse walk below can be compared directly.
		std::map<Key, void *> model;
		auto rkey = [&] {
			Key k(g->keylen);
			for (auto &w : k)
				w = rng() % 4 == 0 ? rng() : rng() % 64; // dense and sparse words
			return k;
		};
		for (int op = 0; op < 6000; op++) {
			Key k = rkey();
			// The tree works on copies, so the key used for the model cannot be changed by a call.
			Key kc = k;
			if (rng() % 3) {
				// Keys already present are skipped, so this test never inserts a duplicate.
				if (model.count(k))
					continue;
				void *v = V(op + 1);
				ASSERT_EQ(btree_insert(&head, g, kc.data(), v, GFP_KERNEL), 0);
				model[k] = v;
			} else {
				// A random key is rarely present when keys are wide, so most removals take the
				// next key at or above it to make the tree shrink as well.
				auto it = model.lower_bound(k);
				if (it == model.end() || rng() % 4 == 0) {
					// Removing the random key itself also covers absent keys, where the expected
					// result is null.
					void *want = model.count(k) ? model[k] : nullptr;
					ASSERT_EQ(btree_remove(&head, g, kc.data()), want);
					model.erase(k);
				} else {
					Key ek = it->first;
					ASSERT_EQ(btree_remove(&head, g, ek.data()), it->second);
					model.erase(it);
				}
			}
			if (op % 500 == 0) {
				for (auto &[mk, mv] : model) {
					Key c = mk;
					ASSERT_EQ(btree_lookup(&head, g, c.data()), mv);
				}
			}
		}
		// Walk down with get_prev from the last key: every key, descending.
		unsigned long cur[4];
		size_t n = 0;
		void *v = btree_last(&head, g, cur);
		for (auto it = model.rbegin(); it != model.rend(); ++it, n++) {
			ASSERT_EQ(v, it->second);
			ASSERT_TRUE(std::equal(it->first.begin(), it->first.end(), cur));
			v = btree_get_prev(&head, g, cur);
		}
		EXPECT_EQ(v, nullptr);
		EXPECT_EQ(btree_visitor(&head, g, 0, nullptr, nullptr), model.size());
		// The plain visitor counts and leaves the tree alone, while this one also frees the nodes.
		// That lets the next geometry start from an empty head.
		EXPECT_EQ(btree_grim_visitor(&head, g, 0, nullptr, nullptr), model.size());
		EXPECT_EQ(head.node, nullptr);
		EXPECT_EQ(fakes::kmem_cache_live(btree_cachep), live0);
	}
}

TEST_F(Tree, MergeMovesEveryPair)
{
	btree_anchor victim{};
	ASSERT_EQ(btree_init(&victim), 0);
	for (unsigned long k = 0; k < 60; k++) {
		// Odd keys go into head and even ones into victim, so the merge has to interleave them
		// across the whole range 1..120.
		unsigned long kk = k * 2 + 1, vk = k * 2 + 2;
		ASSERT_EQ(btree_insert(&head, &btree_geo32, &kk, V(kk), GFP_KERNEL), 0);
		ASSERT_EQ(btree_insert(&victim, &btree_geo32, &vk, V(vk), GFP_KERNEL), 0);
	}
	ASSERT_EQ(btree_merge(&head, &victim, &btree_geo32, GFP_KERNEL), 0);
	EXPECT_EQ(victim.node, nullptr);
	for (unsigned long k = 1; k <= 120; k++)
		ASSERT_EQ(btree_lookup(&head, &btree_geo32, &k), V(k));
	// An empty target takes the victim over whole.
	btree_anchor empty{};
	ASSERT_EQ(btree_init(&empty), 0);
	// Remembered to show that the same root node is handed over, with no pairs copied.
	unsigned long *root = head.node;
	ASSERT_EQ(btree_merge(&empty, &head, &btree_geo32, GFP_KERNEL), 0);
	EXPECT_EQ(empty.node, root);
	EXPECT_EQ(head.node, nullptr);
	EXPECT_EQ(btree_grim_visitor(&empty, &btree_geo32, 0, nullptr, nullptr), 120u);
	// head gave its nodes away and is left for TearDown; the two local trees must be destroyed
	// here, or their memory would outlive the test.
	btree_destroy(&empty);
	btree_destroy(&victim);
}

// A merge that runs out of nodes stops with the pair it could not move
// still in the victim; nothing is lost.
TEST_F(Tree, FailedMergeKeepsUnmovedPairs)
{
	btree_anchor victim{};
	ASSERT_EQ(btree_init(&victim), 0);
	// Sixteen pairs fill the root leaf, so the very first pair moved from the victim needs a split
	// and runs into the allocation limit.
	for (unsigned long k = 1; k <= 16; k++)
		ASSERT_EQ(btree_insert(&head, &btree_geo32, &k, V(k), GFP_KERNEL), 0);
	for (unsigned long k = 101; k <= 105; k++)
		ASSERT_EQ(btree_insert(&victim, &btree_geo32, &k, V(k), GFP_KERNEL), 0);
	fakes::kmem_cache_fail_after(0);
	EXPECT_EQ(btree_merge(&head, &victim, &btree_geo32, GFP_ATOMIC), -ENOMEM);
	fakes::kmem_cache_fail_after(-1);
	for (unsigned long k = 101; k <= 105; k++) {
		unsigned long kk = k;
		bool in_target = btree_lookup(&head, &btree_geo32, &kk) == V(k);
		bool in_victim = btree_lookup(&victim, &btree_geo32, &kk) == V(k);
		// Exactly one tree must hold each pair: both would mean a duplicate, neither a loss.
		EXPECT_NE(in_target, in_victim) << k;
	}
	// The 16 original pairs and the victim's 5 make 21, wherever the merge stopped.
	EXPECT_EQ(btree_visitor(&victim, &btree_geo32, 0, nullptr, nullptr) +
			  btree_visitor(&head, &btree_geo32, 0, nullptr, nullptr),
		  21u);
	// The failed merge left both trees usable, so calling it again once memory is available moves
	// the rest.
	ASSERT_EQ(btree_merge(&head, &victim, &btree_geo32, GFP_KERNEL), 0);
	EXPECT_EQ(btree_visitor(&head, &btree_geo32, 0, nullptr, nullptr), 21u);
	btree_destroy(&victim);
}

} // namespace
