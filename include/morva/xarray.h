// XArray: an array of pointer-sized entries indexed by unsigned long, kept
// as a radix tree of 64-slot nodes. Lookups run lock-free under RCU; every
// change is made under the array's own spinlock.
//
// Entry encoding (low two bits of the word):
//   x1  value entry, integer in the upper 31 bits
//   00  pointer to a caller object (NULL: no entry)
//   10  internal: siblings (2..250), retry (1026), zero (1030), node
//       pointers (address + 2, above 4096) and errors (-4095..-1, encoded)
#pragma once
#include "morva/types.h"
#include "morva/errno.h"
#include "morva/gfp.h"
#include "morva/list.h"
#include "morva/rcupdate.h"
#include "morva/spinlock.h"

// Encodes array entries as tagged words, describes the node tree and its walking cursor, and wraps
// the calls that read and change an array. The xa_ calls take an array and an index, while the
// xas_ calls take a cursor that remembers its node between steps and keeps any error in that same
// field. The __xa_ calls expect the lock to be held, and inline wrappers such as xa_insert take
// and release it around them. Raw reads can return sibling, retry and zero entries, which the
// predicates here tell apart.
#define XA_CHUNK_SHIFT 6
#define XA_CHUNK_SIZE (1UL << XA_CHUNK_SHIFT)
#define XA_CHUNK_MASK (XA_CHUNK_SIZE - 1)
#define XA_MAX_MARKS 3
#define XA_MARK_LONGS 2 // 64 bits per mark bitmap

// Marks. A filter above XA_MARK_MAX (XA_PRESENT) selects every entry.
typedef unsigned int xa_mark_t;
#define XA_MARK_0 0u
#define XA_MARK_1 1u
#define XA_MARK_2 2u
#define XA_MARK_MAX XA_MARK_2
#define XA_PRESENT 8u
#define XA_FREE_MARK XA_MARK_0

// Flags word of the array head.
#define XA_FLAGS_LOCK_IRQ 1u
#define XA_FLAGS_LOCK_BH 2u
#define XA_FLAGS_TRACK_FREE 4u
#define XA_FLAGS_ZERO_BUSY 8u
#define XA_FLAGS_ALLOC_WRAPPED 16u
#define XA_FLAGS_ACCOUNT 32u
#define XA_FLAGS_MARK_SHIFT 25
// Meant for marks 0 to 2, which use bits 25 to 27: mark 2 gives 0x8000000. XA_PRESENT would shift
// the bit out of the 32-bit word and yield 0.
#define XA_FLAGS_MARK(mark) (0x2000000u << (mark))
#define XA_FLAGS_LOCK_MASK 3u
// Allocating arrays: mark 0 marks free indices; all free to begin with.
#define XA_FLAGS_ALLOC (XA_FLAGS_TRACK_FREE | XA_FLAGS_MARK(XA_FREE_MARK))
// IDs from 1: index 0 counts as busy while the head is empty.
#define XA_FLAGS_ALLOC1 (XA_FLAGS_TRACK_FREE | XA_FLAGS_ZERO_BUSY)
static_assert(XA_FLAGS_ALLOC == 0x2000004u);

#define BITS_PER_XA_VALUE (BITS_PER_LONG - 1)

KERNEL_BEGIN

struct xarray {
	spinlock_t xa_lock;
	gfp_t xa_flags;
	void *xa_head;
};
static_assert(sizeof(struct xarray) == 12, "the array head is three words");

// One 64-slot level of the tree. A slot covers 1 << shift indices, so index 1000 falls in slot 40
// of a node with shift 0 and in slot 15 of a node with shift 6.
struct xarray_node {
	u8 shift;     // index bits below this node's slots
	u8 offset;    // slot number in the parent
	u8 count;     // non-NULL slots, siblings included
	u8 nr_values; // value entries in the slots
	struct xarray_node *parent;
	struct xarray *array; // owner; XA_RCU_FREE once handed to RCU
	// Both members share the same storage, so a node must be off its private list before rcu_head
	// is used, as that overwrites the links.
	union {
		struct list_head private_list;
		struct callback_head rcu_head;
	};
	void *slots[XA_CHUNK_SIZE];
	unsigned long marks[XA_MAX_MARKS][XA_MARK_LONGS];
};
// Four single bytes, two pointers (8), the union (8), 64 slots (256) and six mark words (24) add
// up to 300.
static_assert(sizeof(struct xarray_node) == 300, "node cache objects are 300 bytes");

