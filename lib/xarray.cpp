// XArray: the cursor (load, create, store, marks, node lifetime), the cursor
// walks and the array operations built on them.
#include "morva/xarray.h"
#include "morva/bitmap.h"
#include "morva/bitops.h"
#include "morva/find.h"
#include "morva/panic.h"
#include "morva/slab.h"
#include "morva/string.h"

// One-time warnings name this file as the library's source path.
#define XA_WARN_ONCE(cond)                                                                    \
	({                                                                                    \
		static bool __warned;                                                         \
		bool __c = !!(cond);                                                          \
		if (unlikely(__c && !__warned)) {                                             \
			__warned = true;                                                      \
			::kernel::warn_slowpath_fmt("lib/xarray", __LINE__, TAINT_WARN, nullptr); \
		}                                                                             \
		__c;                                                                          \
	})
// Reports on each failed check, where XA_WARN_ONCE stays quiet after its first report at a given
// place. Both yield the condition's value, so a caller can test and bail out in one `if`.
#define XA_WARN(cond)                                                                         \
	({                                                                                    \
		bool __c = !!(cond);                                                          \
		if (unlikely(__c))                                                            \
			::kernel::warn_slowpath_fmt("lib/xarray", __LINE__, TAINT_WARN, nullptr); \
		__c;                                                                          \
	})

KERNEL_BEGIN

void radix_tree_node_rcu_free(struct callback_head *head);

