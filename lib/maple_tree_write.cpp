// Maple tree writes: stores inside one node, the multi-node rebuild (split,
// rebalance, spanning store), gaps, free-range search, duplication and
// destruction.
#include "maple_tree_internal.h"

// Turns a range store into the cheapest change the tree allows. mas_wr_setup walks to the leaf,
// widens NULL writes and picks a store kind; mas_wr_node_count sizes the node reserve from that
// kind, and mas_wr_store_entry carries it out. Small changes stay in one leaf, while splits,
// merges and spanning writes go through a staging node and mas_rebuild, which builds replacement
// nodes from the leaves upwards, swaps them in with one pointer store and then retires the old
// ones. Setup, reservation and store must run in that order on the same cursor. Free-range search,
// duplication and destruction walk the same nodes and rely on the recorded gaps and parent links.
KERNEL_BEGIN

// ---- Gaps ----

static unsigned long ma_leaf_gap(struct maple_node *node, enum maple_type type, unsigned long min,
				 unsigned long max)
{
	unsigned long *pivots = ma_pivots(node, type);
	void **slots = ma_slots(node, type);
	unsigned char end = ma_data_end(node, type, pivots, max);
	// Scans for the widest empty slot, since leaves keep no gap array. A leaf without an empty
	// slot gives 0.
	unsigned long best = 0;
	for (unsigned int i = 0; i <= end; i++) {
		if (slots[i])
			continue;
		unsigned long lo = ma_slot_min(pivots, i, min), hi = ma_slot_max(pivots, i, end, max);
		unsigned long g = hi - lo + 1;
		// An empty slot over the whole index space would wrap hi - lo + 1 to 0, so its size is
		// reported as MT_MAX.
		if (lo == 0 && hi == MT_MAX)
			g = MT_MAX;
		if (g > best)
			best = g;
	}
	return best;
}

// A leaf has to be scanned, whereas an internal node answers from the slot its metadata names. The
// trap catches range_64 internal nodes, which have no gap array to read.
static unsigned long mte_max_gap(struct maple_enode *e, unsigned long min, unsigned long max)
{
	struct maple_node *node = mte_to_node(e);
	enum maple_type type = mte_node_type(e);
	if (ma_is_leaf(type))
		return ma_leaf_gap(node, type, min, max);
	MT_BUG_ON(type != maple_arange_64);
	return node->ma64.gap[node->ma64.meta.gap];
}

unsigned long mas_leaf_max_gap(struct ma_state *mas)
{
	return ma_leaf_gap(mas_mn(mas), mte_node_type(mas->node), mas->min, mas->max);
}

unsigned long mas_max_gap(struct ma_state *mas) { return mte_max_gap(mas->node, mas->min, mas->max); }

// Largest gap of an arange_64 node; ties keep the higher slot.
static unsigned char ma_gap_offset(const unsigned long *gaps, unsigned char end)
{
	// The comparison is >= with best starting at 0, so a node whose gaps are all 0 yields its end
	// slot, still a valid index. For gaps 4, 9, 9, 2 the result is slot 2.
	unsigned char off = 0;
	unsigned long best = 0;
	for (unsigned int i = 0; i <= end; i++) {
		if (gaps[i] >= best) {
			best = gaps[i];
			off = i;
		}
	}
	return off;
}

// Carries a changed gap upwards for as long as it alters a node's maximum. An ancestor sees only
// that maximum, so the climb can stop at the first node where it stays equal. With gaps 5 and 9,
// lowering slot 1 to 3 changes the maximum from 9 to 5, and 5 goes on to the next parent.
static void mas_parent_gap(struct ma_state *mas, struct maple_node *p, unsigned int slot, unsigned long gap)
{
	for (;;) {
		MT_BUG_ON(!mt_is_alloc(mas->tree));
		unsigned long *gaps = p->ma64.gap;
		unsigned char end = p->ma64.meta.end;
		// Read before the store below, which may overwrite the very slot that holds the old
		// maximum.
		unsigned long old = gaps[p->ma64.meta.gap];
		__atomic_store_n(&gaps[slot], gap, __ATOMIC_RELAXED);
		p->ma64.meta.gap = ma_gap_offset(gaps, end);
		unsigned long now = gaps[p->ma64.meta.gap];
		if (now == old || ma_is_root(p))
			return;
		unsigned long raw = mt_parent_raw(p);
		slot = (raw >> 3) & 0x1F;
		p = (struct maple_node *)(raw & ~MAPLE_NODE_MASK);
		gap = now;
	}
}

void mas_update_gap(struct ma_state *mas)
{
	// Trees without gap tracking have nothing to record, and a root has no parent to record it in.
	// Otherwise min and max must match mas->node, because the leaf scan derives its first and last
	// bounds from them.
	if (!mt_is_alloc(mas->tree) || !mas->node || mte_is_root(mas->node))
		return;
	unsigned long gap = mas_max_gap(mas);
	struct maple_node *p = mte_parent(mas->node);
	unsigned int slot = mte_parent_slot(mas->node);
	if (p->ma64.gap[slot] == gap)
		return;
	mas_parent_gap(mas, p, slot, gap);
}

// ---- Destruction ----

void mte_destroy_walk(struct maple_enode *enode, unsigned long min, unsigned long max, bool rcu)
{
	// Works from the bottom up: a node's slots are read and its children given up before the node
	// itself. The caller's min and max are needed to find the data end and the bounds of each
	// child.
	struct maple_node *node = mte_to_node(enode);
	enum maple_type type = mte_node_type(enode);
	if (!ma_is_leaf(type)) {
		unsigned long *pivots = ma_pivots(node, type);
		void **slots = ma_slots(node, type);
		unsigned char end = ma_data_end(node, type, pivots, max);
		for (unsigned int i = 0; i <= end; i++) {
			struct maple_enode *child = (struct maple_enode *)slots[i];
			// A failed duplication leaves cleared child slots behind, and this walk has to step
			// over them.
			if (!child)
				continue;
			mte_destroy_walk(child, ma_slot_min(pivots, i, min), ma_slot_max(pivots, i, end, max), rcu);
		}
	}
	// Marked dead before it is freed, so a reader still holding the node can notice with
	// ma_dead_node that its contents no longer count.
	mt_set_node_dead(node);
	if (rcu)
		ma_free_rcu(node);
	else
		mt_free_one(node);
}

// Detaches the root first, so new readers find an empty tree while the old nodes are being killed.
// A root that is not a node, either NULL or one directly stored entry, has nothing to free. Only
// the height bits of the flags are cleared. The caller holds the lock, as mtree_destroy does.
void __mt_destroy(struct maple_tree *mt)
{
	void *root = rcu_dereference_protected(mt->root);
	rcu_assign_pointer(mt->root, nullptr);
	if (xa_is_node_entry(root))
		mte_destroy_walk(mte_safe_root(root), 0, MT_MAX, mt_in_rcu(mt));
	mt->flags &= ~MT_FLAGS_HEIGHT_MASK;
}

void mtree_destroy(struct maple_tree *mt)
{
	mtree_lock(mt);
	__mt_destroy(mt);
	mtree_unlock(mt);
}

// ---- Duplication ----

static int mt_dup_build(struct maple_node *dst, struct maple_enode *src, unsigned long min, unsigned long max,
			gfp_t gfp)
{
	// Copies a node whole, metadata included, then allocates all its children in one batch and
	// recurses into them. On failure it leaves dst in a state that mte_destroy_walk can take
	// apart.
	struct maple_node *snode = mte_to_node(src);
	enum maple_type type = mte_node_type(src);
	__builtin_memcpy(dst, snode, sizeof(*dst));
	if (ma_is_leaf(type))
		return 0;
	unsigned long *pivots = ma_pivots(snode, type);
	void **sslots = ma_slots(snode, type);
	void **dslots = ma_slots(dst, type);
	unsigned char end = ma_data_end(snode, type, pivots, max);
	void *child[MAPLE_RANGE64_SLOTS];
	unsigned int cnt = end + 1;
	int got = kmem_cache_alloc_bulk(maple_node_cache, gfp, cnt, child);
	if (got < (int)cnt) {
		if (got > 0)
			kmem_cache_free_bulk(maple_node_cache, got, child);
		// The memcpy left pointers to the source's children in dst. Unless they are cleared,
		// destroying the failed copy would kill nodes of the source tree.
		for (unsigned int i = 0; i < cnt; i++)
			dslots[i] = nullptr;
		return -ENOMEM;
	}
	// The low bits of a slot encode the child's node type, so they are taken from the source and
	// combined with the new address. The slots are filled before recursing, so that each finished
	// child can be reached if a later one fails.
	for (unsigned int i = 0; i < cnt; i++)
		dslots[i] = (void *)((unsigned long)child[i] | ((unsigned long)sslots[i] & MAPLE_NODE_MASK));
	for (unsigned int i = 0; i < cnt; i++) {
		struct maple_enode *sc = (struct maple_enode *)sslots[i];
		int r = mt_dup_build((struct maple_node *)child[i], sc, ma_slot_min(pivots, i, min),
				     ma_slot_max(pivots, i, end, max), gfp);
		// The parent link is set after the recursive call, whose memcpy overwrites it with the
		// source's. The low bits, which hold the slot number, carry over unchanged, and only the
		// address becomes dst.
		unsigned long sraw = mt_parent_raw(mte_to_node(sc));
		((struct maple_node *)child[i])->parent =
			(struct maple_pnode *)((unsigned long)dst | (sraw & MAPLE_NODE_MASK));
		// Child i stays linked, as its own call has already cleared what it could not fill. The
		// later siblings were allocated but never written, so they are freed here and their slots
		// cleared before the destroy walk could read them.
		if (r) {
			if (i + 1 < cnt)
				kmem_cache_free_bulk(maple_node_cache, cnt - i - 1, &child[i + 1]);
			for (unsigned int j = i + 1; j < cnt; j++)
				dslots[j] = nullptr;
			return r;
		}
	}
	return 0;
}

