// Radix tree on the XArray's nodes: the node cache, per-CPU preloading,
// insert/lookup/delete/replace, tags, chunk iteration, gang lookups and the
// IDR's free-slot search.
#include "morva/percpu.h"
#include "morva/radix-tree.h"
#include "morva/idr.h"
#include "morva/bitmap.h"
#include "morva/bitops.h"
#include "morva/bug.h"
#include "morva/err.h"
#include "morva/find.h"
#include "morva/panic.h"
#include "morva/slab.h"
#include "morva/string.h"
#include "asm/setup.h"

// Maps unsigned long indices to items through a tree of fixed-size nodes, with per-slot tags
// summed up level by level to the root. Writers grow the tree to cover an index and descend to its
// slot; removal prunes empty nodes and collapses the top. Writers need exclusion from outside, but
// readers may walk alongside under RCU, so nodes are freed after a grace period and a reader that
// meets RADIX_TREE_RETRY looks again. In an IDR the tag IDR_FREE marks free slots, so a null item
// can still occupy one.
#define RT_WARN_ONCE(file, cond)                                                              \
	({                                                                                    \
		static bool __warned;                                                         \
		bool __c = !!(cond);                                                          \
		if (unlikely(__c && !__warned)) {                                             \
			__warned = true;                                                      \
			::kernel::warn_slowpath_fmt(file, __LINE__, TAINT_WARN, nullptr);     \
		}                                                                             \
		__c;                                                                          \
	})

KERNEL_BEGIN

namespace {
// Contract violations by callers (internal entries inserted, absent
// indices tagged, over-tall trees) are fatal; one shared trap site.
[[noreturn]] __noinline __cold void radix_tree_corrupt(void) { BUG(); }
} // namespace
#define RT_BUG_ON(cond)                                                                       \
	do {                                                                                  \
		if (unlikely(cond))                                                           \
			radix_tree_corrupt();                                                 \
	} while (0)


constinit struct kmem_cache *radix_tree_node_cachep = nullptr;

// Per-CPU node reserves.
DEFINE_PER_CPU(struct radix_tree_preload, radix_tree_preloads);

