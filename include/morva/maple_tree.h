// Maple tree: an RCU-safe B-tree mapping non-overlapping ranges of unsigned
// long indices to pointer-sized entries. Nodes are 256 bytes; readers walk
// without locks, writers replace whole nodes while readers may be present.
#pragma once
#include "morva/types.h"
#include "morva/errno.h"
#include "morva/rcupdate.h"

#include "morva/spinlock.h"
#include "morva/slab.h"
#include "morva/maple_tree_types.h"

// Defines the cursor, the node layouts and the pointer encoding through which ranges are looked up
// and stored. A ma_state carries the wanted range and the position reached; MA_STATE or
// mas_set_range starts it with no node, and the mas_ functions move it on, while the mtree_
// lookups and stores take the tree itself. For a store, wr_cursor points at that cursor and adds
// the details of the node being written. Node pointers hold their type in the low bits, so they
// must go through mte_to_node and mte_node_type before a node is touched.
KERNEL_BEGIN

enum maple_type {
	maple_dense = 0,
	maple_leaf_64 = 1,
	maple_range_64 = 2,
	maple_arange_64 = 3,
};

// The counts make each layout 64 words of 4 bytes: 1 + 63 for the plain node, 1 + 31 + 32 for
// maple_range_64, and 1 + 20 + 21 + 21 + 1 for maple_arange_64. Changing one breaks the size
// assertions below.
#define MAPLE_NODE_SLOTS 63
#define MAPLE_RANGE64_SLOTS 32
#define MAPLE_ARANGE64_SLOTS 21
// Nodes are aligned to 256 bytes, so the low eight bits of an address are zero and free to carry
// tags.
#define MAPLE_NODE_MASK 255UL

// A tagged node pointer (address | type << 3 | 4); an opaque handle.
struct maple_enode;
// A node's parent field (see maple_tree.cpp for the encoding).
struct maple_pnode;

struct maple_metadata {
	unsigned char end;
	unsigned char gap;
	// Pads the record to 4 bytes, so that it takes exactly one slot's place.
	unsigned char pad[2];
};

struct maple_range_64 {
	struct maple_pnode *parent;
	// There is one pivot fewer than slots, so a full node does not store the last slot's upper
	// bound; it has to come from the walk, as the max that ma_data_end takes.
	unsigned long pivot[MAPLE_RANGE64_SLOTS - 1];
	union {
		void *slot[MAPLE_RANGE64_SLOTS];
		struct {
			void *pad[MAPLE_RANGE64_SLOTS - 1];
			// Shares its word with slot[31], so the metadata exists only while that last slot is
			// not in use; storing to the slot overwrites it.
			struct maple_metadata meta;
		};
	};
};

struct maple_arange_64 {
	struct maple_pnode *parent;
	unsigned long pivot[MAPLE_ARANGE64_SLOTS - 1];
	void *slot[MAPLE_ARANGE64_SLOTS];
	unsigned long gap[MAPLE_ARANGE64_SLOTS];
	// Has a word of its own here, so it stays valid even when all 21 slots are filled.
	struct maple_metadata meta;
};

struct maple_node {
	union {
		struct {
			struct maple_pnode *parent;
			void *slot[MAPLE_NODE_SLOTS];
		};
		struct {
			// Covers the parent word, so writing rcu leaves parent intact and lands on the slots
			// instead.
			void *pad;
			struct callback_head rcu;
		};
		struct maple_range_64 mr64;
		struct maple_arange_64 ma64;
	};
} __attribute__((__aligned__(256)));
static_assert(sizeof(struct maple_node) == 256, "maple nodes are 256 bytes");
static_assert(sizeof(struct maple_range_64) == 256 && sizeof(struct maple_arange_64) == 256, "node kinds fill a node");

// A spare node reused as a record of the writer's node reserve.
struct node_reserve {
	unsigned long held;	// nodes in the whole reserve, this record included
	unsigned char used;	// node pointers in this record (slot[1..used])
	unsigned long wanted;	// nodes still wanted
	struct node_reserve *slot[MAPLE_RESERVE_SLOTS]; // slot[0]: next record
};
// The record takes 4 + 4 (used is padded) + 4 + 61 * 4 = 256 bytes, so it fills a node exactly and
// one more field would fail here.
static_assert(sizeof(struct node_reserve) <= 256, "a reserve record fits a node");