namespace {

// Root mark summary (changed under the lock only).
inline void xa_mark_set(struct xarray *xa, xa_mark_t mark)
{
	// WRITE_ONCE pairs with the READ_ONCE in xa_marked_rcu, which may run without the lock. The
	// read-modify-write as a whole is not atomic, so two writers without the lock could lose a
	// mark.
	WRITE_ONCE(xa->xa_flags, xa->xa_flags | XA_FLAGS_MARK(mark));
}
inline void xa_mark_clear(struct xarray *xa, xa_mark_t mark)
{
	WRITE_ONCE(xa->xa_flags, xa->xa_flags & ~XA_FLAGS_MARK(mark));
}
inline bool xa_marked_rcu(const struct xarray *xa, xa_mark_t mark)
{
	return READ_ONCE(xa->xa_flags) & XA_FLAGS_MARK(mark);
}

inline unsigned long *node_marks(struct xarray_node *node, xa_mark_t mark) { return node->marks[mark]; }
inline bool node_get_mark(const struct xarray_node *node, unsigned int offset, xa_mark_t mark)
{
	return test_bit(offset, node->marks[mark]);
}
// Both return whether the bit was already in the wanted state.
inline bool node_set_mark(struct xarray_node *node, unsigned int offset, xa_mark_t mark)
{
	return __test_and_set_bit(offset, node->marks[mark]);
}
// Returns the bit's former value: true means it was set and has just been cleared. xas_clear_mark
// stops climbing on false, because then nothing changed for the levels above.
inline bool node_clear_mark(struct xarray_node *node, unsigned int offset, xa_mark_t mark)
{
	return __test_and_clear_bit(offset, node->marks[mark]);
}
inline bool node_any_mark(const struct xarray_node *node, xa_mark_t mark)
{
	return find_first_bit(node->marks[mark], XA_CHUNK_SIZE) < XA_CHUNK_SIZE;
}
inline void node_mark_all(struct xarray_node *node, xa_mark_t mark)
{
	bitmap_fill(node->marks[mark], XA_CHUNK_SIZE);
}

inline void *xa_head_locked(const struct xarray *xa) { return rcu_dereference_protected(xa->xa_head); }
inline void *xa_entry_locked(const struct xarray_node *node, unsigned int offset)
{
	return rcu_dereference_protected(node->slots[offset]);
}
inline struct xarray_node *xa_parent_locked(const struct xarray_node *node)
{
	return rcu_dereference_protected(node->parent);
}

inline unsigned int get_offset(unsigned long index, const struct xarray_node *node)
{
	return (index >> node->shift) & XA_CHUNK_MASK;
}
inline void xas_set_offset(struct xarray_cursor *xas) { xas->xa_offset = (u8)get_offset(xas->xa_index, xas->xa_node); }
// Index := first index of slot `offset` of the current node (carries into
// the higher digits for offset 64).
inline void xas_move_index(struct xarray_cursor *xas, unsigned long offset)
{
	unsigned int shift = xas->xa_node->shift;
	// Clears this level's digit and all lower ones, then adds the new digit. With shift 6, index
	// 200 and offset 4 give 256, while offset 64 gives 4096, the first index after this node.
	xas->xa_index &= ~XA_CHUNK_MASK << shift;
	xas->xa_index += offset << shift;
}
inline void xas_next_offset(struct xarray_cursor *xas)
{
	unsigned long offset = ++xas->xa_offset;
	xas_move_index(xas, offset);
}
inline void *set_bounds(struct xarray_cursor *xas)
{
	xas->xa_node = XAS_BOUNDS;
	return nullptr;
}
// Also true for a null node, the state of a cursor at the head, so walks that treat the head
// separately must test for null before calling this.
inline bool xas_top(const struct xarray_node *node) { return node <= XAS_RESTART; }
// Sentinels and errors carry a tag in the low two bits of the pointer, and real nodes have those
// bits clear. Null is checked separately because its low bits are clear too.
inline bool xas_not_node(const struct xarray_node *node) { return ((unsigned long)node & 3) || !node; }
inline void xas_update(struct xarray_cursor *xas, struct xarray_node *node)
{
	if (xas->xa_update)
		xas->xa_update(node);
}
inline void *xas_result(struct xarray_cursor *xas, void *curr)
{
	// An error lives in xa_node as an encoded pointer, so it can be handed to the caller as the
	// result entry without conversion.
	return xas_error(xas) ? (void *)xas->xa_node : curr;
}

// Highest index an entry of the cursor's order at its index covers. A
// multi-index entry starting at 0 must not sit in the head, so its top is
// pushed one past to force a node.
unsigned long xas_max(const struct xarray_cursor *xas)
{
	unsigned long max = xas->xa_index;
	if (xas->xa_shift || xas->xa_sibs) {
		// Example: order 6 at index 0 has shift 6 and no siblings, so mask and max are both 63 and
		// max becomes 64. That makes xas_expand build a level with shift 6, whose slot 0 can hold
		// the entry. At index 64 the top is 127, which differs from the mask and stays.
		unsigned long mask = ((xas->xa_sibs + 1UL) << xas->xa_shift) - 1;
		max |= mask;
		if (mask == max && max != ~0UL)
			max++;
	}
	return max;
}

unsigned long max_index(const void *entry)
{
	// An entry directly in the head covers index 0 alone. A node with shift 6 covers 64 slots of
	// 64 indices, so its result is 4095.
	if (!xa_is_node(entry))
		return 0;
	return (XA_CHUNK_SIZE << xa_to_node(entry)->shift) - 1;
}

// Returns a node to the cache that was never published (spare nodes).
void xa_node_free_unused(struct xarray_node *node)
{
	// xas_alloc does not clear slots or marks, so a node must go back to the cache zeroed. Spares
	// from xas_split_alloc have their slots filled and would otherwise leak stale entries into a
	// later tree.
	memset(node, 0, sizeof(*node));
	INIT_LIST_HEAD(&node->private_list);
	kmem_cache_free(radix_tree_node_cachep, node);
}

void xa_node_free(struct xarray_node *node)
{
	// Marks the node as dead for anyone still holding it, then leaves the release to RCU: readers
	// that entered it before it was unlinked may still be looking at its slots.
	node->array = XA_RCU_FREE;
	call_rcu(&node->rcu_head, radix_tree_node_rcu_free);
}

void *xas_start(struct xarray_cursor *xas)
{
	// A cursor already inside the tree rereads its own slot and does not walk again. Only restart,
	// bounds and head states go through the head below.
	if (xas_valid(xas))
		return xas_reload(xas);
	if (xas_error(xas))
		return nullptr;
	void *entry = xa_head(xas->xa);
	// Without a node the head stands for index 0 only. With a node, an index whose top digit
	// exceeds 63 lies beyond the tree. In both cases the cursor goes to the bounds state and the
	// result is null.
	if (!xa_is_node(entry)) {
		if (xas->xa_index)
			return set_bounds(xas);
	} else if ((xas->xa_index >> xa_to_node(entry)->shift) > XA_CHUNK_MASK) {
		return set_bounds(xas);
	}
	xas->xa_node = nullptr;
	return entry;
}

void *xas_descend(struct xarray_cursor *xas, struct xarray_node *node)
{
	unsigned int offset = get_offset(xas->xa_index, node);
	void *entry = xa_entry(xas->xa, node, offset);
	xas->xa_node = node;
	// A sibling slot names the offset of its canonical slot, so the cursor ends up there and
	// xa_offset can be lower than the index's own digit. A node found through a sibling means that
	// a concurrent change replaced the entry, so the reader is told to retry.
	while (xa_is_sibling(entry)) {
		offset = (unsigned int)xa_to_sibling(entry);
		entry = xa_entry(xas->xa, node, offset);
		if (node->shift && xa_is_node(entry))
			entry = XA_RETRY_ENTRY;
	}
	xas->xa_offset = (u8)offset;
	return entry;
}

struct xarray_node *xas_alloc(struct xarray_cursor *xas, unsigned int shift)
{
	// The cursor's node becomes the parent and its offset the child's slot, so both must be in
	// place before the call. The caller links the returned node into the tree; only the parent's
	// count is raised here.
	struct xarray_node *parent = xas->xa_node;
	struct xarray_node *node = xas->xa_alloc;
	if (xas_invalid(xas))
		return nullptr;
	if (node) {
		// Spares form a list through their parent fields. The next one is taken off before the
		// field is overwritten with the real parent below.
		xas->xa_alloc = rcu_dereference_protected(node->parent);
	} else {
		// This runs under the array lock, so the allocation must not sleep. A failure is recorded
		// in the cursor, and xas_nomem or __xas_nomem then fetches a spare for the next try.
		gfp_t gfp = GFP_NOWAIT | __GFP_NOWARN;
		if (xas->xa->xa_flags & XA_FLAGS_ACCOUNT)
			gfp |= __GFP_ACCOUNT;
		node = (struct xarray_node *)kmem_cache_alloc(radix_tree_node_cachep, gfp);
		if (!node) {
			xas_set_err(xas, -ENOMEM);
			return nullptr;
		}
	}
	if (parent) {
		node->offset = xas->xa_offset;
		parent->count++;
		xas_update(xas, parent);
	} else {
		node->offset = 0;
	}
	node->shift = (u8)shift;
	node->count = 0;
	node->nr_values = 0;
	rcu_assign_pointer(node->parent, xas->xa_node);
	node->array = xas->xa;
	return node;
}

// Grows the tree until its top covers xas_max. Returns the shift of the
// level above the top node (0: the head may hold the entry), or -ENOMEM.
int xas_expand(struct xarray_cursor *xas, void *head)
{
	struct xarray *xa = xas->xa;
	struct xarray_node *node = nullptr;
	unsigned int shift = 0;
	unsigned long max = xas_max(xas);

	// An empty tree needs no growing, only a height. For max 100 the loop stops at shift 6 and 12
	// is returned, from which xas_create builds nodes of shift 6 and 0.
	if (!head) {
		if (max == 0)
			return 0;
		while ((max >> shift) >= XA_CHUNK_SIZE)
			shift += XA_CHUNK_SHIFT;
		return (int)(shift + XA_CHUNK_SHIFT);
	} else if (xa_is_node(head)) {
		node = xa_to_node(head);
		shift = node->shift + XA_CHUNK_SHIFT;
	}
	xas->xa_node = nullptr;

	// Each round puts the old head into slot 0 of a new top. With a plain entry at 0 and max 100,
	// the first node has shift 0 and reaches 63, the second has shift 6 and reaches 4095, and 12
	// is returned.
	while (max > max_index(head)) {
		node = xas_alloc(xas, shift);
		if (!node)
			return -ENOMEM;
		node->count = 1;
		if (xa_is_value(head))
			node->nr_values = 1;
		rcu_assign_pointer(node->slots[0], head);

		// The root summary described the old tree, which now hangs below slot 0, so each set mark
		// is copied there. Without this, mark searches from the new top would miss the old
		// entries. If the root had no free mark the old tree was full, so slot 0 is cleared, but
		// the root gains the mark for the new slots.
		for (xa_mark_t mark = 0; mark <= XA_MARK_MAX; mark++) {
			if (xa_track_free(xa) && mark == XA_FREE_MARK) {
				// Slots 1-63 of the new top are free.
				node_mark_all(node, XA_FREE_MARK);
				if (!xa_marked(xa, XA_FREE_MARK)) {
					node_clear_mark(node, 0, XA_FREE_MARK);
					xa_mark_set(xa, XA_FREE_MARK);
				}
			} else if (xa_marked(xa, mark)) {
				node_set_mark(node, 0, mark);
			}
		}

		// The old top learns its parent before the new head is published, so a walk that climbs
		// out of it finds the new level.
		if (xa_is_node(head)) {
			xa_to_node(head)->offset = 0;
			rcu_assign_pointer(xa_to_node(head)->parent, node);
		}
		head = xa_mk_node(node);
		rcu_assign_pointer(xa->xa_head, head);
		xas_update(xas, node);
		shift += XA_CHUNK_SHIFT;
	}
	xas->xa_node = node;
	return (int)shift;
}

// Creates the path down to the level of the cursor's order; returns the
// entry there (or NULL with the cursor holding an error).
void *xas_create(struct xarray_cursor *xas, bool allow_root)
{
	struct xarray *xa = xas->xa;
	struct xarray_node *node = xas->xa_node;
	unsigned int order = xas->xa_shift;
	void *entry;
	void **slot;
	int shift;

	if (xas_top(node)) {
		entry = xa_head_locked(xa);
		xas->xa_node = nullptr;
		// In this mode index 0 is held back even though the head is null. Passing the zero entry
		// lets xas_expand place it in slot 0 when the tree grows; xas_shrink turns it back into
		// null when the tree collapses again.
		if (!entry && xa_zero_busy(xa))
			entry = XA_ZERO_ENTRY;
		shift = xas_expand(xas, entry);
		if (shift < 0)
			return nullptr;
		// Node and zero entries are not to be put in an empty head. Raising the shift by one level
		// makes the loop below create a leaf for them.
		if (!shift && !allow_root)
			shift = XA_CHUNK_SHIFT;
		entry = xa_head_locked(xa);
		slot = &xa->xa_head;
	} else if (xas_error(xas)) {
		return nullptr;
	} else if (node) {
		unsigned int offset = xas->xa_offset;
		shift = node->shift;
		entry = xa_entry_locked(node, offset);
		slot = &node->slots[offset];
	} else {
		shift = 0;
		entry = xa_head_locked(xa);
		slot = &xa->xa_head;
	}

	// The loop goes down one level per round and fills gaps with new nodes. An entry that is no
	// node ends it early: a larger entry already covers the index, and the cursor stays on its
	// slot.
	while (shift > (int)order) {
		shift -= XA_CHUNK_SHIFT;
		if (!entry) {
			node = xas_alloc(xas, (unsigned int)shift);
			if (!node)
				break;
			// A fresh node has nothing stored, so every slot starts as free. The caller clears the
			// mark on the slot it fills.
			if (xa_track_free(xa))
				node_mark_all(node, XA_FREE_MARK);
			rcu_assign_pointer(*slot, xa_mk_node(node));
		} else if (xa_is_node(entry)) {
			node = xa_to_node(entry);
		} else {
			break;
		}
		entry = xas_descend(xas, node);
		slot = &node->slots[xas->xa_offset];
	}
	return entry;
}

// Post-order: every slot gets the retry entry before its node goes to RCU,
// so a reader still inside restarts from the head.
void xas_free_nodes(struct xarray_cursor *xas, struct xarray_node *top)
{
	unsigned int offset = 0;
	struct xarray_node *node = top;

	for (;;) {
		void *entry = xa_entry_locked(node, offset);
		// Slots of a leaf are not followed, whatever their tag, so the descent ends at shift 0.
		if (node->shift && xa_is_node(entry)) {
			node = xa_to_node(entry);
			offset = 0;
			continue;
		}
		if (entry)
			rcu_assign_pointer(node->slots[offset], XA_RETRY_ENTRY);
		offset++;
		while (offset == XA_CHUNK_SIZE) {
			struct xarray_node *parent = xa_parent_locked(node);
			// The position in the parent is read before the node is handed to RCU. The inner loop
			// then climbs as often as needed when a node was the last slot of its parent.
			offset = node->offset + 1;
			node->count = 0;
			node->nr_values = 0;
			xas_update(xas, node);
			xa_node_free(node);
			// The slot that held the top node belongs to the caller, who has already overwritten
			// it, so it gets no retry entry here.
			if (node == top)
				return;
			rcu_assign_pointer(parent->slots[offset - 1], XA_RETRY_ENTRY);
			node = parent;
		}
	}
}

void xas_shrink(struct xarray_cursor *xas)
{
	struct xarray *xa = xas->xa;
	struct xarray_node *node = xas->xa_node;

	for (;;) {
		// The top can go only if its single entry sits in slot 0; otherwise the index of that
		// entry would change.
		if (node->count != 1)
			break;
		void *entry = xa_entry_locked(node, 0);
		if (!entry)
			break;
		// A plain entry in slot 0 of a higher node covers more than one index. The head stands for
		// index 0 alone, so moving the entry there would lose its range.
		if (!xa_is_node(entry) && node->shift)
			break;
		if (xa_is_zero(entry) && xa_zero_busy(xa))
			entry = nullptr;
		// The cursor's node is about to be freed. The bounds state makes its next use start from
		// the head again.
		xas->xa_node = XAS_BOUNDS;

		rcu_assign_pointer(xa->xa_head, entry);
		// The root summary must now describe slot 0 alone. If that slot is not free, the free mark
		// came from the empty slots that vanish with this node.
		if (xa_track_free(xa) && !node_get_mark(node, 0, XA_FREE_MARK))
			xa_mark_clear(xa, XA_FREE_MARK);

		node->count = 0;
		node->nr_values = 0;
		// A reader still in the old leaf would miss later changes made through the head, so it is
		// sent back to restart. A child node stays valid and needs no such entry.
		if (!xa_is_node(entry))
			rcu_assign_pointer(node->slots[0], XA_RETRY_ENTRY);
		xas_update(xas, node);
		xa_node_free(node);
		if (!xa_is_node(entry))
			break;
		node = xa_to_node(entry);
		rcu_assign_pointer(node->parent, (struct xarray_node *)nullptr);
	}
}

// Frees empty nodes from the cursor's node upwards, then shrinks the top.
void xas_delete_node(struct xarray_cursor *xas)
{
	// Each freed node empties one slot of its parent, which may leave that parent empty too, so
	// the loop climbs until a node still has entries. The cursor follows to the parent, or to
	// bounds if the tree is gone.
	struct xarray_node *node = xas->xa_node;

	for (;;) {
		if (node->count)
			break;
		struct xarray_node *parent = xa_parent_locked(node);
		xas->xa_node = parent;
		xas->xa_offset = node->offset;
		xa_node_free(node);

		if (!parent) {
			rcu_assign_pointer(xas->xa->xa_head, nullptr);
			xas->xa_node = XAS_BOUNDS;
			return;
		}
		rcu_assign_pointer(parent->slots[xas->xa_offset], nullptr);
		parent->count--;
		xas_update(xas, parent);
		node = parent;
	}
	// Only the top node can be folded into the head. A node that has a parent stays even with one
	// entry left.
	if (!node->parent)
		xas_shrink(xas);
}

void update_node(struct xarray_cursor *xas, struct xarray_node *node, int count, int values)
{
	if (!node || (!count && !values))
		return;
	node->count = (u8)(node->count + count);
	node->nr_values = (u8)(node->nr_values + values);
	// The callback runs after both counters are updated and before the node may be freed, so it
	// sees the final counts.
	xas_update(xas, node);
	if (count < 0)
		xas_delete_node(xas);
}

// Before a multi-index store: a mark on any covered slot moves to the
// canonical slot.
void xas_squash_marks(const struct xarray_cursor *xas)
{
	// `limit` is one past the last covered slot. The search starts after the canonical slot, so a
	// result below the limit means that a sibling carries the mark. An entry at offset 4 with 3
	// siblings checks bits 5 to 7.
	unsigned int limit = xas->xa_offset + xas->xa_sibs + 1;
	for (xa_mark_t mark = 0; mark <= XA_MARK_MAX; mark++) {
		unsigned long *marks = node_marks(xas->xa_node, mark);
		if (find_next_bit(marks, limit, xas->xa_offset + 1) != limit) {
			__set_bit(xas->xa_offset, marks);
			bitmap_clear(marks, xas->xa_offset + 1, xas->xa_sibs);
		}
	}
}

unsigned int node_get_marks(const struct xarray_node *node, unsigned int offset)
{
	unsigned int marks = 0;
	for (xa_mark_t mark = 0; mark <= XA_MARK_MAX; mark++)
		if (node_get_mark(node, offset, mark))
			marks |= 1u << mark;
	return marks;
}

void node_set_marks(struct xarray_node *node, unsigned int offset, struct xarray_node *child, unsigned int sibs,
		    unsigned int marks)
{
	// The child's marks go on canonical slots only, hence the step of sibs + 1: with 3 siblings
	// these are slots 0, 4, 8 and so on.
	for (xa_mark_t mark = 0; mark <= XA_MARK_MAX; mark++) {
		if (!(marks & (1u << mark)))
			continue;
		node_set_mark(node, offset, mark);
		if (child)
			for (unsigned int i = 0; i < XA_CHUNK_SIZE; i += sibs + 1)
				node_set_mark(child, i, mark);
	}
}

// The out-of-memory retry inside the locked operations: drops the lock
// (of the array's kind) only if the flags allow sleeping. Callers hold it
// through the array, not the cursor, which the lock analysis cannot relate.
bool __xas_nomem(struct xarray_cursor *xas, gfp_t gfp) __no_thread_safety_analysis
{
	unsigned int lock_type = xas->xa->xa_flags & XA_FLAGS_LOCK_MASK;
	// This is the normal way out as well: on success or any other error the unused spares are
	// freed and the caller's loop ends.
	if (xas->xa_node != (struct xarray_node *)XA_ERROR(-ENOMEM)) {
		xas_destroy(xas);
		return false;
	}
	if (xas->xa->xa_flags & XA_FLAGS_ACCOUNT)
		gfp |= __GFP_ACCOUNT;
	struct xarray_node *node;
	if (gfpflags_allow_blocking(gfp)) {
		if (lock_type == XA_FLAGS_LOCK_IRQ)
			xas_unlock_irq(xas);
		else if (lock_type == XA_FLAGS_LOCK_BH)
			xa_unlock_bh(xas->xa);
		else
			xas_unlock(xas);
		node = (struct xarray_node *)kmem_cache_alloc(radix_tree_node_cachep, gfp);
		if (lock_type == XA_FLAGS_LOCK_IRQ)
			xas_lock_irq(xas);
		else if (lock_type == XA_FLAGS_LOCK_BH)
			xa_lock_bh(xas->xa);
		else
			xas_lock(xas);
	} else {
		node = (struct xarray_node *)kmem_cache_alloc(radix_tree_node_cachep, gfp);
	}
	if (!node) {
		xas_destroy(xas);
		return false;
	}
	// The new node goes to the front of the spare list, so earlier spares are kept for the retry.
	node->parent = xas->xa_alloc;
	xas->xa_alloc = node;
	// The tree may have changed while the lock was dropped, so the old position is worthless.
	// Callers repeat their whole lookup from the head.
	xas->xa_node = XAS_RESTART;
	return true;
}

// Whether the cursor's index lies inside its slot past the slot's first
// index (a multi-index entry met in the middle).
bool xas_sibling(const struct xarray_cursor *xas)
{
	const struct xarray_node *node = xas->xa_node;
	if (!node)
		return false;
	// Example: an entry on slots 12 to 15 of a leaf has its cursor offset at 12. Index 14 compares
	// 14 > 12 and gives true; index 12 gives false.
	unsigned long mask = (XA_CHUNK_SIZE << node->shift) - 1;
	return (xas->xa_index & mask) > ((unsigned long)xas->xa_offset << node->shift);
}

unsigned int xas_find_chunk(struct xarray_cursor *xas, bool advance, xa_mark_t mark)
{
	unsigned long offset = xas->xa_offset;
	// With `advance` the current slot is left out, for a walk that has already returned it. The
	// result is XA_CHUNK_SIZE if no later slot has the mark.
	if (advance)
		offset++;
	return (unsigned int)find_next_bit(xas->xa_node->marks[mark], XA_CHUNK_SIZE, offset);
}

// Covers [start, end] from the front with the largest aligned piece.
void xas_set_range(struct xarray_cursor *xas, unsigned long start, unsigned long end)
{
	unsigned int shift = 0;
	unsigned long sibs = end - start;
	unsigned int low = XA_CHUNK_MASK;

	xas_set(xas, start);
	// Goes up a level while the start is aligned and a whole chunk remains. `low` keeps the lowest
	// digit of the length, so that exactly 64 slots are merged only if the level below is full.
	// For 64 to 199 this gives shift 6, start 1 and sibs 2.
	while (!(start & XA_CHUNK_MASK)) {
		if (sibs < XA_CHUNK_MASK)
			break;
		if (sibs == XA_CHUNK_MASK && low < XA_CHUNK_MASK)
			break;
		shift += XA_CHUNK_SHIFT;
		if (low == XA_CHUNK_MASK)
			low = sibs & XA_CHUNK_MASK;
		sibs >>= XA_CHUNK_SHIFT;
		start >>= XA_CHUNK_SHIFT;
	}
	unsigned int offset = start & XA_CHUNK_MASK;
	if (sibs + offset > XA_CHUNK_MASK)
		sibs = XA_CHUNK_MASK - offset;
	// The last slot may reach past the end. For 64 to 199, three slots of 64 would cover 192
	// indices but only 136 remain, so sibs drops to 1 and the piece is 64 to 191. The next call,
	// from 192, yields eight slots at shift 0.
	if ((((sibs + 1) << shift) - 1) > end - xas->xa_index)
		sibs -= 1;
	xas->xa_shift = (u8)shift;
	xas->xa_sibs = (u8)sibs;
}

} // namespace