namespace {

// Interrupt-context accounting does not exist yet; every caller counts as
// task context, which only matters for the reserve fallback below.
inline bool radix_in_interrupt(void) { return false; }

inline struct xarray_node *entry_to_node(const void *ptr)
{
	return (struct xarray_node *)((unsigned long)ptr & ~RADIX_TREE_INTERNAL_NODE);
}
inline void *node_to_entry(const void *ptr) { return (void *)((unsigned long)ptr | RADIX_TREE_INTERNAL_NODE); }

// xa_flags packs allocation flags, the IDR flag and, from bit ROOT_TAG_SHIFT upward, one summary
// bit per tag.
inline gfp_t root_gfp_mask(const radix_tree_root *root) { return root->xa_flags & RADIX_TREE_GFP_MASK; }
inline bool is_idr(const radix_tree_root *root) { return root->xa_flags & ROOT_IS_IDR; }
inline bool root_tag_get(const radix_tree_root *root, unsigned int tag)
{
	return READ_ONCE(root->xa_flags) & (1u << (tag + ROOT_TAG_SHIFT));
}
inline void root_tag_set(radix_tree_root *root, unsigned int tag) { root->xa_flags |= 1u << (tag + ROOT_TAG_SHIFT); }
inline void root_tag_clear(radix_tree_root *root, unsigned int tag)
{
	root->xa_flags &= ~(1u << (tag + ROOT_TAG_SHIFT));
}
inline void root_tag_clear_all(radix_tree_root *root) { root->xa_flags &= (1u << ROOT_TAG_SHIFT) - 1; }
inline unsigned int root_tags_get(const radix_tree_root *root) { return root->xa_flags >> ROOT_TAG_SHIFT; }

inline void tag_set(struct xarray_node *node, unsigned int tag, unsigned int offset)
{
	__set_bit(offset, node->marks[tag]);
}
inline void tag_clear(struct xarray_node *node, unsigned int tag, unsigned int offset)
{
	__clear_bit(offset, node->marks[tag]);
}
inline bool tag_get(const struct xarray_node *node, unsigned int tag, unsigned int offset)
{
	return test_bit(offset, node->marks[tag]);
}
inline void all_tag_set(struct xarray_node *node, unsigned int tag)
{
	bitmap_fill(node->marks[tag], RADIX_TREE_MAP_SIZE);
}
inline bool any_tag_set(const struct xarray_node *node, unsigned int tag)
{
	for (unsigned int i = 0; i < RADIX_TREE_TAG_LONGS; i++)
		if (node->marks[tag][i])
			return true;
	return false;
}
inline unsigned int find_next_tag(const struct xarray_node *node, unsigned int tag, unsigned long offset)
{
	return (unsigned int)find_next_bit(node->marks[tag], RADIX_TREE_MAP_SIZE, offset);
}

// Largest offset a node at this shift covers. With 64 slots, shift 0 gives 63 and shift 6 gives
// 4095; once the size is shifted out of the word, 0 - 1 yields ~0UL, the whole index space.
inline unsigned long shift_maxindex(unsigned int shift) { return (RADIX_TREE_MAP_SIZE << shift) - 1; }
inline unsigned long node_maxindex(const struct xarray_node *node) { return shift_maxindex(node->shift); }
inline unsigned long next_index(unsigned long index, const struct xarray_node *node, unsigned long offset)
{
	return (index & ~node_maxindex(node)) + (offset << node->shift);
}
inline unsigned int get_slot_offset(const struct xarray_node *parent, void **slot)
{
	return (unsigned int)(slot - parent->slots);
}

unsigned int radix_tree_descend(const struct xarray_node *parent, struct xarray_node **nodep, unsigned long index)
{
	// Each level uses its own group of index bits. With 64 slots, index 200 takes slot 3 at shift
	// 6 (200 >> 6) and slot 8 at shift 0 (200 & 63).
	unsigned int offset = (index >> parent->shift) & RADIX_TREE_MAP_MASK;
	*nodep = (struct xarray_node *)rcu_dereference(parent->slots[offset]);
	return offset;
}

// Head of the tree: returns the shift above the top node (0 for a bare or
// empty head) and the largest index it covers.
unsigned int radix_tree_load_root(const radix_tree_root *root, struct xarray_node **nodep,
				  unsigned long *maxindex)
{
	struct xarray_node *node = (struct xarray_node *)rcu_dereference(root->xa_head);
	*nodep = node;
	if (radix_tree_is_internal_node(node)) {
		node = entry_to_node(node);
		*maxindex = node_maxindex(node);
		return node->shift + RADIX_TREE_MAP_SHIFT;
	}
	*maxindex = 0;
	return 0;
}

struct xarray_node *radix_tree_node_alloc(gfp_t gfp, struct xarray_node *parent, radix_tree_root *root,
					  unsigned int shift, unsigned int offset, unsigned int count,
					  unsigned int nr_values)
{
	struct xarray_node *ret = nullptr;

	if (!gfpflags_allow_blocking(gfp) && !radix_in_interrupt()) {
		// Try the cache quietly first; the reserve is the fallback.
		ret = (struct xarray_node *)kmem_cache_alloc(radix_tree_node_cachep, gfp | __GFP_NOWARN);
		if (!ret) {
			struct radix_tree_preload *rtp = this_cpu_ptr(&radix_tree_preloads);
			if (rtp->nr) {
				// Reserved nodes are chained through parent, so popping one follows that field;
				// the real parent overwrites it below.
				ret = rtp->nodes;
				rtp->nodes = ret->parent;
				rtp->nr--;
			}
		}
	} else {
		ret = (struct xarray_node *)kmem_cache_alloc(radix_tree_node_cachep, gfp);
	}
	RT_BUG_ON(radix_tree_is_internal_node(ret));
	if (ret) {
		ret->shift = (u8)shift;
		ret->offset = (u8)offset;
		ret->count = (u8)count;
		ret->nr_values = (u8)nr_values;
		ret->parent = parent;
		ret->array = root;
	}
	return ret;
}

void radix_tree_node_free(struct xarray_node *node)
{
	call_rcu(&node->rcu_head, radix_tree_node_rcu_free);
}

// Fills this CPU's reserve to nr nodes. The allocation may sleep and the
// task wake on another CPU, so the reserve is looked up again after it.
int __radix_tree_preload(gfp_t gfp, unsigned int nr)
{
	// A reserved node may serve any later insertion on this CPU, so it is not charged to the task
	// that fills the reserve.
	gfp &= ~__GFP_ACCOUNT;
	struct radix_tree_preload *rtp = this_cpu_ptr(&radix_tree_preloads);
	while (rtp->nr < nr) {
		struct xarray_node *node = (struct xarray_node *)kmem_cache_alloc(radix_tree_node_cachep, gfp);
		if (!node)
			return -ENOMEM;
		rtp = this_cpu_ptr(&radix_tree_preloads);
		if (rtp->nr < nr) {
			node->parent = rtp->nodes;
			rtp->nodes = node;
			rtp->nr++;
		} else {
			kmem_cache_free(radix_tree_node_cachep, node);
		}
	}
	return 0;
}

// Adds levels on top until index fits and returns the shift above the new top, as
// radix_tree_load_root does, or -ENOMEM. With 64 slots, index 100 and shift 0, a limit of 63 is
// too small, so maxshift becomes 6 and the result is 12.
int radix_tree_extend(radix_tree_root *root, gfp_t gfp, unsigned long index, unsigned int shift)
{
	unsigned int maxshift = shift;
	while (index > shift_maxindex(maxshift))
		maxshift += RADIX_TREE_MAP_SHIFT;

	void *entry = rcu_dereference_protected(root->xa_head);
	// An empty tree needs no levels here, since the caller builds them while descending. An IDR
	// whose root is not marked free counts as holding a null item at index 0, so it has to grow
	// properly.
	if (!entry && (!is_idr(root) || root_tag_get(root, IDR_FREE)))
		goto out;

	do {
		struct xarray_node *node = radix_tree_node_alloc(gfp, nullptr, root, shift, 0, 1, 0);
		if (!node)
			return -ENOMEM;

		// In an IDR the new slots are free, except that slot 0 stands for the old tree and is free
		// only if the root said so. The root then has room in either case.
		if (is_idr(root)) {
			all_tag_set(node, IDR_FREE);
			if (!root_tag_get(root, IDR_FREE)) {
				tag_clear(node, IDR_FREE, 0);
				root_tag_set(root, IDR_FREE);
			}
		} else {
			for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
				if (root_tag_get(root, tag))
					tag_set(node, tag, 0);
		}

		RT_BUG_ON(shift > BITS_PER_LONG);
		if (radix_tree_is_internal_node(entry)) {
			entry_to_node(entry)->offset = 0;
			rcu_assign_pointer(entry_to_node(entry)->parent, node);
		} else if (xa_is_value(entry)) {
			node->nr_values = 1;
		}
		// Slot 0 is filled before the head is switched, so a concurrent reader sees either the old
		// tree or the complete taller one.
		node->slots[0] = entry;
		entry = node_to_entry(node);
		rcu_assign_pointer(root->xa_head, entry);
		shift += RADIX_TREE_MAP_SHIFT;
	} while (shift <= maxshift);
out:
	return (int)(maxshift + RADIX_TREE_MAP_SHIFT);
}

// Removes top levels while the only child sits in slot 0, where the level's index bits are all
// zero. A child in another slot needs the level to keep its index.
bool radix_tree_shrink(radix_tree_root *root)
{
	bool shrunk = false;

	for (;;) {
		void *head = rcu_dereference_protected(root->xa_head);
		if (!radix_tree_is_internal_node(head))
			break;
		struct xarray_node *node = entry_to_node(head);
		if (node->count != 1)
			break;
		void *child = rcu_dereference_protected(node->slots[0]);
		if (!child)
			break;
		// An IDR keeps a leaf so that its free tags stay per slot.
		if (!node->shift && is_idr(root))
			break;

		if (radix_tree_is_internal_node(child))
			rcu_assign_pointer(entry_to_node(child)->parent, (struct xarray_node *)nullptr);
		rcu_assign_pointer(root->xa_head, child);
		// Slot 0's free mark now speaks for the whole tree, so the root bit must follow it.
		if (is_idr(root) && !tag_get(node, IDR_FREE, 0))
			root_tag_clear(root, IDR_FREE);

		node->count = 0;
		// A lock-free reader holding slot 0 of the old top retries.
		if (!radix_tree_is_internal_node(child))
			rcu_assign_pointer(node->slots[0], RADIX_TREE_RETRY);

		RT_WARN_ONCE("lib/radix-tree", !list_empty(&node->private_list));
		radix_tree_node_free(node);
		shrunk = true;
	}
	return shrunk;
}

// Climbs from a node whose count may have dropped, freeing each empty node and uncounting it in
// its parent, until one still has entries. Returns true if a node was freed, which tells callers
// that their slot pointers may be stale.
bool delete_node(radix_tree_root *root, struct xarray_node *node)
{
	bool deleted = false;

	do {
		if (node->count) {
			if (node_to_entry(node) == rcu_dereference_protected(root->xa_head))
				deleted |= radix_tree_shrink(root);
			return deleted;
		}

		struct xarray_node *parent = node->parent;
		if (parent) {
			rcu_assign_pointer(parent->slots[node->offset], nullptr);
			parent->count--;
		} else {
			// An empty IDR keeps its root tags, because IDR_FREE must go on saying that there is
			// room.
			if (!is_idr(root))
				root_tag_clear_all(root);
			rcu_assign_pointer(root->xa_head, nullptr);
		}

		RT_WARN_ONCE("lib/radix-tree", !list_empty(&node->private_list));
		radix_tree_node_free(node);
		deleted = true;
		node = parent;
	} while (node);

	return deleted;
}

// Finds or builds the path to index and hands back the slot without filling it. Index 0 in an
// empty or single-item tree needs no node: the slot is then the head itself and *nodep is null.
int __radix_tree_create(radix_tree_root *root, unsigned long index, struct xarray_node **nodep, void ***slotp)
{
	struct xarray_node *node = nullptr, *child;
	void **slot = &root->xa_head;
	unsigned long maxindex;
	unsigned int shift, offset = 0;
	gfp_t gfp = root_gfp_mask(root);

	shift = radix_tree_load_root(root, &child, &maxindex);
	if (index > maxindex) {
		int error = radix_tree_extend(root, gfp, index, shift);
		if (error < 0)
			return error;
		shift = (unsigned int)error;
		child = (struct xarray_node *)rcu_dereference_protected(root->xa_head);
	}

	while (shift > 0) {
		shift -= RADIX_TREE_MAP_SHIFT;
		if (child == nullptr) {
			child = radix_tree_node_alloc(gfp, node, root, shift, offset, 0, 0);
			if (!child)
				return -ENOMEM;
			rcu_assign_pointer(*slot, node_to_entry(child));
			if (node)
				node->count++;
		} else if (!radix_tree_is_internal_node(child)) {
			break;
		}
		node = entry_to_node(child);
		offset = radix_tree_descend(node, &child, index);
		slot = &node->slots[offset];
	}

	if (nodep)
		*nodep = node;
	if (slotp)
		*slotp = slot;
	return 0;
}

inline bool node_tag_get(const radix_tree_root *root, const struct xarray_node *node, unsigned int tag,
			 unsigned int offset)
{
	if (node)
		return tag_get(node, tag, offset);
	return root_tag_get(root, tag);
}

void node_tag_set(radix_tree_root *root, struct xarray_node *node, unsigned int tag, unsigned int offset)
{
	// A set bit implies set bits on the levels above it, so the climb can stop at the first one
	// found.
	while (node) {
		if (tag_get(node, tag, offset))
			return;
		tag_set(node, tag, offset);
		offset = node->offset;
		node = node->parent;
	}
	if (!root_tag_get(root, tag))
		root_tag_set(root, tag);
}

void node_tag_clear(radix_tree_root *root, struct xarray_node *node, unsigned int tag, unsigned int offset)
{
	// A parent's bit may fall only when the node below has no tagged slot left, and the root's bit
	// goes last.
	while (node) {
		if (!tag_get(node, tag, offset))
			return;
		tag_clear(node, tag, offset);
		if (any_tag_set(node, tag))
			return;
		offset = node->offset;
		node = node->parent;
	}
	if (root_tag_get(root, tag))
		root_tag_clear(root, tag);
}

void replace_slot(void **slot, void *item, struct xarray_node *node, int count, int values)
{
	if (node && (count || values)) {
		node->count = (u8)(node->count + count);
		node->nr_values = (u8)(node->nr_values + values);
	}
	rcu_assign_pointer(*slot, item);
}

// Gives the change in the node's count when item replaces old. An occupied IDR slot is counted
// even while it holds null, so storing over it gives 0, and filling a free empty one gives 1. A
// plain tree compares presence: null over an item gives -1.
int calculate_count(const radix_tree_root *root, const struct xarray_node *node, void **slot, void *item,
		    void *old)
{
	if (is_idr(root)) {
		unsigned int offset = node ? get_slot_offset(node, slot) : 0;
		bool free = node_tag_get(root, node, IDR_FREE, offset);
		if (!free)
			return 0;
		if (!old)
			return 1;
	}
	return !!item - !!old;
}

bool __radix_tree_delete(radix_tree_root *root, struct xarray_node *node, void **slot)
{
	void *old = rcu_dereference_protected(*slot);
	int values = xa_is_value(old) ? -1 : 0;
	unsigned int offset = node ? get_slot_offset(node, slot) : 0;

	// An IDR marks the slot free, while a plain tree drops its tags. This comes before
	// delete_node, which may give up the node.
	if (is_idr(root))
		node_tag_set(root, node, IDR_FREE, offset);
	else
		for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
			node_tag_clear(root, node, tag, offset);

	replace_slot(slot, nullptr, node, -1, values);
	return node && delete_node(root, node);
}

// Loads the tags so that bit 0 belongs to the slot at offset. With 32-bit words, 64 slots and
// offset 5, bits 5 to 31 of word 0 are joined with bits 0 to 4 of word 1, and the chunk ends 32
// indices on. A tag_bit of 0 skips the join, which would shift by a full word.
void set_iter_tags(struct radix_tree_chunk_iter *iter, const struct xarray_node *node, unsigned int offset,
		   unsigned int tag)
{
	if (!node) {
		iter->tags = 1;
		return;
	}
	unsigned int tag_long = offset / BITS_PER_LONG;
	unsigned int tag_bit = offset % BITS_PER_LONG;
	iter->tags = node->marks[tag][tag_long] >> tag_bit;
	if (tag_long < RADIX_TREE_TAG_LONGS - 1) {
		// Join the start of the next word and clip the chunk to it.
		if (tag_bit)
			iter->tags |= node->marks[tag][tag_long + 1] << (BITS_PER_LONG - tag_bit);
		iter->next_index = iter->index + BITS_PER_LONG;
	}
}

// Frees a subtree bottom-up (IDR teardown).
void radix_tree_free_nodes(struct xarray_node *top)
{
	// Walks depth-first without recursion: offset is the place in child, and a finished node's own
	// offset leads back into its parent. Leaf slots hold items, so they are neither followed nor
	// freed.
	unsigned int offset = 0;
	struct xarray_node *child = top;

	for (;;) {
		void *entry = rcu_dereference_protected(child->slots[offset]);
		if (child->shift && radix_tree_is_internal_node(entry)) {
			child = entry_to_node(entry);
			offset = 0;
			continue;
		}
		offset++;
		while (offset == RADIX_TREE_MAP_SIZE) {
			struct xarray_node *old = child;
			offset = child->offset + 1;
			child = child->parent;
			RT_WARN_ONCE("lib/idr", !list_empty(&old->private_list));
			radix_tree_node_free(old);
			if (old == top)
				return;
		}
	}
}

} // namespace