// MA_STATE and mas_reset pair ma_start with a null node. mas_is_err tests for ma_error alone, so a
// cursor at ma_overflow or ma_underflow does not count as failed.
enum maple_status {
	ma_active = 0,
	ma_start = 1,
	ma_root = 2,
	ma_none = 3,
	ma_pause = 4,
	ma_overflow = 5,
	ma_underflow = 6,
	ma_error = 7,
};

// Cursor flags (state_flags).
#define MA_STATE_BULK 0x01
#define MA_STATE_REBALANCE 0x02
#define MA_STATE_PREALLOC 0x04

enum store_type {
	wr_invalid = 0,
	wr_new_root = 1,
	wr_store_root = 2,
	wr_exact_fit = 3,
	wr_spanning_store = 4,
	wr_split_store = 5,
	wr_rebalance = 6,
	wr_append = 7,
	wr_node_store = 8,
	wr_slot_store = 9,
};

struct ma_state {
	struct maple_tree *tree;
	unsigned long index;
	// Inclusive: mas_set passes the same value for index and last to cover a single index.
	unsigned long last;
	struct maple_enode *node;
	unsigned long min;
	unsigned long max;
	// mas_reset does not touch this pointer, so a cursor can be moved without losing its node
	// reserve.
	struct node_reserve *allocations;
	enum maple_status status;
	unsigned char depth;
	// A byte is enough, as no node layout has more than 63 slots.
	unsigned char offset;
	unsigned char state_flags;
	unsigned char end;
	enum store_type store_kind;
};

// The initialisers are positional and follow the field order of ma_state, so a field added or
// moved there must be matched here. The bounds 0 and ~0UL span the whole index space.
#define MA_STATE(name, mt, first, end_)                                          \
	struct ::kernel::ma_state name = { (mt), (first), (end_), nullptr, 0, ~0UL, \
					   nullptr, ::kernel::ma_start, 0, 0, 0, 0, \
					   ::kernel::wr_invalid }

// Write cursor of one store.
struct wr_cursor {
	struct ma_state *mas;
	struct maple_node *node;
	unsigned long range_min;
	unsigned long range_max;
	enum maple_type type;
	unsigned char last_slot;
	unsigned long *pivots;
	unsigned long end_bound;
	void **slots;
	void *entry;
	void *old_entry;
};

extern struct kmem_cache *maple_node_cache;
// Count of suspicious states met (each site also warns once).
extern unsigned long mt_warn_count;

void maple_tree_init(void);

// Overwrites the root without freeing nodes and takes no lock, so the tree must be new or already
// destroyed, and not yet visible to others. The flags word also holds the height, so those bits
// should be passed as zero for an empty tree.
inline void mt_init_flags(struct maple_tree *mt, unsigned int flags)
{
	spin_lock_init(&mt->lock);
	mt->flags = flags;
	mt->root = nullptr;
}
inline void mt_init(struct maple_tree *mt) { mt_init_flags(mt, 0); }
inline bool mt_in_rcu(const struct maple_tree *mt) { return mt->flags & MT_FLAGS_USE_RCU; }
inline bool mt_external_lock(const struct maple_tree *mt)
{
	// External locking is the IRQ and BH bits together, so the whole mask is compared: 0x300
	// matches, while 0x100 alone does not.
	return (mt->flags & MT_FLAGS_LOCK_MASK) == MT_FLAGS_LOCK_EXTERN;
}
inline unsigned int mt_height(const struct maple_tree *mt)
{
	// The height shares the word with the other flags: for 0x0f, masking with 0x7c leaves 0x0c,
	// and the shift by 2 gives height 3.
	return (mt->flags & MT_FLAGS_HEIGHT_MASK) >> MT_FLAGS_HEIGHT_OFFSET;
}
inline bool mtree_empty(const struct maple_tree *mt) { return mt->root == nullptr; }
void mt_set_in_rcu(struct maple_tree *mt);
void mt_clear_in_rcu(struct maple_tree *mt);