void *xas_load(struct xarray_cursor *xas)
{
	void *entry = xas_start(xas);
	while (xa_is_node(entry)) {
		struct xarray_node *node = xa_to_node(entry);
		// A cursor with a higher order must not go below its level, so it gets the node itself as
		// the result. This is how xas_store sees a subtree that it replaces or erases.
		if (xas->xa_shift > node->shift)
			break;
		entry = xas_descend(xas, node);
		if (node->shift == 0)
			break;
	}
	return entry;
}

void xas_destroy(struct xarray_cursor *xas)
{
	struct xarray_node *node = xas->xa_alloc;
	while (node) {
		struct xarray_node *next = node->parent;
		xa_node_free_unused(node);
		node = next;
	}
	xas->xa_alloc = nullptr;
}

bool xas_nomem(struct xarray_cursor *xas, gfp_t gfp)
{
	// Call this in a loop condition after dropping the lock, as xa_store_range does: unlike
	// __xas_nomem, it allocates with the given flags without touching the lock. True means that a
	// spare is ready and the operation must be repeated.
	if (xas->xa_node != (struct xarray_node *)XA_ERROR(-ENOMEM)) {
		xas_destroy(xas);
		return false;
	}
	if (xas->xa->xa_flags & XA_FLAGS_ACCOUNT)
		gfp |= __GFP_ACCOUNT;
	struct xarray_node *node = (struct xarray_node *)kmem_cache_alloc(radix_tree_node_cachep, gfp);
	if (!node) {
		xas_destroy(xas);
		return false;
	}
	node->parent = xas->xa_alloc;
	xas->xa_alloc = node;
	xas->xa_node = XAS_RESTART;
	return true;
}

