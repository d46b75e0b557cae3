// Maple tree: node formats, the node reserve, lookup and iteration.
#include "maple_tree_internal.h"

// Looks up and walks a tree of index ranges through a cursor, struct ma_state, and manages the
// nodes kept for writers. mas_start finds the tree empty, holding a lone root entry or made of
// nodes; mtree_range_walk then goes down to a leaf, and the next and prev functions move on from
// there, climbing by parent links. Readers can run beside a writer under RCU, so what was read
// from a node counts only once ma_dead_node finds it still live; otherwise the walk starts again
// at the root. Spare nodes hang off the cursor until mas_destroy frees them.
KERNEL_BEGIN

constinit struct kmem_cache *maple_node_cache = nullptr;
constinit unsigned long mt_warn_count = 0;

// Indexed by maple_type. Types with pivots have one slot more than pivots, 32 against 31 or 21
// against 20, because the last slot is bounded by the node's own maximum.
const unsigned char mt_pivots[] = { 0, 31, 31, 20 };
const unsigned char mt_slots[] = { 63, 32, 32, 21 };
const unsigned char mt_min_slots[] = { 31, 14, 14, 9 };

constinit struct maple_tracepoint __tracepoint_ma_read = { "ma_read", false, nullptr, nullptr, nullptr };
constinit struct maple_tracepoint __tracepoint_ma_op = { "ma_op", false, nullptr, nullptr, nullptr };
constinit struct maple_tracepoint __tracepoint_ma_write = { "ma_write", false, nullptr, nullptr, nullptr };

void __trace_ma_read(struct maple_tracepoint *tp, const char *fn, const struct ma_state *mas)
{
	// The record lives on this stack, so a probe must copy what it wants to keep.
	struct trace_event_raw_ma_read rec = { fn, mas->min, mas->max, mas->index, mas->last, mas->node };
	if (tp->probe_read)
		tp->probe_read(tp->data, &rec);
}

void __trace_ma_write(const char *fn, const struct ma_state *mas, unsigned long piv, void *val)
{
	struct maple_tracepoint *tp = &__tracepoint_ma_write;
	struct trace_event_raw_ma_write rec = { fn, mas->min, mas->max, mas->index, mas->last, piv, val, mas->node };
	if (tp->probe_write)
		tp->probe_write(tp->data, &rec);
}

void maple_tree_init(void)
{
	// Aligning nodes to their own size leaves the low address bits free for tags and lets
	// mt_free_rcu find a node by masking.
	maple_node_cache = kmem_cache_create("maple_node", sizeof(struct maple_node), sizeof(struct maple_node),
					     SLAB_PANIC, nullptr);
	MT_BUG_ON(!maple_node_cache);
}

unsigned long *ma_pivots(struct maple_node *node, enum maple_type type)
{
	switch (type) {
	case maple_arange_64:
		return node->ma64.pivot;
	case maple_range_64:
	case maple_leaf_64:
		return node->mr64.pivot;
	default:
		return nullptr;
	}
}

void **ma_slots(struct maple_node *node, enum maple_type type)
{
	switch (type) {
	case maple_arange_64:
		return node->ma64.slot;
	case maple_range_64:
	case maple_leaf_64:
		return node->mr64.slot;
	default:
		return node->slot;
	}
}

unsigned long *ma_gaps(struct maple_node *node, enum maple_type type)
{
	// Only maple_arange_64 nodes track gaps; callers must expect null for the rest.
	return type == maple_arange_64 ? node->ma64.gap : nullptr;
}

unsigned char ma_meta_gap(struct maple_node *node) { return node->ma64.meta.gap; }

// Returns the index of the last slot in use, not a count. For a range node the final pivot tells:
// zero means partly filled, so the metadata holds the end; equal to max means that pivot's slot is
// the last, 30 in a leaf; anything else means the extra slot 31 is in use too. On a node being
// retired the result may be stale, so lock-free callers check ma_dead_node afterwards.
unsigned char ma_data_end(struct maple_node *node, enum maple_type type, unsigned long *pivots,
			  unsigned long max)
{
	if (type == maple_arange_64)
		return node->ma64.meta.end;
	if (type == maple_dense)
		return mt_slots[maple_dense] - 1;
	unsigned long piv = mt_piv(pivots, mt_pivots[type] - 1);
	if (!piv)
		return node->mr64.meta.end;
	if (piv == max)
		return mt_pivots[type] - 1;
	return mt_pivots[type];
}

void mas_set_height(struct ma_state *mas)
{
	unsigned int h = mas->depth;
	MT_BUG_ON(h > MAPLE_HEIGHT_MAX);
	struct maple_tree *mt = mas->tree;
	// The height shares flags with the mode bits, which must be preserved.
	mt->flags = (mt->flags & ~MT_FLAGS_HEIGHT_MASK) | (h << MT_FLAGS_HEIGHT_OFFSET);
}

void mt_set_in_rcu(struct maple_tree *mt)
{
	mtree_lock(mt);
	mt->flags |= MT_FLAGS_USE_RCU;
	mtree_unlock(mt);
}

void mt_clear_in_rcu(struct maple_tree *mt)
{
	mtree_lock(mt);
	mt->flags &= ~MT_FLAGS_USE_RCU;
	mtree_unlock(mt);
}

// ---- Freeing ----

void mt_free_one(struct maple_node *node) { kmem_cache_free(maple_node_cache, node); }

