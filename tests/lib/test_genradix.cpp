#include <gtest/gtest.h>
#include <atomic>
#include "board/board.h"
#include "morva/errno.h"
#include "morva/generic-radix-tree.h"
#include "morva/slab.h"
#include "support/slab_hooks.h"

using namespace kernel;

namespace {

unsigned long root_word(const __genradix &r) { return (unsigned long)r.root; }

// Nodes come from the 512-byte kmalloc cache: count them, and fail them on demand.
std::atomic<long> nodes_live{ 0 };
std::atomic<bool> fail_nodes{ false };
bool is_node_cache(struct kmem_cache *c) { return c && c == kmalloc_slab(512, GFP_KERNEL); }
constexpr morva_test::slab_hooks node_hooks = {
	[](struct kmem_cache *c, size_t) { return is_node_cache(c) && fail_nodes.load(); },
	[](struct kmem_cache *c, const void *) {
		if (is_node_cache(c))
			nodes_live++;
	},
	[](struct kmem_cache *c, const void *) {
		if (is_node_cache(c))
			nodes_live--;
	},
};
struct NodeCounting {
	NodeCounting() { morva_test::register_slab_hooks(&node_hooks); }
} node_counting;

TEST(Genradix, GrowsFromOneLeaf)
{
	__genradix r{};
	EXPECT_EQ(__genradix_ptr(&r, 0), nullptr);
	auto *p0 = (unsigned char *)__genradix_ptr_alloc(&r, 0, nullptr, GFP_KERNEL);
	ASSERT_NE(p0, nullptr);
	EXPECT_EQ(root_word(r) & 7, 0u);
	EXPECT_EQ(__genradix_ptr(&r, 511), p0 + 511);
	EXPECT_EQ(__genradix_ptr(&r, 512), nullptr); // beyond the tree, nothing allocated
	EXPECT_EQ(root_word(r) & 7, 0u);
	auto *p1 = (unsigned char *)__genradix_ptr_alloc(&r, 512, nullptr, GFP_KERNEL);
	ASSERT_NE(p1, nullptr);
	EXPECT_EQ(root_word(r) & 7, 1u);
	auto **top = (unsigned char **)(root_word(r) & ~7UL);
	EXPECT_EQ(top[0], p0); // the old leaf is child 0
	EXPECT_EQ(__genradix_ptr(&r, 0), p0);
	EXPECT_EQ(__genradix_ptr(&r, 512 + 3), p1 + 3);
	__genradix_free(&r);
	EXPECT_EQ(r.root, nullptr);
}

// Depth 3 covers 1 GiB; one more byte needs depth 4, whose 2^37 capacity
// does not fit a 32-bit size.
TEST(Genradix, DeepOffsetsUse64BitCapacity)
{
	__genradix r{};
	size_t big = (size_t)1 << 30;
	auto *p = (unsigned char *)__genradix_ptr_alloc(&r, big, nullptr, GFP_KERNEL);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(root_word(r) & 7, 4u);
	EXPECT_EQ(__genradix_ptr(&r, big), p);
	EXPECT_EQ(__genradix_ptr(&r, SIZE_MAX - 7), nullptr);
	auto *q = (unsigned char *)__genradix_ptr_alloc(&r, SIZE_MAX - 7, nullptr, GFP_KERNEL);
	ASSERT_NE(q, nullptr);
	EXPECT_EQ(__genradix_ptr(&r, SIZE_MAX - 7), q);
	EXPECT_EQ(__genradix_ptr(&r, big), p);

	genradix_iter it{ big + 512, 0 };
	EXPECT_EQ(__genradix_iter_peek(&it, &r, 64), q - 504); // start of q's leaf
	EXPECT_EQ(it.offset, SIZE_MAX - 511);
	it.offset = SIZE_MAX;
	EXPECT_EQ(__genradix_iter_peek(&it, &r, 64), nullptr);
	__genradix_free(&r);
}

// Skipping absent children at depth 4 steps in 1 GiB ranges: past the last
// one the offset space ends (no wrap back to 0), and a backward walk from the
// top finds the only leaf.
TEST(Genradix, DepthFourIterationEnds)
{
	__genradix r{};
	const size_t big = (size_t)1 << 30, objsz = 32, per = 512 / objsz;
	auto *p = (unsigned char *)__genradix_ptr_alloc(&r, big, nullptr, GFP_KERNEL);
	ASSERT_NE(p, nullptr);
	ASSERT_EQ(root_word(r) & 7, 4u);

	// Growing from empty made a leaf at 0 first; it became child 0 at each level.
	auto *p0 = (unsigned char *)__genradix_ptr(&r, 0);
	ASSERT_NE(p0, nullptr);
	genradix_iter it{ 512, per };
	EXPECT_EQ(__genradix_iter_peek(&it, &r, per), p);
	EXPECT_EQ(it.offset, big);
	EXPECT_EQ(it.pos, (big >> 9) * per);
	it.offset = big + 512;
	it.pos += per;
	EXPECT_EQ(__genradix_iter_peek(&it, &r, per), nullptr);
	EXPECT_EQ(it.offset, SIZE_MAX);
	EXPECT_EQ(it.pos, SIZE_MAX);
	EXPECT_EQ(__genradix_iter_peek(&it, &r, per), nullptr);

	genradix_iter back{ SIZE_MAX - 511, 0 };
	EXPECT_EQ(__genradix_iter_peek_prev(&back, &r, per, objsz), p + 512 - objsz);
	EXPECT_EQ(back.offset, big + 512 - objsz);
	EXPECT_EQ(back.pos, (big >> 9) * per + per - 1);
	back.offset = big - objsz;
	back.pos = (big >> 9) * per - 1;
	EXPECT_EQ(__genradix_iter_peek_prev(&back, &r, per, objsz), p0 + 512 - objsz);
	EXPECT_EQ(back.offset, 512 - objsz);
	EXPECT_EQ(back.pos, per - 1);
	__genradix_free(&r);
}

TEST(Genradix, IterationSkipsAbsentLeaves)
{
	__genradix r{};
	const size_t objsz = 16, per = 512 / objsz;
	auto *a = (unsigned char *)__genradix_ptr_alloc(&r, 0, nullptr, GFP_KERNEL);
	auto *b = (unsigned char *)__genradix_ptr_alloc(&r, 5 * 512, nullptr, GFP_KERNEL);
	ASSERT_TRUE(a && b);
	genradix_iter it{ 512, per };
	EXPECT_EQ(__genradix_iter_peek(&it, &r, per), b);
	EXPECT_EQ(it.offset, 5 * 512u);
	EXPECT_EQ(it.pos, 5 * per);

	// Backward from beyond the tree (64 KiB at depth 1): its last object.
	genradix_iter back{ 1u << 20, 0 };
	EXPECT_EQ(__genradix_iter_peek_prev(&back, &r, per, objsz), b + 512 - objsz);
	EXPECT_EQ(back.offset, 5 * 512 + 512 - objsz);
	EXPECT_EQ(back.pos, 6 * per - 1);
	back.offset = 4 * 512 + 32;
	back.pos = 4 * per + 2;
	EXPECT_EQ(__genradix_iter_peek_prev(&back, &r, per, objsz), a + 512 - objsz);
	EXPECT_EQ(back.pos, per - 1);
	__genradix_free(&r);
}

TEST(Genradix, PreallocCoversRange)
{
	__genradix r{};
	ASSERT_EQ(__genradix_prealloc(&r, 10 * 512, GFP_KERNEL), 0);
	for (size_t off = 0; off < 10 * 512; off += 100)
		EXPECT_NE(__genradix_ptr(&r, off), nullptr) << off;
	EXPECT_EQ(__genradix_ptr(&r, 10 * 512), nullptr);
	__genradix_free(&r);
}

// Two CPUs allocating the same missing nodes at once get one address; the
// loser's copies are freed (a leak would show under the sanitizer).
TEST(Genradix, RacingCpusGetOneLeaf)
{
	board::machine mach;
	for (int round = 0; round < 100; round++) {
		__genradix r{};
		long live0 = nodes_live.load();
		if (round % 2) { // half the rounds race on the descent only
			ASSERT_NE(__genradix_ptr_alloc(&r, 0, nullptr, GFP_KERNEL), nullptr);
		}
		// Offsets that need one, two or three levels above the leaf.
		size_t off = (size_t)(round % 5) * 70000 + 40 + (round % 3 == 0 ? (8u << 20) : 0);
		std::atomic<int> ready{ 0 };
		void *got[2] = {};
		board::task *t[2];
		for (int i = 0; i < 2; i++)
			t[i] = board::task_start(i + 1, [&, i] {
				ready.fetch_add(1);
				while (ready.load() < 2) {
				}
				got[i] = __genradix_ptr_alloc(&r, off, nullptr, GFP_KERNEL);
			});
		for (auto *x : t)
			board::task_join(x);
		ASSERT_NE(got[0], nullptr) << round;
		ASSERT_EQ(got[0], got[1]) << round;
		ASSERT_EQ(__genradix_ptr(&r, off), got[0]);
		// The loser's spare nodes went back: only the tree's own remain.
		long in_tree = nodes_live.load() - live0;
		if (round % 2) {
			EXPECT_NE(__genradix_ptr(&r, 0), nullptr);
		}
		__genradix_free(&r);
		EXPECT_EQ(nodes_live.load(), live0) << round;
		// The same allocations made by one CPU build as many nodes.
		__genradix seq{};
		long seq0 = nodes_live.load();
		if (round % 2) {
			ASSERT_NE(__genradix_ptr_alloc(&seq, 0, nullptr, GFP_KERNEL), nullptr);
		}
		ASSERT_NE(__genradix_ptr_alloc(&seq, off, nullptr, GFP_KERNEL), nullptr);
		EXPECT_EQ(in_tree, nodes_live.load() - seq0) << round;
		__genradix_free(&seq);
	}
}

TEST(Genradix, AllocationFailure)
{
	__genradix r{};
	long live0 = nodes_live.load();
	fail_nodes = true;
	EXPECT_EQ(__genradix_ptr_alloc(&r, 0, nullptr, GFP_KERNEL), nullptr);
	EXPECT_EQ(__genradix_prealloc(&r, 4096, GFP_KERNEL), -ENOMEM);
	EXPECT_EQ(r.root, nullptr);
	fail_nodes = false;
	ASSERT_NE(__genradix_ptr_alloc(&r, 0, nullptr, GFP_KERNEL), nullptr);
	fail_nodes = true;
	// Growing needs a new top node: nothing changes without it.
	EXPECT_EQ(__genradix_ptr_alloc(&r, 70000, nullptr, GFP_KERNEL), nullptr);
	EXPECT_EQ(root_word(r) & 7, 0u);
	fail_nodes = false;
	__genradix_free(&r);
	EXPECT_EQ(nodes_live.load(), live0);
}

} // namespace
