// Timer queue on a cached rb-tree.
#include "morva/timerqueue.h"
#include "morva/text_warn.h"

KERNEL_BEGIN

CXX_BEGIN
namespace {
bool warned_add, warned_del;
} // namespace
CXX_END

bool timerqueue_add(struct timerqueue_head *head, struct timerqueue_node *node)
{
	// A queued node would be linked twice and corrupt the tree: refuse it.
	if (!RB_EMPTY_NODE(&node->node)) {
		TEXT_WARN_ONCE(warned_add, "lib/timerqueue", nullptr);
		return false;
	}
	struct rb_node **link = &head->rb_root.rb_root.rb_node, *parent = nullptr;
	bool leftmost = true;
	while (*link) {
		parent = *link;
		struct timerqueue_node *t = rb_entry(parent, struct timerqueue_node, node);
		if (node->expires < t->expires) {
			link = &parent->rb_left;
		} else {
			link = &parent->rb_right;
			leftmost = false;
		}
	}
	rb_link_node(&node->node, parent, link);
	rb_insert_color_cached(&node->node, &head->rb_root, leftmost);
	return leftmost;
}

bool timerqueue_del(struct timerqueue_head *head, struct timerqueue_node *node)
{
	// Erasing an unlinked node would rewrite its stale neighbours: refuse it.
	if (RB_EMPTY_NODE(&node->node)) {
		TEXT_WARN_ONCE(warned_del, "lib/timerqueue", nullptr);
		return !RB_EMPTY_ROOT(&head->rb_root.rb_root);
	}
	rb_erase_cached(&node->node, &head->rb_root);
	RB_CLEAR_NODE(&node->node);
	return !RB_EMPTY_ROOT(&head->rb_root.rb_root);
}

struct timerqueue_node *timerqueue_iterate_next(struct timerqueue_node *node)
{
	if (!node)
		return nullptr;
	struct rb_node *next = rb_next(&node->node);
	return next ? rb_entry(next, struct timerqueue_node, node) : nullptr;
}

KERNEL_END