#define XA_RCU_FREE ((struct ::kernel::xarray *)1)

typedef void (*xa_update_node_t)(struct xarray_node *node);
struct list_lru;

// Walking state of one operation. xa_node is a node, NULL (at the head) or
// one of XAS_BOUNDS, XAS_RESTART or an error entry.
struct xarray_cursor {
	struct xarray *xa;
	unsigned long xa_index;
	u8 xa_shift;
	u8 xa_sibs;
	u8 xa_offset;
	u8 xa_pad;
	struct xarray_node *xa_node;
	struct xarray_node *xa_alloc; // spare nodes chained through parent
	xa_update_node_t xa_update;
	struct list_lru *xa_lru;
};

// ID range for the allocators: largest allowed ID first.
struct xarray_id_range {
	u32 max;
	u32 min;
};

// A node address is word-aligned and ends in 00, and an error entry ends in 10. These two end in
// 01 and 11, so one pointer field can hold all the kinds without confusion.
#define XAS_BOUNDS ((struct ::kernel::xarray_node *)1UL)
#define XAS_RESTART ((struct ::kernel::xarray_node *)3UL)

// Entry helpers.
inline void *xa_mk_value(unsigned long v) { return (void *)((v << 1) | 1); }
inline unsigned long xa_to_value(const void *entry) { return (unsigned long)entry >> 1; }
inline bool xa_is_value(const void *entry) { return (unsigned long)entry & 1; }
inline void *xa_mk_internal(unsigned long v) { return (void *)((v << 2) | 2); }
inline unsigned long xa_to_internal(const void *entry) { return (unsigned long)entry >> 2; }
inline bool xa_is_internal(const void *entry) { return ((unsigned long)entry & 3) == 2; }
// The limit of 4096 separates node pointers from the small internal entries. An error entry also
// lies above it and passes, so test xa_is_err first where errors can occur.
inline bool xa_is_node(const void *entry) { return xa_is_internal(entry) && (unsigned long)entry > 4096; }
// Removes the tag by subtraction, not by masking, so the entry must really be a node entry.
inline struct xarray_node *xa_to_node(const void *entry) { return (struct xarray_node *)((unsigned long)entry - 2); }
inline void *xa_mk_node(const struct xarray_node *node) { return (void *)((unsigned long)node | 2); }
// Marks a slot as the continuation of an entry whose real word sits in the given slot of the same
// node: slot 3 encodes as 3 << 2 | 2 = 14.
inline void *xa_mk_sibling(unsigned int offset) { return xa_mk_internal(offset); }
inline unsigned long xa_to_sibling(const void *entry) { return xa_to_internal(entry); }
inline bool xa_is_sibling(const void *entry)
{
	// The exclusive bound is 63 << 2 | 2 = 254. Slot 63 has no slot after it that could refer back
	// to it, so the highest sibling names slot 62, the word 250.
	return xa_is_internal(entry) && entry < xa_mk_sibling(XA_CHUNK_SIZE - 1);
}
#define XA_RETRY_ENTRY ((void *)1026UL)
#define XA_ZERO_ENTRY ((void *)1030UL)
static_assert(1026 == (256 << 2 | 2) && 1030 == (257 << 2 | 2));
inline bool xa_is_retry(const void *entry) { return entry == XA_RETRY_ENTRY; }
inline bool xa_is_zero(const void *entry) { return entry == XA_ZERO_ENTRY; }
// Covers siblings and the retry entry, which matter to the tree walk itself. The zero entry, 1030,
// lies above the limit because it stands for a reserved index.
inline bool xa_is_advanced(const void *entry) { return xa_is_internal(entry) && entry <= XA_RETRY_ENTRY; }
inline bool xa_is_err(const void *entry)
{
	return xa_is_internal(entry) && (unsigned long)entry >= (unsigned long)xa_mk_internal((unsigned long)-4095L);
}
inline int xa_err(const void *entry)
{
	// The signed shift restores the sign: -12 is stored as 0xffffffd2, which is -46, and -46 >> 2
	// rounds down to -12. A word that is no error gives 0.
	return xa_is_err(entry) ? (int)((long)entry >> 2) : 0;
}
inline void *XA_ERROR(long errno_value) { return (void *)(((unsigned long)errno_value << 2) | 2UL); }
inline void *xa_zero_to_null(void *entry) { return xa_is_zero(entry) ? nullptr : entry; }