int __mt_dup(struct maple_tree *mt, struct maple_tree *new_mt, gfp_t gfp)
{
	// Both trees must agree in every flag except the height, which is copied along with the
	// content, and the destination must be empty.
	if (((mt->flags ^ new_mt->flags) & ~MT_FLAGS_HEIGHT_MASK) || new_mt->root)
		return -EINVAL;
	void *root = rcu_dereference_protected(mt->root);
	// NULL or a single direct entry lives in the root pointer itself, so copying that pointer
	// copies the tree.
	if (!xa_is_node_entry(root)) {
		new_mt->flags = mt->flags;
		rcu_assign_pointer(new_mt->root, root);
		return 0;
	}
	struct maple_enode *src = mte_safe_root(root);
	struct maple_node *n = (struct maple_node *)kmem_cache_alloc(maple_node_cache, gfp);
	if (!n)
		return -ENOMEM;
	struct maple_enode *copy = mt_mk_node(n, mte_node_type(src));
	// The copy was never published, so its nodes are freed at once, without waiting for readers.
	if (mt_dup_build(n, src, 0, MT_MAX, gfp)) {
		mte_destroy_walk(copy, 0, MT_MAX, false);
		return -ENOMEM;
	}
	// Until this point the top node still carries the parent link copied from the source, which
	// names the source tree. It must be corrected before the root is published.
	ma_set_root_parent(n, new_mt);
	new_mt->flags = mt->flags;
	rcu_assign_pointer(new_mt->root, mt_mk_root(copy));
	return 0;
}

// Takes the lock of new_mt first and that of mt second. Code that holds both locks must keep this
// order, or two tasks can block each other.
int mtree_dup(struct maple_tree *mt, struct maple_tree *new_mt, gfp_t gfp)
{
	mtree_lock(new_mt);
	mtree_lock(mt);
	int ret = __mt_dup(mt, new_mt, gfp);
	mtree_unlock(mt);
	mtree_unlock(new_mt);
	return ret;
}

// ---- The staging node and the rebuild of several nodes ----

// Content of up to two full nodes plus a write, one element per slot, each
// with its upper bound. Gaps get their own array rather than sharing slot
// storage, so they can never run past the record.
struct staging_node {
	// Bounds are inclusive: element i runs from pivot[i - 1] + 1 to pivot[i]. Elements must
	// therefore be pushed in ascending order and without holes.
	unsigned long pivot[66];
	void *slot[66];
	unsigned long gap[66];
	// Equals count - 1 once something has been pushed, and means nothing while count is 0.
	unsigned char last_index;
	unsigned char count;
	enum maple_type type;
};

static void mab_push(struct staging_node *b, void *slot, unsigned long pivot, unsigned long gap)
{
	MT_BUG_ON(b->count >= 66);
	unsigned int i = b->count++;
	b->slot[i] = slot;
	b->pivot[i] = pivot;
	b->gap[i] = gap;
	b->last_index = i;
}

// Append slots [from, to] of a node covering [min, max].
static void mab_copy_node(struct staging_node *b, struct maple_enode *e, unsigned long min, unsigned long max,
			  int from, int to)
{
	// Callers pass 255 for "up to the end", which is clamped to the data end. A from beyond the
	// end copies nothing, so copying what follows the last slot needs no special case.
	struct maple_node *node = mte_to_node(e);
	enum maple_type type = mte_node_type(e);
	unsigned long *pivots = ma_pivots(node, type);
	void **slots = ma_slots(node, type);
	unsigned long *gaps = ma_gaps(node, type);
	unsigned char end = ma_data_end(node, type, pivots, max);
	if (to > end)
		to = end;
	for (int i = from; i <= to; i++)
		mab_push(b, slots[i], ma_slot_max(pivots, i, end, max), gaps ? gaps[i] : 0);
	(void)min;
}

// Prepend a whole node's content.
static void mab_prepend_node(struct staging_node *b, struct maple_enode *e, unsigned long min, unsigned long max)
{
	struct staging_node tmp;
	tmp.count = 0;
	mab_copy_node(&tmp, e, min, max, 0, 255);
	MT_BUG_ON(tmp.count + b->count > 66);
	// Moves from the top down because source and target overlap. With 3 elements to prepend to 5,
	// element 4 goes to 7 first, and each element is read before its place is overwritten.
	for (int i = b->count - 1; i >= 0; i--) {
		b->slot[i + tmp.count] = b->slot[i];
		b->pivot[i + tmp.count] = b->pivot[i];
		b->gap[i + tmp.count] = b->gap[i];
	}
	for (int i = 0; i < tmp.count; i++) {
		b->slot[i] = tmp.slot[i];
		b->pivot[i] = tmp.pivot[i];
		b->gap[i] = tmp.gap[i];
	}
	b->count += tmp.count;
	b->last_index = b->count - 1;
}

// State of one rebuild. The edges l and r start on the same leaf for a split or merge and on
// different ones for a spanning store; pulling in a neighbour moves one of them outwards.
// Everything between them at a level is replaced.
struct rebuild {
	struct ma_state l, r;	// left and right edge of the affected range at the current level
	struct staging_node b;
	// Row 0 holds the new leaves and each higher row the nodes built above them, at most three per
	// level. mas_link_children later uses these rows to tell new children from old ones.
	struct maple_enode *newn[MAPLE_HEIGHT_MAX + 2][3];
	unsigned char ncount[MAPLE_HEIGHT_MAX + 2][3];	// elements in each new node
	unsigned char nnew[MAPLE_HEIGHT_MAX + 2];
};

// Write elements [a, z] of the staging node into a fresh node.
static struct maple_enode *mab_to_node(struct ma_state *mas, struct staging_node *b, unsigned int a,
				       unsigned int z, enum maple_type type)
{
	// Nodes come from the reserve set up before the store started. Running out here means that
	// mas_wr_node_count was too low for the store kind, and there is no way back, hence the trap.
	struct maple_node *node = mas_pop_node(mas);
	MT_BUG_ON(!node);
	unsigned long *pivots = ma_pivots(node, type);
	void **slots = ma_slots(node, type);
	unsigned long *gaps = ma_gaps(node, type);
	unsigned int cnt = z - a + 1;
	MT_BUG_ON(cnt > mt_slots[type]);
	for (unsigned int i = 0; i < cnt; i++) {
		slots[i] = b->slot[a + i];
		// The highest slot of a full node has no pivot of its own. Its bound is the node's max,
		// known from the parent.
		if (i < mt_pivots[type])
			pivots[i] = b->pivot[a + i];
		if (gaps)
			gaps[i] = b->gap[a + i];
	}
	unsigned char last = cnt - 1;
	// Nodes with gaps record their end and their largest gap each time. A range node gets metadata
	// only while its last slot is unused.
	if (gaps)
		ma_set_meta(node, type, last, ma_gap_offset(gaps, last));
	else if (last < mt_slots[type] - 1)
		ma_set_meta(node, type, last, 0);
	return mt_mk_node(node, type);
}

// Apply the rule that a node never ends in a NULL slot to a split point.
static unsigned int mab_null_rule(struct staging_node *b, unsigned int split, unsigned int lo_bound,
				  unsigned int s, unsigned int m)
{
	if (b->slot[split])
		return split;
	// Moves the split one element to the right if the left node has room and the right one keeps
	// enough, and otherwise one to the left. One step is enough because empty ranges are merged on
	// write, so the neighbour of a NULL slot holds an entry. With s = 16, m = 6, last_index = 19
	// and a NULL at split 9, the left node has 10 elements and 10 follow, so the split becomes 10.
	unsigned int left = split - lo_bound + 1;
	if (left < s && (unsigned int)b->last_index - split > m)
		return split + 1;
	return split - 1;
}

// Cut the staging node into 1-3 nodes; returns the count and the last
// element of each node but the last in split[].
static unsigned int mab_calc_split(struct ma_state *mas, struct staging_node *b, enum maple_type type,
				   unsigned int split[2], int forced)
{
	unsigned int c = b->count, s = mt_slots[type], m = mt_min_slots[type];
	bool leaf = ma_is_leaf(type);
	if (c <= s)
		return 1;
	// A split point chosen by mas_push_data fills the sibling. It shifts right off a NULL only if
	// the left node still fits and the right one keeps at least one element.
	if (forced >= 0) {
		unsigned int sp = forced;
		if (leaf && !b->slot[sp])
			sp = (sp + 1 < s && c - sp - 2 >= 1) ? sp + 1 : sp - 1;
		split[0] = sp;
		return 2;
	}
	// The limit leaves slack for moving off a NULL slot. With s = 16 and c = 30 the split at 14
	// gives 15 and 15, and a shift gives 16 and 14 or 14 and 16, which still fit.
	if (c <= 2 * s - 2) {
		unsigned int sp;
		if (mas->state_flags & MA_STATE_BULK) {
			// Bulk loads append in order, so the left node is packed and the right one gets just m
			// elements, or more if the left would overflow. MA_STATE_REBALANCE records that the
			// last leaf may be left too small.
			sp = c - 1 - m;
			if (sp > s - 1)
				sp = s - 1;
			if (leaf) {
				mas->state_flags |= MA_STATE_REBALANCE;
				if (!b->slot[sp])
					sp--;
			}
		} else {
			sp = (c - 1) / 2;
			if (leaf)
				sp = mab_null_rule(b, sp, 0, s, m);
		}
		split[0] = sp;
		return 2;
	}
	// Splits into near-equal thirds. For c = 40, a = 12 and z = 25 give nodes of 13, 13 and 14
	// elements. The second shift counts from a + 1, so it sees the first one's result.
	unsigned int a = c / 3 - 1, z = 2 * c / 3 - 1;
	if (leaf) {
		a = mab_null_rule(b, a, 0, s, m);
		z = mab_null_rule(b, z, a + 1, s, m);
	}
	split[0] = a;
	split[1] = z;
	return 3;
}

