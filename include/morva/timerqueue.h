// Timer queue: timers ordered by signed 64-bit expiry in a cached rb-tree;
// the leftmost node is the next to expire. Equal expiries keep the order in
// which they were added.
#pragma once
#include "morva/types.h"
#include "morva/rbtree.h"

KERNEL_BEGIN

struct timerqueue_node {
	struct rb_node node;
	ktime_t expires;
};

struct timerqueue_head {
	struct rb_root_cached rb_root;
};

// Adding a node that is already queued, or deleting one that is not, is a
// caller bug: it warns once and is refused (add returns false, del leaves
// the queue alone) instead of corrupting the tree.
bool timerqueue_add(struct timerqueue_head *head, struct timerqueue_node *node);
bool timerqueue_del(struct timerqueue_head *head, struct timerqueue_node *node);
struct timerqueue_node *timerqueue_iterate_next(struct timerqueue_node *node);

inline struct timerqueue_node *timerqueue_getnext(struct timerqueue_head *head)
{
	struct rb_node *leftmost = rb_first_cached(&head->rb_root);
	return leftmost ? rb_entry(leftmost, struct timerqueue_node, node) : nullptr;
}

inline void timerqueue_init(struct timerqueue_node *node) { RB_CLEAR_NODE(&node->node); }
inline bool timerqueue_node_queued(struct timerqueue_node *node) { return !RB_EMPTY_NODE(&node->node); }
inline bool timerqueue_node_expires(struct timerqueue_node *node) { return node->expires; }
inline void timerqueue_init_head(struct timerqueue_head *head) { head->rb_root = RB_ROOT_CACHED; }

KERNEL_END