void mt_free_rcu(struct callback_head *head)
{
	// The callback head lies inside the node, so masking the low bits gives the address that was
	// allocated.
	kmem_cache_free(maple_node_cache, (void *)((unsigned long)head & ~MAPLE_NODE_MASK));
}

void ma_free_rcu(struct maple_node *node)
{
	// The node must be marked dead first, so that readers who still reach it know to restart; its
	// memory stays until they have finished.
	MT_WARN_ON_ONCE(!ma_dead_node(node));
	call_rcu(&node->rcu, mt_free_rcu);
}

// ---- The node reserve ----

static inline bool mas_reserve_encoded(const struct ma_state *mas)
{
	// allocations has two forms: with the low bit set it is only a number of nodes wanted,
	// otherwise it points to the first reserve node or is null.
	return (unsigned long)mas->allocations & 1;
}
static inline struct node_reserve *mas_reserve_head(const struct ma_state *mas)
{
	return mas_reserve_encoded(mas) ? nullptr : mas->allocations;
}

unsigned long mas_allocated(const struct ma_state *mas)
{
	struct node_reserve *head = mas_reserve_head(mas);
	// held in the head counts the whole chain, including the nodes that serve as headers.
	return head ? head->held : 0;
}

unsigned long mas_alloc_req(const struct ma_state *mas)
{
	if (mas_reserve_encoded(mas))
		return (unsigned long)mas->allocations >> 1;
	return mas->allocations ? mas->allocations->wanted : 0;
}

static void mas_set_alloc_req(struct ma_state *mas, unsigned long count)
{
	struct node_reserve *head = mas_reserve_head(mas);
	if (head) {
		head->wanted = count;
		return;
	}
	// With no head to store it in, a request for 3 is kept as the value 7; zero becomes a plain
	// null.
	mas->allocations = count ? (struct node_reserve *)((count << 1) | 1) : nullptr;
}

// Turns the recorded request into nodes. Each reserve block is itself a spare node: slot[0] links
// to the previous block and slots 1 to MAPLE_RESERVE_CAP point to further nodes. A request for 3
// on an empty reserve allocates one block and fills two of its slots, giving held = 3 and used =
// 2.
void mas_alloc_nodes(struct ma_state *mas, gfp_t gfp)
{
	unsigned long req = mas_alloc_req(mas);
	if (!req)
		return;
	mas_set_alloc_req(mas, 0);
	// A preallocated cursor must live on what it has: any nodes left are accepted, and none at all
	// is a bug.
	if (mas->state_flags & MA_STATE_PREALLOC) {
		if (mas_allocated(mas))
			return;
		MT_BUG_ON(1);
	}
	struct node_reserve *head = mas_reserve_head(mas);
	while (req) {
		if (!head || head->used == MAPLE_RESERVE_CAP) {
			struct node_reserve *r = (struct node_reserve *)kmem_cache_alloc(maple_node_cache, gfp);
			if (!r)
				goto nomem;
			__builtin_memset(r, 0, sizeof(struct maple_node));
			r->slot[0] = head;
			// The block counts as one of the nodes asked for, on top of those in the chain behind
			// it.
			r->held = (head ? head->held : 0) + 1;
			head = r;
			mas->allocations = r;
			req--;
			continue;
		}
		unsigned long want = MAPLE_RESERVE_CAP - head->used;
		if (want > req)
			want = req;
		void **dst = (void **)&head->slot[head->used + 1];
		int got = kmem_cache_alloc_bulk(maple_node_cache, gfp, want, dst);
		if (got <= 0) {
			// Clears what the failed bulk call may have written, so slots above used hold no stray
			// pointers.
			for (unsigned long i = 0; i < want; i++)
				dst[i] = nullptr;
			goto nomem;
		}
		// A bulk call may return fewer than wanted; the loop then asks again for the rest.
		head->used += got;
		head->held += got;
		req -= got;
	}
	return;
nomem:
	// Nodes already obtained stay in the reserve and only the shortfall is recorded, so a retry
	// from mas_nomem asks for no more than that.
	mas_set_alloc_req(mas, req);
	mas_set_err(mas, -ENOMEM);
}

void mas_node_count_gfp(struct ma_state *mas, unsigned long count, gfp_t gfp)
{
	unsigned long have = mas_allocated(mas);
	if (have >= count)
		return;
	mas_set_alloc_req(mas, count - have);
	mas_alloc_nodes(mas, gfp);
}

// Takes the newest pointer out of the head block. Once its slots are empty the block itself is
// handed out, and the next block, or the encoded form, takes over the recorded request. The node
// comes back zeroed, whatever it held before.
struct maple_node *mas_pop_node(struct ma_state *mas)
{
	struct node_reserve *head = mas_reserve_head(mas);
	if (MT_WARN_ON_ONCE(!head))
		return nullptr;
	struct maple_node *node;
	if (head->used) {
		node = (struct maple_node *)head->slot[head->used];
		head->slot[head->used] = nullptr;
		head->used--;
		head->held--;
	} else {
		struct node_reserve *next = head->slot[0];
		node = (struct maple_node *)head;
		if (next) {
			next->held = head->held - 1;
			next->wanted = head->wanted;
			mas->allocations = next;
		} else {
			mas->allocations = head->wanted ? (struct node_reserve *)((head->wanted << 1) | 1) : nullptr;
		}
	}
	__builtin_memset(node, 0, sizeof(*node));
	return node;
}