// Bring the next (or previous) node of the same level into the staging node.
static bool mas_pull_neighbour(struct rebuild *rb)
{
	// Works on copies, so rb is unchanged if there is no neighbour. Both edges climb together
	// until one has a sibling, the right side being tried first, and then the copy descends the
	// same number of levels along the near edge. The node found this way may hang below a
	// different parent.
	struct ma_state tl = rb->l, tr = rb->r;
	unsigned int up = 0;
	bool right;
	for (;;) {
		if (mte_is_root(tl.node))
			return false;
		mas_ascend(&tl);
		mas_ascend(&tr);
		up++;
		if (tr.offset < mas_data_end(&tr)) {
			right = true;
			break;
		}
		if (tl.offset > 0) {
			right = false;
			break;
		}
	}
	if (right) {
		tr.offset++;
		while (up--) {
			mas_descend(&tr);
			tr.offset = 0;
		}
		mab_copy_node(&rb->b, tr.node, tr.min, tr.max, 0, 255);
		// The edge moves onto the pulled node, so that the climb in mas_rebuild drops its slot
		// from the parent as well. Otherwise its data would be in the tree twice.
		rb->r = tr;
	} else {
		tl.offset--;
		while (up--) {
			mas_descend(&tl);
			tl.offset = mas_data_end(&tl);
		}
		mab_prepend_node(&rb->b, tl.node, tl.min, tl.max);
		rb->l = tl;
	}
	return true;
}

// A full leaf moves data into a sibling with room instead of splitting the
// tree upwards; returns the split point to use, or -1.
static int mas_push_data(struct rebuild *rb)
{
	struct staging_node *b = &rb->b;
	if (mte_is_root(rb->l.node))
		return -1;
	struct ma_state p = rb->l;
	mas_ascend(&p);
	unsigned char pend = mas_data_end(&p);
	unsigned int s = mt_slots[maple_leaf_64];
	// Compared with total, which is two less than the combined number of elements, because count -
	// 1 and send are both last indexes. One slot less is allowed at the upper end of the index
	// space.
	unsigned int space = 2 * s - 2 - 1 - (rb->l.max == MT_MAX ? 1 : 0);
	for (int dir = 0; dir < 2; dir++) {
		struct ma_state sib = p;
		if (dir == 0) {
			if (p.offset == 0)
				continue;
			sib.offset--;
		} else {
			if (p.offset >= pend)
				continue;
			sib.offset++;
		}
		mas_descend(&sib);
		unsigned int send = mas_data_end(&sib);
		unsigned int total = (b->count - 1) + send;
		if (total >= space)
			continue;
		// The sibling is filled to s - 1 elements and this leaf keeps the rest. With s = 16,
		// b->count = 17 and a sibling ending at 8, there are 26 elements and total is 24. A left
		// sibling gets split 14, so 15 and 11; a right one gets split 24 - 14 = 10, so 11 and 15.
		if (dir == 0) {
			mab_prepend_node(b, sib.node, sib.min, sib.max);
			rb->l = sib;
			return s - 2;
		}
		mab_copy_node(b, sib.node, sib.min, sib.max, 0, 255);
		rb->r = sib;
		return total - (s - 2);
	}
	return -1;
}

// Retire the old nodes below an old top after the new subtree is published:
// children adopted by new nodes stay, children inside the written range are
// destroyed whole, the rest are walked.
static void mas_retire(struct ma_state *mas, struct maple_enode *e, unsigned long min, unsigned long max)
{
	struct maple_node *node = mte_to_node(e);
	enum maple_type type = mte_node_type(e);
	bool rcu = mt_in_rcu(mas->tree);
	if (!ma_is_leaf(type)) {
		unsigned long *pivots = ma_pivots(node, type);
		void **slots = ma_slots(node, type);
		unsigned char end = ma_data_end(node, type, pivots, max);
		for (unsigned int i = 0; i <= end; i++) {
			struct maple_enode *child = (struct maple_enode *)slots[i];
			// A child whose parent link no longer names this node has been adopted by a new one
			// and must survive. The test depends on the adoption pass having run before.
			if (!child || mte_parent(child) != node)
				continue;
			unsigned long lo = ma_slot_min(pivots, i, min), hi = ma_slot_max(pivots, i, end, max);
			// A child wholly inside the written range has no surviving content, so its entire
			// subtree goes. A child that crosses the edge may still have adopted children and is
			// examined level by level.
			if (lo >= mas->index && hi <= mas->last)
				mte_destroy_walk(child, lo, hi, rcu);
			else
				mas_retire(mas, child, lo, hi);
		}
	}
	// Without RCU the node goes back to the cursor's reserve instead of being freed directly.
	mt_set_node_dead(node);
	if (rcu)
		ma_free_rcu(node);
	else
		mas_push_node(mas, node);
}

// Put the cursor back on the leaf holding index, keeping [index, last].
static void mas_wr_walk_back(struct ma_state *mas)
{
	// The range walk replaces index and last with the range it lands on, so the written range is
	// saved and put back.
	unsigned long index = mas->index, last = mas->last;
	mas_reset(mas);
	mas_start(mas);
	if (mas_is_active(mas))
		mtree_range_walk(mas);
	mas->index = index;
	mas->last = last;
}

// Point the children of the new nodes of levels 1..level at their new
// parents: the children that are new nodes themselves (fresh) or the old
// nodes the new ones took over (!fresh).
static void mas_link_children(struct rebuild *rb, unsigned int level, enum maple_type itype, bool fresh)
{
	// Stops at level 1, because the slots of leaves hold entries rather than nodes. The slot
	// number i goes into the link along with the parent, so slots must not move afterwards.
	for (int lv = level; lv >= 1; lv--) {
		for (unsigned int j = 0; j < rb->nnew[lv]; j++) {
			struct maple_node *n = mte_to_node(rb->newn[lv][j]);
			void **slots = ma_slots(n, itype);
			for (unsigned int i = 0; i < rb->ncount[lv][j]; i++) {
				struct maple_enode *child = (struct maple_enode *)slots[i];
				bool is_new = false;
				for (unsigned int c = 0; c < rb->nnew[lv - 1]; c++)
					is_new |= rb->newn[lv - 1][c] == child;
				if (is_new == fresh)
					mte_set_parent(child, n, i);
			}
		}
	}
}