// ---------------------------------------------------------------------------
// Node cache.

void radix_tree_node_ctor(void *arg)
{
	// Runs when the slab sets up an object, not at every allocation, so nodes must be given back
	// in this same state.
	struct xarray_node *node = (struct xarray_node *)arg;
	memset(node, 0, sizeof(*node));
	INIT_LIST_HEAD(&node->private_list);
}

// Nodes go back to the cache clean: what the constructor made of them.
void radix_tree_node_rcu_free(struct callback_head *head)
{
	struct xarray_node *node = container_of(head, struct xarray_node, rcu_head);
	memset(node->slots, 0, sizeof(node->slots));
	memset(node->marks, 0, sizeof(node->marks));
	node->shift = 0;
	node->offset = 0;
	node->count = 0;
	node->nr_values = 0;
	node->parent = nullptr;
	node->array = nullptr;
	INIT_LIST_HEAD(&node->private_list);
	kmem_cache_free(radix_tree_node_cachep, node);
}

// Empties a dead CPU's reserve. parent served as the chain link and is cleared so that the node
// returns to the cache as constructed.
int radix_tree_cpu_dead(unsigned int cpu)
{
	if (cpu >= NR_CPUS)
		return 0;
	struct radix_tree_preload *rtp = per_cpu_ptr(&radix_tree_preloads, cpu);
	while (rtp->nr) {
		struct xarray_node *node = rtp->nodes;
		rtp->nodes = node->parent;
		node->parent = nullptr;
		kmem_cache_free(radix_tree_node_cachep, node);
		rtp->nr--;
	}
	return 0;
}