// Takes the embedded lock with a plain spin_lock whatever the lock flags say; it neither disables
// interrupts nor takes an external lock.
inline void mtree_lock(struct maple_tree *mt) __acquires(&mt->lock) { spin_lock(&mt->lock); }
inline void mtree_unlock(struct maple_tree *mt) __releases(&mt->lock) { spin_unlock(&mt->lock); }

// Cursor positioning.
inline void mas_reset(struct ma_state *mas)
{
	// Only the position is dropped; index, last, the reserve and store_kind keep their values.
	mas->status = ma_start;
	mas->node = nullptr;
}
inline void mas_set_range(struct ma_state *mas, unsigned long start, unsigned long last)
{
	mas->index = start;
	mas->last = last;
	// A node reached for the old range need not cover the new one, so the next walk has to start
	// afresh.
	mas_reset(mas);
}
inline void mas_set(struct ma_state *mas, unsigned long index) { mas_set_range(mas, index, index); }
inline bool mas_is_err(const struct ma_state *mas) { return mas->status == ma_error; }

// Lookup and iteration.
void *mas_walk(struct ma_state *mas);
void *mtree_load(struct maple_tree *mt, unsigned long index);
void mas_pause(struct ma_state *mas);
void *mas_find(struct ma_state *mas, unsigned long max);
void *mas_find_range(struct ma_state *mas, unsigned long max);
void *mas_next(struct ma_state *mas, unsigned long max);
void *mas_next_range(struct ma_state *mas, unsigned long max);
void *mas_prev(struct ma_state *mas, unsigned long min);
void *mas_prev_range(struct ma_state *mas, unsigned long min);
void *mas_find_rev(struct ma_state *mas, unsigned long min);
void *mas_find_range_rev(struct ma_state *mas, unsigned long min);
void *mt_find(struct maple_tree *mt, unsigned long *index, unsigned long max);
void *mt_find_after(struct maple_tree *mt, unsigned long *index, unsigned long max);
void *mt_next(struct maple_tree *mt, unsigned long index, unsigned long max);
void *mt_prev(struct maple_tree *mt, unsigned long index, unsigned long min);

// Stores.
void *mas_store(struct ma_state *mas, void *entry);
int mas_store_gfp(struct ma_state *mas, void *entry, gfp_t gfp);
// Has neither a gfp argument nor a result, so it cannot report a lack of memory; mas_preallocate
// has to succeed first.
void mas_store_prealloc(struct ma_state *mas, void *entry);
void *mas_erase(struct ma_state *mas);
int mtree_store_range(struct maple_tree *mt, unsigned long index, unsigned long last, void *entry, gfp_t gfp);
int mtree_store(struct maple_tree *mt, unsigned long index, void *entry, gfp_t gfp);
int mtree_insert_range(struct maple_tree *mt, unsigned long first, unsigned long last, void *entry, gfp_t gfp);
int mtree_insert(struct maple_tree *mt, unsigned long index, void *entry, gfp_t gfp);
void *mtree_erase(struct maple_tree *mt, unsigned long index);

// Node reserve, duplication, destruction.
int mas_preallocate(struct ma_state *mas, void *entry, gfp_t gfp);
bool mas_nomem(struct ma_state *mas, gfp_t gfp);
void mas_destroy(struct ma_state *mas);
int mas_expected_entries(struct ma_state *mas, unsigned long nr_entries);
unsigned long mas_allocated(const struct ma_state *mas);
unsigned long mas_alloc_req(const struct ma_state *mas);
void __mt_destroy(struct maple_tree *mt);
void mtree_destroy(struct maple_tree *mt);
int __mt_dup(struct maple_tree *mt, struct maple_tree *new_mt, gfp_t gfp);
int mtree_dup(struct maple_tree *mt, struct maple_tree *new_mt, gfp_t gfp);