// Rebuild the affected range level by level from the staging node, then
// publish the new subtree with one pointer store and retire the old nodes.
static void mas_rebuild(struct ma_state *mas, struct rebuild *rb)
{
	struct maple_tree *mt = mas->tree;
	enum maple_type itype = mt_internal_type(mt);
	bool alloc = mt_is_alloc(mt);
	// Each pass cuts the staging node into new nodes for one level. It then either stops with a
	// top node or refills the staging node with the parents' slots around the replaced range and
	// goes one level up.
	unsigned int level = 0;
	struct maple_enode *new_top = nullptr, *old_top = nullptr;
	unsigned long old_min = 0, old_max = MT_MAX;
	bool new_root = false;

	for (;;) {
		struct staging_node *b = &rb->b;
		enum maple_type type = level ? itype : maple_leaf_64;
		// When the edges cover the whole index space there is no neighbour to merge with, and a
		// small node is acceptable as the root.
		bool whole = rb->l.min == 0 && rb->r.max == MT_MAX;
		if (!whole && b->count <= mt_min_slots[type])
			mas_pull_neighbour(rb);
		// Pulling a neighbour widens the range, so this is worked out again. If two nodes merged
		// into the only one of the level, it becomes the root and the tree loses a level.
		whole = rb->l.min == 0 && rb->r.max == MT_MAX;

		unsigned int split[2];
		int forced = -1;
		if (level == 0 && mas->store_kind == wr_split_store && b->count > mt_slots[type])
			forced = mas_push_data(rb);
		unsigned int k = mab_calc_split(mas, b, type, split, forced);
		unsigned int a = 0;
		unsigned long nmin[3], nmax[3];
		unsigned long lo = rb->l.min;
		for (unsigned int j = 0; j < k; j++) {
			unsigned int z = j + 1 < k ? split[j] : b->count - 1;
			rb->newn[level][j] = mab_to_node(mas, b, a, z, type);
			rb->ncount[level][j] = z - a + 1;
			nmin[j] = lo;
			// The last pivot of each new node is its max, and the next node starts one above. The
			// parent level needs these bounds for its pivots and its gaps.
			nmax[j] = b->pivot[z];
			lo = nmax[j] + 1;
			a = z + 1;
		}
		rb->nnew[level] = k;

		if (k == 1 && whole) {
			new_top = rb->newn[level][0];
			new_root = true;
			mas->depth = level + 1;
			break;
		}
		if (mte_is_root(rb->l.node)) {
			// The root itself split: grow the tree by one level.
			struct staging_node *t = b;
			// The elements have already been copied into the new nodes, so the staging node can be
			// reused for the new root's slots.
			t->count = 0;
			for (unsigned int j = 0; j < k; j++)
				mab_push(t, rb->newn[level][j], nmax[j],
					 alloc ? mte_max_gap(rb->newn[level][j], nmin[j], nmax[j]) : 0);
			new_top = mab_to_node(mas, t, 0, k - 1, itype);
			rb->newn[level + 1][0] = new_top;
			rb->ncount[level + 1][0] = k;
			rb->nnew[level + 1] = 1;
			level++;
			new_root = true;
			mas->depth = level + 1;
			break;
		}
		// One node replaces one node over the same range, so the parent needs just a new pointer
		// and no ancestor has to be rebuilt.
		if (k == 1 && rb->l.node == rb->r.node) {
			new_top = rb->newn[level][0];
			old_top = rb->l.node;
			old_min = rb->l.min;
			old_max = rb->l.max;
			break;
		}
		// Climb: the parents get the new nodes in place of the old range.
		mas_ascend(&rb->l);
		mas_ascend(&rb->r);
		// The parents' slots from l.offset to r.offset give way to the k new nodes. With l.offset
		// 2, r.offset 4, nine slots and k = 2, the result is 2 + 2 + 4 = 8 elements. The two edges
		// may be in different parents, so the tail is taken from r.
		b->count = 0;
		if (rb->l.offset)
			mab_copy_node(b, rb->l.node, rb->l.min, rb->l.max, 0, rb->l.offset - 1);
		for (unsigned int j = 0; j < k; j++)
			mab_push(b, rb->newn[level][j], nmax[j],
				 alloc ? mte_max_gap(rb->newn[level][j], nmin[j], nmax[j]) : 0);
		mab_copy_node(b, rb->r.node, rb->r.min, rb->r.max, rb->r.offset + 1, 255);
		level++;
	}

	// Every new node is complete, its parent link included, before the
	// store that makes it reachable: a reader that reaches a new node may
	// ascend from it at once.
	struct maple_node *top = mte_to_node(new_top);
	struct maple_node *old_parent = nullptr;
	unsigned long old_raw = 0;
	if (new_root) {
		old_top = mte_safe_root(rcu_dereference_protected(mt->root));
		ma_set_root_parent(top, mt);
	} else {
		// The new top takes over the old one's parent link unchanged, as it will sit in the same
		// slot.
		old_raw = mt_parent_raw(mte_to_node(old_top));
		old_parent = (struct maple_node *)(old_raw & ~MAPLE_NODE_MASK);
		__atomic_store_n((unsigned long *)&top->parent, old_raw, __ATOMIC_RELAXED);
	}
	mas_link_children(rb, level, itype, true);

	// Publish.
	if (new_root) {
		mas_set_height(mas);
		rcu_assign_pointer(mt->root, mt_mk_root(new_top));
	} else {
		// The single step that switches readers from the old subtree to the new. Its release order
		// makes the contents of the new nodes visible first.
		mt_set_slot(ma_slots(old_parent, itype), (old_raw >> 3) & 0x1F, new_top);
	}

	// Adopt the old children the new nodes took over, top-down, only now
	// that the new nodes are linked: until then their parent links keep
	// leading into the old subtree, which stays whole until it is retired.
	mas_link_children(rb, level, itype, false);

	// Retire what was replaced.
	mas_retire(mas, old_top, old_min, old_max);

	// The parent slot still records the gap of the old top. The update runs on a copy of the
	// cursor placed on the new top, with the old bounds, which the replacement kept. A new root
	// has no ancestors to update.
	if (!new_root && alloc) {
		struct ma_state g = *mas;
		g.node = new_top;
		g.min = old_min;
		g.max = old_max;
		mas_update_gap(&g);
	}
	mas_wr_walk_back(mas);
}

// ---- Write setup ----

static bool mas_wr_walk(struct wr_cursor *wr)
{
	// Descends one level at a time, picking the first slot whose upper bound reaches index. It
	// returns true on the leaf that can take the write, and false once the range turns out to
	// leave the node below.
	struct ma_state *mas = wr->mas;
	for (;;) {
		struct maple_node *node = mas_mn(mas);
		enum maple_type type = mte_node_type(mas->node);
		unsigned long *pivots = ma_pivots(node, type);
		void **slots = ma_slots(node, type);
		unsigned char end = ma_data_end(node, type, pivots, mas->max);
		unsigned char o = 0;
		mas->end = end;
		while (o < end && pivots[o] < mas->index)
			o++;
		wr->range_min = ma_slot_min(pivots, o, mas->min);
		wr->range_max = ma_slot_max(pivots, o, end, mas->max);
		mas->offset = o;
		wr->last_slot = o;
		wr->node = node;
		wr->type = type;
		wr->pivots = pivots;
		wr->slots = slots;
		bool leaf = ma_is_leaf(type);
		unsigned long bound = leaf ? mas->max : wr->range_max;
		unsigned long last = mas->last;
		// A NULL write that ends exactly at the node's upper bound also counts as spanning,
		// because the next node may start with an empty range to merge, and a node must not end in
		// NULL. In a leaf covering 0 to 99, storing 40-99 stays local for an entry but spans for
		// NULL. At MT_MAX nothing follows, so the write stays.
		if (!(last < wr->range_max || last < bound ||
		      (last == bound && (wr->entry || last == MT_MAX)))) {
			mas->store_kind = wr_spanning_store;
			trace_ma_write("mas_is_span_wr", mas, wr->range_max, wr->entry);
			return false;
		}
		wr->old_entry = slots[o];
		if (leaf)
			return true;
		mas->node = (struct maple_enode *)wr->old_entry;
		mas->min = wr->range_min;
		mas->max = wr->range_max;
		mas->offset = 0;
		mas->depth++;
	}
}

static unsigned char mas_wr_new_end(struct wr_cursor *wr)
{
	struct ma_state *mas = wr->mas;
	// Starts from the case where one slot is cut into three, which adds two slots. Each further
	// slot covered saves one, and so does each edge that meets an existing bound. With end = 5 and
	// a write inside slot 2 the result is 7, or 6 if it starts at the slot's lower bound.
	int n = mas->end + 2 - (wr->last_slot - mas->offset);
	if (wr->range_min == mas->index)
		n--;
	if (wr->end_bound == mas->last)
		n--;
	return (unsigned char)n;
}

static void mas_wr_setup(struct wr_cursor *wr)
{
	struct ma_state *mas = wr->mas;
	mas->store_kind = wr_invalid;
	// A cursor already on a node is kept only if the write lies within that node's range.
	// Otherwise the walk starts again from the root.
	if (mas->status == ma_active) {
		if (mas->last > mas->max || mas->index < mas->min ||
		    (!wr->entry && ma_is_leaf(mte_node_type(mas->node)) && mas->max == mas->last))
			mas_reset(mas);
	} else {
		mas_reset(mas);
	}
	if (mas_is_start(mas))
		mas_start(mas);
	// No nodes exist yet. Index 0 is the only place where a directly stored entry can be, so other
	// indexes have no old entry.
	if (mas->status == ma_root || mas->status == ma_none) {
		mas->store_kind = wr_store_root;
		wr->old_entry = (mas->status == ma_root && mas->index == 0) ? rcu_dereference_protected(mas->tree->root)
									   : nullptr;
		return;
	}
	if (!mas_wr_walk(wr))
		return;

	// In the leaf: the last slot the write touches.
	unsigned long *pivots = wr->pivots;
	void **slots = wr->slots;
	while (wr->last_slot < mas->end && mas->last > pivots[wr->last_slot])
		wr->last_slot++;
	wr->end_bound = ma_slot_max(pivots, wr->last_slot, mas->end, mas->max);

	// NULL writes swallow the empty ranges around them.
	if (!wr->entry) {
		// With A at 0-9, empty 10-19, B at 20-29, empty 30-39 and C above, clearing 20-29 becomes
		// a write of 10-39. Neighbouring empty ranges thus stay merged, which the insert check and
		// the split rule rely on.
		if (!slots[wr->last_slot]) {
			mas->last = wr->end_bound;
		} else if (mas->last == wr->end_bound && wr->last_slot < mas->end && !slots[wr->last_slot + 1]) {
			wr->last_slot++;
			wr->end_bound = ma_slot_max(pivots, wr->last_slot, mas->end, mas->max);
			mas->last = wr->end_bound;
		}
		if (!wr->old_entry) {
			mas->index = wr->range_min;
		} else if (mas->index == wr->range_min && mas->offset > 0 && !slots[mas->offset - 1]) {
			// old_entry still names the entry at the original index, the one callers get back. No
			// remnant of it is written on the left, since index now equals range_min.
			mas->offset--;
			wr->range_max = wr->range_min - 1;
			wr->range_min = ma_slot_min(pivots, mas->offset, mas->min);
			mas->index = wr->range_min;
		}
	}

	// A write of the whole index space replaces the tree (an empty one for
	// NULL) even when it fits the root leaf's only slot.
	if (mas->index == 0 && mas->last == MT_MAX) {
		mas->store_kind = wr_new_root;
		return;
	}
	if (wr->range_min == mas->index && wr->range_max == mas->last) {
		mas->store_kind = wr_exact_fit;
		return;
	}
	unsigned char n = mas_wr_new_end(wr);
	bool rcu = mt_in_rcu(mas->tree);
	// n is an index, so n < min means at most min elements, the same limit at which mas_rebuild
	// pulls in a neighbour. The root may be small, and a bulk load puts off its merge until the
	// end.
	if (n < mt_min_slots[wr->type]) {
		if (ma_is_root(wr->node) || (mas->state_flags & MA_STATE_BULK))
			mas->store_kind = wr_node_store;
		else
			mas->store_kind = wr_rebalance;
	} else if (n >= mt_slots[wr->type]) {
		mas->store_kind = wr_split_store;
	} else if (!rcu && mas->offset == mas->end) {
		mas->store_kind = wr_append;
	} else if (n == mas->end && (!rcu || wr->last_slot - mas->offset == 1)) {
		mas->store_kind = wr_slot_store;
	} else {
		mas->store_kind = wr_node_store;
	}
}

