// Generic radix tree. The root word holds the top node's address with the
// depth in its low 3 bits. Capacities and range sizes reach 2^30 and beyond
// at depth 3-4, so they are computed in 64 bits.
#include "morva/generic-radix-tree.h"
#include "morva/compiler.h"
#include "morva/errno.h"
#include "morva/slab.h"
#include "morva/atomic.h"
#include "asm/barrier.h"

// Stores objects by byte offset in a tree of equal-sized zeroed nodes: inner nodes hold child
// pointers, nodes at depth 0 hold the data. Lookups and the two iterator walks load the root word
// once, split it into top node and depth, then go down level by level with acquire loads. Growth
// puts a new node above the old top or into an empty slot by compare-and-exchange, so allocators
// may race with each other and with readers without a lock. Freeing needs other users gone.
KERNEL_BEGIN

struct genradix_node {
	union {
		struct genradix_node *children[GENRADIX_NODE_SIZE / sizeof(void *)];
		u8 data[GENRADIX_NODE_SIZE];
	};
};

CXX_BEGIN
namespace {

constexpr unsigned ARY_SHIFT = 7; // 128 children
constexpr unsigned long DEPTH_MASK = 7;
constexpr size_t CHILDREN = 128;

static_assert(sizeof(genradix_node) == GENRADIX_NODE_SIZE);

inline unsigned root_depth(unsigned long r) { return r & DEPTH_MASK; }
inline genradix_node *root_node(unsigned long r) { return (genradix_node *)(r & ~DEPTH_MASK); }

// Bytes covered by a subtree of the given depth (64 bits: 2^37 at depth 4).
inline u64 depth_size(unsigned depth) { return 1ULL << (GENRADIX_NODE_SHIFT + ARY_SHIFT * depth); }
// Offset bits below the child index of a level. With a node shift of 9, level 1 uses shift 9 and
// level 2 shift 16.
inline unsigned child_shift(unsigned level) { return GENRADIX_NODE_SHIFT + ARY_SHIFT * (level - 1); }

inline unsigned long load_root(__genradix *radix)
{
	return smp_load_acquire((unsigned long *)&radix->root);
}

inline genradix_node *load_child(genradix_node **slot) { return smp_load_acquire(slot); }

genradix_node *node_alloc(gfp_t gfp)
{
	return (genradix_node *)kzalloc(GENRADIX_NODE_SIZE, gfp);
}

// Depth 0 is a leaf whose bytes are caller data, so its children array must not be read; only
// deeper calls recurse.
void node_free_rec(genradix_node *n, unsigned depth)
{
	if (depth)
		for (size_t i = 0; i < CHILDREN; i++)
			if (n->children[i])
				node_free_rec(n->children[i], depth - 1);
	kfree(n);
}

inline bool fits(u64 offset, unsigned depth) { return offset < depth_size(depth); }

} // namespace
CXX_END

void *__genradix_ptr(struct __genradix *radix, size_t offset)
{
	unsigned long r = load_root(radix);
	genradix_node *n = root_node(r);
	unsigned depth = root_depth(r);
	if (!n || !fits(offset, depth))
		return nullptr;
	// Offset 70000 at depth 2: 70000 >> 16 picks child 1 and leaves 4464, then 4464 >> 9 picks
	// child 8 and leaves byte 368 of the leaf.
	for (unsigned level = depth; level; level--) {
		n = load_child(&n->children[(offset >> child_shift(level)) & (CHILDREN - 1)]);
		if (!n)
			return nullptr;
		offset &= (size_t)((1ULL << child_shift(level)) - 1);
	}
	return &n->data[offset];
}

void *__genradix_ptr_alloc(struct __genradix *radix, size_t offset, struct genradix_node **preallocated,
			   gfp_t gfp_mask)
{
	genradix_node *spare = nullptr;
	if (preallocated) {
		// Ownership of the preallocated node moves here: it is either linked into the tree or
		// freed at the end.
		spare = *preallocated;
		*preallocated = nullptr;
	}
	gfp_mask |= __GFP_ZERO;

	unsigned long r = load_root(radix);
	for (;;) {
		genradix_node *top = root_node(r);
		unsigned depth = root_depth(r);
		if (top && fits(offset, depth))
			break;
		if (!spare && !(spare = node_alloc(gfp_mask)))
			return nullptr;
		// The old top becomes child 0, so existing offsets keep their place while capacity grows
		// 128 times. An empty tree gets a node of depth 0 instead.
		spare->children[0] = top;
		unsigned long nr = (unsigned long)spare | (top ? depth + 1 : 0);
		unsigned long seen = cmpxchg_release((unsigned long *)&radix->root, r, nr);
		if (seen == r) {
			spare = nullptr;
			r = nr;
		} else {
			// The node may next serve as a leaf, where a leftover pointer would show up as data.
			spare->children[0] = nullptr;
			r = load_root(radix);
		}
	}

	genradix_node *n = root_node(r);
	for (unsigned level = root_depth(r); level; level--) {
		genradix_node **slot = &n->children[(offset >> child_shift(level)) & (CHILDREN - 1)];
		genradix_node *child = load_child(slot);
		if (!child) {
			if (!spare && !(spare = node_alloc(gfp_mask)))
				return nullptr;
			genradix_node *seen = cmpxchg_release(slot, (genradix_node *)nullptr, spare);
			if (!seen) {
				child = spare;
				spare = nullptr;
			} else {
				// Another caller filled the slot first; its node is used and the spare kept for a
				// lower level.
				child = seen;
			}
		}
		n = child;
		offset &= (size_t)((1ULL << child_shift(level)) - 1);
	}
	kfree(spare);
	return &n->data[offset];
}

