// Helpers shared by the maple tree's source files.
#pragma once
#include "morva/maple_tree.h"
#include "trace/events/maple_tree.h"
#include "morva/text_warn.h"

KERNEL_BEGIN

static constexpr unsigned long MT_MAX = ~0UL;
static constexpr unsigned char MAPLE_ROOT_OFFSET = 63;	// offset at the root entry / empty tree
static constexpr unsigned char MAPLE_RESERVE_CAP = MAPLE_RESERVE_SLOTS - 1;


#define MT_BUG_ON(cond)                         \
	do {                                    \
		if (__builtin_expect(!!(cond), 0)) \
			__builtin_trap();       \
	} while (0)

// A warning printed once per site ("lib/maple_tree"); counted so tests can
// tell that no suspicious state was met.
#define MT_WARN_ON_ONCE(cond)                                                      \
	({                                                                         \
		static bool __mt_warned;                                           \
		bool __c = !!(cond);                                               \
		if (__builtin_expect(__c, 0)) {                                    \
			__atomic_fetch_add(&mt_warn_count, 1, __ATOMIC_RELAXED);   \
			TEXT_WARN_ONCE(__mt_warned, "lib/maple_tree", "maple_tree: %s\n", #cond); \
		}                                                                  \
		__c;                                                               \
	})

// Loads and stores readers may race with.
static inline unsigned long mt_piv(const unsigned long *pivots, unsigned int o)
{
	return __atomic_load_n(&pivots[o], __ATOMIC_RELAXED);
}
// In place only in a live leaf, after the slot it bounds: a reader that
// sees the new pivot sees the new slot.
static inline void mt_set_piv(unsigned long *pivots, unsigned int o, unsigned long v)
{
	__atomic_store_n(&pivots[o], v, __ATOMIC_RELEASE);
}
static inline void *mt_slot(void *const *slots, unsigned int o)
{
	return __atomic_load_n(&slots[o], __ATOMIC_ACQUIRE);
}
static inline void mt_set_slot(void **slots, unsigned int o, void *v)
{
	__atomic_store_n(&slots[o], v, __ATOMIC_RELEASE);
}

// Parent field: the tree record | 1 at the root; parent address | slot << 3
// | 0b110 elsewhere; the node's own address once dead.
static inline unsigned long mt_parent_raw(const struct maple_node *node)
{
	return __atomic_load_n((const unsigned long *)&node->parent, __ATOMIC_ACQUIRE);
}
static inline bool ma_is_root(const struct maple_node *node) { return mt_parent_raw(node) & 1; }
static inline bool mte_is_root(const struct maple_enode *e) { return ma_is_root(mte_to_node(e)); }
// A reader reads a node, then checks it is not dead: the fence keeps the
// node's loads before the check.
static inline bool ma_dead_node(const struct maple_node *node)
{
	__atomic_thread_fence(__ATOMIC_ACQUIRE);
	return (mt_parent_raw(node) & ~MAPLE_NODE_MASK) == (unsigned long)node;
}
static inline bool mte_dead_node(const struct maple_enode *e) { return ma_dead_node(mte_to_node(e)); }
static inline struct maple_node *mte_parent(const struct maple_enode *e)
{
	return (struct maple_node *)(mt_parent_raw(mte_to_node(e)) & ~MAPLE_NODE_MASK);
}
static inline unsigned int mte_parent_slot(const struct maple_enode *e)
{
	return (mt_parent_raw(mte_to_node(e)) >> 3) & 0x1F;
}
static inline enum maple_type mt_internal_type(const struct maple_tree *mt)
{
	return (mt->flags & MT_FLAGS_ALLOC_RANGE) ? maple_arange_64 : maple_range_64;
}
static inline bool mt_is_alloc(const struct maple_tree *mt) { return mt->flags & MT_FLAGS_ALLOC_RANGE; }
static inline void mte_set_parent(struct maple_enode *child, const struct maple_node *parent, unsigned int slot)
{
	unsigned long v = (unsigned long)parent | ((unsigned long)slot << 3) | 6;
	__atomic_store_n((unsigned long *)&mte_to_node(child)->parent, v, __ATOMIC_RELEASE);
}
static inline void ma_set_root_parent(struct maple_node *node, const struct maple_tree *mt)
{
	__atomic_store_n((unsigned long *)&node->parent, (unsigned long)mt | 1, __ATOMIC_RELEASE);
}
static inline void mt_set_node_dead(struct maple_node *node)
{
	__atomic_store_n((unsigned long *)&node->parent, (unsigned long)node, __ATOMIC_RELAXED);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
}
static inline void *mt_mk_root(const struct maple_enode *e) { return (void *)((unsigned long)e | 2); }

static inline struct maple_metadata *ma_meta(struct maple_node *node, enum maple_type type)
{
	return type == maple_arange_64 ? &node->ma64.meta : &node->mr64.meta;
}
static inline void ma_set_meta(struct maple_node *node, enum maple_type type, unsigned char end,
			       unsigned char gap)
{
	struct maple_metadata *m = ma_meta(node, type);
	m->end = end;
	m->gap = gap;
}

static inline bool mas_is_start(const struct ma_state *mas) { return mas->status == ma_start; }
static inline bool mas_is_active(const struct ma_state *mas) { return mas->status == ma_active; }
static inline void mas_set_err(struct ma_state *mas, long err)
{
	mas->node = (struct maple_enode *)((err << 2) | 2);
	mas->status = ma_error;
}
static inline long mas_error(const struct ma_state *mas)
{
	if (mas->status != ma_error)
		return 0;
	return (long)mas->node >> 2;
}
static inline struct maple_node *mas_mn(const struct ma_state *mas) { return mte_to_node(mas->node); }

// Range of slot o of a node covering [min, max] with data end `end`.
static inline unsigned long ma_slot_min(const unsigned long *pivots, unsigned int o, unsigned long min)
{
	return o ? mt_piv(pivots, o - 1) + 1 : min;
}
static inline unsigned long ma_slot_max(const unsigned long *pivots, unsigned int o, unsigned int end,
					unsigned long max)
{
	return o < end ? mt_piv(pivots, o) : max;
}

static inline unsigned char mas_data_end(struct ma_state *mas)
{
	struct maple_node *node = mas_mn(mas);
	enum maple_type type = mte_node_type(mas->node);
	return ma_data_end(node, type, ma_pivots(node, type), mas->max);
}

// Shared between the source files.
void *mas_start(struct ma_state *mas);
void *mtree_range_walk(struct ma_state *mas);
void *mas_state_walk(struct ma_state *mas);
void mas_descend(struct ma_state *mas);
int mas_ascend(struct ma_state *mas);
struct maple_node *mas_pop_node(struct ma_state *mas);
void mas_push_node(struct ma_state *mas, struct maple_node *node);
void mas_node_count_gfp(struct ma_state *mas, unsigned long count, gfp_t gfp);
void mas_alloc_nodes(struct ma_state *mas, gfp_t gfp);
void mas_set_height(struct ma_state *mas);
void mt_free_rcu(struct callback_head *head);
void ma_free_rcu(struct maple_node *node);
void mt_free_one(struct maple_node *node);
void mte_destroy_walk(struct maple_enode *enode, unsigned long min, unsigned long max, bool rcu);
void mas_destroy_rebalance_last(struct ma_state *mas);
unsigned long mas_leaf_max_gap(struct ma_state *mas);
unsigned long mas_max_gap(struct ma_state *mas);
void mas_update_gap(struct ma_state *mas);

KERNEL_END
