// Red-black tree rebalancing, erase, walks and replacement. Callers do the
// descent and comparison; see "morva/rbtree.h".
#include "morva/rbtree.h"
#include "morva/rbtree_augmented.h"

// Restores red-black balance after a node has been linked or unlinked, and walks or patches the
// finished tree. Insertion climbs from a red node, erase from the parent of a position that is one
// black node short; both recolour on the way up until a rotation, a recolouring or the root
// settles it. Plain entry points pass no-op augment callbacks, the augmented ones pass the
// caller's, run after each rotation has set its links. No lock is taken here, so writers must be
// serialised by the caller.
KERNEL_BEGIN

CXX_BEGIN
namespace {

inline void set_black(struct rb_node *rb) { rb->__rb_parent_color |= RB_BLACK; }
// Valid for a red node only: red is colour bit 0, so the whole word is the parent pointer and
// needs no masking.
inline struct rb_node *red_parent(struct rb_node *red) { return (struct rb_node *)red->__rb_parent_color; }

// Rotation helper: new takes old's place (parent link and colour); old gets
// new's parent word with the given colour.
inline void rotate_set_parents(struct rb_node *old, struct rb_node *repl, struct rb_root *root, int color)
{
	// Must be read before old's word is overwritten below, as the parent's child link (or the
	// root) is switched last.
	struct rb_node *parent = rb_parent(old);
	repl->__rb_parent_color = old->__rb_parent_color;
	rb_set_parent_color(old, repl, color);
	__rb_change_child(old, repl, parent, root);
}

void noop_rotate(struct rb_node *, struct rb_node *) {}

__always_inline void insert(struct rb_node *node, struct rb_root *root, rb_augment_rotate_t augment_rotate)
{
	// node has to arrive already linked and red, or this unmasked read gives a wrong pointer.
	struct rb_node *parent = red_parent(node), *gparent, *tmp;

	while (true) {
		if (unlikely(!parent)) {
			// The root: black.
			rb_set_parent_color(node, nullptr, RB_BLACK);
			break;
		}
		// Only a red node under a red parent breaks a rule here, so a black parent ends the work.
		if (rb_is_black(parent))
			break;

		// A red parent cannot be the root, which is black, so gparent exists.
		gparent = red_parent(parent);
		tmp = gparent->rb_right;
		if (parent != tmp) { // parent == gparent->rb_left
			if (tmp && rb_is_red(tmp)) {
				// Red uncle: recolour and move up.
				rb_set_parent_color(tmp, gparent, RB_BLACK);
				rb_set_parent_color(parent, gparent, RB_BLACK);
				// Black counts below gparent are unchanged, but it is now red and may clash with
				// its own parent, so it becomes the node to check.
				node = gparent;
				parent = rb_parent(node);
				rb_set_parent_color(node, parent, RB_RED);
				continue;
			}
			// Example of the inner case: gparent 30, parent 10, node 20. The first rotation puts
			// 10 under 20, the second lifts 20 over 30, leaving 20 on top with red children 10 and
			// 30.
			tmp = parent->rb_right;
			if (node == tmp) {
				// Inner child: rotate left at parent.
				tmp = node->rb_left;
				WRITE_ONCE(parent->rb_right, tmp);
				WRITE_ONCE(node->rb_left, parent);
				if (tmp)
					rb_set_parent_color(tmp, parent, RB_BLACK);
				rb_set_parent_color(parent, node, RB_RED);
				augment_rotate(parent, node);
				// gparent still links to the old parent here; the outer step overwrites that link,
				// so no extra store is needed.
				parent = node;
				tmp = node->rb_right;
			}
			// Outer: rotate right at gparent.
			WRITE_ONCE(gparent->rb_left, tmp);
			WRITE_ONCE(parent->rb_right, gparent);
			if (tmp)
				rb_set_parent_color(tmp, gparent, RB_BLACK);
			// parent inherits gparent's black and its place, so nothing above can be violated and
			// the loop ends.
			rotate_set_parents(gparent, parent, root, RB_RED);
			augment_rotate(gparent, parent);
			break;
		} else {
			// Mirror image of the branch above, with left and right swapped; a change to one must
			// be made in both.
			tmp = gparent->rb_left;
			if (tmp && rb_is_red(tmp)) {
				rb_set_parent_color(tmp, gparent, RB_BLACK);
				rb_set_parent_color(parent, gparent, RB_BLACK);
				node = gparent;
				parent = rb_parent(node);
				rb_set_parent_color(node, parent, RB_RED);
				continue;
			}
			tmp = parent->rb_left;
			if (node == tmp) {
				tmp = node->rb_right;
				WRITE_ONCE(parent->rb_left, tmp);
				WRITE_ONCE(node->rb_right, parent);
				if (tmp)
					rb_set_parent_color(tmp, parent, RB_BLACK);
				rb_set_parent_color(parent, node, RB_RED);
				augment_rotate(parent, node);
				parent = node;
				tmp = node->rb_left;
			}
			WRITE_ONCE(gparent->rb_right, tmp);
			WRITE_ONCE(parent->rb_left, gparent);
			if (tmp)
				rb_set_parent_color(tmp, gparent, RB_BLACK);
			rotate_set_parents(gparent, parent, root, RB_RED);
			augment_rotate(gparent, parent);
			break;
		}
	}
}

// Rebalance after removing a black node; node (initially NULL) is the
// deficient position under parent.
__always_inline void erase_color(struct rb_node *parent, struct rb_root *root, rb_augment_rotate_t augment_rotate)
{
	struct rb_node *node = nullptr, *sibling, *tmp1, *tmp2;

	while (true) {
		sibling = parent->rb_right;
		// Works even while node is null: the sibling's side still holds at least one black node,
		// so the sibling is never null and only the deficient side can match.
		if (node != sibling) { // node == parent->rb_left
			if (rb_is_red(sibling)) {
				// Red sibling: rotate left at parent.
				tmp1 = sibling->rb_left;
				WRITE_ONCE(parent->rb_right, tmp1);
				WRITE_ONCE(sibling->rb_left, parent);
				rb_set_parent_color(tmp1, parent, RB_BLACK);
				rotate_set_parents(parent, sibling, root, RB_RED);
				augment_rotate(parent, sibling);
				// The new sibling is a black child of the old one, non-null by the black count.
				// parent is now red, so one of the cases below finishes in this round.
				sibling = tmp1;
			}
			tmp1 = sibling->rb_right;
			if (!tmp1 || rb_is_black(tmp1)) {
				tmp2 = sibling->rb_left;
				if (!tmp2 || rb_is_black(tmp2)) {
					// Both nephews black: recolour sibling, move up.
					rb_set_parent_color(sibling, parent, RB_RED);
					// With the sibling red, both sides are short by one. A red parent makes up for
					// it by turning black; a black one passes the shortage up, and at the root it
					// applies to every path and vanishes.
					if (rb_is_red(parent)) {
						set_black(parent);
					} else {
						node = parent;
						parent = rb_parent(node);
						if (parent)
							continue;
					}
					break;
				}
				// Inner nephew red: rotate right at sibling.
				tmp1 = tmp2->rb_right;
				WRITE_ONCE(sibling->rb_left, tmp1);
				WRITE_ONCE(tmp2->rb_right, sibling);
				WRITE_ONCE(parent->rb_right, tmp2);
				if (tmp1)
					rb_set_parent_color(tmp1, sibling, RB_BLACK);
				augment_rotate(sibling, tmp2);
				// Shift roles for the outer case: the old sibling becomes the outer nephew and is
				// blackened below, while tmp2 gets its parent and colour from rotate_set_parents.
				tmp1 = sibling;
				sibling = tmp2;
			}
			// Outer nephew red: rotate left at parent.
			tmp2 = sibling->rb_left;
			WRITE_ONCE(parent->rb_right, tmp2);
			WRITE_ONCE(sibling->rb_left, parent);
			rb_set_parent_color(tmp1, sibling, RB_BLACK);
			// This child may be red or black, so only its parent changes and its colour is kept.
			if (tmp2)
				rb_set_parent(tmp2, parent);
			// sibling takes parent's old colour and parent turns black, giving the short side its
			// missing black node while the other side keeps its count.
			rotate_set_parents(parent, sibling, root, RB_BLACK);
			augment_rotate(parent, sibling);
			break;
		} else {
			// Mirror image of the branch above for a deficient right child.
			sibling = parent->rb_left;
			if (rb_is_red(sibling)) {
				tmp1 = sibling->rb_right;
				WRITE_ONCE(parent->rb_left, tmp1);
				WRITE_ONCE(sibling->rb_right, parent);
				rb_set_parent_color(tmp1, parent, RB_BLACK);
				rotate_set_parents(parent, sibling, root, RB_RED);
				augment_rotate(parent, sibling);
				sibling = tmp1;
			}
			tmp1 = sibling->rb_left;
			if (!tmp1 || rb_is_black(tmp1)) {
				tmp2 = sibling->rb_right;
				if (!tmp2 || rb_is_black(tmp2)) {
					rb_set_parent_color(sibling, parent, RB_RED);
					if (rb_is_red(parent)) {
						set_black(parent);
					} else {
						node = parent;
						parent = rb_parent(node);
						if (parent)
							continue;
					}
					break;
				}
				tmp1 = tmp2->rb_left;
				WRITE_ONCE(sibling->rb_right, tmp1);
				WRITE_ONCE(tmp2->rb_left, sibling);
				WRITE_ONCE(parent->rb_left, tmp2);
				if (tmp1)
					rb_set_parent_color(tmp1, sibling, RB_BLACK);
				augment_rotate(sibling, tmp2);
				tmp1 = sibling;
				sibling = tmp2;
			}
			tmp2 = sibling->rb_right;
			WRITE_ONCE(parent->rb_left, tmp2);
			WRITE_ONCE(sibling->rb_right, parent);
			rb_set_parent_color(tmp1, sibling, RB_BLACK);
			if (tmp2)
				rb_set_parent(tmp2, parent);
			rotate_set_parents(parent, sibling, root, RB_BLACK);
			augment_rotate(parent, sibling);
			break;
		}
	}
}

// Finds the leaf that postorder visits first below node, going right only where there is no left
// child.
struct rb_node *left_deepest(const struct rb_node *node)
{
	for (;;) {
		if (node->rb_left)
			node = node->rb_left;
		else if (node->rb_right)
			node = node->rb_right;
		else
			return (struct rb_node *)node;
	}
}

void noop_propagate(struct rb_node *, struct rb_node *) {}
void noop_copy(struct rb_node *, struct rb_node *) {}
constexpr struct rb_augment_callbacks noop_callbacks = {noop_propagate, noop_copy, noop_rotate};

} // namespace
CXX_END