void xas_create_range(struct xarray_cursor *xas)
{
	unsigned long index = xas->xa_index;
	unsigned char shift = xas->xa_shift;
	unsigned char sibs = xas->xa_sibs;

	// Works from the last index of the range down to the first, one leaf at a time, with the order
	// set to 0 so that xas_create goes all the way down. For order 7 at index 128 it creates the
	// leaf for 255, then the one for 191, and stops because 191 is within the first chunk.
	xas->xa_index |= ((sibs + 1UL) << shift) - 1;
	if (xas_is_node(xas) && xas->xa_node->shift == xas->xa_shift)
		xas->xa_offset |= sibs;
	xas->xa_shift = 0;
	xas->xa_sibs = 0;

	for (;;) {
		xas_create(xas, true);
		if (xas_error(xas))
			goto restore;
		if (xas->xa_index <= (index | XA_CHUNK_MASK))
			goto success;
		xas->xa_index -= XA_CHUNK_SIZE;

		for (;;) {
			struct xarray_node *node = xas->xa_node;
			// Reaching the level of the wanted order without leaving through an earlier slot ends
			// the work: there is no further leaf to the left to create.
			if (node->shift >= shift)
				goto success;
			xas->xa_node = xa_parent_locked(node);
			// For a node in slot 0 this wraps to 255, but the loop then climbs once more and sets
			// the offset again, so the wrapped value is not used.
			xas->xa_offset = (u8)(node->offset - 1);
			if (node->offset != 0)
				break;
		}
	}

restore:
	xas->xa_shift = shift;
	xas->xa_sibs = sibs;
	xas->xa_index = index;
	return;
success:
	xas->xa_shift = shift;
	xas->xa_sibs = sibs;
	xas->xa_index = index;
	// The cursor may have ended in a different slot during the walk. The offset is recomputed from
	// the restored index, so a following store starts at the right place.
	if (xas->xa_node)
		xas_set_offset(xas);
}

void *xas_store(struct xarray_cursor *xas, void *entry)
{
	struct xarray_node *node;
	void **slot = &xas->xa->xa_head;
	unsigned int offset, max;
	int count = 0;
	int values = 0;
	void *first, *next, *old;
	bool value = xa_is_value(entry);

	if (entry) {
		bool allow_root = !xa_is_node(entry) && !xa_is_zero(entry);
		// Storing null loads and does not create, so an erase allocates no nodes.
		first = xas_create(xas, allow_root);
	} else {
		first = xas_load(xas);
	}

	if (xas_invalid(xas))
		return first;
	node = xas->xa_node;
	// The slot found lies above the cursor's level, so one slot already covers more than the
	// requested range. Sibling slots at this level would overwrite neighbours.
	if (node && xas->xa_shift < node->shift)
		xas->xa_sibs = 0;
	// Only a single-slot store may be skipped. With siblings, the other slots may still hold
	// something else even if the first one matches.
	if (first == entry && !xas->xa_sibs)
		return first;

	old = first;
	next = first;
	offset = xas->xa_offset;
	max = xas->xa_offset + xas->xa_sibs;
	if (node) {
		slot = &node->slots[offset];
		if (xas->xa_sibs)
			xas_squash_marks(xas);
	}
	// Marks belong to the entry that goes away. xas_squash_marks has already gathered those of
	// covered siblings on the canonical slot, so resetting that one slot is enough.
	if (!entry)
		xas_init_marks(xas);

	for (;;) {
		rcu_assign_pointer(*slot, entry);
		// The new entry is visible before the old subtree is torn down, so new readers can no
		// longer enter the nodes being freed.
		if (xa_is_node(next) && (!node || node->shift))
			xas_free_nodes(xas, xa_to_node(next));
		if (!node)
			break;
		// Each slot adds its change to the totals. Storing an order-2 value entry over one pointer
		// and three empty slots gives count +3 and values +4; erasing an order-2 pointer entry
		// gives count -4 and values 0.
		count += !next - !entry;
		values += !xa_is_value(first) - !value;
		if (entry) {
			if (offset == max)
				break;
			if (!xa_is_sibling(entry))
				entry = xa_mk_sibling(xas->xa_offset);
		} else {
			// An erase has no fixed end: it runs past `max` while it meets siblings, so no sibling
			// of the removed entry is left pointing at an empty slot.
			if (offset == XA_CHUNK_MASK)
				break;
		}
		next = xa_entry_locked(node, ++offset);
		if (!xa_is_sibling(next)) {
			if (!entry && offset > max)
				break;
			// Siblings count with the kind of the entry they belong to, so `first` changes only
			// when a slot starts something new.
			first = next;
		}
		slot++;
	}
	// A store through one index of a larger entry, or of a smaller order
	// over its first slots, leaves the rest of its sibling slots in place:
	// they now belong to the new entry and count with its kind.
	if (node && entry && xa_is_value(old) != value) {
		void *sibling = xa_mk_sibling(xas->xa_offset);
		while (offset < XA_CHUNK_MASK && xa_entry_locked(node, ++offset) == sibling)
			values += !xa_is_value(old) - !value;
	}

	// The counters are applied once, after all slots are written, because this call may free the
	// node.
	update_node(xas, node, count, values);
	return first;
}