// Give a node replaced outside RCU mode back to the reserve for reuse.
void mas_push_node(struct ma_state *mas, struct maple_node *node)
{
	struct node_reserve *head = mas_reserve_head(mas);
	struct node_reserve *r = (struct node_reserve *)node;
	if (head && head->used < MAPLE_RESERVE_CAP) {
		// The node keeps its old contents here; mas_pop_node clears it on the way out.
		head->slot[++head->used] = r;
		head->held++;
		return;
	}
	// Read before allocations is replaced, as the request may exist only in its encoded form.
	unsigned long req = mas_alloc_req(mas);
	__builtin_memset(r, 0, sizeof(struct maple_node));
	r->slot[0] = head;
	r->held = (head ? head->held : 0) + 1;
	r->wanted = req;
	mas->allocations = r;
}

static void mas_free_reserve(struct ma_state *mas)
{
	struct node_reserve *r = mas_reserve_head(mas);
	while (r) {
		// The link and the slot pointers live in the block, so both are used before it is freed.
		struct node_reserve *next = r->slot[0];
		if (r->used)
			kmem_cache_free_bulk(maple_node_cache, r->used, (void **)&r->slot[1]);
		kmem_cache_free(maple_node_cache, r);
		r = next;
	}
	mas->allocations = nullptr;
}

// The tree's own lock is held here unless the tree has an external one, a
// choice made at run time: the analysis does not follow it.
bool mas_nomem(struct ma_state *mas, gfp_t gfp) __no_thread_safety_analysis
{
	// Returns true when the caller should retry its operation; an error other than -ENOMEM is left
	// in the cursor.
	if (!mas_is_err(mas) || mas_error(mas) != -ENOMEM)
		return false;
	mas->node = nullptr;
	mas->status = ma_start;
	// An allocation that may sleep cannot run under the tree's spinlock. The tree can change while
	// it is dropped, so the cursor goes back to ma_start and the retry walks from the root.
	if ((gfp & __GFP_DIRECT_RECLAIM) && !mt_external_lock(mas->tree)) {
		mtree_unlock(mas->tree);
		mas_alloc_nodes(mas, gfp);
		mtree_lock(mas->tree);
	} else {
		mas_alloc_nodes(mas, gfp);
	}
	// A fill that failed part way would fail the same way on every retry:
	// stop rather than loop.
	if (!mas_allocated(mas) || mas_is_err(mas))
		return false;
	mas->status = ma_start;
	mas->node = nullptr;
	return true;
}

void mas_destroy_rebalance_last(struct ma_state *mas);

void mas_destroy(struct ma_state *mas)
{
	// The postponed rebalance runs while the reserve still exists.
	if (mas->state_flags & MA_STATE_REBALANCE) {
		mas->state_flags &= ~MA_STATE_REBALANCE;
		mas_destroy_rebalance_last(mas);
	}
	mas->state_flags &= ~(MA_STATE_BULK | MA_STATE_PREALLOC);
	mas_free_reserve(mas);
}

int mas_expected_entries(struct ma_state *mas, unsigned long nr_entries)
{
	// Allows for a gap beside every entry. For 100 entries that is 201 slots, 7 leaves at 30 each
	// and 1 internal node in a tree without gap tracking, so 11 nodes are requested with the 3
	// spare. If the doubling wraps, the plain count is used.
	unsigned long per = 2 * nr_entries + 1;
	if (per < nr_entries)
		per = nr_entries;
	unsigned long leaves = (per + 29) / 30;
	unsigned long c = mt_is_alloc(mas->tree) ? 19 : 30;
	unsigned long internal = (leaves + c - 1) / c;
	struct maple_enode *node = mas->node;
	enum maple_status status = mas->status;

	mas->state_flags |= MA_STATE_BULK;
	mas_node_count_gfp(mas, leaves + internal + 3, GFP_KERNEL);
	// Set only after the fill, because mas_alloc_nodes adds nothing to a cursor with this flag.
	mas->state_flags |= MA_STATE_PREALLOC;
	if (!mas_is_err(mas))
		return 0;
	// The error is stored in the cursor itself, so it is read before the old node and status are
	// put back.
	long err = mas_error(mas);
	mas->node = node;
	mas->status = status;
	mas_set_alloc_req(mas, 0);
	mas_free_reserve(mas);
	mas->state_flags &= ~(MA_STATE_BULK | MA_STATE_PREALLOC);
	return (int)err;
}

// ---- Walking ----

void *mas_start(struct ma_state *mas)
{
	// A cursor that already has a position is left alone. Otherwise the status tells the outcome:
	// ma_active at the root node, ma_none for an empty tree, or ma_root for a lone entry.
	if (!mas_is_start(mas))
		return nullptr;
	mas->min = 0;
	mas->max = MT_MAX;
retry:
	mas->depth = 0;
	void *root = rcu_dereference(mas->tree->root);
	if (xa_is_node_entry(root)) {
		mas->depth = 1;
		mas->status = ma_active;
		mas->node = mte_safe_root(root);
		mas->offset = 0;
		// The root was replaced after it was read; reading it again finds the new one.
		if (mte_dead_node(mas->node))
			goto retry;
		return nullptr;
	}
	mas->node = nullptr;
	mas->offset = MAPLE_ROOT_OFFSET;
	if (!root) {
		mas->status = ma_none;
		return nullptr;
	}
	mas->status = ma_root;
	// A lone root entry covers index 0 only.
	return mas->index ? nullptr : root;
}