void rb_insert_color(struct rb_node *node, struct rb_root *root) { insert(node, root, noop_rotate); }

void __rb_insert_augmented(struct rb_node *node, struct rb_root *root, rb_augment_rotate_t augment_rotate)
{
	insert(node, root, augment_rotate);
}

void __rb_erase_color(struct rb_node *parent, struct rb_root *root, rb_augment_rotate_t augment_rotate)
{
	erase_color(parent, root, augment_rotate);
}

void rb_erase(struct rb_node *node, struct rb_root *root)
{
	// A non-null result is the parent of a position left one black node short; null means the
	// removal needs no rebalancing.
	struct rb_node *rebalance = __rb_erase_augmented(node, root, &noop_callbacks);
	if (rebalance)
		erase_color(rebalance, root, noop_rotate);
}

struct rb_node *rb_first(const struct rb_root *root)
{
	struct rb_node *n = root->rb_node;
	if (!n)
		return nullptr;
	while (n->rb_left)
		n = n->rb_left;
	return n;
}

struct rb_node *rb_last(const struct rb_root *root)
{
	struct rb_node *n = root->rb_node;
	if (!n)
		return nullptr;
	while (n->rb_right)
		n = n->rb_right;
	return n;
}

struct rb_node *rb_next(const struct rb_node *node)
{
	struct rb_node *parent;
	if (RB_EMPTY_NODE(node))
		return nullptr;
	if (node->rb_right) {
		node = node->rb_right;
		while (node->rb_left)
			node = node->rb_left;
		return (struct rb_node *)node;
	}
	// Climb while coming from the right; the first ancestor reached from its left is next. From
	// the last node the climb runs off the root and yields null.
	while ((parent = rb_parent(node)) && node == parent->rb_right)
		node = parent;
	return parent;
}