bool xas_get_mark(const struct xarray_cursor *xas, xa_mark_t mark)
{
	if (xas_invalid(xas))
		return false;
	// At the head there is no slot bitmap, so the root flags hold the mark for a sole entry as
	// well as for the whole tree.
	if (!xas->xa_node)
		return xa_marked_rcu(xas->xa, mark);
	return node_get_mark(xas->xa_node, xas->xa_offset, mark);
}

void xas_set_mark(const struct xarray_cursor *xas, xa_mark_t mark)
{
	struct xarray_node *node = xas->xa_node;
	unsigned int offset = xas->xa_offset;

	if (xas_invalid(xas))
		return;
	while (node) {
		// Rule kept by all mark changes: a marked slot has its mark in every level above and in
		// the root. A bit that is already set therefore proves the rest of the path, and the climb
		// can stop.
		if (node_set_mark(node, offset, mark))
			return;
		offset = node->offset;
		node = xa_parent_locked(node);
	}
	if (!xa_marked(xas->xa, mark))
		xa_mark_set(xas->xa, mark);
}

void xas_clear_mark(const struct xarray_cursor *xas, xa_mark_t mark)
{
	struct xarray_node *node = xas->xa_node;
	unsigned int offset = xas->xa_offset;

	if (xas_invalid(xas))
		return;
	while (node) {
		if (!node_clear_mark(node, offset, mark))
			return;
		// Another slot of this node still has the mark, so the levels above must keep theirs.
		if (node_any_mark(node, mark))
			return;
		offset = node->offset;
		node = xa_parent_locked(node);
	}
	if (xa_marked(xas->xa, mark))
		xa_mark_clear(xas->xa, mark);
}

void xas_init_marks(const struct xarray_cursor *xas)
{
	for (xa_mark_t mark = 0; mark <= XA_MARK_MAX; mark++) {
		// An emptied slot counts as free, so in an allocating array this mark is set where the
		// others are cleared.
		if (xa_track_free(xas->xa) && mark == XA_FREE_MARK)
			xas_set_mark(xas, mark);
		else
			xas_clear_mark(xas, mark);
	}
}

void xas_split_alloc(struct xarray_cursor *xas, void *entry, unsigned int order, gfp_t gfp)
{
	unsigned int sibs = (1u << (order % XA_CHUNK_SHIFT)) - 1;
	unsigned int mask = xas->xa_sibs;

	if (XA_WARN(xas->xa_shift + 2u * XA_CHUNK_SHIFT < order))
		goto nomem;
	// The pieces fit into the old entry's own node, so no spares are needed. Splitting order 9
	// into order 7 returns here (6 + 6 > 9), while splitting into order 0 goes on and prepares
	// eight nodes.
	if (xas->xa_shift + (unsigned int)XA_CHUNK_SHIFT > order)
		return;

	do {
		struct xarray_node *node = (struct xarray_node *)kmem_cache_alloc(radix_tree_node_cachep, gfp);
		if (!node)
			goto nomem;
		node->array = xas->xa;
		void *sibling = nullptr;
		for (unsigned int i = 0; i < XA_CHUNK_SIZE; i++) {
			// `mask` is the sibling count of the new order. For pieces of order 2 it is 3, so
			// slots 0, 4, 8 and so on get the entry and the others point back to them.
			if ((i & mask) == 0) {
				node->slots[i] = entry;
				sibling = xa_mk_sibling(i);
			} else {
				node->slots[i] = sibling;
			}
		}
		// The nodes wait in the spare list until xas_split takes them, which lets this call sleep
		// before the lock is taken if the flags permit.
		node->parent = xas->xa_alloc;
		xas->xa_alloc = node;
	} while (sibs-- > 0);
	return;
nomem:
	xas_destroy(xas);
	xas_set_err(xas, -ENOMEM);
}

void xas_split(struct xarray_cursor *xas, void *entry, unsigned int order)
{
	unsigned int sibs = (1u << (order % XA_CHUNK_SHIFT)) - 1;
	void *curr = xas_load(xas);
	int values = 0;
	struct xarray_node *node = xas->xa_node;

	if (xas_top(node))
		return;

	// Read before any slot is rewritten, since all pieces inherit the marks of the old entry.
	// `order` is the order of that old entry, while the cursor carries the new one.
	unsigned int marks = node_get_marks(node, xas->xa_offset);
	unsigned int offset = xas->xa_offset + sibs;
	// Goes from the last slot down, so the canonical slot to which the old siblings point is
	// replaced in the last round.
	do {
		if (xas->xa_shift < node->shift) {
			struct xarray_node *child = xas->xa_alloc;
			// Takes one prepared node off the list. There is no fallback here, so xas_split_alloc
			// must have succeeded for the same cursor and order.
			xas->xa_alloc = child->parent;
			child->shift = (u8)(node->shift - XA_CHUNK_SHIFT);
			child->offset = (u8)offset;
			child->count = XA_CHUNK_SIZE;
			child->nr_values = xa_is_value(entry) ? XA_CHUNK_SIZE : 0;
			rcu_assign_pointer(child->parent, node);
			node_set_marks(node, offset, child, xas->xa_sibs, marks);
			rcu_assign_pointer(node->slots[offset], xa_mk_node(child));
			// The slot now holds a node and no longer counts as a value; the child has its own
			// count.
			if (xa_is_value(curr))
				values--;
			xas_update(xas, child);
		} else {
			unsigned int canon = offset - xas->xa_sibs;
			node_set_marks(node, canon, nullptr, 0, marks);
			rcu_assign_pointer(node->slots[canon], entry);
			while (offset > canon)
				rcu_assign_pointer(node->slots[offset--], xa_mk_sibling(canon));
			// Each piece changes the kind of all its slots at once. A pointer entry replaced by a
			// value piece with 3 siblings adds 4.
			values += (xa_is_value(entry) - xa_is_value(curr)) * (xas->xa_sibs + 1);
		}
	} while (offset-- > xas->xa_offset);

	node->nr_values = (u8)(node->nr_values + values);
	xas_update(xas, node);
}

void xa_delete_node(struct xarray_node *node, xa_update_node_t update)
{
	// Builds a cursor on the parent slot that holds the node, one level up. Storing null there
	// frees the node and lets the count changes spread upwards. The index has only this one digit
	// set, because the store works from the node and offset.
	struct xarray_cursor xas = { node->array,
				     (unsigned long)node->offset << (node->shift + XA_CHUNK_SHIFT),
				     (u8)(node->shift + XA_CHUNK_SHIFT),
				     0,
				     node->offset,
				     0,
				     node->parent,
				     nullptr,
				     update,
				     nullptr };
	xas_store(&xas, nullptr);
}