void *mtree_range_walk(struct ma_state *mas)
{
	struct maple_enode *next = mas->node;
	unsigned long min = mas->min, max = mas->max;
	unsigned long prev_min = min, prev_max = max;
	for (;;) {
		struct maple_node *node = mte_to_node(next);
		enum maple_type type = mte_node_type(next);
		unsigned long *pivots = ma_pivots(node, type);
		unsigned char end = ma_data_end(node, type, pivots, max);
		unsigned char o = 0;
		prev_min = min;
		prev_max = max;
		// Pivots are inclusive upper bounds. With pivots 10 and 20, index 15 stops at slot 1,
		// whose range is 11 to 20.
		while (o < end && mt_piv(pivots, o) < mas->index)
			o++;
		if (o)
			min = mt_piv(pivots, o - 1) + 1;
		if (o < end)
			max = mt_piv(pivots, o);
		void *entry = mt_slot(ma_slots(node, type), o);
		// Tested after the pivots and slot are read: a writer may have retired the node meanwhile,
		// and a child taken from it must not be followed. The reset tells the caller to retry.
		if (__builtin_expect(ma_dead_node(node), 0)) {
			mas_reset(mas);
			return nullptr;
		}
		if (ma_is_leaf(type)) {
			mas->end = end;
			mas->offset = o;
			// index and last become the whole range of the entry, while min and max keep the
			// bounds of the leaf.
			mas->index = min;
			mas->last = max;
			mas->min = prev_min;
			mas->max = prev_max;
			mas->node = next;
			return entry;
		}
		next = (struct maple_enode *)entry;
		mas->depth++;
	}
}

void *mas_state_walk(struct ma_state *mas)
{
	void *entry = mas_start(mas);
	if (mas->status == ma_none || mas->status == ma_root)
		return entry;
	return mtree_range_walk(mas);
}

// Looks up the range holding mas->index, retrying while nodes die under it. On return index and
// last describe that range even when the entry is null, so callers can step over gaps.
void *mas_walk(struct ma_state *mas)
{
	void *entry;
retry:
	mas_reset(mas);
	entry = mas_state_walk(mas);
	if (mas_is_start(mas))
		goto retry;
	if (mas->status == ma_none) {
		mas->index = 0;
		mas->last = MT_MAX;
	} else if (mas->status == ma_root) {
		if (mas->index == 0) {
			mas->last = 0;
		} else {
			// Past a lone root entry, everything from 1 upwards is one empty range.
			mas->index = 1;
			mas->last = MT_MAX;
			mas->status = ma_none;
			return nullptr;
		}
	}
	return entry;
}

void *mtree_load(struct maple_tree *mt, unsigned long index)
{
	MA_STATE(mas, mt, index, index);
	void *entry;
	trace_ma_read("mtree_load", &mas);
	rcu_read_lock();
retry:
	entry = mas_start(&mas);
	if (mas.status == ma_none)
		goto unlock;
	if (mas.status == ma_root) {
		if (index)
			entry = nullptr;
		goto unlock;
	}
	entry = mtree_range_walk(&mas);
	if (mas_is_start(&mas))
		goto retry;
unlock:
	rcu_read_unlock();
	// Zero entries read as empty here, whereas mas_walk returns them as they are.
	if (mt_is_zero(entry))
		entry = nullptr;
	return entry;
}

void mas_pause(struct ma_state *mas)
{
	// Dropping the node lets the caller leave its lock or RCU section. index and last remain, and
	// the find functions resume just beyond them.
	mas->status = ma_pause;
	mas->node = nullptr;
}

void mas_descend(struct ma_state *mas)
{
	struct maple_node *node = mas_mn(mas);
	enum maple_type type = mte_node_type(mas->node);
	unsigned long *pivots = ma_pivots(node, type);
	unsigned char end = ma_data_end(node, type, pivots, mas->max);
	unsigned char o = mas->offset;
	// Both bounds come from the parent's pivots, so they are worked out before mas->node changes.
	// offset still holds the parent's slot afterwards.
	mas->min = ma_slot_min(pivots, o, mas->min);
	mas->max = ma_slot_max(pivots, o, end, mas->max);
	mas->node = (struct maple_enode *)mt_slot(ma_slots(node, type), o);
	mas->depth++;
}