struct rb_node *rb_prev(const struct rb_node *node)
{
	struct rb_node *parent;
	if (RB_EMPTY_NODE(node))
		return nullptr;
	if (node->rb_left) {
		node = node->rb_left;
		while (node->rb_right)
			node = node->rb_right;
		return (struct rb_node *)node;
	}
	while ((parent = rb_parent(node)) && node == parent->rb_left)
		node = parent;
	return parent;
}

// Copies victim's links and colour, so nothing is compared or rebalanced; repl must belong at the
// same place in the order. victim itself is not changed.
void rb_replace_node(struct rb_node *victim, struct rb_node *repl, struct rb_root *root)
{
	struct rb_node *parent = rb_parent(victim);
	*repl = *victim;
	if (victim->rb_left)
		rb_set_parent(victim->rb_left, repl);
	if (victim->rb_right)
		rb_set_parent(victim->rb_right, repl);
	__rb_change_child(victim, repl, parent, root);
}

// victim keeps its old links, so a reader already standing on it can still go on; it must not be
// freed or reused until a grace period has passed.
void rb_replace_node_rcu(struct rb_node *victim, struct rb_node *repl, struct rb_root *root)
{
	struct rb_node *parent = rb_parent(victim);
	*repl = *victim;
	if (victim->rb_left)
		rb_set_parent(victim->rb_left, repl);
	if (victim->rb_right)
		rb_set_parent(victim->rb_right, repl);
	// The link that makes repl reachable goes last, after a barrier.
	__rb_change_child_rcu(victim, repl, parent, root);
}

// Children come before their parent, so a walk can free each node, provided the next one is
// fetched first, since this reads node's parent link.
struct rb_node *rb_next_postorder(const struct rb_node *node)
{
	const struct rb_node *parent;
	if (!node)
		return nullptr;
	parent = rb_parent(node);
	if (parent && node == parent->rb_left && parent->rb_right)
		return left_deepest(parent->rb_right);
	return (struct rb_node *)parent;
}

struct rb_node *rb_first_postorder(const struct rb_root *root)
{
	if (!root->rb_node)
		return nullptr;
	return left_deepest(root->rb_node);
}

KERNEL_END