inline bool xa_track_free(const struct xarray *xa) { return xa->xa_flags & XA_FLAGS_TRACK_FREE; }
inline bool xa_zero_busy(const struct xarray *xa) { return xa->xa_flags & XA_FLAGS_ZERO_BUSY; }
inline bool xa_marked(const struct xarray *xa, xa_mark_t mark) { return xa->xa_flags & XA_FLAGS_MARK(mark); }
// Reads the head without a lock, so the answer can be stale at once. A lone reserved index makes
// the array non-empty, since the zero entry is a non-null word.
inline bool xa_empty(const struct xarray *xa) { return READ_ONCE(xa->xa_head) == nullptr; }

// Overwrites the head without freeing anything, so an array in use has to be emptied first or its
// nodes are lost.
inline void xa_init_flags(struct xarray *xa, gfp_t flags)
{
	spin_lock_init(&xa->xa_lock);
	xa->xa_flags = flags;
	xa->xa_head = nullptr;
}
inline void xa_init(struct xarray *xa) { xa_init_flags(xa, 0); }

// Cursor state.
inline bool xas_invalid(const struct xarray_cursor *xas) { return (unsigned long)xas->xa_node & 3; }
inline bool xas_valid(const struct xarray_cursor *xas) { return !xas_invalid(xas); }
inline int xas_error(const struct xarray_cursor *xas) { return xa_err(xas->xa_node); }
// The error takes the place of the node pointer, so the cursor loses its position. A later xas_set
// or xas_reset wipes the error, so read it with xas_error before that.
inline void xas_set_err(struct xarray_cursor *xas, long err) { xas->xa_node = (struct xarray_node *)XA_ERROR(err); }
inline bool xas_is_node(const struct xarray_cursor *xas) { return xas_valid(xas) && xas->xa_node; }
inline void xas_reset(struct xarray_cursor *xas) { xas->xa_node = XAS_RESTART; }
// Leaves xa_shift and xa_sibs alone, so a cursor prepared by xas_set_order keeps its entry size at
// the new index.
inline void xas_set(struct xarray_cursor *xas, unsigned long index)
{
	xas->xa_index = index;
	xas->xa_node = XAS_RESTART;
}
// An entry of order n covers 2^n aligned indices. Order 8 at index 1000 rounds the index down to
// 768, sets the shift to 6 and the siblings to (1 << 2) - 1 = 3: four slots of 64 indices, 256 in
// all.
inline void xas_set_order(struct xarray_cursor *xas, unsigned long index, unsigned int order)
{
	// Shifting by the word's width or more is undefined, so such orders take index 0, the one
	// aligned start they can have.
	xas->xa_index = order < BITS_PER_LONG ? (index >> order) << order : 0;
	xas->xa_shift = (unsigned char)(order - (order % XA_CHUNK_SHIFT));
	xas->xa_sibs = (unsigned char)((1u << (order % XA_CHUNK_SHIFT)) - 1);
	xas->xa_node = XAS_RESTART;
}
inline void xas_set_update(struct xarray_cursor *xas, xa_update_node_t update) { xas->xa_update = update; }
inline void xas_set_lru(struct xarray_cursor *xas, struct list_lru *lru) { xas->xa_lru = lru; }
// A retry entry sends the cursor back to the head; a zero entry is skipped.
inline bool xas_retry(struct xarray_cursor *xas, const void *entry)
{
	// There is no reset here: the cursor's position is still good, and the caller's loop can
	// simply move on.
	if (xa_is_zero(entry))
		return true;
	if (!xa_is_retry(entry))
		return false;
	xas_reset(xas);
	return true;
}

// Initialises by position, so a change to the order of the fields in xarray_cursor has to be made
// here and in XA_CURSOR_ORDER as well.
#define XA_CURSOR(name, array, index)                                                          \
	struct ::kernel::xarray_cursor name = { (array), (index), 0, 0, 0, 0, XAS_RESTART, nullptr, \
						 nullptr, nullptr }