// Allocation-range trees.
int mas_empty_area(struct ma_state *mas, unsigned long min, unsigned long max, unsigned long size);
int mas_empty_area_rev(struct ma_state *mas, unsigned long min, unsigned long max, unsigned long size);
int mtree_alloc_range(struct maple_tree *mt, unsigned long *startp, void *entry, unsigned long size,
		      unsigned long min, unsigned long max, gfp_t gfp);
int mtree_alloc_rrange(struct maple_tree *mt, unsigned long *startp, void *entry, unsigned long size,
		       unsigned long min, unsigned long max, gfp_t gfp);
int mas_alloc_cyclic(struct ma_state *mas, unsigned long *startp, void *entry, unsigned long range_lo,
		     unsigned long range_hi, unsigned long *next, gfp_t gfp);
int mtree_alloc_cyclic(struct maple_tree *mt, unsigned long *startp, void *entry, unsigned long range_lo,
		       unsigned long range_hi, unsigned long *next, gfp_t gfp);

// Node encoding, shared with the tree checker of the tests.
inline struct maple_node *mte_to_node(const struct maple_enode *entry)
{
	// For a node at 0x1000 of type maple_range_64 the handle is 0x1014; clearing the low byte
	// gives 0x1000 back.
	return (struct maple_node *)((unsigned long)entry & ~MAPLE_NODE_MASK);
}
inline enum maple_type mte_node_type(const struct maple_enode *entry)
{
	// The type sits in bits 3 to 6: 0x1014 >> 3 is 0x202, and its low four bits are 2,
	// maple_range_64.
	return (enum maple_type)(((unsigned long)entry >> 3) & 0x0F);
}
// Depends on the enum order: the leaf kinds must stay numbered below maple_range_64.
inline bool ma_is_leaf(enum maple_type type) { return type < maple_range_64; }
inline struct maple_enode *mt_mk_node(const struct maple_node *node, enum maple_type type)
{
	// Bits 0 and 1 stay clear, so a bare handle does not read as an internal entry.
	return (struct maple_enode *)((unsigned long)node | ((unsigned long)type << 3) | 4);
}
// Pointers to objects aligned to 4 bytes end in binary 00, so they cannot be mistaken for internal
// entries, which end in 10.
inline bool xa_is_internal_entry(const void *entry) { return ((unsigned long)entry & 3) == 2; }
inline bool xa_is_node_entry(const void *entry)
{
	// Small internal values are special entries, not nodes. A handle with bit 1 set, such as
	// 0x1016, passes both tests.
	return xa_is_internal_entry(entry) && (unsigned long)entry > 4096;
}
// The zero entry: occupies a range, reads as NULL through mtree_load and mt_find.
#define MT_ZERO_ENTRY ((void *)0x406UL)
inline bool mt_is_zero(const void *entry) { return entry == MT_ZERO_ENTRY; }
inline bool mt_is_advanced(const void *entry)
{
	// The zero entry 0x406 lies just above this bound, so it is reserved but not advanced.
	return xa_is_internal_entry(entry) && (unsigned long)entry <= 0x402;
}
inline bool mt_is_reserved(const void *entry)
{
	return xa_is_internal_entry(entry) && (unsigned long)entry < 4096;
}
inline struct maple_enode *mte_safe_root(const void *root)
{
	// Clears bit 1, turning a root such as 0x1016 into the plain handle 0x1014.
	return (struct maple_enode *)((unsigned long)root & ~2UL);
}
unsigned long *ma_pivots(struct maple_node *node, enum maple_type type);
// The type is needed because slot[] starts at word 1, 32 or 21 in the plain, maple_range_64 and
// maple_arange_64 layouts.
void **ma_slots(struct maple_node *node, enum maple_type type);
unsigned long *ma_gaps(struct maple_node *node, enum maple_type type);
unsigned char ma_data_end(struct maple_node *node, enum maple_type type, unsigned long *pivots,
			  unsigned long max);
unsigned char ma_meta_gap(struct maple_node *node);
extern const unsigned char mt_pivots[];
extern const unsigned char mt_slots[];
extern const unsigned char mt_min_slots[];

KERNEL_END