static unsigned long mas_wr_node_count(struct wr_cursor *wr)
{
	struct ma_state *mas = wr->mas;
	unsigned long h = mt_height(mas->tree);
	switch (mas->store_kind) {
	case wr_new_root:
		return 1;
	case wr_store_root:
		// One entry at index 0 can live in the root pointer. For other stores here one node is
		// reserved, even though a NULL store will not use it.
		if (wr->entry && !xa_is_internal_entry(wr->entry) && mas->index == 0 && mas->last == 0)
			return 0;
		return 1;
	case wr_exact_fit:
	case wr_append:
	case wr_slot_store:
		return 0;
	case wr_node_store:
		return mt_in_rcu(mas->tree) ? 1 : 0;
	// Worst case is two nodes per level plus a new root. A merge cannot add a level, so its top
	// yields one node: 2 * (h - 1) + 1. A spanning store may cut each level into three. For h = 3
	// that makes 7, 5 and 10 nodes.
	case wr_split_store:
		return 2 * h + 1;
	case wr_rebalance:
		return 2 * h - 1;
	case wr_spanning_store:
		return 3 * h + 1;
	default:
		MT_WARN_ON_ONCE(1);
		return 3 * h + 1;
	}
}

static void mas_wr_prealloc_nowait(struct wr_cursor *wr)
{
	// Tries without sleeping, since the caller normally holds the tree lock. Failure is left in
	// the cursor as an error, and the caller decides whether to retry with its own gfp flags.
	unsigned long count = mas_wr_node_count(wr);
	if (count)
		mas_node_count_gfp(wr->mas, count, GFP_NOWAIT | __GFP_NOWARN);
}

// ---- Store kinds ----

static void mas_new_root(struct ma_state *mas, void *entry)
{
	// Replaces the whole content, with nothing for NULL or with a one-slot leaf for an entry. The
	// old tree is destroyed last, after the root pointer has stopped leading to it.
	struct maple_tree *mt = mas->tree;
	void *old = rcu_dereference_protected(mt->root);
	if (!entry) {
		mas->depth = 0;
		mas_set_height(mas);
		rcu_assign_pointer(mt->root, nullptr);
		mas_reset(mas);
	} else {
		struct maple_node *node = mas_pop_node(mas);
		MT_BUG_ON(!node);
		ma_set_root_parent(node, mt);
		node->mr64.slot[0] = entry;
		node->mr64.pivot[0] = mas->last;
		ma_set_meta(node, maple_leaf_64, 0, 0);
		mas->node = mt_mk_node(node, maple_leaf_64);
		mas->min = 0;
		mas->max = MT_MAX;
		mas->offset = 0;
		mas->end = 0;
		mas->depth = 1;
		mas->status = ma_active;
		mas_set_height(mas);
		rcu_assign_pointer(mt->root, mt_mk_root(mas->node));
	}
	if (xa_is_node_entry(old))
		mte_destroy_walk(mte_safe_root(old), 0, MT_MAX, mt_in_rcu(mt));
}

static void mas_store_root(struct ma_state *mas, void *entry)
{
	struct maple_tree *mt = mas->tree;
	void *root = rcu_dereference_protected(mt->root);
	if (!entry) {
		// Only index 0 can be occupied here, so clearing a range that starts higher changes
		// nothing.
		if (mas->index == 0)
			rcu_assign_pointer(mt->root, nullptr);
		return;
	}
	if (mas->index == 0 && mas->last == 0 && !xa_is_internal_entry(entry)) {
		rcu_assign_pointer(mt->root, entry);
		mas_reset(mas);
		return;
	}
	struct maple_node *node = mas_pop_node(mas);
	MT_BUG_ON(!node);
	unsigned long *pivots = node->mr64.pivot;
	void **slots = node->mr64.slot;
	// Builds the first leaf from the old root entry, the empty range before the write, the entry
	// and the empty range after it, leaving out parts that do not exist. With A at 0, storing B at
	// 5-9 gives A, NULL, B, NULL with pivots 0, 4, 9 and MT_MAX. A write that starts at 0 drops
	// the old root entry.
	unsigned char slot = 0;
	if (mas->index > 0) {
		if (root) {
			slots[0] = root;
			pivots[0] = 0;
			slot = 1;
			if (mas->index > 1) {
				slots[1] = nullptr;
				pivots[1] = mas->index - 1;
				slot = 2;
			}
		} else {
			slots[0] = nullptr;
			pivots[0] = mas->index - 1;
			slot = 1;
		}
	}
	slots[slot] = entry;
	pivots[slot] = mas->last;
	mas->offset = slot;
	if (mas->last < MT_MAX) {
		slot++;
		slots[slot] = nullptr;
		pivots[slot] = MT_MAX;
	}
	ma_set_meta(node, maple_leaf_64, slot, 0);
	ma_set_root_parent(node, mt);
	mas->node = mt_mk_node(node, maple_leaf_64);
	mas->status = ma_active;
	mas->depth = 1;
	mas->min = 0;
	mas->max = MT_MAX;
	mas->end = slot;
	mas_set_height(mas);
	rcu_assign_pointer(mt->root, mt_mk_root(mas->node));
}

static void mas_wr_slot_store(struct wr_cursor *wr)
{
	struct ma_state *mas = wr->mas;
	unsigned char o = mas->offset;
	// The write moves the border between two slots. With A at 10-19 and B at 20-29, storing X at
	// 10-24 sets slot o to X and then its pivot to 24. The other order would let a reader find A
	// at 20-24, where it was never stored.
	if (wr->last_slot - o == 1) {
		if (mas->index == wr->range_min) {
			mt_set_slot(wr->slots, o, wr->entry);
			mt_set_piv(wr->pivots, o, mas->last);
		} else {
			mt_set_slot(wr->slots, o + 1, wr->entry);
			mt_set_piv(wr->pivots, o, mas->index - 1);
			mas->offset++;
		}
	} else {
		// Three slots are touched and the middle one is replaced whole, while both outer ones
		// shrink. mas_wr_setup picks this form only without RCU.
		mt_set_slot(wr->slots, o + 1, wr->entry);
		mt_set_piv(wr->pivots, o, mas->index - 1);
		mt_set_piv(wr->pivots, o + 1, mas->last);
		mas->offset++;
	}
	trace_ma_write("mas_wr_slot_store", mas, 0, wr->entry);
	mas_update_gap(mas);
}

static void mas_wr_append(struct wr_cursor *wr, unsigned char new_end)
{
	struct ma_state *mas = wr->mas;
	unsigned char end = mas->end;
	unsigned long *pivots = wr->pivots;
	void **slots = wr->slots;
	// The old upper bound moves to its new place before pivots[end] is overwritten below. If
	// new_end is the highest slot there is no pivot for it and the bound stays implied.
	if (new_end < mt_pivots[wr->type]) {
		pivots[new_end] = pivots[end];
		ma_set_meta(wr->node, wr->type, new_end, 0);
	}
	// One added slot means that the write meets one edge of the last slot: the entry goes behind
	// the old content or in front of it. Two added slots put it in the middle, so storing 60-69
	// into a last slot of 50-99 gives 50-59, 60-69 and 70-99.
	if (new_end == end + 1) {
		if (mas->last == wr->range_max) {
			slots[new_end] = wr->entry;
			pivots[end] = mas->index - 1;
			mas->offset = new_end;
		} else {
			slots[new_end] = wr->old_entry;
			pivots[end] = mas->last;
			slots[end] = wr->entry;
		}
	} else {
		slots[new_end] = wr->old_entry;
		pivots[end + 1] = mas->last;
		slots[end + 1] = wr->entry;
		pivots[end] = mas->index - 1;
		mas->offset = end + 1;
	}
	mas->end = new_end;
	trace_ma_write("mas_wr_append", mas, new_end, wr->entry);
	mas_update_gap(mas);
}