// Repeats the arithmetic of xas_set_order as an initialiser. It evaluates index and order more
// than once, so pass no expressions with side effects.
#define XA_CURSOR_ORDER(name, array, index, order)                                             \
	struct ::kernel::xarray_cursor name = {                                                 \
		(array),                                                                        \
		(order) < BITS_PER_LONG ? ((index) >> (order)) << (order) : 0,                  \
		(unsigned char)((order) - ((order) % XA_CHUNK_SHIFT)),                                     \
		(unsigned char)((1u << ((order) % XA_CHUNK_SHIFT)) - 1),                                   \
		0,                                                                              \
		0,                                                                              \
		XAS_RESTART,                                                                    \
		nullptr,                                                                        \
		nullptr,                                                                        \
		nullptr }
#define XA_INIT_FLAGS(name, flags) { __SPIN_LOCK_UNLOCKED(name.xa_lock), (flags), nullptr }
#define DEFINE_XARRAY_FLAGS(name, flags) ::kernel::xarray name = XA_INIT_FLAGS(name, flags)
#define DEFINE_XARRAY(name) DEFINE_XARRAY_FLAGS(name, 0)
#define DEFINE_XARRAY_ALLOC(name) DEFINE_XARRAY_FLAGS(name, XA_FLAGS_ALLOC)
#define DEFINE_XARRAY_ALLOC1(name) DEFINE_XARRAY_FLAGS(name, XA_FLAGS_ALLOC1)

// The struct holds max first and the macro swaps its arguments to match: XA_LIMIT(1, 100) gives
// max 100 and min 1. Both ends are cut to 32 bits.
#define XA_LIMIT(lo, hi) (::kernel::xarray_id_range{ (unsigned int)(hi), (unsigned int)(lo) })
#define xa_limit_32b XA_LIMIT(0, 0xffffffffu)
#define xa_limit_31b XA_LIMIT(0, 0x7fffffffu)
#define xa_limit_16b XA_LIMIT(0, 0xffffu)

// The node cache shared with the radix tree.
extern struct kmem_cache *radix_tree_node_cachep;

// Cursor operations.
void *xas_load(struct xarray_cursor *xas);
void *xas_store(struct xarray_cursor *xas, void *entry);
void xas_create_range(struct xarray_cursor *xas);
bool xas_get_mark(const struct xarray_cursor *xas, xa_mark_t mark);
void xas_set_mark(const struct xarray_cursor *xas, xa_mark_t mark);
void xas_clear_mark(const struct xarray_cursor *xas, xa_mark_t mark);
void xas_init_marks(const struct xarray_cursor *xas);
bool xas_nomem(struct xarray_cursor *xas, gfp_t gfp);
void xas_destroy(struct xarray_cursor *xas);
void xas_pause(struct xarray_cursor *xas);
void xas_split_alloc(struct xarray_cursor *xas, void *entry, unsigned int order, gfp_t gfp);
void xas_split(struct xarray_cursor *xas, void *entry, unsigned int order);
void xa_delete_node(struct xarray_node *node, xa_update_node_t update);

// Walks.
void *xas_find(struct xarray_cursor *xas, unsigned long max);
void *xas_find_marked(struct xarray_cursor *xas, unsigned long max, xa_mark_t mark);
void *xas_find_conflict(struct xarray_cursor *xas);
void *__xas_next(struct xarray_cursor *xas);
void *__xas_prev(struct xarray_cursor *xas);
int xas_get_order(struct xarray_cursor *xas);

inline void *xas_next(struct xarray_cursor *xas) { return __xas_next(xas); }
inline void *xas_prev(struct xarray_cursor *xas) { return __xas_prev(xas); }
inline void *xas_reload(struct xarray_cursor *xas);

// Array operations.
void *xa_load(struct xarray *xa, unsigned long index);
void *xa_store(struct xarray *xa, unsigned long index, void *entry, gfp_t gfp);
void *xa_erase(struct xarray *xa, unsigned long index);
void *xa_store_range(struct xarray *xa, unsigned long first, unsigned long last, void *entry, gfp_t gfp);
bool xa_get_mark(struct xarray *xa, unsigned long index, xa_mark_t mark);
void xa_set_mark(struct xarray *xa, unsigned long index, xa_mark_t mark);
void xa_clear_mark(struct xarray *xa, unsigned long index, xa_mark_t mark);
void *xa_find(struct xarray *xa, unsigned long *indexp, unsigned long max, xa_mark_t filter);
void *xa_find_after(struct xarray *xa, unsigned long *indexp, unsigned long max, xa_mark_t filter);
unsigned int xa_extract(struct xarray *xa, void **dst, unsigned long start, unsigned long max, unsigned int n,
			xa_mark_t filter);