// Step to the parent; offset becomes the child's slot. Nonzero on a dead node.
int mas_ascend(struct ma_state *mas)
{
	struct maple_node *node = mas_mn(mas);
	if (ma_is_root(node)) {
		mas->min = 0;
		mas->max = MT_MAX;
		mas->offset = 0;
		return 0;
	}
	unsigned long raw = mt_parent_raw(node);
	// A parent link that points to the node itself marks it dead.
	if ((raw & ~MAPLE_NODE_MASK) == (unsigned long)node)
		return 1;
	enum maple_type ptype = mt_internal_type(mas->tree);
	struct maple_node *parent = (struct maple_node *)(raw & ~MAPLE_NODE_MASK);
	// A reader can meet a node whose parent link a writer has not filled
	// in yet: treat it like a dead node, so the caller walks again.
	if (!parent)
		return 1;
	// Bits 3 to 7 of the parent word hold the slot, so low bits of 0x28 mean slot 5.
	unsigned char offset = (raw >> 3) & 0x1F;
	unsigned long min = 0, max = MT_MAX;
	bool set_min = false, set_max = false;
	struct maple_node *a = parent;
	// Finds the parent's range by climbing. The lower bound comes from the first ancestor entered
	// by a slot above 0, the upper from the first entered by a slot that has a pivot. A side still
	// open at the root keeps 0 or MT_MAX.
	while (!(set_min && set_max)) {
		unsigned long araw = mt_parent_raw(a);
		if (araw & 1)
			break;
		if ((araw & ~MAPLE_NODE_MASK) == (unsigned long)a)
			return 1;
		struct maple_node *p = (struct maple_node *)(araw & ~MAPLE_NODE_MASK);
		if (!p)
			return 1;
		unsigned char o = (araw >> 3) & 0x1F;
		unsigned long *pivots = ma_pivots(p, ptype);
		if (!set_min && o > 0) {
			min = mt_piv(pivots, o - 1) + 1;
			set_min = true;
		}
		if (!set_max && o < mt_pivots[ptype]) {
			max = mt_piv(pivots, o);
			set_max = true;
		}
		a = p;
	}
	// The bounds came from the pivots of the ancestors read above. An
	// ancestor retired meanwhile (the node below it taken over by a new
	// node) may already have its pivots overwritten by the free queue:
	// only bounds read from nodes still live afterwards count.
	if (ma_dead_node(a) || ma_dead_node(parent) || ma_dead_node(node))
		return 1;
	// The cursor is changed only now, so a return of 1 leaves it as it was.
	mas->node = mt_mk_node(parent, ptype);
	mas->offset = offset;
	mas->min = min;
	mas->max = max;
	if (mas->depth)
		mas->depth--;
	return 0;
}

// ---- Iteration ----

// Walk again after meeting a dead node; false when the tree no longer has
// nodes (the cursor then reads as none or root).
static bool mas_rewalk(struct ma_state *mas, unsigned long index)
{
	mas->index = mas->last = index;
	mas_walk(mas);
	return mas_is_active(mas);
}

// Move to the first leaf after the current one. 0 moved, 1 dead node met,
// 2 nothing after it.
static int mas_next_node(struct ma_state *mas)
{
	unsigned int level = 0;
	struct maple_node *node;
	enum maple_type type;
	unsigned long *pivots;
	unsigned char end;
	for (;;) {
		// Tested before climbing: a root has no neighbour to move to.
		if (mte_is_root(mas->node))
			return 2;
		if (mas_ascend(mas))
			return 1;
		// Counts the levels climbed. Leaves share one depth, so going down the same number lands
		// on a leaf again.
		level++;
		node = mas_mn(mas);
		type = mte_node_type(mas->node);
		pivots = ma_pivots(node, type);
		end = ma_data_end(node, type, pivots, mas->max);
		// end may come from a retired node, so the check must precede its use.
		if (ma_dead_node(node))
			return 1;
		if (mas->offset < end)
			break;
	}
	mas->offset++;
	for (;;) {
		unsigned char o = mas->offset;
		unsigned long min = ma_slot_min(pivots, o, mas->min);
		unsigned long max = ma_slot_max(pivots, o, end, mas->max);
		struct maple_enode *child = (struct maple_enode *)mt_slot(ma_slots(node, type), o);
		if (ma_dead_node(node))
			return 1;
		mas->node = child;
		mas->min = min;
		mas->max = max;
		// Below the turning point the way down keeps to the leftmost child.
		mas->offset = 0;
		mas->depth++;
		node = mte_to_node(child);
		type = mte_node_type(child);
		pivots = ma_pivots(node, type);
		end = ma_data_end(node, type, pivots, max);
		if (ma_dead_node(node))
			return 1;
		if (--level == 0)
			break;
	}
	// The cursor now stands on slot 0 of the new leaf, but index and last are still the old ones;
	// mas_next_slot sets them.
	mas->end = end;
	return 0;
}

// The mirror of mas_next_node with the same return codes: it climbs until a slot to the left
// exists, then goes down the rightmost children, so offset ends on the leaf's last slot.
static int mas_prev_node(struct ma_state *mas)
{
	unsigned int level = 0;
	struct maple_node *node;
	enum maple_type type;
	unsigned long *pivots;
	unsigned char end;
	for (;;) {
		if (mte_is_root(mas->node))
			return 2;
		if (mas_ascend(mas))
			return 1;
		level++;
		node = mas_mn(mas);
		type = mte_node_type(mas->node);
		pivots = ma_pivots(node, type);
		end = ma_data_end(node, type, pivots, mas->max);
		if (ma_dead_node(node))
			return 1;
		if (mas->offset > 0)
			break;
	}
	mas->offset--;
	for (;;) {
		unsigned char o = mas->offset;
		unsigned long min = ma_slot_min(pivots, o, mas->min);
		unsigned long max = ma_slot_max(pivots, o, end, mas->max);
		struct maple_enode *child = (struct maple_enode *)mt_slot(ma_slots(node, type), o);
		if (ma_dead_node(node))
			return 1;
		mas->node = child;
		mas->min = min;
		mas->max = max;
		mas->depth++;
		node = mte_to_node(child);
		type = mte_node_type(child);
		pivots = ma_pivots(node, type);
		end = ma_data_end(node, type, pivots, max);
		if (ma_dead_node(node))
			return 1;
		mas->offset = end;
		if (--level == 0)
			break;
	}
	mas->end = end;
	return 0;
}