static void mas_wr_node_store(struct wr_cursor *wr, unsigned char new_end)
{
	struct ma_state *mas = wr->mas;
	bool rcu = mt_in_rcu(mas->tree);
	alignas(256) struct maple_node scratch;
	struct maple_node *dst;
	enum maple_type type = wr->type;
	// Under RCU the new content goes into a fresh node that replaces the old one. Otherwise it is
	// assembled in a zeroed scratch node and copied back, so the old slots can be read throughout
	// and no stale ones remain beyond the new end.
	if (rcu) {
		dst = mas_pop_node(mas);
		MT_BUG_ON(!dst);
	} else {
		__builtin_memset(&scratch, 0, sizeof(scratch));
		dst = &scratch;
	}
	// The link is needed in both cases: the copy-back overwrites the whole node, and a replacement
	// takes the same place in the parent.
	dst->parent = wr->node->parent;
	unsigned long *dp = ma_pivots(dst, type);
	void **ds = ma_slots(dst, type);
	unsigned long *sp = wr->pivots;
	void **ss = wr->slots;
	unsigned char npiv = mt_pivots[type];
	unsigned int j = 0;
	for (; j < mas->offset; j++) {
		ds[j] = ss[j];
		dp[j] = sp[j];
	}
	if (wr->range_min < mas->index) {
		ds[j] = wr->old_entry;
		dp[j] = mas->index - 1;
		j++;
	}
	unsigned char entry_slot = j;
	ds[j] = wr->entry;
	if (j < npiv)
		dp[j] = mas->last;
	j++;
	unsigned int i = wr->last_slot;
	// A last slot covered in full is skipped. If only its lower part is covered, the loop copies
	// it, and the entry's pivot before it moves its start to last + 1.
	if (mas->last == wr->end_bound)
		i++;
	for (; i <= mas->end; i++, j++) {
		ds[j] = ss[i];
		if (j < npiv)
			dp[j] = ma_slot_max(sp, i, mas->end, mas->max);
	}
	unsigned char ne = j - 1;
	// The end computed beforehand decided the store kind and the reservation, so a mismatch means
	// the two calculations have drifted apart.
	MT_BUG_ON(ne != new_end);
	if (ne < npiv)
		dp[ne] = mas->max;
	if (ne < mt_slots[type] - 1)
		ma_set_meta(dst, type, ne, 0);
	// The write lands in the final slot of the last leaf, which already holds more than the
	// minimum, so the mark set by mab_calc_split is dropped.
	if (mas->state_flags & MA_STATE_BULK && mas->last < wr->end_bound && wr->end_bound == MT_MAX &&
	    !ma_is_root(wr->node) && mas->end > mt_min_slots[type])
		mas->state_flags &= ~MA_STATE_REBALANCE;
	if (!rcu) {
		__builtin_memcpy(wr->node, &scratch, sizeof(scratch));
	} else {
		struct maple_enode *ne_enode = mt_mk_node(dst, type);
		struct maple_node *old = wr->node;
		if (ma_is_root(old)) {
			rcu_assign_pointer(mas->tree->root, mt_mk_root(ne_enode));
		} else {
			unsigned long raw = mt_parent_raw(old);
			struct maple_node *parent = (struct maple_node *)(raw & ~MAPLE_NODE_MASK);
			mt_set_slot(ma_slots(parent, mt_internal_type(mas->tree)), (raw >> 3) & 0x1F, ne_enode);
		}
		// Killed only after the replacement is in place. A reader that finds the node dead and
		// starts over then reaches the new one.
		mt_set_node_dead(old);
		ma_free_rcu(old);
		mas->node = ne_enode;
		wr->node = dst;
	}
	mas->offset = entry_slot;
	mas->end = ne;
	trace_ma_write("mas_wr_node_store", mas, 0, wr->entry);
	mas_update_gap(mas);
}

// Fill the staging node with the leaf after the write.
static void mas_store_b_node(struct wr_cursor *wr, struct staging_node *b)
{
	struct ma_state *mas = wr->mas;
	// Lists the leaf as it will be after the write: slots before it, what remains of the first
	// slot, the entry, what remains of the last slot, and the slots behind. The gap values are 0
	// because leaves have none.
	b->count = 0;
	if (mas->offset)
		mab_copy_node(b, mas->node, mas->min, mas->max, 0, mas->offset - 1);
	if (wr->range_min < mas->index)
		mab_push(b, wr->old_entry, mas->index - 1, 0);
	mab_push(b, wr->entry, mas->last, 0);
	if (mas->last < wr->end_bound)
		mab_push(b, wr->slots[wr->last_slot], wr->end_bound, 0);
	mab_copy_node(b, mas->node, mas->min, mas->max, wr->last_slot + 1, 255);
}

static void mas_wr_bnode(struct wr_cursor *wr)
{
	struct ma_state *mas = wr->mas;
	struct rebuild rb;
	trace_ma_write("mas_wr_bnode", mas, 0, wr->entry);
	mas_store_b_node(wr, &rb.b);
	rb.l = *mas;
	rb.r = *mas;
	if (mas->store_kind == wr_split_store)
		trace_ma_op("mas_split", mas);
	else if (mas->store_kind == wr_rebalance)
		trace_ma_op("mas_rebalance", mas);
	else
		MT_WARN_ON_ONCE(1);
	mas->depth = mt_height(mas->tree);
	mas_rebuild(mas, &rb);
}

static void mas_wr_spanning_store(struct wr_cursor *wr)
{
	struct ma_state *mas = wr->mas;
	trace_ma_op("mas_wr_spanning_store", mas);
	// mas_wr_setup returns early for a spanning write, before its own check for the full index
	// space, so that case is caught here.
	if (mas->index == 0 && mas->last == MT_MAX) {
		mas_new_root(mas, wr->entry);
		return;
	}
	struct rebuild rb;
	struct ma_state *l = &rb.l, *r = &rb.r;
	*l = *mas;
	l->last = l->index;
	mas_reset(l);
	mas_state_walk(l);
	*r = *mas;
	// The right edge goes to the leaf holding last + 1, not last. If the write ends exactly at a
	// leaf's bound, r is then the leaf after it, whose first range can be kept or merged. MT_MAX
	// has no successor.
	r->index = r->last = mas->last == MT_MAX ? MT_MAX : mas->last + 1;
	mas_reset(r);
	mas_state_walk(r);
	MT_BUG_ON(!mas_is_active(l) || !mas_is_active(r));

	struct maple_node *ln = mte_to_node(l->node), *rn = mte_to_node(r->node);
	unsigned long *lp = ma_pivots(ln, maple_leaf_64);
	void **ls = ma_slots(ln, maple_leaf_64), **rs = ma_slots(rn, maple_leaf_64);
	bool absorb_right = false;
	wr->old_entry = ls[l->offset];
	// The same merging that mas_wr_setup does inside one leaf, here across two. The left side
	// looks at the range holding index or the one before it, the right side at the range that
	// holds last + 1.
	if (!wr->entry) {
		if (!ls[l->offset]) {
			mas->index = l->index;
		} else if (mas->index == l->index && l->offset > 0 && !ls[l->offset - 1]) {
			l->offset--;
			mas->index = ma_slot_min(lp, l->offset, l->min);
		}
		if (mas->last < MT_MAX && !rs[r->offset]) {
			mas->last = r->last;
			absorb_right = true;
		}
		// Merging may have grown the write to the full index space, which leaves no entry at all,
		// so the tree becomes empty.
		if (mas->index == 0 && mas->last == MT_MAX) {
			mas_new_root(mas, nullptr);
			return;
		}
	}
	struct staging_node *b = &rb.b;
	b->count = 0;
	if (l->offset)
		mab_copy_node(b, l->node, l->min, l->max, 0, l->offset - 1);
	if (ma_slot_min(lp, l->offset, l->min) < mas->index)
		mab_push(b, ls[l->offset], mas->index - 1, 0);
	mab_push(b, wr->entry, mas->last, 0);
	if (mas->last < MT_MAX) {
		// The range at r->offset is kept unless it was merged into the NULL write. Its lower bound
		// follows from the pivot just pushed, so whatever the write covers is cut off.
		if (!absorb_right)
			mab_push(b, rs[r->offset], r->last, 0);
		mab_copy_node(b, r->node, r->min, r->max, r->offset + 1, 255);
	}
	mas->depth = mt_height(mas->tree);
	mas_rebuild(mas, &rb);
}

static void mas_wr_store_entry(struct wr_cursor *wr)
{
	struct ma_state *mas = wr->mas;
	switch (mas->store_kind) {
	case wr_exact_fit:
		// The bounds stay the same, so one pointer store is enough, and readers see either the old
		// entry or the new. Gaps change only if the slot turns from empty to used or back.
		mt_set_slot(wr->slots, mas->offset, wr->entry);
		if (!!wr->entry != !!wr->old_entry)
			mas_update_gap(mas);
		break;
	case wr_slot_store:
		mas_wr_slot_store(wr);
		break;
	case wr_append:
		mas_wr_append(wr, mas_wr_new_end(wr));
		break;
	case wr_node_store:
		mas_wr_node_store(wr, mas_wr_new_end(wr));
		break;
	case wr_split_store:
	case wr_rebalance:
		mas_wr_bnode(wr);
		break;
	case wr_spanning_store:
		mas_wr_spanning_store(wr);
		break;
	case wr_new_root:
		mas_new_root(mas, wr->entry);
		break;
	case wr_store_root:
		mas_store_root(mas, wr->entry);
		break;
	default:
		MT_BUG_ON(1);
	}
}

static inline void wr_init(struct wr_cursor *wr, struct ma_state *mas, void *entry)
{
	__builtin_memset(wr, 0, sizeof(*wr));
	wr->mas = mas;
	wr->entry = entry;
}

// ---- Public stores ----