int xa_get_order(struct xarray *xa, unsigned long index);
void xa_destroy(struct xarray *xa);

// Caller holds the lock.
void *__xa_store(struct xarray *xa, unsigned long index, void *entry, gfp_t gfp);
void *__xa_erase(struct xarray *xa, unsigned long index);
void *__xa_cmpxchg(struct xarray *xa, unsigned long index, void *old, void *entry, gfp_t gfp);
int __xa_insert(struct xarray *xa, unsigned long index, void *entry, gfp_t gfp);
int __xa_alloc(struct xarray *xa, u32 *id, void *entry, struct xarray_id_range limit, gfp_t gfp);
int __xa_alloc_cyclic(struct xarray *xa, u32 *id, void *entry, struct xarray_id_range limit, u32 *next,
		      gfp_t gfp);
void __xa_set_mark(struct xarray *xa, unsigned long index, xa_mark_t mark);
void __xa_clear_mark(struct xarray *xa, unsigned long index, xa_mark_t mark);

// Locking. There are no bottom halves yet, so the _bh forms take the plain
// lock; they switch over once softirq masking exists.
inline void xa_lock(struct xarray *xa) __acquires(&xa->xa_lock) { spin_lock(&xa->xa_lock); }
inline void xa_unlock(struct xarray *xa) __releases(&xa->xa_lock) { spin_unlock(&xa->xa_lock); }
inline void xa_lock_irq(struct xarray *xa) __acquires(&xa->xa_lock) { spin_lock_irq(&xa->xa_lock); }
inline void xa_unlock_irq(struct xarray *xa) __releases(&xa->xa_lock) { spin_unlock_irq(&xa->xa_lock); }
inline void xa_lock_bh(struct xarray *xa) __acquires(&xa->xa_lock) { spin_lock(&xa->xa_lock); }
inline void xa_unlock_bh(struct xarray *xa) __releases(&xa->xa_lock) { spin_unlock(&xa->xa_lock); }
#define xa_lock_irqsave(xa, flags) spin_lock_irqsave(&(xa)->xa_lock, flags)
#define xa_unlock_irqrestore(xa, flags) ::kernel::spin_unlock_irqrestore(&(xa)->xa_lock, flags)
inline void xas_lock(struct xarray_cursor *xas) __acquires(&xas->xa->xa_lock) { xa_lock(xas->xa); }
inline void xas_unlock(struct xarray_cursor *xas) __releases(&xas->xa->xa_lock) { xa_unlock(xas->xa); }
inline void xas_lock_irq(struct xarray_cursor *xas) __acquires(&xas->xa->xa_lock) { xa_lock_irq(xas->xa); }
inline void xas_unlock_irq(struct xarray_cursor *xas) __releases(&xas->xa->xa_lock) { xa_unlock_irq(xas->xa); }
#define xas_lock_irqsave(xas, flags) xa_lock_irqsave((xas)->xa, flags)
#define xas_unlock_irqrestore(xas, flags) xa_unlock_irqrestore((xas)->xa, flags)