// ---------------------------------------------------------------------------
// Walks.

void *xas_find(struct xarray_cursor *xas, unsigned long max)
{
	void *entry;

	if (xas_error(xas) || xas->xa_node == XAS_BOUNDS)
		return nullptr;
	if (xas->xa_index > max)
		return set_bounds(xas);

	// The cursor already stood on the head entry at index 0, and nothing can follow it.
	if (!xas->xa_node) {
		xas->xa_index = 1;
		return set_bounds(xas);
	} else if (xas->xa_node == XAS_RESTART) {
		entry = xas_load(xas);
		if (!entry && !xas->xa_node)
			return set_bounds(xas); // an empty head: nothing else exists
		if (entry || xas_not_node(xas->xa_node))
			return entry;
	} else if (!xas->xa_node->shift && xas->xa_offset != (xas->xa_index & XA_CHUNK_MASK)) {
		// The caller may have moved the index further inside an entry without touching the offset.
		// With offset 12 and index 15 this yields 15, so the step below goes on at slot 16.
		xas->xa_offset = (u8)(((xas->xa_index - 1) & XA_CHUNK_MASK) + 1);
	}

	xas_next_offset(xas);

	while (xas->xa_node && xas->xa_index <= max) {
		if (unlikely(xas->xa_offset == XA_CHUNK_SIZE)) {
			// The node is used up, so the walk continues in the parent, one slot after the one
			// that led here. The index was already carried over by xas_next_offset.
			xas->xa_offset = (u8)(xas->xa_node->offset + 1);
			xas->xa_node = xa_parent(xas->xa, xas->xa_node);
			continue;
		}
		entry = xa_entry(xas->xa, xas->xa_node, xas->xa_offset);
		if (xa_is_node(entry)) {
			xas->xa_node = xa_to_node(entry);
			xas->xa_offset = 0;
			continue;
		}
		if (entry && !xa_is_sibling(entry))
			return entry;
		xas_next_offset(xas);
	}

	if (!xas->xa_node)
		xas->xa_node = XAS_BOUNDS;
	return nullptr;
}

void *xas_find_marked(struct xarray_cursor *xas, unsigned long max, xa_mark_t mark)
{
	bool advance = true;
	unsigned int offset;
	void *entry;

	if (xas_error(xas))
		return nullptr;
	if (xas->xa_index > max)
		goto max;

	if (!xas->xa_node) {
		xas->xa_index = 1;
		goto out;
	} else if (xas_top(xas->xa_node)) {
		// A fresh walk must also test the slot of the start index itself. A resumed one has
		// already returned its slot and begins with the next.
		advance = false;
		entry = xa_head(xas->xa);
		xas->xa_node = nullptr;
		if (xas->xa_index > max_index(entry))
			goto out;
		if (!xa_is_node(entry)) {
			if (xa_marked_rcu(xas->xa, mark))
				return entry;
			xas->xa_index = 1;
			goto out;
		}
		xas->xa_node = xa_to_node(entry);
		xas->xa_offset = (u8)(xas->xa_index >> xas->xa_node->shift);
	}

	while (xas->xa_index <= max) {
		if (unlikely(xas->xa_offset == XA_CHUNK_SIZE)) {
			xas->xa_offset = (u8)(xas->xa_node->offset + 1);
			xas->xa_node = xa_parent(xas->xa, xas->xa_node);
			if (!xas->xa_node)
				break;
			advance = false;
			continue;
		}

		// A start index can fall on a sibling, whose mark bit is kept on the canonical slot. Going
		// back there finds the mark, but the result may then lie before the start index.
		if (!advance) {
			entry = xa_entry(xas->xa, xas->xa_node, xas->xa_offset);
			if (xa_is_sibling(entry)) {
				xas->xa_offset = (u8)xa_to_sibling(entry);
				xas_move_index(xas, xas->xa_offset);
			}
		}

		offset = xas_find_chunk(xas, advance, mark);
		if (offset > xas->xa_offset) {
			advance = false;
			xas_move_index(xas, offset);
			// Also catches a wrap of the index to 0.
			if (xas->xa_index - 1 >= max)
				goto max;
			xas->xa_offset = (u8)offset;
			if (offset == XA_CHUNK_SIZE)
				continue;
		}

		entry = xa_entry(xas->xa, xas->xa_node, xas->xa_offset);
		// Empty slots are valid results only when searching for free ones; this is what __xa_alloc
		// relies on.
		if (!entry && !(xa_track_free(xas->xa) && mark == XA_FREE_MARK)) {
			// The mark was seen before an erase cleared it.
			advance = true;
			continue;
		}
		if (xa_is_sibling(entry)) {
			advance = true;
			continue;
		}
		if (!xa_is_node(entry))
			return entry;
		xas->xa_node = xa_to_node(entry);
		xas_set_offset(xas);
	}

out:
	if (xas->xa_index > max)
		goto max;
	return set_bounds(xas);
max:
	// Restart here means that the limit was reached, while bounds means that the tree ended before
	// it. __xa_alloc depends on the difference: in the second case the index is usable once the
	// tree has grown.
	xas->xa_node = XAS_RESTART;
	return nullptr;
}

void *__xas_next(struct xarray_cursor *xas)
{
	if (xas_error(xas))
		return xas_load(xas);
	xas->xa_index++;
	if (!xas->xa_node)
		return set_bounds(xas);
	if (xas_not_node(xas->xa_node))
		return xas_load(xas);

	// In a higher node many indices share a slot. With shift 6, going from 70 to 71 stays in slot
	// 1 and only 127 to 128 moves on.
	if (xas->xa_offset != get_offset(xas->xa_index, xas->xa_node))
		xas->xa_offset++;

	while (xas->xa_offset == XA_CHUNK_SIZE) {
		xas->xa_offset = (u8)(xas->xa_node->offset + 1);
		xas->xa_node = xa_parent(xas->xa, xas->xa_node);
		if (!xas->xa_node)
			return set_bounds(xas);
	}

	for (;;) {
		void *entry = xa_entry(xas->xa, xas->xa_node, xas->xa_offset);
		if (!xa_is_node(entry))
			return entry;
		xas->xa_node = xa_to_node(entry);
		xas_set_offset(xas);
	}
}

void *__xas_prev(struct xarray_cursor *xas)
{
	if (xas_error(xas))
		return xas_load(xas);
	xas->xa_index--;
	if (!xas->xa_node)
		return set_bounds(xas);
	if (xas_not_node(xas->xa_node))
		return xas_load(xas);

	if (xas->xa_offset != get_offset(xas->xa_index, xas->xa_node))
		xas->xa_offset--;

	// The offset is a u8, so stepping below slot 0 gives 255, outside the slot range. The same
	// wrap happens when the node is slot 0 of its parent, and the loop climbs again.
	while (xas->xa_offset == 255) {
		xas->xa_offset = (u8)(xas->xa_node->offset - 1);
		xas->xa_node = xa_parent(xas->xa, xas->xa_node);
		if (!xas->xa_node)
			return set_bounds(xas);
	}

	for (;;) {
		void *entry = xa_entry(xas->xa, xas->xa_node, xas->xa_offset);
		if (!xa_is_node(entry))
			return entry;
		xas->xa_node = xa_to_node(entry);
		xas_set_offset(xas);
	}
}

// The resumed walk starts at the first index after the current entry
// (siblings included), also when the cursor's index lies inside it.
void xas_pause(struct xarray_cursor *xas)
{
	struct xarray_node *node = xas->xa_node;
	if (xas_invalid(xas))
		return;

	xas->xa_node = XAS_RESTART;
	if (node) {
		unsigned long offset = xas->xa_offset;
		while (++offset < XA_CHUNK_SIZE) {
			if (!xa_is_sibling(xa_entry(xas->xa, node, (unsigned int)offset)))
				break;
		}
		unsigned long span = (XA_CHUNK_SIZE << node->shift) - 1;
		// Computed from the node's start and not from the current index. With an entry on slots 12
		// to 15 and the index at 13, the next index is 16.
		xas->xa_index = (xas->xa_index & ~span) + (offset << node->shift);
		// The entry reached the end of the index space. Restarting at 0 would walk the array
		// again, so the cursor is set to bounds.
		if (xas->xa_index == 0)
			xas->xa_node = XAS_BOUNDS;
	} else {
		xas->xa_index++;
	}
}