// Boot: the node cache. The dead-CPU teardown (radix_tree_cpu_dead) is
// registered with CPU hotplug once the hotplug state machine exists.
void radix_tree_init(void)
{
	if (radix_tree_node_cachep)
		return;
	radix_tree_node_cachep = kmem_cache_create("radix_tree_node", sizeof(struct xarray_node), 0, SLAB_PANIC,
						   radix_tree_node_ctor);
}

int radix_tree_preload(gfp_t gfp)
{
	RT_WARN_ONCE("lib/radix-tree", !gfpflags_allow_blocking(gfp));
	return __radix_tree_preload(gfp, RADIX_TREE_PRELOAD_SIZE);
}

int radix_tree_maybe_preload(gfp_t gfp)
{
	// A return of 0 does not promise a full reserve: a mask that may not block skips the filling.
	if (gfpflags_allow_blocking(gfp))
		return __radix_tree_preload(gfp, RADIX_TREE_PRELOAD_SIZE);
	return 0;
}

void idr_preload(gfp_t gfp) { __radix_tree_preload(gfp, RADIX_TREE_PRELOAD_SIZE); }

// ---------------------------------------------------------------------------
// Tree operations.

int radix_tree_insert(radix_tree_root *root, unsigned long index, void *item)
{
	struct xarray_node *node;
	void **slot;

	RT_BUG_ON(radix_tree_is_internal_node(item));

	int error = __radix_tree_create(root, index, &node, &slot);
	if (error)
		return error;
	if (*slot != nullptr)
		return -EEXIST;
	rcu_assign_pointer(*slot, item);

	if (node) {
		unsigned int offset = get_slot_offset(node, slot);
		node->count++;
		if (xa_is_value(item))
			node->nr_values++;
		// Deletion clears tags, so a new slot must have none. Free IDR slots carry IDR_FREE, so
		// they cannot be filled through here.
		for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
			RT_BUG_ON(tag_get(node, tag, offset));
	} else {
		RT_BUG_ON(root_tags_get(root));
	}
	return 0;
}