// Moves to the next range and returns its entry. With empty set it stops at each range, so null
// with the status still ma_active means a gap; otherwise gaps are skipped. max is an inclusive
// limit, and reaching it or the end of the tree sets ma_overflow.
static void *mas_next_slot(struct ma_state *mas, unsigned long max, bool empty)
{
	for (;;) {
	again:
		// After a dead node the walk is repeated at the last index already passed, so stepping
		// continues from there without returning anything twice.
		unsigned long save = mas->last;
		struct maple_node *node = mas_mn(mas);
		enum maple_type type = mte_node_type(mas->node);
		unsigned long *pivots = ma_pivots(node, type);
		// If the leaf ends below max, the current range cannot reach the limit and the test is
		// skipped.
		if (mas->max >= max) {
			unsigned long cur = ma_slot_max(pivots, mas->offset, mas->end, mas->max);
			if (ma_dead_node(node)) {
				if (!mas_rewalk(mas, save))
					return nullptr;
				goto again;
			}
			if (cur >= max) {
				mas->status = ma_overflow;
				return nullptr;
			}
		}
		for (;;) {
			if (mas->offset < mas->end) {
				unsigned long from = mt_piv(pivots, mas->offset) + 1;
				mas->offset++;
				unsigned long to = ma_slot_max(pivots, mas->offset, mas->end, mas->max);
				// A store in place in RCU mode may have moved the pivot
				// back over indices this walk has passed already: never
				// step backwards.
				if (from <= mas->last) {
					// With last at 20 and the pivot now at 15, from is 16: a range ending at 18 is
					// passed over, and one ending at 30 is returned as 21 to 30.
					if (to <= mas->last)
						continue;
					from = mas->last + 1;
				}
				mas->index = from;
				mas->last = to;
			} else {
				if (mas->last >= max) {
					mas->status = ma_overflow;
					return nullptr;
				}
				int r = mas_next_node(mas);
				if (r == 1) {
					if (!mas_rewalk(mas, save))
						return nullptr;
					goto again;
				}
				if (r == 2) {
					mas->status = ma_overflow;
					return nullptr;
				}
				node = mas_mn(mas);
				type = mte_node_type(mas->node);
				pivots = ma_pivots(node, type);
				mas->offset = 0;
				mas->index = mas->min;
				mas->last = ma_slot_max(pivots, 0, mas->end, mas->max);
			}
			void *entry = mt_slot(ma_slots(node, type), mas->offset);
			// The entry is trusted only if the node was still live after the slot was read.
			if (ma_dead_node(node)) {
				if (!mas_rewalk(mas, save))
					return nullptr;
				goto again;
			}
			if (entry)
				return entry;
			if (empty)
				return nullptr;
			if (mas->last >= max) {
				mas->status = ma_overflow;
				return nullptr;
			}
		}
	}
}

// The mirror of mas_next_slot: min is an inclusive lower limit, ma_underflow marks reaching it or
// the start of the tree, and a repeated walk resumes at the lowest index passed so far.
static void *mas_prev_slot(struct ma_state *mas, unsigned long min, bool empty)
{
	for (;;) {
	again:
		unsigned long save = mas->index;
		struct maple_node *node = mas_mn(mas);
		enum maple_type type = mte_node_type(mas->node);
		unsigned long *pivots = ma_pivots(node, type);
		if (mas->min <= min) {
			unsigned long cur = ma_slot_min(pivots, mas->offset, mas->min);
			if (ma_dead_node(node)) {
				if (!mas_rewalk(mas, save))
					return nullptr;
				goto again;
			}
			if (cur <= min) {
				mas->status = ma_underflow;
				return nullptr;
			}
		}
		for (;;) {
			if (mas->offset > 0) {
				mas->offset--;
				unsigned long to = ma_slot_max(pivots, mas->offset, mas->end, mas->max);
				unsigned long from = ma_slot_min(pivots, mas->offset, mas->min);
				// As forwards: a pivot moved in place never takes the
				// walk back over what it has passed.
				if (to >= mas->index) {
					if (from >= mas->index)
						continue;
					// Cannot wrap: from is below index here, so index is at least 1.
					to = mas->index - 1;
				}
				mas->last = to;
				mas->index = from;
			} else {
				if (mas->index <= min) {
					mas->status = ma_underflow;
					return nullptr;
				}
				int r = mas_prev_node(mas);
				if (r == 1) {
					if (!mas_rewalk(mas, save))
						return nullptr;
					goto again;
				}
				if (r == 2) {
					mas->status = ma_underflow;
					return nullptr;
				}
				node = mas_mn(mas);
				type = mte_node_type(mas->node);
				pivots = ma_pivots(node, type);
				mas->offset = mas->end;
				// Entering a leaf from the right, the last slot ends where the leaf ends.
				mas->last = mas->max;
				mas->index = ma_slot_min(pivots, mas->end, mas->min);
			}
			void *entry = mt_slot(ma_slots(node, type), mas->offset);
			if (ma_dead_node(node)) {
				if (!mas_rewalk(mas, save))
					return nullptr;
				goto again;
			}
			if (entry)
				return entry;
			if (empty)
				return nullptr;
			if (mas->index <= min) {
				mas->status = ma_underflow;
				return nullptr;
			}
		}
	}
}