// Locked wrappers.
inline void *xa_cmpxchg(struct xarray *xa, unsigned long index, void *old, void *entry, gfp_t gfp)
{
	// This is the plain lock, with interrupts left on. If an interrupt handler also locks the
	// array, use xa_lock_irqsave around __xa_cmpxchg instead: a handler spinning on a lock held by
	// its own CPU would never get it. The same goes for the wrappers below.
	xa_lock(xa);
	void *curr = __xa_cmpxchg(xa, index, old, entry, gfp);
	xa_unlock(xa);
	return curr;
}
inline int xa_insert(struct xarray *xa, unsigned long index, void *entry, gfp_t gfp)
{
	xa_lock(xa);
	int err = __xa_insert(xa, index, entry, gfp);
	xa_unlock(xa);
	return err;
}
inline int xa_alloc(struct xarray *xa, u32 *id, void *entry, struct xarray_id_range limit, gfp_t gfp)
{
	xa_lock(xa);
	int err = __xa_alloc(xa, id, entry, limit, gfp);
	xa_unlock(xa);
	return err;
}
inline int xa_alloc_cyclic(struct xarray *xa, u32 *id, void *entry, struct xarray_id_range limit, u32 *next,
			   gfp_t gfp)
{
	xa_lock(xa);
	int err = __xa_alloc_cyclic(xa, id, entry, limit, next, gfp);
	xa_unlock(xa);
	return err;
}
inline int xa_reserve(struct xarray *xa, unsigned long index, gfp_t gfp)
{
	// Stores the zero entry if the index is empty. An occupied index is left as it is and also
	// gives 0, because an ordinary entry is no error, so 0 does not prove that this call made the
	// reservation.
	return xa_err(xa_cmpxchg(xa, index, nullptr, XA_ZERO_ENTRY, gfp));
}
// Compares against the zero entry, so a real entry stored since the reservation stays in place.
inline void xa_release(struct xarray *xa, unsigned long index) { xa_cmpxchg(xa, index, XA_ZERO_ENTRY, nullptr, 0); }

// Reading the tree (callers hold the RCU read lock or the array's lock).
inline void *xa_head(const struct xarray *xa) { return rcu_dereference(xa->xa_head); }
// Returns the raw slot, with sibling, retry and zero entries passed through as they are. The
// offset is not checked and must be below 64.
inline void *xa_entry(const struct xarray *xa, const struct xarray_node *node, unsigned int offset)
{
	return rcu_dereference(node->slots[offset]);
}
inline struct xarray_node *xa_parent(const struct xarray *xa, const struct xarray_node *node)
{
	return rcu_dereference(node->parent);
}

inline void *xas_reload(struct xarray_cursor *xas)
{
	// The cursor must stand on a node or at the head, as after a successful load: XAS_BOUNDS,
	// XAS_RESTART or an error would be followed here as an address.
	struct xarray_node *node = xas->xa_node;
	if (!node)
		return xa_head(xas->xa);
	unsigned int offset = (xas->xa_index >> node->shift) & XA_CHUNK_MASK;
	void *entry = xa_entry(xas->xa, node, offset);
	if (!xa_is_sibling(entry))
		return entry;
	// A sibling names the slot with the real entry directly, so one step is enough: the word 14
	// leads to slot 3.
	return xa_entry(xas->xa, node, (unsigned int)xa_to_sibling(entry));
}

// Iteration: entry runs over the present entries (or those with a mark)
// from the cursor's index up to max.
#define xas_for_each(xas, entry, max)                                                          \
	for (entry = ::kernel::xas_find(xas, max); entry; entry = ::kernel::xas_find(xas, max))
#define xas_for_each_marked(xas, entry, max, mark)                                             \
	for (entry = ::kernel::xas_find_marked(xas, max, mark); entry;                          \
	     entry = ::kernel::xas_find_marked(xas, max, mark))
#define xas_for_each_conflict(xas, entry)                                                      \
	while ((entry = ::kernel::xas_find_conflict(xas)))
// The index must be an unsigned long variable, since its address is passed to carry the position
// from one call to the next. The start is evaluated once, but last is evaluated again on each
// pass.
#define xa_for_each_range(xa, index, entry, start, last)                                       \
	for (index = start, entry = ::kernel::xa_find(xa, &index, last, XA_PRESENT); entry;     \
	     entry = ::kernel::xa_find_after(xa, &index, last, XA_PRESENT))
#define xa_for_each_start(xa, index, entry, start) xa_for_each_range(xa, index, entry, start, ~0UL)
#define xa_for_each(xa, index, entry) xa_for_each_start(xa, index, entry, 0)
// Sets index to 0 before the first search, so a value put there by the caller is lost; use
// xa_for_each_range to begin elsewhere.
#define xa_for_each_marked(xa, index, entry, filter)                                           \
	for (index = 0, entry = ::kernel::xa_find(xa, &index, ~0UL, filter); entry;             \
	     entry = ::kernel::xa_find_after(xa, &index, ~0UL, filter))

KERNEL_END