// Returns the entry, with its node and slot on request; for an item in the head the node is null.
// An index beyond the tree returns early and leaves both outputs untouched, so callers that read
// them afterwards must preset them.
void *__radix_tree_lookup(const radix_tree_root *root, unsigned long index, struct xarray_node **nodep,
			  void ***slotp)
{
	struct xarray_node *node, *parent;
	unsigned long maxindex;
	void **slot;

restart:
	parent = nullptr;
	slot = (void **)&root->xa_head;
	radix_tree_load_root(root, &node, &maxindex);
	if (index > maxindex)
		return nullptr;

	while (radix_tree_is_internal_node(node)) {
		if (node == RADIX_TREE_RETRY)
			goto restart;
		parent = entry_to_node(node);
		unsigned int offset = radix_tree_descend(parent, &node, index);
		slot = parent->slots + offset;
		// radix_tree_shrink has moved this slot's item to the head, so the walk starts again from
		// there.
		if (node == RADIX_TREE_RETRY)
			goto restart;
		// Leaf slots hold items, which must not be followed even if their bits look like a node's.
		if (parent->shift == 0)
			break;
	}

	if (nodep)
		*nodep = parent;
	if (slotp)
		*slotp = slot;
	return node;
}

void **radix_tree_lookup_slot(const radix_tree_root *root, unsigned long index)
{
	void **slot;
	if (!__radix_tree_lookup(root, index, nullptr, &slot))
		return nullptr;
	return slot;
}