// The entry at index 0 once a walk found the tree empty or holding only a
// root entry. A writer may have given the tree nodes since: then look index
// 0 up in them rather than return the node pointer as an entry.
static void *mas_root_word(struct ma_state *mas)
{
	void *root = rcu_dereference(mas->tree->root);
	if (!xa_is_node_entry(root))
		return root;
	// A separate cursor keeps the caller's position unchanged.
	MA_STATE(at0, mas->tree, 0, 0);
	return mas_walk(&at0);
}

// Setup shared by mas_find and mas_find_range; true when *entry is the result.
static bool mas_find_setup(struct ma_state *mas, unsigned long max, void **entry)
{
	*entry = nullptr;
	switch (mas->status) {
	case ma_active:
		// The current range was already delivered, so an active cursor either finishes here or
		// steps on in mas_next_slot.
		return mas->last >= max;
	case ma_start:
		if (mas->index > max)
			return true;
		break;
	case ma_root:
		// The lone entry at 0 has been returned already; only the empty range above it is left.
		mas->status = ma_none;
		mas->index = 1;
		mas->last = MT_MAX;
		return true;
	case ma_none:
		if (mas->last >= max)
			return true;
		mas->index = mas->last;
		break;
	case ma_pause:
		if (mas->last >= max)
			return true;
		// Resumes after the paused range. last is below max here, so adding 1 cannot wrap.
		mas->index = mas->last = mas->last + 1;
		break;
	case ma_overflow:
		if (mas->last >= max)
			return true;
		mas->status = ma_active;
		break;
	case ma_underflow:
		if (mas->index >= max) {
			mas->status = ma_overflow;
			return true;
		}
		mas->status = ma_active;
		break;
	case ma_error:
		return true;
	}
	*entry = mas_walk(mas);
	if (*entry)
		return true;
	if (mas->status == ma_root) {
		mas->status = ma_none;
		mas->index = 1;
		mas->last = MT_MAX;
		return true;
	}
	if (mas->status == ma_none)
		return true;
	// The walk ended in a gap. If that gap starts at max nothing can follow within the limit;
	// otherwise the caller steps on.
	return mas->index == max;
}

void *mas_find(struct ma_state *mas, unsigned long max)
{
	void *entry;
	if (!mas_find_setup(mas, max, &entry))
		entry = mas_next_slot(mas, max, false);
	// Hides the overflow, so a later call with a larger max goes on from the same place.
	// mas_find_range leaves it visible.
	if (mas->status == ma_overflow)
		mas->status = ma_active;
	return entry;
}

void *mas_find_range(struct ma_state *mas, unsigned long max)
{
	void *entry;
	if (mas_find_setup(mas, max, &entry))
		return entry;
	return mas_next_slot(mas, max, true);
}

// Setup of mas_next and mas_next_range: true when *entry is the result.
static bool mas_next_setup(struct ma_state *mas, unsigned long max, void **entry)
{
	*entry = nullptr;
	if (mas->status == ma_error)
		return true;
	// Unlike in mas_find, the range at the cursor is not itself a candidate: only what lies after
	// it counts.
	if (mas->last >= max) {
		mas->status = ma_overflow;
		return true;
	}
	enum maple_status was = mas->status;
	unsigned long was_index = mas->index;
	switch (mas->status) {
	case ma_active:
		return false;
	case ma_root:
		mas->status = ma_none;
		mas->index = 1;
		mas->last = MT_MAX;
		return true;
	case ma_overflow:
		mas->status = ma_active;
		return false;
	case ma_underflow:
		// The backward walk stopped at its limit, so the range at index is looked up again and
		// returned if it holds an entry.
		mas->status = ma_active;
		*entry = mas_walk(mas);
		if (*entry)
			return true;
		break;
	default:
		// Places a fresh or paused cursor. The entry found is dropped on purpose, because the
		// caller wants the one after it.
		mas_walk(mas);
		break;
	}
	if (mas->status == ma_active)
		return false;
	if (mas->status == ma_root) {
		if (was == ma_none && was_index == 0) {
			mas->index = mas->last = 0;
		} else {
			mas->index = 1;
			mas->last = MT_MAX;
			mas->status = ma_none;
		}
	}
	*entry = nullptr;
	return true;
}

void *mas_next(struct ma_state *mas, unsigned long max)
{
	void *entry;
	if (mas_next_setup(mas, max, &entry))
		return entry;
	return mas_next_slot(mas, max, false);
}

void *mas_next_range(struct ma_state *mas, unsigned long max)
{
	void *entry;
	if (mas_next_setup(mas, max, &entry))
		return entry;
	return mas_next_slot(mas, max, true);
}

static bool mas_prev_setup(struct ma_state *mas, unsigned long min, void **entry)
{
	*entry = nullptr;
	if (mas->status == ma_error)
		return true;
	// Nothing can lie before min, so the tree is not read.
	if (mas->index <= min) {
		mas->status = ma_underflow;
		return true;
	}
	switch (mas->status) {
	case ma_active:
		return false;
	case ma_root:
		mas->index = mas->last = 0;
		*entry = mas_root_word(mas);
		return true;
	case ma_underflow:
		mas->status = ma_active;
		return false;
	case ma_overflow:
		// After a forward overflow the entry at the cursor itself is the first result going back.
		mas->status = ma_active;
		*entry = mas_walk(mas);
		if (*entry)
			return true;
		break;
	default:
		mas_walk(mas);
		break;
	}
	if (mas->status == ma_root) {
		if (mas->index == 0) {
			mas->status = ma_none;
			*entry = nullptr;
		} else {
			mas->index = mas->last = 0;
			*entry = mas_root_word(mas);
		}
		return true;
	}
	if (mas->status == ma_none) {
		*entry = nullptr;
		// mas_walk leaves index 0 for an empty tree but 1 when it passed a lone root entry. Only
		// in the second case is there something before the cursor, at index 0.
		if (mas->index == 0)
			return true;
		mas->status = ma_root;
		mas->index = mas->last = 0;
		*entry = mas_root_word(mas);
		return true;
	}
	return false;
}