int __genradix_prealloc(struct __genradix *radix, size_t size, gfp_t gfp_mask)
{
	// The 64-bit offset cannot wrap for a size near SIZE_MAX. After a failure the nodes already
	// added stay in the tree.
	for (u64 offset = 0; offset < size; offset += GENRADIX_NODE_SIZE)
		if (!__genradix_ptr_alloc(radix, (size_t)offset, nullptr, gfp_mask))
			return -ENOMEM;
	return 0;
}

void *__genradix_iter_peek(struct genradix_iter *iter, struct __genradix *radix, size_t objs_per_page)
{
	if (iter->offset == SIZE_MAX)
		return nullptr;
restart:
	{
		unsigned long r = load_root(radix);
		genradix_node *n = root_node(r);
		unsigned depth = root_depth(r);
		if (!n || !fits(iter->offset, depth))
			return nullptr;
		for (unsigned level = depth; level; level--) {
			unsigned shift = child_shift(level);
			size_t i = (iter->offset >> shift) & (CHILDREN - 1);
			while (!load_child(&n->children[i])) {
				u64 step = 1ULL << shift;
				// Rounds up to the start of the next subtree: offset 1000 at step 512 becomes
				// 1024.
				u64 next = ((u64)iter->offset + step) & ~(step - 1);
				if (next > SIZE_MAX) {
					iter->offset = SIZE_MAX;
					iter->pos = SIZE_MAX;
					return nullptr;
				}
				iter->offset = (size_t)next;
				iter->pos = (iter->offset >> GENRADIX_NODE_SHIFT) * objs_per_page;
				// The next offset lies under another parent, so the walk starts again at the root.
				if (++i == CHILDREN)
					goto restart;
			}
			n = load_child(&n->children[i]);
		}
		return &n->data[iter->offset & (GENRADIX_NODE_SIZE - 1)];
	}
}

void *__genradix_iter_peek_prev(struct genradix_iter *iter, struct __genradix *radix,
				size_t objs_per_page, size_t obj_size_plus_page_remainder)
{
	if (iter->offset == SIZE_MAX)
		return nullptr;
restart:
	{
		unsigned long r = load_root(radix);
		genradix_node *n = root_node(r);
		unsigned depth = root_depth(r);
		if (!n)
			return nullptr;
		if (!fits(iter->offset, depth)) {
			u64 cap = depth_size(depth);
			// Start of the last object that fits: 24-byte objects in a 512-byte node leave 8 bytes
			// over, so 32 is subtracted and 480 is the 21st object.
			iter->offset = (size_t)(cap - obj_size_plus_page_remainder);
			iter->pos = (size_t)((cap >> GENRADIX_NODE_SHIFT) * objs_per_page - 1);
		}
		for (unsigned level = depth; level; level--) {
			unsigned shift = child_shift(level);
			size_t i = (iter->offset >> shift) & (CHILDREN - 1);
			while (!load_child(&n->children[i])) {
				u64 step = 1ULL << shift;
				// Steps back to the start of the missing subtree, then to the last object before
				// it. At offset 0 nothing lies before.
				iter->offset = (size_t)((u64)iter->offset & ~(step - 1));
				iter->pos = (iter->offset >> GENRADIX_NODE_SHIFT) * objs_per_page;
				if (!iter->offset)
					return nullptr;
				iter->offset -= obj_size_plus_page_remainder;
				iter->pos--;
				if (!i)
					goto restart;
				--i;
			}
			n = load_child(&n->children[i]);
		}
		return &n->data[iter->offset & (GENRADIX_NODE_SIZE - 1)];
	}
}

void __genradix_free(struct __genradix *radix)
{
	unsigned long r = xchg((unsigned long *)&radix->root, 0UL);
	if (root_node(r))
		node_free_rec(root_node(r), root_depth(r));
}

KERNEL_END
