// Intrusive red-black trees.
//
// Callers embed an rb_node in their records, descend and compare themselves,
// link the new node at the leaf they found with rb_link_node and then call
// rb_insert_color to rebalance:
//
//	struct rb_node **link = &root->rb_node, *parent = nullptr;
//	while (*link) {
//		parent = *link;
//		link = key < rb_entry(parent, struct thing, rb)->key ? &parent->rb_left
//								      : &parent->rb_right;
//	}
//	rb_link_node(&t->rb, parent, link);
//	rb_insert_color(&t->rb, root);
//
// or, with a comparison function, rb_add / rb_find / rb_find_add below
// (templates that take any callable, so lambdas inline).
//
// Layout: the parent address with the colour in bit 0 (0 red, 1 black), then
// the right and the left child. A node outside any tree holds its own address
// in the parent word (RB_CLEAR_NODE / RB_EMPTY_NODE).
#pragma once
#include "morva/types.h"
#include "morva/compiler.h"
#include "morva/container_of.h"
#include "asm/barrier.h"

#define RB_RED 0
#define RB_BLACK 1

KERNEL_BEGIN

struct rb_node {
	unsigned long __rb_parent_color;
	struct rb_node *rb_right;
	struct rb_node *rb_left;
} __aligned(sizeof(long));

struct rb_root {
	struct rb_node *rb_node;
};

// A tree that also keeps its leftmost (smallest) node.
struct rb_root_cached {
	struct rb_root rb_root;
	struct rb_node *rb_leftmost;
};

typedef void (*rb_augment_rotate_t)(struct rb_node *old, struct rb_node *repl);

void rb_insert_color(struct rb_node *node, struct rb_root *root);
void rb_erase(struct rb_node *node, struct rb_root *root);
void __rb_insert_augmented(struct rb_node *node, struct rb_root *root, rb_augment_rotate_t augment_rotate);
void __rb_erase_color(struct rb_node *parent, struct rb_root *root, rb_augment_rotate_t augment_rotate);

struct rb_node *rb_first(const struct rb_root *root);
struct rb_node *rb_last(const struct rb_root *root);
struct rb_node *rb_next(const struct rb_node *node);
struct rb_node *rb_prev(const struct rb_node *node);
struct rb_node *rb_first_postorder(const struct rb_root *root);
struct rb_node *rb_next_postorder(const struct rb_node *node);

void rb_replace_node(struct rb_node *victim, struct rb_node *repl, struct rb_root *root);
void rb_replace_node_rcu(struct rb_node *victim, struct rb_node *repl, struct rb_root *root);

#define RB_ROOT {nullptr}
#define RB_ROOT_CACHED {{nullptr}, nullptr}

inline struct rb_node *rb_parent(const struct rb_node *r) { return (struct rb_node *)(r->__rb_parent_color & ~3UL); }
inline int rb_color(const struct rb_node *r) { return (int)(r->__rb_parent_color & 1); }
inline bool rb_is_red(const struct rb_node *r) { return !rb_color(r); }
inline bool rb_is_black(const struct rb_node *r) { return rb_color(r); }

inline bool RB_EMPTY_ROOT(const struct rb_root *root) { return READ_ONCE(root->rb_node) == nullptr; }
inline bool RB_EMPTY_NODE(const struct rb_node *node) { return node->__rb_parent_color == (unsigned long)node; }
inline void RB_CLEAR_NODE(struct rb_node *node) { node->__rb_parent_color = (unsigned long)node; }

// Links node as a red leaf under parent at *rb_link (a child slot of parent,
// or the root slot when parent is NULL).
inline void rb_link_node(struct rb_node *node, struct rb_node *parent, struct rb_node **rb_link)
{
	node->__rb_parent_color = (unsigned long)parent;
	node->rb_left = node->rb_right = nullptr;
	*rb_link = node;
}

// As rb_link_node, publishing the node to lock-free readers last.
inline void rb_link_node_rcu(struct rb_node *node, struct rb_node *parent, struct rb_node **rb_link)
{
	node->__rb_parent_color = (unsigned long)parent;
	node->rb_left = node->rb_right = nullptr;
	smp_store_release(rb_link, node);
}

inline struct rb_node *rb_first_cached(const struct rb_root_cached *root) { return root->rb_leftmost; }

inline void rb_insert_color_cached(struct rb_node *node, struct rb_root_cached *root, bool leftmost)
{
	if (leftmost)
		root->rb_leftmost = node;
	rb_insert_color(node, &root->rb_root);
}

// Returns the new leftmost node when node was the leftmost, else NULL.
inline struct rb_node *rb_erase_cached(struct rb_node *node, struct rb_root_cached *root)
{
	struct rb_node *leftmost = nullptr;
	if (root->rb_leftmost == node)
		leftmost = root->rb_leftmost = rb_next(node);
	rb_erase(node, &root->rb_root);
	return leftmost;
}