void *xas_find_conflict(struct xarray_cursor *xas)
{
	void *curr;

	if (xas_error(xas) || !xas->xa_node)
		return nullptr;

	if (xas_top(xas->xa_node)) {
		curr = xas_start(xas);
		if (!curr)
			return nullptr;
		// Goes down to the entry itself and ignores the cursor's order, since any entry inside the
		// wanted range is a conflict. Repeated calls continue from the slot found last.
		while (xa_is_node(curr)) {
			struct xarray_node *node = xa_to_node(curr);
			curr = xas_descend(xas, node);
		}
		if (curr)
			return curr;
	}

	// The empty slot found is larger than the wanted range, so nothing else can lie inside it.
	if (xas->xa_node->shift > xas->xa_shift)
		return nullptr;

	for (;;) {
		if (xas->xa_node->shift == xas->xa_shift) {
			// At the cursor's own level the range ends when the low bits of the offset equal the
			// sibling count: with 3 siblings, slots 4 to 7 end at 7. Below that level the walk
			// uses up each node and climbs.
			if ((xas->xa_offset & xas->xa_sibs) == xas->xa_sibs)
				break;
		} else if (xas->xa_offset == XA_CHUNK_MASK) {
			xas->xa_offset = xas->xa_node->offset;
			xas->xa_node = xa_parent_locked(xas->xa_node);
			if (!xas->xa_node)
				break;
			continue;
		}
		curr = xa_entry_locked(xas->xa_node, ++xas->xa_offset);
		if (xa_is_sibling(curr))
			continue;
		while (xa_is_node(curr)) {
			xas->xa_node = xa_to_node(curr);
			xas->xa_offset = 0;
			curr = xa_entry_locked(xas->xa_node, 0);
		}
		if (curr)
			return curr;
	}
	// With no conflicts left, the cursor goes back to the first slot of its range, ready for a
	// store.
	xas->xa_offset = (u8)(xas->xa_offset - xas->xa_sibs);
	return nullptr;
}

int xas_get_order(struct xarray_cursor *xas)
{
	int order = 0;
	if (!xas->xa_node)
		return 0;
	for (;;) {
		// Probes at distances 1, 2, 4 and so on, which suffices because an entry spans a power of
		// two slots. From slot 4 with siblings 5 to 7 it tests 5, 6 and 8 and gets 2, to which the
		// node's shift is added.
		unsigned int slot = xas->xa_offset + (1u << order);
		if (slot >= XA_CHUNK_SIZE)
			break;
		if (!xa_is_sibling(xa_entry(xas->xa, xas->xa_node, slot)))
			break;
		order++;
	}
	return order + xas->xa_node->shift;
}

// ---------------------------------------------------------------------------
// Array operations.

void *xa_load(struct xarray *xa, unsigned long index)
{
	XA_CURSOR(xas, xa, index);
	void *entry;
	rcu_read_lock();
	// A retry entry means that the node was being removed, so the lookup starts again from the
	// head. Reserved slots read as null.
	do {
		entry = xa_zero_to_null(xas_load(&xas));
	} while (xas_retry(&xas, entry));
	rcu_read_unlock();
	return entry;
}

void *__xa_store(struct xarray *xa, unsigned long index, void *entry, gfp_t gfp)
{
	XA_CURSOR(xas, xa, index);
	void *curr;

	if (XA_WARN_ONCE(xa_is_advanced(entry)))
		return XA_ERROR(-EINVAL);
	// In an allocating array, storing null must keep the index taken. The zero entry does that and
	// still reads back as null; only an erase makes the index free.
	if (xa_track_free(xa) && !entry)
		entry = XA_ZERO_ENTRY;

	do {
		curr = xas_store(&xas, entry);
		if (xa_track_free(xa))
			xas_clear_mark(&xas, XA_FREE_MARK);
	} while (__xas_nomem(&xas, gfp));

	return xas_result(&xas, xa_zero_to_null(curr));
}

void *xa_store(struct xarray *xa, unsigned long index, void *entry, gfp_t gfp)
{
	xa_lock(xa);
	void *curr = __xa_store(xa, index, entry, gfp);
	xa_unlock(xa);
	return curr;
}

void *__xa_erase(struct xarray *xa, unsigned long index)
{
	XA_CURSOR(xas, xa, index);
	return xa_zero_to_null(xas_store(&xas, nullptr));
}

void *xa_erase(struct xarray *xa, unsigned long index)
{
	xa_lock(xa);
	void *entry = __xa_erase(xa, index);
	xa_unlock(xa);
	return entry;
}

void *__xa_cmpxchg(struct xarray *xa, unsigned long index, void *old, void *entry, gfp_t gfp)
{
	XA_CURSOR(xas, xa, index);
	void *curr;

	if (XA_WARN_ONCE(xa_is_advanced(entry)))
		return XA_ERROR(-EINVAL);

	do {
		curr = xas_load(&xas);
		// `curr` is compared as stored, so a reserved slot does not match a null `old`, although
		// the caller is given null for it.
		if (curr == old) {
			xas_store(&xas, entry);
			// The free mark changes only when an empty slot gets filled. Storing null sets it
			// again through xas_init_marks.
			if (xa_track_free(xa) && entry && !curr)
				xas_clear_mark(&xas, XA_FREE_MARK);
		}
	} while (__xas_nomem(&xas, gfp));

	return xas_result(&xas, xa_zero_to_null(curr));
}

int __xa_insert(struct xarray *xa, unsigned long index, void *entry, gfp_t gfp)
{
	XA_CURSOR(xas, xa, index);
	void *curr;

	if (XA_WARN_ONCE(xa_is_advanced(entry)))
		return -EINVAL;
	if (!entry)
		entry = XA_ZERO_ENTRY;

	do {
		curr = xas_load(&xas);
		if (!curr) {
			xas_store(&xas, entry);
			if (xa_track_free(xa))
				xas_clear_mark(&xas, XA_FREE_MARK);
		} else {
			// A reserved slot holds the zero entry and therefore counts as busy as well. This
			// error is not -ENOMEM, so the loop ends.
			xas_set_err(&xas, -EBUSY);
		}
	} while (__xas_nomem(&xas, gfp));

	return xas_error(&xas);
}

void *xa_store_range(struct xarray *xa, unsigned long first, unsigned long last, void *entry, gfp_t gfp)
{
	XA_CURSOR(xas, xa, 0);

	if (XA_WARN_ONCE(xa_is_internal(entry)))
		return XA_ERROR(-EINVAL);
	if (last < first)
		return XA_ERROR(-EINVAL);

	do {
		xas_lock(&xas);
		if (entry) {
			// The lowest set bit of last + 1 gives the largest aligned block that ends at `last`:
			// for 199 it is 200, so order 3. Creating its path first grows the tree to cover the
			// whole range. If last + 1 wraps to 0, the range reaches the top of the index space.
			unsigned long top = last + 1;
			unsigned int order = top ? (unsigned int)__ffs(top) : BITS_PER_LONG;
			xas_set_order(&xas, last, order);
			xas_create(&xas, true);
			if (xas_error(&xas))
				goto unlock;
		}
		for (;;) {
			xas_set_range(&xas, first, last);
			xas_store(&xas, entry);
			if (xas_error(&xas))
				goto unlock;
			unsigned long size = (xas.xa_sibs + 1UL) << xas.xa_shift;
			// `first` moves on only after a piece is stored, so a retry after an allocation
			// resumes with the piece that failed. The second test catches a wrap at the end of the
			// index space.
			unsigned long end = first + size - 1;
			if (end >= last || end < first)
				break;
			first = end + 1;
		}
	unlock:
		xas_unlock(&xas);
	} while (xas_nomem(&xas, gfp));

	return xas_result(&xas, nullptr);
}

