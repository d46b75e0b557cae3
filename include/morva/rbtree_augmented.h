// Augmented red-black trees: each node carries a value computed from its
// subtree (a maximum, a size) that the caller keeps correct through three
// callbacks: propagate (recompute from a node up to a stop node), copy (a
// node takes another's place: copy the value) and rotate (after a rotation:
// fix old and new top). The library only reports rotations; the insert and
// erase wrappers here call the other two.
//
// Also the low-level link helpers that the tree code and these wrappers
// share.
#pragma once
#include "morva/rbtree.h"

KERNEL_BEGIN

struct rb_augment_callbacks {
	void (*propagate)(struct rb_node *node, struct rb_node *stop);
	void (*copy)(struct rb_node *old, struct rb_node *repl);
	void (*rotate)(struct rb_node *old, struct rb_node *repl);
};

inline struct rb_node *__rb_parent(unsigned long pc) { return (struct rb_node *)(pc & ~3UL); }
inline bool __rb_is_black(unsigned long pc) { return pc & 1; }

inline void rb_set_parent(struct rb_node *rb, struct rb_node *p)
{
	rb->__rb_parent_color = (rb->__rb_parent_color & 1) | (unsigned long)p;
}

inline void rb_set_parent_color(struct rb_node *rb, struct rb_node *p, int color)
{
	rb->__rb_parent_color = (unsigned long)p | (unsigned long)color;
}

// Points parent's link to old (or the root) at repl.
inline void __rb_change_child(struct rb_node *old, struct rb_node *repl, struct rb_node *parent, struct rb_root *root)
{
	if (parent) {
		if (parent->rb_left == old)
			WRITE_ONCE(parent->rb_left, repl);
		else
			WRITE_ONCE(parent->rb_right, repl);
	} else {
		WRITE_ONCE(root->rb_node, repl);
	}
}

inline void __rb_change_child_rcu(struct rb_node *old, struct rb_node *repl, struct rb_node *parent,
				  struct rb_root *root)
{
	if (parent) {
		if (parent->rb_left == old)
			smp_store_release(&parent->rb_left, repl);
		else
			smp_store_release(&parent->rb_right, repl);
	} else {
		smp_store_release(&root->rb_node, repl);
	}
}

inline void rb_insert_augmented(struct rb_node *node, struct rb_root *root, const struct rb_augment_callbacks *augment)
{
	__rb_insert_augmented(node, root, augment->rotate);
}

inline void rb_insert_augmented_cached(struct rb_node *node, struct rb_root_cached *root, bool newleft,
				       const struct rb_augment_callbacks *augment)
{
	if (newleft)
		root->rb_leftmost = node;
	rb_insert_augmented(node, &root->rb_root, augment);
}

// Unlinks node; returns the parent to rebalance from, or NULL.
__always_inline struct rb_node *__rb_erase_augmented(struct rb_node *node, struct rb_root *root,
						     const struct rb_augment_callbacks *augment)
{
	struct rb_node *child = node->rb_right;
	struct rb_node *tmp = node->rb_left;
	struct rb_node *parent, *rebalance;
	unsigned long pc;

	if (!tmp) {
		// No left child: the right one (maybe NULL) takes the place.
		pc = node->__rb_parent_color;
		parent = __rb_parent(pc);
		__rb_change_child(node, child, parent, root);
		if (child) {
			child->__rb_parent_color = pc;
			rebalance = nullptr;
		} else {
			rebalance = __rb_is_black(pc) ? parent : nullptr;
		}
		tmp = parent;
	} else if (!child) {
		// Only a left child (red, under a black node).
		tmp->__rb_parent_color = pc = node->__rb_parent_color;
		parent = __rb_parent(pc);
		__rb_change_child(node, tmp, parent, root);
		rebalance = nullptr;
		tmp = parent;
	} else {
		struct rb_node *successor = child, *child2;
		tmp = child->rb_left;
		if (!tmp) {
			// The successor is the right child.
			parent = successor;
			child2 = successor->rb_right;
			augment->copy(node, successor);
		} else {
			// The successor is the leftmost node of the right subtree.
			do {
				parent = successor;
				successor = tmp;
				tmp = tmp->rb_left;
			} while (tmp);
			child2 = successor->rb_right;
			WRITE_ONCE(parent->rb_left, child2);
			WRITE_ONCE(successor->rb_right, child);
			rb_set_parent(child, successor);
			augment->copy(node, successor);
			augment->propagate(parent, successor);
		}
		tmp = node->rb_left;
		WRITE_ONCE(successor->rb_left, tmp);
		rb_set_parent(tmp, successor);
		pc = node->__rb_parent_color;
		tmp = __rb_parent(pc);
		__rb_change_child(node, successor, tmp, root);
		if (child2) {
			rb_set_parent_color(child2, parent, RB_BLACK);
			rebalance = nullptr;
		} else {
			rebalance = rb_is_black(successor) ? parent : nullptr;
		}
		successor->__rb_parent_color = pc;
		tmp = successor;
	}
	augment->propagate(tmp, nullptr);
	return rebalance;
}