inline void rb_replace_node_cached(struct rb_node *victim, struct rb_node *repl, struct rb_root_cached *root)
{
	if (root->rb_leftmost == victim)
		root->rb_leftmost = repl;
	rb_replace_node(victim, repl, &root->rb_root);
}

CXX_BEGIN

// rb_add: inserts node where less(node, other) orders it; equal keys go to
// the right, so they keep insertion order.
template <typename Less> inline void rb_add(struct rb_node *node, struct rb_root *tree, Less less)
{
	struct rb_node **link = &tree->rb_node, *parent = nullptr;
	while (*link) {
		parent = *link;
		link = less(node, (const struct rb_node *)parent) ? &parent->rb_left : &parent->rb_right;
	}
	rb_link_node(node, parent, link);
	rb_insert_color(node, tree);
}

// Returns the node when it became the leftmost, else NULL.
template <typename Less> inline struct rb_node *rb_add_cached(struct rb_node *node, struct rb_root_cached *tree, Less less)
{
	struct rb_node **link = &tree->rb_root.rb_node, *parent = nullptr;
	bool leftmost = true;
	while (*link) {
		parent = *link;
		if (less(node, (const struct rb_node *)parent)) {
			link = &parent->rb_left;
		} else {
			link = &parent->rb_right;
			leftmost = false;
		}
	}
	rb_link_node(node, parent, link);
	rb_insert_color_cached(node, tree, leftmost);
	return leftmost ? node : nullptr;
}

// cmp(key, node) < 0: key sorts before node. Returns the node found, or NULL.
template <typename Key, typename Cmp> inline struct rb_node *rb_find(const Key *key, const struct rb_root *tree, Cmp cmp)
{
	struct rb_node *node = tree->rb_node;
	while (node) {
		int c = cmp(key, (const struct rb_node *)node);
		if (c < 0)
			node = node->rb_left;
		else if (c > 0)
			node = node->rb_right;
		else
			return node;
	}
	return nullptr;
}

// Leftmost node equal to key, or NULL.
template <typename Key, typename Cmp>
inline struct rb_node *rb_find_first(const Key *key, const struct rb_root *tree, Cmp cmp)
{
	struct rb_node *node = tree->rb_node, *match = nullptr;
	while (node) {
		int c = cmp(key, (const struct rb_node *)node);
		if (c <= 0) {
			if (!c)
				match = node;
			node = node->rb_left;
		} else {
			node = node->rb_right;
		}
	}
	return match;
}

// Next node after node that is still equal to key, or NULL.
template <typename Key, typename Cmp> inline struct rb_node *rb_next_match(const Key *key, struct rb_node *node, Cmp cmp)
{
	node = rb_next(node);
	if (node && cmp(key, (const struct rb_node *)node))
		node = nullptr;
	return node;
}

// Inserts node unless an equal one exists; returns that one, or NULL when
// node was inserted. cmp(node, other) as for rb_find.
template <typename Cmp> inline struct rb_node *rb_find_add(struct rb_node *node, struct rb_root *tree, Cmp cmp)
{
	struct rb_node **link = &tree->rb_node, *parent = nullptr;
	while (*link) {
		parent = *link;
		int c = cmp(node, (const struct rb_node *)parent);
		if (c < 0)
			link = &parent->rb_left;
		else if (c > 0)
			link = &parent->rb_right;
		else
			return parent;
	}
	rb_link_node(node, parent, link);
	rb_insert_color(node, tree);
	return nullptr;
}

template <typename Cmp> inline struct rb_node *rb_find_add_cached(struct rb_node *node, struct rb_root_cached *tree, Cmp cmp)
{
	struct rb_node **link = &tree->rb_root.rb_node, *parent = nullptr;
	bool leftmost = true;
	while (*link) {
		parent = *link;
		int c = cmp(node, (const struct rb_node *)parent);
		if (c < 0) {
			link = &parent->rb_left;
		} else if (c > 0) {
			link = &parent->rb_right;
			leftmost = false;
		} else {
			return parent;
		}
	}
	rb_link_node(node, parent, link);
	rb_insert_color_cached(node, tree, leftmost);
	return nullptr;
}

CXX_END

KERNEL_END

#define rb_entry(ptr, type, member) container_of(ptr, type, member)
#define rb_entry_safe(ptr, type, member)                                                      \
	({                                                                                    \
		auto ____ptr = (ptr);                                                         \
		____ptr ? rb_entry(____ptr, type, member) : nullptr;                          \
	})

// Post-order walk that allows freeing pos (children come before parents).
#define rbtree_postorder_for_each_entry_safe(pos, n, root, field)                             \
	for (pos = rb_entry_safe(::kernel::rb_first_postorder(root), __list_cursor_t(pos), field); \
	     pos && ({                                                                        \
		     n = rb_entry_safe(::kernel::rb_next_postorder(&pos->field), __list_cursor_t(pos), field); \
		     1;                                                                       \
	     });                                                                              \
	     pos = n)

#ifndef __list_cursor_t
#define __list_cursor_t(pos) std::remove_reference_t<decltype(*(pos))>
#endif