void *radix_tree_lookup(const radix_tree_root *root, unsigned long index)
{
	return __radix_tree_lookup(root, index, nullptr, nullptr);
}

// Stores item and keeps the node's counters in step. Storing null may empty the node, which
// delete_node then frees, so slot must not be relied on afterwards.
void __radix_tree_replace(radix_tree_root *root, struct xarray_node *node, void **slot, void *item)
{
	void *old = rcu_dereference_protected(*slot);
	int values = !!xa_is_value(item) - !!xa_is_value(old);
	int count = calculate_count(root, node, slot, item, old);

	// The head slot has no node to count in.
	RT_WARN_ONCE("lib/radix-tree", !node && (count || values));
	replace_slot(slot, item, node, count, values);
	if (!node)
		return;
	delete_node(root, node);
}

void radix_tree_replace_slot(radix_tree_root *root, void **slot, void *item)
{
	// With no node passed, no counter can be adjusted: this suits swapping one pointer for
	// another, or one value for another, but not filling or emptying a slot.
	__radix_tree_replace(root, nullptr, slot, item);
}

void radix_tree_iter_replace(radix_tree_root *root, const struct radix_tree_chunk_iter *iter, void **slot,
			     void *item)
{
	__radix_tree_replace(root, iter->node, slot, item);
}

void radix_tree_iter_delete(radix_tree_root *root, struct radix_tree_chunk_iter *iter, void **slot)
{
	// The freed nodes may include the one this chunk points into. Moving index to next_index
	// leaves the chunk empty, so the loop has to look up a new one.
	if (__radix_tree_delete(root, iter->node, slot))
		iter->index = iter->next_index;
}

void *radix_tree_delete_item(radix_tree_root *root, unsigned long index, void *item)
{
	struct xarray_node *node = nullptr;
	void **slot = nullptr;
	void *entry = __radix_tree_lookup(root, index, &node, &slot);

	if (!slot)
		return nullptr;
	// In an IDR a null entry may be an allocated one; only the free mark shows that there is
	// nothing to delete.
	if (!entry && (!is_idr(root) || node_tag_get(root, node, IDR_FREE, node ? get_slot_offset(node, slot) : 0)))
		return nullptr;
	if (item && entry != item)
		return nullptr;

	__radix_tree_delete(root, node, slot);
	return entry;
}

void *radix_tree_delete(radix_tree_root *root, unsigned long index)
{
	return radix_tree_delete_item(root, index, nullptr);
}

// Tags each level on the way down, so that searches can skip untagged subtrees. The index must be
// present: a gap on the path is fatal.
void *radix_tree_tag_set(radix_tree_root *root, unsigned long index, unsigned int tag)
{
	struct xarray_node *node, *parent;
	unsigned long maxindex;

	radix_tree_load_root(root, &node, &maxindex);
	RT_BUG_ON(index > maxindex);

	while (radix_tree_is_internal_node(node)) {
		parent = entry_to_node(node);
		unsigned int offset = radix_tree_descend(parent, &node, index);
		RT_BUG_ON(!node);
		if (!tag_get(parent, tag, offset))
			tag_set(parent, tag, offset);
	}
	if (!root_tag_get(root, tag))
		root_tag_set(root, tag);
	return node;
}

void *radix_tree_tag_clear(radix_tree_root *root, unsigned long index, unsigned int tag)
{
	struct xarray_node *node, *parent = nullptr;
	unsigned long maxindex;
	unsigned int offset = 0;

	radix_tree_load_root(root, &node, &maxindex);
	if (index > maxindex)
		return nullptr;

	while (radix_tree_is_internal_node(node)) {
		parent = entry_to_node(node);
		offset = radix_tree_descend(parent, &node, index);
	}
	if (node)
		node_tag_clear(root, parent, tag, offset);
	return node;
}

void radix_tree_iter_tag_clear(radix_tree_root *root, const struct radix_tree_chunk_iter *iter, unsigned int tag)
{
	node_tag_clear(root, iter->node, tag, iter->index & RADIX_TREE_MAP_MASK);
}

int radix_tree_tag_get(const radix_tree_root *root, unsigned long index, unsigned int tag)
{
	struct xarray_node *node, *parent;
	unsigned long maxindex;

	if (!root_tag_get(root, tag))
		return 0;
	radix_tree_load_root(root, &node, &maxindex);
	if (index > maxindex)
		return 0;

	while (radix_tree_is_internal_node(node)) {
		parent = entry_to_node(node);
		unsigned int offset = radix_tree_descend(parent, &node, index);
		if (!tag_get(parent, tag, offset))
			return 0;
		// RADIX_TREE_RETRY looks like a node but is none, so it must not be followed; the tag bits
		// seen so far decide.
		if (node == RADIX_TREE_RETRY)
			break;
	}
	return 1;
}

