// Shared by the maple tree tests: fakes, a full invariant checker and an
// interval-map model.
#pragma once
#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>
#include "fakes/kmem_cache_fake.h"
#include "support/rcu.h"
#include "morva/maple_tree.h"

using kernel::maple_tree;
using kernel::ma_state;
using kernel::maple_node;
using kernel::maple_enode;
using kernel::maple_type;

// The maple tree is walked from the root and checked against its structural rules, while Model
// keeps the same kind of mapping in a plain sorted vector to compare with. Checker::run reads the
// height and flags and starts node, which recurses with the index range of each child, collects
// the leaf ranges in order and passes the largest gap upwards. tree_entries drops the NULL ranges,
// so its result can be compared with Model::r. MapleEnv sets up the node cache and counts live
// nodes from then on.
constexpr unsigned long MAXI = ~0UL;

// The shift keeps the low three bits clear, so a value cannot look like a tagged entry: 5 gives
// 40. Key 0 gives NULL, which is the same as storing nothing.
inline void *xv(unsigned long k) { return (void *)(k << 3); } // plain, 8-aligned values

struct Range {
	// Both ends are inclusive, so a single index has lo == hi.
	unsigned long lo, hi;
	void *v;
	bool operator==(const Range &o) const { return lo == o.lo && hi == o.hi && v == o.v; }
};

inline std::ostream &operator<<(std::ostream &os, const Range &r)
{
	return os << "[" << r.lo << "," << r.hi << "]=" << r.v;
}

// Non-NULL ranges, sorted, never overlapping.
struct Model {
	std::vector<Range> r;
	// Old ranges are cut around the new one. With [0,9]=A, storing B at 3 to 5 leaves [0,2]=A,
	// [3,5]=B and [6,9]=A. A NULL v only cuts the hole.
	void store(unsigned long lo, unsigned long hi, void *v)
	{
		std::vector<Range> out;
		for (auto &x : r) {
			if (x.hi < lo || x.lo > hi) {
				out.push_back(x);
				continue;
			}
			// The test also keeps lo - 1 from wrapping, since lo is above x.lo; the same holds for
			// hi + 1 below.
			if (x.lo < lo)
				out.push_back({ x.lo, lo - 1, x.v });
			if (x.hi > hi)
				out.push_back({ hi + 1, x.hi, x.v });
		}
		if (v)
			out.push_back({ lo, hi, v });
		std::sort(out.begin(), out.end(), [](const Range &a, const Range &b) { return a.lo < b.lo; });
		r = out;
	}
	// The pointer goes into r and is valid only until the next store, which replaces the contents.
	const Range *find(unsigned long i) const
	{
		for (auto &x : r)
			if (x.lo <= i && i <= x.hi)
				return &x;
		return nullptr;
	}
	void *load(unsigned long i) const
	{
		auto *x = find(i);
		return x ? x->v : nullptr;
	}
	bool any_in(unsigned long lo, unsigned long hi) const
	{
		for (auto &x : r)
			if (!(x.hi < lo || x.lo > hi))
				return true;
		return false;
	}
};

struct Checker {
	maple_tree *mt;
	unsigned int height;
	std::vector<Range> all; // every range, NULL ones too
	bool alloc;

	static unsigned long leaf_gap(maple_node *n, unsigned long min, unsigned long max)
	{
		unsigned long *p = kernel::ma_pivots(n, kernel::maple_leaf_64);
		void **s = kernel::ma_slots(n, kernel::maple_leaf_64);
		unsigned char end = kernel::ma_data_end(n, kernel::maple_leaf_64, p, max);
		unsigned long best = 0;
		for (unsigned i = 0; i <= end; i++) {
			if (s[i])
				continue;
			// A slot runs from one past the previous pivot to its own pivot; the last one ends at
			// the node's max.
			unsigned long lo = i ? p[i - 1] + 1 : min, hi = i < end ? p[i] : max;
			// The length of the full range would wrap to 0, so MAXI stands for it.
			unsigned long g = (lo == 0 && hi == MAXI) ? MAXI : hi - lo + 1;
			best = std::max(best, g);
		}
		return best;
	}

