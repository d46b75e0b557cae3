// Shared by the XArray, radix-tree, IDR and IDA tests: cache set-up, node
// accounting and a full structural check of an array.
#pragma once
#include <gtest/gtest.h>
#include <string>
#include "fakes/kmem_cache_fake.h"
#include "support/rcu.h"
#include "morva/xarray.h"
#include "morva/radix-tree.h"
#include "morva/bitops.h"

namespace xa_test {

inline void init()
{
	kernel::radix_tree_init();
	// RCU's start-up creates tasks (ids in a radix tree, preloads).
	morva_test::rcu_start();
}
// Nodes not yet returned to the cache (after every pending grace period).
inline long live_nodes()
{
	morva_test::rcu_barrier();
	return fakes::kmem_cache_live(kernel::radix_tree_node_cachep);
}

// What a node's count and value count should be, recounted from its slots:
// non-empty slots, and value slots (a sibling counts with its entry). Read
// from the encoding directly: it runs after every operation of the model
// tests, and unoptimised calls to the entry predicates would dominate.
struct slot_counts {
	unsigned count = 0, values = 0;
};
inline slot_counts recount(const kernel::xarray_node *node)
{
	slot_counts c;
	for (unsigned i = 0; i < XA_CHUNK_SIZE; i++) {
		uintptr_t w = (uintptr_t)node->slots[i];
		uintptr_t own = (w & 3) == 2 && w < 254 ? (uintptr_t)node->slots[w >> 2] : w; // siblings 2..250
		c.count += w != 0;
		c.values += own & 1;
	}
	return c;
}
inline std::string counts_problem(const kernel::xarray_node *node)
{
	slot_counts c = recount(node);
	if (c.count != node->count)
		return "count " + std::to_string(node->count) + " but " + std::to_string(c.count) + " slots used";
	if (c.values != node->nr_values)
		return "value count " + std::to_string(node->nr_values) + " but " + std::to_string(c.values);
	return "";
}

// The counts of every node on the path from the head to index: cheap enough
// to run after every single operation.
inline std::string check_path(const kernel::xarray *xa, unsigned long index)
{
	using namespace kernel;
	void *e = xa->xa_head;
	while (xa_is_node(e)) {
		const xarray_node *node = xa_to_node(e);
		if (!node->parent && (index >> node->shift) > XA_CHUNK_MASK)
			break; // beyond what the tree covers
		if (std::string err = counts_problem(node); !err.empty())
			return err + " in the node of shift " + std::to_string(node->shift) + " on the path to " +
			       std::to_string(index);
		unsigned off = (unsigned)(index >> node->shift) & XA_CHUNK_MASK;
		e = node->slots[off];
		if (xa_is_sibling(e))
			e = node->slots[xa_to_sibling(e)];
	}
	return "";
}

// Walks every node and checks what each one claims: counts and value
// counts, parent links, offsets and shifts, owner, no empty node, mark
// summaries up to the root, marks only on canonical present slots (free
// mark: exactly the empty slots on allocating arrays), and a top node that
// cannot shrink further. Returns "" or the first problem found.
struct checker {
	const kernel::xarray *xa;
	bool track_free;
	std::string err;
	bool free_on_present = false; // the IDA marks leaves that are not full
	bool idr = false;             // an IDR keeps its last leaf
	unsigned long entries = 0; // canonical present entries

	bool fail(const std::string &s)
	{
		if (err.empty())
			err = s;
		return false;
	}

	// Returns whether the subtree carries mark m anywhere (per mark bit).
	unsigned check_node(const kernel::xarray_node *node, const kernel::xarray_node *parent, unsigned offset,
			    unsigned shift)
	{
		using namespace kernel;
		if (node->parent != parent)
			fail("bad parent link");
		if (parent && node->offset != offset)
			fail("bad offset");
		if (node->shift != shift)
			fail("bad shift " + std::to_string(node->shift) + " want " + std::to_string(shift));
		if (node->array != xa)
			fail("bad owner");
		unsigned any = 0;
		const void *canon = nullptr;
		for (unsigned i = 0; i < XA_CHUNK_SIZE; i++) {
			void *e = node->slots[i];
			if (xa_is_retry(e))
				fail("retry entry in a live node");
			unsigned marks = 0;
			for (unsigned m = 0; m < XA_MAX_MARKS; m++)
				if (test_bit(i, node->marks[m]))
					marks |= 1u << m;
			if (xa_is_sibling(e)) {
				unsigned c = (unsigned)xa_to_sibling(e);
				if (c >= i || !canon || node->slots[c] != canon)
					fail("sibling names a wrong slot");
				if (marks)
					fail("mark on a sibling slot");
				continue;
			}
			canon = e;
			if (node->shift && xa_is_node(e)) {
				unsigned sub = check_node(xa_to_node(e), node, i, node->shift - XA_CHUNK_SHIFT);
				if (sub != marks)
					fail("inner mark summary disagrees with the child");
				any |= sub;
				canon = nullptr;
				continue;
			}
			if (xa_is_node(e))
				fail("node entry in a leaf");
			if (e)
				entries++;
			unsigned want_free = track_free && !e;
			if (track_free && (marks & 1) != want_free && !(free_on_present && e))
				fail("free mark wrong at slot " + std::to_string(i));
			if (!e && (marks & ~1u))
				fail("mark on an empty slot");
			if (!e && !track_free && marks)
				fail("mark on an empty slot");
			any |= marks;
		}
		if (std::string e = counts_problem(node); !e.empty())
			fail(e);
		if (recount(node).count == 0)
			fail("empty node left in the tree");
		return any;
	}

	bool run()
	{
		using namespace kernel;
		void *head = xa->xa_head;
		unsigned root = xa->xa_flags >> XA_FLAGS_MARK_SHIFT;
		if (xa_is_node(head)) {
			const xarray_node *top = xa_to_node(head);
			unsigned any = check_node(top, nullptr, 0, top->shift);
			if (any != root)
				fail("root mark summary " + std::to_string(root) + " but tree has " + std::to_string(any));
			void *s0 = top->slots[0];
			if (top->count == 1 && s0 && (xa_is_node(s0) || (top->shift == 0 && !idr)))
				fail("top node should have shrunk");
		} else {
			if (xa_is_internal(head) && !xa_is_zero(head))
				fail("internal entry in the head");
			if (head)
				entries++;
			unsigned want = 0;
			if (track_free)
				want = (!head && !xa_zero_busy(xa)) ? 1 : 0;
			if (track_free && (root & 1) != want)
				fail("root free mark wrong for a bare head");
			if (!head && (root & ~1u))
				fail("root marks set on an empty array");
			if (!track_free && !head && root)
				fail("root marks set on an empty array");
		}
		return err.empty();
	}
};

inline std::string check(const kernel::xarray *xa)
{
	checker c{ xa, kernel::xa_track_free(xa), {} };
	c.run();
	return c.err;
}
inline std::string check_idr(const kernel::xarray *xa)
{
	checker c{ xa, true, {} };
	c.idr = true;
	c.run();
	return c.err;
}
inline std::string check_ida(const kernel::xarray *xa)
{
	checker c{ xa, true, {} };
	c.free_on_present = true;
	c.run();
	return c.err;
}

} // namespace xa_test