int radix_tree_tagged(const radix_tree_root *root, unsigned int tag) { return root_tag_get(root, tag); }

void **radix_tree_iter_resume(void **slot, struct radix_tree_chunk_iter *iter)
{
	// Clearing the tags and setting next_index just past the current index discards the chunk, so
	// the walk goes on from a fresh lookup.
	iter->tags = 0;
	// At the last index the walk is over: a next index of 0 ends it.
	if (iter->index == ~0UL) {
		iter->next_index = 0;
		return nullptr;
	}
	iter->index++;
	iter->next_index = iter->index;
	return nullptr;
}

// Finds the next chunk, a run of slots in one leaf that starts at the first used or tagged slot at
// or after next_index. Returns that slot, with its index, the end of the run and the tags in iter;
// null ends the walk.
void **radix_tree_next_chunk(const radix_tree_root *root, struct radix_tree_chunk_iter *iter, unsigned int flags)
{
	unsigned int tag = flags & RADIX_TREE_ITER_TAG_MASK;
	struct xarray_node *node, *child;
	unsigned long index, maxindex;
	unsigned int offset;

	if ((flags & RADIX_TREE_ITER_TAGGED) && !root_tag_get(root, tag))
		return nullptr;

	// A next index of 0 after a chunk means the index space wrapped.
	index = iter->next_index;
	if (!index && iter->index)
		return nullptr;

restart:
	radix_tree_load_root(root, &child, &maxindex);
	if (index > maxindex)
		return nullptr;
	if (!child)
		return nullptr;

	if (!radix_tree_is_internal_node(child)) {
		// A single item in the head: index 0 only.
		iter->index = index;
		iter->next_index = maxindex + 1;
		iter->tags = 1;
		iter->node = nullptr;
		return (void **)&root->xa_head;
	}

	do {
		node = entry_to_node(child);
		offset = radix_tree_descend(node, &child, index);

		if ((flags & RADIX_TREE_ITER_TAGGED) ? !tag_get(node, tag, offset) : !child) {
			if (flags & RADIX_TREE_ITER_CONTIG)
				return nullptr;
			if (flags & RADIX_TREE_ITER_TAGGED) {
				offset = find_next_tag(node, tag, offset + 1);
			} else {
				while (++offset < RADIX_TREE_MAP_SIZE)
					if (rcu_dereference(node->slots[offset]))
						break;
			}
			// Moves index to the start of the slot found. With 64 slots, index 70 at shift 6 and
			// slot 3 the next one used, it becomes 192. Past the last slot of the index space it
			// wraps to 0 and the walk ends.
			index &= ~node_maxindex(node);
			index += (unsigned long)offset << node->shift;
			if (!index)
				return nullptr;
			// Nothing is left in this node and index lies just past it, so descend again from the
			// top.
			if (offset == RADIX_TREE_MAP_SIZE)
				goto restart;
			child = (struct xarray_node *)rcu_dereference(node->slots[offset]);
		}

		if (!child)
			goto restart;
		if (child == RADIX_TREE_RETRY)
			break;
	} while (node->shift && radix_tree_is_internal_node(child));

	iter->index = (index & ~node_maxindex(node)) | offset;
	// Exclusive end of the leaf: index 70 with 64 slots gives 128. At the top of the index space
	// it becomes 0, which the check on entry takes as the end.
	iter->next_index = (index | node_maxindex(node)) + 1;
	iter->node = node;
	if (flags & RADIX_TREE_ITER_TAGGED)
		set_iter_tags(iter, node, offset, tag);
	return node->slots + offset;
}

unsigned int radix_tree_gang_lookup(const radix_tree_root *root, void **results, unsigned long first_index,
				    unsigned int max_items)
{
	struct radix_tree_chunk_iter iter;
	void **slot;
	unsigned int ret = 0;

	if (unlikely(!max_items))
		return 0;

	radix_tree_for_each_slot(slot, root, &iter, first_index)
	{
		// ret moves on only for a real item, so a null or retry entry is overwritten by the next
		// one.
		results[ret] = rcu_dereference(*slot);
		if (!results[ret])
			continue;
		if (radix_tree_is_internal_node(results[ret])) {
			slot = radix_tree_iter_retry(&iter);
			continue;
		}
		if (++ret == max_items)
			break;
	}
	return ret;
}

unsigned int radix_tree_gang_lookup_tag(const radix_tree_root *root, void **results, unsigned long first_index,
					unsigned int max_items, unsigned int tag)
{
	struct radix_tree_chunk_iter iter;
	void **slot;
	unsigned int ret = 0;

	if (unlikely(!max_items))
		return 0;

	radix_tree_for_each_tagged(slot, root, &iter, first_index, tag)
	{
		results[ret] = rcu_dereference(*slot);
		if (!results[ret])
			continue;
		if (radix_tree_is_internal_node(results[ret])) {
			slot = radix_tree_iter_retry(&iter);
			continue;
		}
		if (++ret == max_items)
			break;
	}
	return ret;
}