__always_inline void rb_erase_augmented(struct rb_node *node, struct rb_root *root,
					const struct rb_augment_callbacks *augment)
{
	struct rb_node *rebalance = __rb_erase_augmented(node, root, augment);
	if (rebalance)
		__rb_erase_color(rebalance, root, augment->rotate);
}

__always_inline void rb_erase_augmented_cached(struct rb_node *node, struct rb_root_cached *root,
					       const struct rb_augment_callbacks *augment)
{
	if (root->rb_leftmost == node)
		root->rb_leftmost = rb_next(node);
	rb_erase_augmented(node, &root->rb_root, augment);
}

KERNEL_END

// Declares the three callbacks and the callbacks record "rbname" for records
// of type rbstruct linked by rbfield whose augmented member rbaugmented is
// computed by rbcompute(node, exit) -> true when the value did not change
// (so propagation can stop).
#define RB_DECLARE_CALLBACKS(rbstatic, rbname, rbstruct, rbfield, rbaugmented, rbcompute)          \
	static void rbname##_propagate(::kernel::rb_node *rb, ::kernel::rb_node *stop)              \
	{                                                                                            \
		while (rb != stop) {                                                                 \
			rbstruct *node = rb_entry(rb, rbstruct, rbfield);                             \
			if (rbcompute(node, true))                                                   \
				break;                                                               \
			rb = ::kernel::rb_parent(&node->rbfield);                                    \
		}                                                                                    \
	}                                                                                            \
	static void rbname##_copy(::kernel::rb_node *rb_old, ::kernel::rb_node *rb_new)             \
	{                                                                                            \
		rbstruct *old = rb_entry(rb_old, rbstruct, rbfield);                                 \
		rbstruct *repl = rb_entry(rb_new, rbstruct, rbfield);                                \
		repl->rbaugmented = old->rbaugmented;                                                \
	}                                                                                            \
	static void rbname##_rotate(::kernel::rb_node *rb_old, ::kernel::rb_node *rb_new)           \
	{                                                                                            \
		rbstruct *old = rb_entry(rb_old, rbstruct, rbfield);                                 \
		rbstruct *repl = rb_entry(rb_new, rbstruct, rbfield);                                \
		repl->rbaugmented = old->rbaugmented;                                                \
		rbcompute(old, false);                                                               \
	}                                                                                            \
	rbstatic const ::kernel::rb_augment_callbacks rbname = {rbname##_propagate, rbname##_copy,   \
								rbname##_rotate}

// The common case: the augmented value is the maximum of rbcompute(node)
// over the subtree.
#define RB_DECLARE_CALLBACKS_MAX(rbstatic, rbname, rbstruct, rbfield, rbtype, rbaugmented, rbcompute) \
	static inline bool rbname##_compute_max(rbstruct *node, bool exit)                             \
	{                                                                                             \
		rbstruct *child;                                                                      \
		rbtype max = rbcompute(node);                                                         \
		if (node->rbfield.rb_left) {                                                          \
			child = rb_entry(node->rbfield.rb_left, rbstruct, rbfield);                   \
			if (child->rbaugmented > max)                                                 \
				max = child->rbaugmented;                                             \
		}                                                                                     \
		if (node->rbfield.rb_right) {                                                         \
			child = rb_entry(node->rbfield.rb_right, rbstruct, rbfield);                  \
			if (child->rbaugmented > max)                                                 \
				max = child->rbaugmented;                                             \
		}                                                                                     \
		if (exit && node->rbaugmented == max)                                                 \
			return true;                                                                  \
		node->rbaugmented = max;                                                              \
		return false;                                                                         \
	}                                                                                             \
	RB_DECLARE_CALLBACKS(rbstatic, rbname, rbstruct, rbfield, rbaugmented, rbname##_compute_max)