void *mas_prev(struct ma_state *mas, unsigned long min)
{
	void *entry;
	if (mas_prev_setup(mas, min, &entry))
		return entry;
	return mas_prev_slot(mas, min, false);
}

void *mas_prev_range(struct ma_state *mas, unsigned long min)
{
	void *entry;
	if (mas_prev_setup(mas, min, &entry))
		return entry;
	return mas_prev_slot(mas, min, true);
}

// Prepares mas_find_rev and mas_find_range_rev. Unlike mas_prev_setup, it returns the entry at
// index itself for a fresh cursor; an active one steps back at once.
static bool mas_find_rev_setup(struct ma_state *mas, unsigned long min, void **entry)
{
	*entry = nullptr;
	switch (mas->status) {
	case ma_active:
		if (mas->index < min)
			return true;
		return false;
	case ma_start:
		if (mas->index < min)
			return true;
		break;
	case ma_root:
		mas->status = ma_none;
		return true;
	case ma_none:
		if (mas->index <= min) {
			mas->status = ma_none;
			return true;
		}
		mas->last = mas->index;
		break;
	case ma_pause:
		if (mas->index <= min) {
			mas->status = ma_underflow;
			return true;
		}
		// index is above min here, so subtracting 1 cannot wrap.
		mas->index = mas->last = mas->index - 1;
		break;
	case ma_overflow:
		if (mas->index <= min) {
			mas->status = ma_underflow;
			return true;
		}
		mas->status = ma_active;
		return false;
	case ma_underflow:
		if (mas->index <= min)
			return true;
		mas->status = ma_active;
		return false;
	case ma_error:
		return true;
	}
	*entry = mas_walk(mas);
	if (*entry)
		return true;
	if (mas->status == ma_root) {
		mas->status = ma_none;
		return true;
	}
	if (mas->status == ma_none) {
		mas->status = ma_root;
		mas->index = mas->last = 0;
		*entry = mas_root_word(mas);
		return true;
	}
	// The walk ended in a gap; if it starts below min the search is over.
	return mas->index < min;
}

void *mas_find_rev(struct ma_state *mas, unsigned long min)
{
	void *entry;
	if (mas_find_rev_setup(mas, min, &entry))
		return entry;
	return mas_prev_slot(mas, min, false);
}

void *mas_find_range_rev(struct ma_state *mas, unsigned long min)
{
	void *entry;
	if (mas_find_rev_setup(mas, min, &entry))
		return entry;
	return mas_prev_slot(mas, min, true);
}

// Finds the first entry at or after *index, up to max, and moves *index past it so that repeated
// calls list the entries. A miss leaves *index unchanged.
void *mt_find(struct maple_tree *mt, unsigned long *index, unsigned long max)
{
	MA_STATE(mas, mt, *index, *index);
	void *entry = nullptr;
	trace_ma_read("mt_find", &mas);
	if (*index > max)
		return nullptr;
	rcu_read_lock();
	// mas_state_walk puts the cursor back to ma_start when it meets a dead node, so the walk is
	// repeated with the index restored.
	do {
		mas_reset(&mas);
		mas.index = mas.last = *index;
		entry = mas_state_walk(&mas);
	} while (mas_is_start(&mas));
	if (mas.status == ma_root || mas.status == ma_none) {
		if (mas.status == ma_root && entry)
			mas.last = 0;
	} else {
		// Zero entries are skipped like gaps, since callers of this function must not see them.
		while (!entry || mt_is_zero(entry)) {
			entry = mas_next_slot(&mas, max, false);
			if (mas.status == ma_overflow) {
				entry = nullptr;
				break;
			}
		}
	}
	rcu_read_unlock();
	if (mt_is_zero(entry))
		entry = nullptr;
	// For an entry that ends at MT_MAX this wraps to 0, which mt_find_after takes as the end.
	if (entry)
		*index = mas.last + 1;
	return entry;
}

void *mt_find_after(struct maple_tree *mt, unsigned long *index, unsigned long max)
{
	// Zero means the previous search reached the top of the index space; without this test a loop
	// would start over.
	if (!*index)
		return nullptr;
	return mt_find(mt, index, max);
}

void *mt_next(struct maple_tree *mt, unsigned long index, unsigned long max)
{
	if (index >= max)
		return nullptr;
	MA_STATE(mas, mt, index, index);
	// The RCU section ends on return, so the caller needs its own way to keep the entry alive.
	rcu_read_guard rcu;
	return mas_next(&mas, max);
}

void *mt_prev(struct maple_tree *mt, unsigned long index, unsigned long min)
{
	// Also covers index 0, which has nothing before it.
	if (index <= min)
		return nullptr;
	MA_STATE(mas, mt, index, index);
	rcu_read_guard rcu;
	return mas_prev(&mas, min);
}

KERNEL_END
