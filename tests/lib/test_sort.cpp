// Heap sort against a reference sort, list_sort stability, bsearch,
// union-find and the exception-table helpers.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>
#include "morva/bsearch.h"
#include "morva/extable.h"
#include "morva/list_sort.h"
#include "morva/sort.h"
#include "morva/union_find.h"

using namespace kernel;

namespace {

size_t g_size;
// Counts calls of cmp_bytes_r. A test that relies on it resets it first, since the other sort test
// raises it too.
int calls;
int cmp_bytes(const void *a, const void *b) { return std::memcmp(a, b, g_size); }
// Compares as unsigned bytes. The element size arrives through priv, which must point to a size_t
// that lives as long as the sort.
int cmp_bytes_r(const void *a, const void *b, const void *priv)
{
	calls++;
	return std::memcmp(a, b, *(const size_t *)priv);
}
// Exchanges two elements through a temporary copy, for any size. The elements must not overlap, as
// memcpy requires.
void swap_custom(void *a, void *b, int size)
{
	std::vector<char> t((char *)a, (char *)a + size);
	std::memcpy(a, b, size);
	std::memcpy(b, t.data(), size);
}
void swap_custom_r(void *a, void *b, int size, const void *) { swap_custom(a, b, size); }

TEST(Sort, AgreesWithReferenceForEverySizeAndSwap)
{
	std::mt19937 rng(42);
	for (size_t size = 1; size <= 32; size++) {
		// A null swap function leaves the choice of method to the sort.
		std::vector<swap_r_func_t> swaps = {nullptr, SWAP_BYTES, swap_custom_r};
		// Swapping by 32-bit words moves four bytes at a time, so it is tried only for sizes 4, 8,
		// up to 32.
		if (size % 4 == 0)
			swaps.push_back(SWAP_WORDS_32);
		for (auto swapf : swaps) {
			for (size_t num : {0, 1, 2, 3, 4, 5, 17, 100, 257}) {
				// +1: a misaligned base must work for every swap width.
				std::vector<char> buf(num * size + 1);
				for (auto &c : buf)
					c = (char)(rng() % 4); // many equal elements
				char *base = buf.data() + 1;
				std::vector<std::string> ref;
				for (size_t i = 0; i < num; i++)
					ref.emplace_back(base + i * size, size);
				// Both sorts order by memcmp, so elements that compare equal are identical byte
				// for byte. The sorted result is therefore unique, and a sort that is not stable
				// can still be compared exactly.
				std::sort(ref.begin(), ref.end(), [](const std::string &a, const std::string &b) {
					return std::memcmp(a.data(), b.data(), a.size()) < 0;
				});
				sort_r(base, num, size, cmp_bytes_r, swapf, &size);
				for (size_t i = 0; i < num; i++)
					ASSERT_EQ(std::string(base + i * size, size), ref[i])
						<< "size " << size << " num " << num;
			}
		}
	}
}

TEST(Sort, TwoArgumentAdapterAndNothingToDo)
{
	g_size = 4;
	int v[] = {5, 1, 4, 2, 3};
	kernel::sort(v, 5, sizeof(int), [](const void *a, const void *b) { return *(const int *)a - *(const int *)b; },
	     nullptr);
	EXPECT_EQ(std::vector<int>(v, v + 5), (std::vector<int>{1, 2, 3, 4, 5}));
	int w[] = {3, 2, 1};
	kernel::sort(w, 3, sizeof(int), [](const void *a, const void *b) { return *(const int *)a - *(const int *)b; },
	     swap_custom);
	EXPECT_EQ(std::vector<int>(w, w + 3), (std::vector<int>{1, 2, 3}));
	// One element, no elements and elements of size zero must each return before the first
	// comparison.
	calls = 0;
	size_t sz = 4;
	sort_r(v, 1, 4, cmp_bytes_r, nullptr, &sz);
	sort_r(v, 0, 4, cmp_bytes_r, nullptr, &sz);
	sort_r(v, 5, 0, cmp_bytes_r, nullptr, &sz);
	EXPECT_EQ(calls, 0);
}

// A list element whose seq holds its place at insertion, so that the order of equal keys can be
// checked after sorting.
struct elem {
	int key, seq;
	list_head node;
};
// Counts comparisons of a node with itself, which ordering the list never needs.
int list_calls_equal;
int cmp_elem(void *, const list_head *a, const list_head *b)
{
	if (a == b)
		list_calls_equal++;
	return container_of(a, elem, node)->key - container_of(b, elem, node)->key;
}

TEST(ListSort, StableAndRelinked)
{
	std::mt19937 rng(9);
	for (int n : {0, 1, 2, 3, 10, 1000}) {
		// Sized once and never grown, because the list links point into this storage and moving it
		// would break them.
		std::vector<elem> e(n);
		LIST_HEAD(head);
		for (int i = 0; i < n; i++) {
			// Only ten different keys, so the longer lists hold many ties for the stability check.
			e[i].key = rng() % 10;
			e[i].seq = i;
			list_add_tail(&e[i].node, &head);
		}
		list_sort(nullptr, &head, cmp_elem);
		int count = 0;
		elem *pos, *prev = nullptr;
		list_for_each_entry(pos, &head, node) {
			// Walking the list follows the next links only; this checks the matching back link.
			// For the last element, next is the list head.
			ASSERT_EQ(pos->node.next->prev, &pos->node);
			if (prev) {
				ASSERT_LE(prev->key, pos->key);
				if (prev->key == pos->key) {
					ASSERT_LT(prev->seq, pos->seq) << "stable";
				}
			}
			prev = pos;
			count++;
		}
		// An ordered list could still have lost nodes, so the count is checked too.
		ASSERT_EQ(count, n);
		ASSERT_EQ(head.prev->next, &head);
	}
}

TEST(ListSort, LongSortedTailStillCallsCompare)
{
	std::vector<elem> e(600);
	LIST_HEAD(head);
	for (int i = 0; i < 600; i++) {
		// With the keys already in order, one side of a merge runs out while the other still has a
		// long tail. Linking that tail needs no comparison, yet list_sort must still call the
		// function there, passing the same node twice.
		e[i].key = i;
		list_add_tail(&e[i].node, &head);
	}
	list_calls_equal = 0;
	list_sort(nullptr, &head, cmp_elem);
	EXPECT_GT(list_calls_equal, 0);
}

int cmp_int(const void *k, const void *e) { return *(const int *)k - *(const int *)e; }

TEST(Bsearch, FindsOrNull)
{
	int v[] = {1, 3, 5, 7, 9, 11};
	for (int i = 0; i < 6; i++) {
		int k = v[i];
		EXPECT_EQ(kernel::bsearch(&k, v, 6, sizeof(int), cmp_int), &v[i]);
		// Each key plus one is even and so falls between two elements, or past the end for 12. The
		// key 0 below covers the near end.
		k = v[i] + 1;
		EXPECT_EQ(kernel::bsearch(&k, v, 6, sizeof(int), cmp_int), nullptr);
	}
	int k = 0;
	EXPECT_EQ(kernel::bsearch(&k, v, 6, sizeof(int), cmp_int), nullptr);
	// The comparison aborts if it is called, so an empty array must return null without touching
	// the null base.
	EXPECT_EQ(kernel::bsearch(&k, nullptr, 0, sizeof(int), [](const void *, const void *) -> int { abort(); }), nullptr);
}

TEST(UnionFind, RankAndPathSplitting)
{
	uf_node a, b, c, d;
	for (auto *n : {&a, &b, &c, &d})
		uf_node_init(n);
	uf_union(&a, &b);
	EXPECT_EQ(b.parent, &a);
	EXPECT_EQ(a.rank, 1u);
	EXPECT_EQ(uf_find(&b), &a);
	uf_union(&c, &d);
	// Before this call a and c are both roots of rank 1. Joining through d and b puts a under c
	// and raises c to rank 2.
	uf_union(&d, &b); // equal ranks: second set's root goes under the first's
	EXPECT_EQ(a.parent, &c);
	EXPECT_EQ(c.rank, 2u);
	// The path was b, a, c. The search points b at its grandparent, so b hangs directly under c
	// afterwards.
	EXPECT_EQ(uf_find(&b), &c);
	EXPECT_EQ(b.parent, &c) << "path split";
	// Both nodes are already in c's set, so the rank must not rise again.
	uf_union(&a, &d);
	EXPECT_EQ(c.rank, 2u);
}

TEST(Extable, SortAndSearch)
{
	// The second number tags each entry, which shows later that the fixup moved together with its
	// address. The addresses start unsorted, while search_extable needs them in ascending order.
	std::vector<exception_table_entry> t = {{0xc0001000, 1}, {0xc0000100, 2}, {0xc0000800, 3}, {0xc0000010, 4}};
	sort_extable(t.data(), t.data() + t.size());
	for (size_t i = 1; i < t.size(); i++)
		EXPECT_LT(t[i - 1].insn, t[i].insn);
	const exception_table_entry *e = search_extable(t.data(), t.size(), 0xc0000800);
	ASSERT_NE(e, nullptr);
	EXPECT_EQ(e->fixup, 3ul);
	// Only an exact address matches: 0xc0000804 lies just past an entry and finds nothing.
	EXPECT_EQ(search_extable(t.data(), t.size(), 0xc0000804), nullptr);
	EXPECT_EQ(search_extable(t.data(), 0, 0xc0000800), nullptr);
}

} // namespace