	// Returns the subtree's largest gap.
	unsigned long node(maple_enode *e, unsigned long min, unsigned long max, unsigned depth, maple_node *parent,
			   unsigned slot)
	{
		maple_node *n = kernel::mte_to_node(e);
		maple_type t = kernel::mte_node_type(e);
		unsigned long raw = (unsigned long)n->parent;
		EXPECT_EQ((unsigned long)n & 255, 0u);
		// A child stores its parent's address with its slot number shifted by 3 and the bits 6:
		// slot 5 adds 0x28 | 6 = 0x2e. The root stores the tree's address with bit 0 set.
		if (parent)
			EXPECT_EQ(raw, (unsigned long)parent | (slot << 3) | 6) << "parent link";
		else
			EXPECT_EQ(raw, (unsigned long)mt | 1) << "root parent";
		EXPECT_LE(depth, height);
		bool leaf = kernel::ma_is_leaf(t);
		if (leaf) {
			EXPECT_EQ(t, kernel::maple_leaf_64);
			EXPECT_EQ(depth, height) << "leaves at one depth";
		} else {
			EXPECT_EQ(t, alloc ? kernel::maple_arange_64 : kernel::maple_range_64);
		}
		unsigned long *p = kernel::ma_pivots(n, t);
		void **s = kernel::ma_slots(n, t);
		unsigned npiv = kernel::mt_pivots[t], nslots = kernel::mt_slots[t];
		unsigned char end = kernel::ma_data_end(n, t, p, max);
		EXPECT_LT(end, nslots);
		if (t == kernel::maple_arange_64)
			EXPECT_EQ(n->ma64.meta.end, end);
		else if (end < nslots - 1)
			EXPECT_EQ(n->mr64.meta.end, end) << "metadata end";
		unsigned long prev = min;
		unsigned long best = 0;
		for (unsigned i = 0; i <= end; i++) {
			unsigned long lo = i ? p[i - 1] + 1 : min, hi = i < end ? p[i] : max;
			if (i < npiv && i < end) {
				EXPECT_GE(p[i], prev) << "pivot ascending";
				EXPECT_LE(p[i], max);
				if (i)
					EXPECT_GT(p[i], p[i - 1]);
				prev = p[i];
			}
			EXPECT_LE(lo, hi);
			if (leaf) {
				all.push_back({ lo, hi, s[i] });
				if (i && !s[i])
					EXPECT_TRUE(s[i - 1] != nullptr) << "adjacent NULL slots";
			} else {
				EXPECT_TRUE(s[i] != nullptr);
				// EXPECT does not stop the walk, so this return keeps it from following a NULL
				// child.
				if (!s[i])
					return 0;
				unsigned long g = node((maple_enode *)s[i], lo, hi, depth + 1, n, i);
				if (alloc)
					EXPECT_EQ(n->ma64.gap[i], g) << "gap of slot " << i;
				best = std::max(best, g);
			}
		}
		if (end < npiv)
			EXPECT_EQ(p[end], max) << "last pivot is the node max";
		for (unsigned i = end + 1; i < npiv; i++)
			EXPECT_EQ(p[i], 0u) << "unused pivot";
		if (leaf) {
			// Only the last leaf may end in NULL. Elsewhere an empty range could continue in the
			// next leaf, and neither would show its full length.
			if (max != MAXI)
				EXPECT_TRUE(s[end] != nullptr) << "node ends in NULL";
			return leaf_gap(n, min, max);
		}
		if (alloc) {
			// Compares the gap at the recorded offset and not the offset itself, because several
			// slots may tie for the largest.
			EXPECT_EQ(n->ma64.gap[n->ma64.meta.gap], best) << "gap offset";
		}
		return best;
	}

	// Checks the whole tree and returns every range.
	std::vector<Range> run()
	{
		all.clear();
		height = kernel::mt_height(mt);
		alloc = mt->flags & MT_FLAGS_ALLOC_RANGE;
		EXPECT_LE(height, (unsigned)MAPLE_HEIGHT_MAX);
		void *root = mt->root;
		// Without a node the root is empty or a single entry, which covers index 0 only.
		if (!kernel::xa_is_node_entry(root)) {
			EXPECT_EQ(height, 0u);
			if (root)
				all.push_back({ 0, 0, root });
			return all;
		}
		EXPECT_GE(height, 1u);
		// Depth starts at 1, so that the depth of a leaf equals the tree's height.
		node(kernel::mte_safe_root(root), 0, MAXI, 1, nullptr, 0);
		return all;
	}
};

inline std::vector<Range> tree_entries(maple_tree *mt)
{
	Checker c{ mt, 0, {}, false };
	auto all = c.run();
	std::vector<Range> out;
	for (auto &x : all)
		if (x.v)
			out.push_back(x);
	return out;
}

inline void check_tree(maple_tree *mt)
{
	Checker c{ mt, 0, {}, false };
	c.run();
}

// A test fixture owning the node cache.
struct MapleEnv {
	static void init()
	{
		// Only the call that creates the cache takes the baseline; a later one would hide nodes
		// that are still live.
		if (!kernel::maple_node_cache) {
			kernel::maple_tree_init();
			// The node cache may be merged with another cache of the
			// same size and alignment (the pool workqueues'): only
			// objects allocated from here on are nodes.
			others() = fakes::kmem_cache_live(kernel::maple_node_cache);
		}
	}
	static long &others()
	{
		static long n;
		return n;
	}
	// With 12 objects live at init and 15 now, the result is 3.
	static long live() { return fakes::kmem_cache_live(kernel::maple_node_cache) - others(); }
};