unsigned int radix_tree_gang_lookup_tag_slot(const radix_tree_root *root, void ***results,
					     unsigned long first_index, unsigned int max_items, unsigned int tag)
{
	struct radix_tree_chunk_iter iter;
	void **slot;
	unsigned int ret = 0;

	if (unlikely(!max_items))
		return 0;

	radix_tree_for_each_tagged(slot, root, &iter, first_index, tag)
	{
		// Hands out slot addresses without looking at their contents; the caller must read them
		// and cope with null or retry entries.
		results[ret] = slot;
		if (++ret == max_items)
			break;
	}
	return ret;
}

// ---------------------------------------------------------------------------
// IDR support: tag 0 marks free slots.

void **idr_get_free(radix_tree_root *root, struct radix_tree_chunk_iter *iter, gfp_t gfp, unsigned long max)
{
	// Finds the first free index from iter->next_index up to max, building nodes as needed, and
	// returns its slot or an error pointer. The slot is not claimed here: it stays marked free
	// until the caller clears IDR_FREE.
	struct xarray_node *node = nullptr, *child;
	void **slot = &root->xa_head;
	unsigned long maxindex, start = iter->next_index;
	unsigned int shift, offset = 0;

grow:
	shift = radix_tree_load_root(root, &child, &maxindex);
	// Nothing is free in the range covered, so the search moves past it: with 0 to 63 full, a
	// start of 5 becomes 64 and the tree grows.
	if (!radix_tree_tagged(root, IDR_FREE)) {
		if (start <= maxindex) {
			if (maxindex == ~0UL)
				return ERR_PTR(-ENOSPC);
			start = maxindex + 1;
		}
	}
	if (start > max)
		return ERR_PTR(-ENOSPC);

	if (start > maxindex) {
		int error = radix_tree_extend(root, gfp, start, shift);
		if (error < 0)
			return ERR_PTR(error);
		shift = (unsigned int)error;
		child = (struct xarray_node *)rcu_dereference_protected(root->xa_head);
	}
	// Index 0 of an IDR goes into a leaf rather than the head, so that its free mark has a slot;
	// one round of the loop builds that leaf.
	if (start == 0 && shift == 0)
		shift = RADIX_TREE_MAP_SHIFT;

	while (shift) {
		shift -= RADIX_TREE_MAP_SHIFT;
		if (child == nullptr) {
			child = radix_tree_node_alloc(gfp, node, root, shift, offset, 0, 0);
			if (!child)
				return ERR_PTR(-ENOMEM);
			all_tag_set(child, IDR_FREE);
			rcu_assign_pointer(*slot, node_to_entry(child));
			if (node)
				node->count++;
		} else if (!radix_tree_is_internal_node(child)) {
			break;
		}

		node = entry_to_node(child);
		offset = radix_tree_descend(node, &child, start);
		// The free slots may all lie before start. With slots 5 to 63 of a leaf taken and a start
		// of 5, start becomes 64 and the search resumes at the parent's next slot.
		if (!tag_get(node, IDR_FREE, offset)) {
			offset = find_next_tag(node, IDR_FREE, offset + 1);
			start = next_index(start, node, offset);
			if (start > max || start == 0)
				return ERR_PTR(-ENOSPC);
			while (offset == RADIX_TREE_MAP_SIZE) {
				offset = node->offset + 1;
				node = node->parent;
				if (!node)
					goto grow;
				// shift must match the node climbed to, or the loop would count the wrong number
				// of levels.
				shift = node->shift;
			}
			child = (struct xarray_node *)rcu_dereference_protected(node->slots[offset]);
		}
		slot = &node->slots[offset];
	}

	iter->index = start;
	if (node) {
		unsigned long last = start | node_maxindex(node);
		// The chunk ends at the leaf's end or at max, whichever is nearer: start 70 with max 100
		// gives 101, not 128.
		iter->next_index = 1 + (max < last ? max : last);
	} else {
		iter->next_index = 1;
	}
	iter->node = node;
	set_iter_tags(iter, node, offset, IDR_FREE);
	return slot;
}

void idr_destroy(struct idr *idr)
{
	void *head = rcu_dereference_protected(idr->idr_rt.xa_head);
	// The head is detached before its nodes are freed, so new lookups find an empty tree. The
	// stored items are not touched.
	rcu_assign_pointer(idr->idr_rt.xa_head, nullptr);
	if (radix_tree_is_internal_node(head))
		radix_tree_free_nodes(entry_to_node(head));
	// An empty IDR must be marked free, or idr_get_free would take index 0 as used and begin at 1.
	root_tag_set(&idr->idr_rt, IDR_FREE);
}

KERNEL_END