void *mas_store(struct ma_state *mas, void *entry)
{
	struct wr_cursor wr;
	trace_ma_write("mas_store", mas, 0, entry);
	wr_init(&wr, mas, entry);
	mas_wr_setup(&wr);
	// With a reserve made by mas_preallocate, the store must not fail, and the reserve is left to
	// the caller to release.
	if (mas->state_flags & MA_STATE_PREALLOC) {
		mas_wr_store_entry(&wr);
		MT_BUG_ON(mas_is_err(mas));
		return wr.old_entry;
	}
	mas_wr_prealloc_nowait(&wr);
	// A NULL result can also mean that there was no old entry, so the caller has to check the
	// cursor for an error.
	if (mas_is_err(mas))
		return nullptr;
	mas_wr_store_entry(&wr);
	mas_destroy(mas);
	return wr.old_entry;
}

int mas_store_gfp(struct ma_state *mas, void *entry, gfp_t gfp)
{
	unsigned long index = mas->index, last = mas->last;
	struct wr_cursor wr;
	int ret = 0;
	for (;;) {
		wr_init(&wr, mas, entry);
		mas_wr_setup(&wr);
		mas_wr_prealloc_nowait(&wr);
		if (mas_is_err(mas) && mas_nomem(mas, gfp)) {
			// Setup may have widened the range for a NULL write. The retry starts from the range
			// asked for, as the neighbouring ranges have to be judged afresh.
			mas->index = index;
			mas->last = last;
			continue;
		}
		break;
	}
	if (mas_is_err(mas))
		ret = (int)mas_error(mas);
	else
		mas_wr_store_entry(&wr);
	mas_destroy(mas);
	return ret;
}

void mas_store_prealloc(struct ma_state *mas, void *entry)
{
	// Relies on an earlier mas_preallocate for the same range and entry. It reserves nothing
	// itself, so a store that needs more nodes than were set aside hits a trap.
	struct wr_cursor wr;
	wr_init(&wr, mas, entry);
	mas_wr_setup(&wr);
	trace_ma_write("mas_store_prealloc", mas, 0, entry);
	mas_wr_store_entry(&wr);
	MT_BUG_ON(mas_is_err(mas));
	mas_destroy(mas);
}

int mas_preallocate(struct ma_state *mas, void *entry, gfp_t gfp)
{
	struct wr_cursor wr;
	wr_init(&wr, mas, entry);
	mas_wr_setup(&wr);
	// Runs the setup of the real store just to learn its kind and worst-case node count, so the
	// tree must not change before that store. For a NULL entry index and last may come back
	// widened.
	unsigned long count = mas_wr_node_count(&wr);
	if (!count) {
		mas->state_flags |= MA_STATE_PREALLOC;
		return 0;
	}
	mas->state_flags &= ~MA_STATE_PREALLOC;
	mas_node_count_gfp(mas, count, gfp);
	if (mas_is_err(mas)) {
		int err = (int)mas_error(mas);
		mas_destroy(mas);
		// Clears the error from the cursor, so that the return value alone reports the failure and
		// the cursor can be used again.
		mas_reset(mas);
		return err;
	}
	mas->state_flags |= MA_STATE_PREALLOC;
	return 0;
}

// The insert rule: refuse anything that would overwrite an entry.
static void mas_insert(struct ma_state *mas, void *entry)
{
	struct wr_cursor wr;
	wr_init(&wr, mas, entry);
	mas_wr_setup(&wr);
	// Without nodes, a collision is possible only at index 0. In a tree with nodes the range must
	// stay within the empty slot it starts in: empty ranges are merged and leaves do not end in
	// one, so reaching further would overwrite an entry.
	if (mas->store_kind == wr_store_root) {
		if (mas->status == ma_root && mas->index == 0)
			goto exists;
	} else if (mas->store_kind == wr_spanning_store || wr.old_entry || mas->last > wr.range_max) {
		goto exists;
	}
	mas_wr_prealloc_nowait(&wr);
	if (mas_is_err(mas))
		return;
	mas_wr_store_entry(&wr);
	return;
exists:
	mas_set_err(mas, -EEXIST);
}

int mtree_store_range(struct maple_tree *mt, unsigned long index, unsigned long last, void *entry, gfp_t gfp)
{
	MA_STATE(mas, mt, index, last);
	trace_ma_write("mtree_store_range", &mas, 0, entry);
	if (MT_WARN_ON_ONCE(mt_is_advanced(entry)))
		return -EINVAL;
	if (index > last)
		return -EINVAL;
	mtree_lock(mt);
	int ret = mas_store_gfp(&mas, entry, gfp);
	mtree_unlock(mt);
	return ret;
}

int mtree_store(struct maple_tree *mt, unsigned long index, void *entry, gfp_t gfp)
{
	return mtree_store_range(mt, index, index, entry, gfp);
}

int mtree_insert_range(struct maple_tree *mt, unsigned long first, unsigned long last, void *entry, gfp_t gfp)
{
	MA_STATE(mas, mt, first, last);
	if (MT_WARN_ON_ONCE(mt_is_advanced(entry)))
		return -EINVAL;
	if (first > last)
		return -EINVAL;
	mtree_lock(mt);
	for (;;) {
		mas_insert(&mas, entry);
		if (!mas_nomem(&mas, gfp))
			break;
		// Restores the requested range before the next attempt, as mas_store_gfp does.
		mas.index = first;
		mas.last = last;
	}
	mtree_unlock(mt);
	int ret = mas_is_err(&mas) ? (int)mas_error(&mas) : 0;
	mas_destroy(&mas);
	return ret;
}

int mtree_insert(struct maple_tree *mt, unsigned long index, void *entry, gfp_t gfp)
{
	return mtree_insert_range(mt, index, index, entry, gfp);
}

void *mas_erase(struct ma_state *mas)
{
	unsigned long index = mas->index;
	// The walk sets index and last to the full range of the entry found, so the whole entry is
	// erased. With an entry at 10-19, erasing index 12 clears 10-19.
	void *entry = mas_walk(mas);
	if (!entry)
		return nullptr;
	for (;;) {
		struct wr_cursor wr;
		mas_reset(mas);
		wr_init(&wr, mas, nullptr);
		mas_wr_setup(&wr);
		mas_wr_prealloc_nowait(&wr);
		if (!mas_is_err(mas)) {
			mas_wr_store_entry(&wr);
			break;
		}
		if (!mas_nomem(mas, GFP_KERNEL))
			break;
		// Goes back to the single index and looks again, because setup may have widened the range
		// over neighbouring empty ones.
		mas->index = mas->last = index;
		entry = mas_walk(mas);
		if (!entry)
			break;
	}
	// An erase stopped by a failed allocation reports nothing erased, so no
	// caller frees an object the tree still points to.
	if (mas_is_err(mas))
		entry = nullptr;
	mas_destroy(mas);
	return entry;
}

void *mtree_erase(struct maple_tree *mt, unsigned long index)
{
	MA_STATE(mas, mt, index, index);
	trace_ma_op("mtree_erase", &mas);
	mtree_lock(mt);
	void *entry = mas_erase(&mas);
	mtree_unlock(mt);
	return entry;
}

// The last leaf of a bulk load may be too small: merge it with its left
// neighbour. Skipped (the tree stays valid) if nodes cannot be had.
void mas_destroy_rebalance_last(struct ma_state *mas)
{
	if (mas_is_err(mas))
		mas_reset(mas);
	mas->status = ma_start;
	mas_start(mas);
	if (!mas_is_active(mas))
		return;
	unsigned long index = mas->index, last = mas->last;
	mtree_range_walk(mas);
	// A root may be small, and a leaf of 13 or more elements is left alone. The walk has
	// overwritten index and last, so they are restored.
	if (!mas_is_active(mas) || mte_is_root(mas->node) || mas->end + 1 >= 13) {
		mas->index = index;
		mas->last = last;
		return;
	}
	unsigned long h = mt_height(mas->tree);
	// With the bulk flag still set, mab_calc_split would cut the merged data unevenly again and
	// leave another small leaf.
	mas->state_flags &= ~(MA_STATE_PREALLOC | MA_STATE_BULK);
	mas_node_count_gfp(mas, 2 * h - 1, GFP_NOWAIT | __GFP_NOWARN);
	if (mas_is_err(mas)) {
		mas_reset(mas);
		return;
	}
	struct rebuild rb;
	// The leaf is staged unchanged. If it is at or below the minimum, mas_rebuild pulls in a
	// neighbour and shares the elements out again.
	rb.b.count = 0;
	mab_copy_node(&rb.b, mas->node, mas->min, mas->max, 0, 255);
	rb.l = *mas;
	rb.r = *mas;
	// Nothing is being written, but mas_rebuild uses this range when retiring nodes and when
	// putting the cursor back, so it is narrowed to one index.
	mas->index = mas->last = mas->min;
	mas->depth = h;
	mas_rebuild(mas, &rb);
}

// ---- Free-range search ----

struct gap_window {
	// Both bounds are inclusive, and size is at least 1, as checked by mas_empty_area_common.
	unsigned long min, max, size;
};