int xa_get_order(struct xarray *xa, unsigned long index)
{
	XA_CURSOR(xas, xa, index);
	int order = 0;
	void *entry;

	rcu_read_lock();
	do {
		entry = xas_load(&xas);
		// Tested directly and not through xas_retry, so that a reserved range still reports its
		// order.
		if (xa_is_retry(entry))
			xas_reset(&xas);
	} while (xa_is_retry(entry));
	if (entry)
		order = xas_get_order(&xas);
	rcu_read_unlock();
	return order;
}

int __xa_alloc(struct xarray *xa, u32 *id, void *entry, struct xarray_id_range limit, gfp_t gfp)
{
	XA_CURSOR(xas, xa, 0);

	if (XA_WARN_ONCE(xa_is_advanced(entry)))
		return -EINVAL;
	if (XA_WARN_ONCE(!xa_track_free(xa)))
		return -EINVAL;
	if (!entry)
		entry = XA_ZERO_ENTRY;

	do {
		xas.xa_index = limit.min;
		xas_find_marked(&xas, limit.max, XA_FREE_MARK);
		// Restart is how xas_find_marked reports that no free index exists up to the limit. The
		// store and the mark change below do nothing on a cursor with an error, so no extra branch
		// is needed.
		if (xas.xa_node == XAS_RESTART)
			xas_set_err(&xas, -EBUSY);
		else
			*id = (u32)xas.xa_index;
		xas_store(&xas, entry);
		xas_clear_mark(&xas, XA_FREE_MARK);
	} while (__xas_nomem(&xas, gfp));

	return xas_error(&xas);
}

int __xa_alloc_cyclic(struct xarray *xa, u32 *id, void *entry, struct xarray_id_range limit, u32 *next, gfp_t gfp)
{
	u32 min = limit.min;
	int ret;

	// Starts at the cyclic position but never below the allowed minimum. Example: with minimum 1
	// and *next at 50, the first search covers 50 upwards, and a failure searches again from 1.
	limit.min = min > *next ? min : *next;
	ret = __xa_alloc(xa, id, entry, limit, gfp);
	// The previous success took the highest u32 id and set this flag. The wrap is reported now,
	// with the first id from the new round, by returning 1.
	if ((xa->xa_flags & XA_FLAGS_ALLOC_WRAPPED) && ret == 0) {
		xa->xa_flags &= ~XA_FLAGS_ALLOC_WRAPPED;
		ret = 1;
	}
	if (ret < 0 && limit.min > min) {
		limit.min = min;
		ret = __xa_alloc(xa, id, entry, limit, gfp);
		if (ret == 0)
			ret = 1;
	}
	if (ret >= 0) {
		*next = *id + 1;
		if (*next == 0)
			xa->xa_flags |= XA_FLAGS_ALLOC_WRAPPED;
	}
	return ret;
}

void __xa_set_mark(struct xarray *xa, unsigned long index, xa_mark_t mark)
{
	XA_CURSOR(xas, xa, index);
	void *entry = xas_load(&xas);
	// An empty slot takes no mark: marking it would send marked walks to a slot with nothing in
	// it.
	if (entry)
		xas_set_mark(&xas, mark);
}

void __xa_clear_mark(struct xarray *xa, unsigned long index, xa_mark_t mark)
{
	XA_CURSOR(xas, xa, index);
	void *entry = xas_load(&xas);
	if (entry)
		xas_clear_mark(&xas, mark);
}

bool xa_get_mark(struct xarray *xa, unsigned long index, xa_mark_t mark)
{
	XA_CURSOR(xas, xa, index);
	bool found = false;

	rcu_read_lock();
	void *entry = xas_start(&xas);
	// The mark must be set at every level on the way down, so an unmarked subtree ends the search
	// at once. The first test uses the root summary, before any node is entered.
	while (xas_get_mark(&xas, mark)) {
		if (!xa_is_node(entry)) {
			found = true;
			break;
		}
		entry = xas_descend(&xas, xa_to_node(entry));
	}
	rcu_read_unlock();
	return found;
}

void xa_set_mark(struct xarray *xa, unsigned long index, xa_mark_t mark)
{
	xa_lock(xa);
	__xa_set_mark(xa, index, mark);
	xa_unlock(xa);
}

void xa_clear_mark(struct xarray *xa, unsigned long index, xa_mark_t mark)
{
	xa_lock(xa);
	__xa_clear_mark(xa, index, mark);
	xa_unlock(xa);
}

void *xa_find(struct xarray *xa, unsigned long *indexp, unsigned long max, xa_mark_t filter)
{
	XA_CURSOR(xas, xa, *indexp);
	void *entry;

	rcu_read_lock();
	do {
		if (filter <= XA_MARK_MAX)
			entry = xas_find_marked(&xas, max, filter);
		else
			entry = xas_find(&xas, max);
	} while (xas_retry(&xas, entry));
	rcu_read_unlock();

	// The caller's index is left alone when nothing is found. Otherwise it becomes the position of
	// the entry, from which xa_find_after can go on.
	if (entry)
		*indexp = xas.xa_index;
	return entry;
}

void *xa_find_after(struct xarray *xa, unsigned long *indexp, unsigned long max, xa_mark_t filter)
{
	XA_CURSOR(xas, xa, *indexp + 1);
	void *entry;

	// The last index was the highest one possible, so adding 1 wrapped to 0 and nothing can
	// follow.
	if (xas.xa_index == 0)
		return nullptr;

	rcu_read_lock();
	for (;;) {
		if (filter <= XA_MARK_MAX)
			entry = xas_find_marked(&xas, max, filter);
		else
			entry = xas_find(&xas, max);
		if (xas_invalid(&xas))
			break;
		// The start index lies inside the entry returned last time. The cursor is on a valid node,
		// so the next round simply steps past it.
		if (xas_sibling(&xas))
			continue;
		// A marked walk that started on a sibling slot steps back to the
		// entry it started from: skip it as well.
		if (entry && xas.xa_index <= *indexp)
			continue;
		if (!xas_retry(&xas, entry))
			break;
	}
	rcu_read_unlock();

	if (entry)
		*indexp = xas.xa_index;
	return entry;
}

unsigned int xa_extract(struct xarray *xa, void **dst, unsigned long start, unsigned long max, unsigned int n,
			xa_mark_t filter)
{
	XA_CURSOR(xas, xa, start);
	unsigned int i = 0;
	void *entry;

	if (!n)
		return 0;

	rcu_read_lock();
	if (filter <= XA_MARK_MAX) {
		xas_for_each_marked(&xas, entry, max, filter)
		{
			if (xas_retry(&xas, entry))
				continue;
			// Only entries are copied, without their indices. They are collected under RCU, which
			// protects the nodes; keeping the entries alive after the unlock is up to the caller.
			dst[i++] = entry;
			if (i == n)
				break;
		}
	} else {
		xas_for_each(&xas, entry, max)
		{
			if (xas_retry(&xas, entry))
				continue;
			dst[i++] = entry;
			if (i == n)
				break;
		}
	}
	rcu_read_unlock();
	return i;
}

void xa_destroy(struct xarray *xa)
{
	XA_CURSOR(xas, xa, 0);
	unsigned long flags;

	xas_lock_irqsave(&xas, flags);
	void *entry = xa_head_locked(xa);
	// The head is emptied before the nodes are freed, so new readers find an empty array and
	// cannot enter a dying node. Only the nodes are released, not what the entries point to.
	rcu_assign_pointer(xa->xa_head, nullptr);
	// At the head, the mark operations reset the root summary.
	xas.xa_node = nullptr;
	xas_init_marks(&xas);
	// xas_init_marks has just marked the root as free, but in this mode index 0 must stay reserved
	// in an empty array, so the mark is taken back.
	if (xa_zero_busy(xa))
		xa_mark_clear(xa, XA_FREE_MARK);
	if (xa_is_node(entry))
		xas_free_nodes(&xas, xa_to_node(entry));
	xas_unlock_irqrestore(&xas, flags);
}

KERNEL_END
