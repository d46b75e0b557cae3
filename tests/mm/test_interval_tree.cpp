// The file interval tree of areas: closed intervals, equal starts kept in
// insertion order, insert-after, removal, against a brute-force scan of
// random intervals.
#include <gtest/gtest.h>
#include <algorithm>
#include <random>
#include <vector>
#include "morva/mm.h"
#include "morva/interval_tree_mm.h"

namespace k = kernel;

namespace {

// Checks the file interval tree first on hand-made areas and then against a linear scan of random
// ones. An area covers the closed page range that starts at vm_pgoff, and its addresses serve just
// to give the length. The vector keeps its size after construction because the tree holds pointers
// to its elements. An element must be out of the tree before set() rewrites it, since the reset
// wipes the tree links stored inside it.
struct areas {
	std::vector<k::vm_area_struct> v;
	k::rb_root_cached root = RB_ROOT_CACHED;
	explicit areas(size_t n) : v(n) {}
	k::vm_area_struct *set(size_t i, unsigned long pgoff, unsigned long pages)
	{
		v[i] = {};
		v[i].vm_start = 0x100000;
		v[i].vm_end = 0x100000 + pages * 4096;
		v[i].vm_pgoff = pgoff;
		return &v[i];
	}
	std::vector<k::vm_area_struct *> query(unsigned long s, unsigned long l)
	{
		std::vector<k::vm_area_struct *> out;
		for (auto *n = k::vma_interval_tree_iter_first(&root, s, l); n; n = k::vma_interval_tree_iter_next(n, s, l))
			out.push_back(n);
		return out;
	}
};

TEST(IntervalTree, ClosedIntervalsAndEqualStarts)
{
	areas a(6);
	k::vm_area_struct *ends_at_10 = a.set(0, 5, 6);   // [5, 10]
	k::vm_area_struct *one_page = a.set(1, 20, 1);    // [20, 20]
	// These start together at page 12 but end at 13, 15 and 12, so neither length nor end explains
	// the order expected below.
	k::vm_area_struct *s1 = a.set(2, 12, 2), *s2 = a.set(3, 12, 4), *s3 = a.set(4, 12, 1);
	for (auto *n : {ends_at_10, one_page, s1, s2, s3})
		k::vma_interval_tree_insert(n, &a.root);
	EXPECT_EQ(a.query(10, 12), (std::vector<k::vm_area_struct *>{ends_at_10, s1, s2, s3}));
	EXPECT_EQ(a.query(20, 20), (std::vector<k::vm_area_struct *>{one_page}));
	EXPECT_EQ(a.query(16, 19), (std::vector<k::vm_area_struct *>{}));
	EXPECT_EQ(a.query(0, 4), (std::vector<k::vm_area_struct *>{}));
	EXPECT_EQ(a.query(21, ~0ul), (std::vector<k::vm_area_struct *>{}));
	// A copy placed right after its original comes next among equal starts.
	k::vm_area_struct *copy = a.set(5, 12, 3);
	k::vma_interval_tree_insert_after(copy, s1, &a.root);
	EXPECT_EQ(a.query(12, 12), (std::vector<k::vm_area_struct *>{s1, copy, s2, s3}));
	k::vma_interval_tree_remove(s1, &a.root);
	k::vma_interval_tree_remove(ends_at_10, &a.root);
	EXPECT_EQ(a.query(0, 100), (std::vector<k::vm_area_struct *>{copy, s2, s3, one_page}));
}

TEST(IntervalTree, AgainstBruteForce)
{
	std::mt19937 rng(139);
	constexpr size_t N = 400;
	areas a(N);
	std::vector<bool> in(N);
	for (int round = 0; round < 4000; round++) {
		size_t i = rng() % N;
		if (in[i]) {
			k::vma_interval_tree_remove(&a.v[i], &a.root);
			in[i] = false;
		} else {
			a.set(i, rng() % 1000, 1 + rng() % 50);
			k::vma_interval_tree_insert(&a.v[i], &a.root);
			in[i] = true;
		}
		unsigned long s = rng() % 1100, l = s + rng() % 60;
		std::vector<k::vm_area_struct *> got = a.query(s, l), want;
		for (size_t j = 0; j < N; j++) {
			// The last page is inclusive: 3 pages from 12 end at 14. A slot not yet set has zero
			// pages and its end wraps, but in[j] keeps it out.
			unsigned long js = a.v[j].vm_pgoff, jl = js + k::vma_pages(&a.v[j]) - 1;
			if (in[j] && js <= l && s <= jl)
				want.push_back(&a.v[j]);
		}
		// In increasing order of start (ties in any order here).
		for (size_t j = 1; j < got.size(); j++)
			ASSERT_LE(got[j - 1]->vm_pgoff, got[j]->vm_pgoff);
		// The scan yields areas by index and the tree by start, so both are sorted by address
		// before comparing.
		std::sort(got.begin(), got.end());
		std::sort(want.begin(), want.end());
		ASSERT_EQ(got, want) << round;
	}
}

} // namespace