static bool mas_gap_fwd(struct ma_state *mas, const struct gap_window *w, struct maple_enode *e,
			unsigned long min, unsigned long max)
{
	struct maple_node *node = mte_to_node(e);
	enum maple_type type = mte_node_type(e);
	unsigned long *pivots = ma_pivots(node, type);
	void **slots = ma_slots(node, type);
	unsigned long *gaps = ma_gaps(node, type);
	unsigned char end = ma_data_end(node, type, pivots, max);
	bool leaf = ma_is_leaf(type);
	// Depth-first search in ascending order, so the lowest fit wins. Slots below the window are
	// skipped, and the first one above it ends the search in this node.
	for (unsigned int i = 0; i <= end; i++) {
		unsigned long lo = ma_slot_min(pivots, i, min), hi = ma_slot_max(pivots, i, end, max);
		if (hi < w->min)
			continue;
		if (lo > w->max)
			return false;
		if (leaf) {
			if (slots[i])
				continue;
			// The empty range is cut to the window before it is measured. For window 5-100, size
			// 10 and an empty range 0-20, s = 5 and z = 20 leave room, giving 5-14. Comparing z -
			// s with size - 1 avoids the overflow that z - s + 1 would have over the full space.
			unsigned long s = lo > w->min ? lo : w->min, z = hi < w->max ? hi : w->max;
			if (z - s >= w->size - 1) {
				mas->node = e;
				mas->min = min;
				mas->max = max;
				mas->offset = i;
				mas->end = end;
				mas->index = s;
				mas->last = s + w->size - 1;
				return true;
			}
		} else {
			// gaps[i] is the largest gap below that slot, so a smaller one rules out the whole
			// subtree. A larger one is no promise, since it may lie outside the window, and the
			// loop goes on if the child finds nothing. Trees without gaps are searched in full.
			if (gaps && gaps[i] < w->size)
				continue;
			if (mas_gap_fwd(mas, w, (struct maple_enode *)slots[i], lo, hi))
				return true;
		}
	}
	return false;
}

static bool mas_gap_rev(struct ma_state *mas, const struct gap_window *w, struct maple_enode *e,
			unsigned long min, unsigned long max)
{
	struct maple_node *node = mte_to_node(e);
	enum maple_type type = mte_node_type(e);
	unsigned long *pivots = ma_pivots(node, type);
	void **slots = ma_slots(node, type);
	unsigned long *gaps = ma_gaps(node, type);
	unsigned char end = ma_data_end(node, type, pivots, max);
	bool leaf = ma_is_leaf(type);
	// Mirror of the forward search, so the highest fit wins. The counter is signed so that it can
	// pass below 0 and end the loop.
	for (int i = end; i >= 0; i--) {
		unsigned long lo = ma_slot_min(pivots, i, min), hi = ma_slot_max(pivots, i, end, max);
		if (lo > w->max)
			continue;
		if (hi < w->min)
			return false;
		if (leaf) {
			if (slots[i])
				continue;
			unsigned long s = lo > w->min ? lo : w->min, z = hi < w->max ? hi : w->max;
			if (z - s >= w->size - 1) {
				mas->node = e;
				mas->min = min;
				mas->max = max;
				mas->offset = i;
				mas->end = end;
				// The result is placed at the top of the range. For window 5-100, size 10 and an
				// empty range 0-20, it is 11-20.
				mas->last = z;
				mas->index = z - w->size + 1;
				return true;
			}
		} else {
			if (gaps && gaps[i] < w->size)
				continue;
			if (mas_gap_rev(mas, w, (struct maple_enode *)slots[i], lo, hi))
				return true;
		}
	}
	return false;
}

static int mas_empty_area_common(struct ma_state *mas, unsigned long min, unsigned long max, unsigned long size,
				 bool rev)
{
	// A size of 0 is refused before size - 1 could wrap, and a window shorter than size can never
	// fit.
	if (min > max || size == 0 || max - min < size - 1)
		return -EINVAL;
	mas_reset(mas);
	mas_start(mas);
	if (mas->status == ma_none) {
		if (rev) {
			mas->last = max;
			mas->index = max - size + 1;
		} else {
			mas->index = min;
			mas->last = min + size - 1;
		}
		return 0;
	}
	if (mas->status == ma_root) {
		// The direct entry occupies index 0, so a window from 0 has just max free indexes. With
		// max = 5, size 5 fits as 1-5 but size 6 does not.
		if (min == 0 && (max == 0 || max < size)) {
			mas_set_err(mas, -EBUSY);
			return -EBUSY;
		}
		if (rev) {
			mas->last = max;
			mas->index = max - size + 1;
		} else {
			mas->index = min ? min : 1;
			mas->last = mas->index + size - 1;
		}
		return 0;
	}
	struct gap_window w = { min, max, size };
	struct maple_enode *root = mas->node;
	unsigned long index = mas->index, last = mas->last;
	bool found = rev ? mas_gap_rev(mas, &w, root, 0, MT_MAX) : mas_gap_fwd(mas, &w, root, 0, MT_MAX);
	if (!found) {
		mas->index = index;
		mas->last = last;
		mas_set_err(mas, -EBUSY);
		return -EBUSY;
	}
	mas->status = ma_active;
	mas->depth = mt_height(mas->tree);
	return 0;
}

int mas_empty_area(struct ma_state *mas, unsigned long min, unsigned long max, unsigned long size)
{
	return mas_empty_area_common(mas, min, max, size, false);
}

int mas_empty_area_rev(struct ma_state *mas, unsigned long min, unsigned long max, unsigned long size)
{
	return mas_empty_area_common(mas, min, max, size, true);
}

static int mtree_alloc_common(struct maple_tree *mt, unsigned long *startp, void *entry, unsigned long size,
			      unsigned long min, unsigned long max, gfp_t gfp, bool rev)
{
	// Only trees with this flag keep the gap records that the search prunes by.
	if (!mt_is_alloc(mt))
		return -EINVAL;
	if (MT_WARN_ON_ONCE(mt_is_reserved(entry)))
		return -EINVAL;
	MA_STATE(mas, mt, 0, 0);
	int ret;
	mtree_lock(mt);
	for (;;) {
		// Search and insert run under one hold of the lock. After a failed allocation the search
		// is repeated, and it sets index and last anew, so nothing has to be restored.
		ret = rev ? mas_empty_area_rev(&mas, min, max, size) : mas_empty_area(&mas, min, max, size);
		if (ret)
			goto unlock;
		mas_insert(&mas, entry);
		if (!mas_nomem(&mas, gfp))
			break;
	}
	// *startp is written only on success, so the caller's value survives an error.
	if (mas_is_err(&mas))
		ret = (int)mas_error(&mas);
	else
		*startp = mas.index;
unlock:
	mtree_unlock(mt);
	mas_destroy(&mas);
	return ret;
}

int mtree_alloc_range(struct maple_tree *mt, unsigned long *startp, void *entry, unsigned long size,
		      unsigned long min, unsigned long max, gfp_t gfp)
{
	return mtree_alloc_common(mt, startp, entry, size, min, max, gfp, false);
}

int mtree_alloc_rrange(struct maple_tree *mt, unsigned long *startp, void *entry, unsigned long size,
		       unsigned long min, unsigned long max, gfp_t gfp)
{
	return mtree_alloc_common(mt, startp, entry, size, min, max, gfp, true);
}

int mas_alloc_cyclic(struct ma_state *mas, unsigned long *startp, void *entry, unsigned long range_lo,
		     unsigned long range_hi, unsigned long *next, gfp_t gfp)
{
	struct maple_tree *mt = mas->tree;
	if (!mt_is_alloc(mt))
		return -EINVAL;
	if (MT_WARN_ON_ONCE(mt_is_reserved(entry)))
		return -EINVAL;
	int ret;
	bool wrapped;
	for (;;) {
		wrapped = false;
		// Searches from *next upwards first and goes back to range_lo only if that fails and *next
		// was above it; otherwise the first search has already covered the range. With range 1-10,
		// *next = 8 and 8-10 taken, the second search covers 1-10 and counts as a wrap.
		unsigned long from = *next > range_lo ? *next : range_lo;
		ret = from <= range_hi ? mas_empty_area(mas, from, range_hi, 1) : -EBUSY;
		if (ret && *next > range_lo) {
			mas_reset(mas);
			ret = mas_empty_area(mas, range_lo, range_hi, 1);
			if (!ret)
				wrapped = true;
		}
		if (ret)
			goto out;
		mas->last = mas->index;
		mas_insert(mas, entry);
		if (!mas_nomem(mas, gfp))
			break;
	}
	if (mas_is_err(mas)) {
		ret = (int)mas_error(mas);
		goto out;
	}
	// The flag was left by an earlier call whose *next overflowed to 0. The wrap is reported by
	// this call, the first to allocate after it.
	if (mt->flags & MT_FLAGS_ALLOC_WRAPPED) {
		if (!wrapped)
			mt->flags &= ~MT_FLAGS_ALLOC_WRAPPED;
		wrapped = true;
	}
	*startp = mas->index;
	*next = mas->index + 1;
	// After MT_MAX is handed out, *next becomes 0 and the next call would begin at the bottom
	// without noticing a wrap, so the tree's flags remember it.
	if (*next == 0)
		mt->flags |= MT_FLAGS_ALLOC_WRAPPED;
	// Returns 1 for success after a wrap, 0 for plain success and a negative error otherwise.
	// Callers must not treat every nonzero value as a failure.
	ret = wrapped ? 1 : 0;
out:
	mas_destroy(mas);
	return ret;
}

int mtree_alloc_cyclic(struct maple_tree *mt, unsigned long *startp, void *entry, unsigned long range_lo,
		       unsigned long range_hi, unsigned long *next, gfp_t gfp)
{
	MA_STATE(mas, mt, 0, 0);
	// The lock covers the search, the insert and the updates of *next and the wrap flag, which
	// have to agree with one another.
	mtree_lock(mt);
	int ret = mas_alloc_cyclic(&mas, startp, entry, range_lo, range_hi, next, gfp);
	mtree_unlock(mt);
	return ret;
}

KERNEL_END
