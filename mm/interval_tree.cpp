// The interval tree of the areas that map a file: closed intervals of page
// offsets in an augmented red-black tree, each node keeping the largest
// last offset of its subtree. Queries return every overlapping area in
// increasing order of start offset.
#include "morva/mm.h"
#include "morva/rbtree_augmented.h"
#include "morva/interval_tree_mm.h"

// Finds the areas that overlap a range of file pages without visiting the whole tree. Nodes are
// ordered by start offset, and rb_subtree_last lets a search skip any subtree that ends before the
// range begins. Insertion raises that value on the way down, and the generated callbacks keep it
// right through rotations and removal. A walk calls vma_interval_tree_iter_first, then
// vma_interval_tree_iter_next with the same range until null, and the tree must not change in
// between.
KERNEL_BEGIN

static inline unsigned long vma_start_pgoff(const struct vm_area_struct *v) { return v->vm_pgoff; }
// Inclusive: an area of 4 pages at offset 10 ends at 13. An area must have at least one page, or
// its last offset would fall below its start.
static inline unsigned long vma_last_pgoff(const struct vm_area_struct *v) { return v->vm_pgoff + vma_pages(v) - 1; }
static inline struct vm_area_struct *vma_of(struct rb_node *rb) { return rb_entry(rb, struct vm_area_struct, shared.rb); }

RB_DECLARE_CALLBACKS_MAX(static, vma_interval_augment, struct vm_area_struct, shared.rb, unsigned long,
			 shared.rb_subtree_last, vma_last_pgoff);

void vma_interval_tree_insert(struct vm_area_struct *node, struct rb_root_cached *root)
{
	struct rb_node **link = &root->rb_root.rb_node, *rb_parent = nullptr;
	unsigned long start = vma_start_pgoff(node), last = vma_last_pgoff(node);
	bool leftmost = true;
	while (*link) {
		rb_parent = *link;
		struct vm_area_struct *parent = vma_of(rb_parent);
		// The new node will end up below this one, so its last offset counts towards this
		// subtree's maximum.
		if (parent->shared.rb_subtree_last < last)
			parent->shared.rb_subtree_last = last;
		if (start < vma_start_pgoff(parent)) {
			link = &parent->shared.rb.rb_left;
		} else {
			// Equal starts go right, so a duplicate comes after those already present. One step
			// right also means the node cannot be the leftmost.
			link = &parent->shared.rb.rb_right;
			leftmost = false;
		}
	}
	node->shared.rb_subtree_last = last;
	rb_link_node(&node->shared.rb, rb_parent, link);
	rb_insert_augmented_cached(&node->shared.rb, root, leftmost, &vma_interval_augment);
}

// Links node as the direct successor of prev, without a search from the root. Its start must fit
// there, as an equal start does. prev and its ancestors are not raised on the way, so its last
// offset must not exceed prev's rb_subtree_last; a copy of prev's interval meets both conditions.
void vma_interval_tree_insert_after(struct vm_area_struct *node, struct vm_area_struct *prev,
				    struct rb_root_cached *root)
{
	struct rb_node **link;
	struct vm_area_struct *parent;
	unsigned long last = vma_last_pgoff(node);
	if (!prev->shared.rb.rb_right) {
		parent = prev;
		link = &prev->shared.rb.rb_right;
	} else {
		parent = vma_of(prev->shared.rb.rb_right);
		if (parent->shared.rb_subtree_last < last)
			parent->shared.rb_subtree_last = last;
		while (parent->shared.rb.rb_left) {
			parent = vma_of(parent->shared.rb.rb_left);
			if (parent->shared.rb_subtree_last < last)
				parent->shared.rb_subtree_last = last;
		}
		// The leftmost place in prev's right subtree is the next position in order.
		link = &parent->shared.rb.rb_left;
	}
	node->shared.rb_subtree_last = last;
	rb_link_node(&node->shared.rb, &parent->shared.rb, link);
	// The uncached insert is enough: node comes after prev, so the cached leftmost node does not
	// change.
	rb_insert_augmented(&node->shared.rb, &root->rb_root, &vma_interval_augment);
}

void vma_interval_tree_remove(struct vm_area_struct *node, struct rb_root_cached *root)
{
	rb_erase_augmented_cached(&node->shared.rb, root, &vma_interval_augment);
}

// The leftmost node of the subtree at node that overlaps [start, last].
static struct vm_area_struct *subtree_search(struct vm_area_struct *node, unsigned long start, unsigned long last)
{
	for (;;) {
		if (node->shared.rb.rb_left) {
			struct vm_area_struct *left = vma_of(node->shared.rb.rb_left);
			// No need to come back if this subtree yields nothing. It holds an area reaching
			// start, so that area must begin after last, and everything further right begins later
			// still.
			if (start <= left->shared.rb_subtree_last) {
				node = left;
				continue;
			}
		}
		if (vma_start_pgoff(node) <= last) {
			if (start <= vma_last_pgoff(node))
				return node;
			if (node->shared.rb.rb_right) {
				node = vma_of(node->shared.rb.rb_right);
				if (start <= node->shared.rb_subtree_last)
					continue;
			}
		}
		return nullptr;
	}
}

struct vm_area_struct *vma_interval_tree_iter_first(struct rb_root_cached *root, unsigned long start,
						    unsigned long last)
{
	if (!root->rb_root.rb_node)
		return nullptr;
	struct vm_area_struct *node = vma_of(root->rb_root.rb_node);
	// Two quick refusals: no area reaches start, or even the first one begins after last.
	if (node->shared.rb_subtree_last < start)
		return nullptr;
	if (vma_start_pgoff(vma_of(root->rb_leftmost)) > last)
		return nullptr;
	return subtree_search(node, start, last);
}

// With [2,9] at the root, [0,3] on its left and [5,6] on its right, the query [4,5] first gives
// [2,9], since the left side ends at 3. The step from there enters the right subtree and returns
// [5,6]; the next climbs past the root and returns null.
struct vm_area_struct *vma_interval_tree_iter_next(struct vm_area_struct *node, unsigned long start,
						   unsigned long last)
{
	struct rb_node *rb = node->shared.rb.rb_right, *prev;
	for (;;) {
		if (rb) {
			struct vm_area_struct *right = vma_of(rb);
			if (start <= right->shared.rb_subtree_last)
				return subtree_search(right, start, last);
		}
		// Up to the first ancestor reached from its left child.
		do {
			rb = rb_parent(&node->shared.rb);
			if (!rb)
				return nullptr;
			prev = &node->shared.rb;
			node = vma_of(rb);
			rb = node->shared.rb.rb_right;
		} while (prev == rb);
		// Areas come in order of start, so once one begins past last, none after it can overlap.
		if (last < vma_start_pgoff(node))
			return nullptr;
		if (start <= vma_last_pgoff(node))
			return node;
	}
}

KERNEL_END
