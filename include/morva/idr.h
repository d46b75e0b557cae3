// Integer ID allocators. The IDR maps IDs to caller pointers on the radix
// tree (tag 0 marks free IDs; callers lock and preload); the IDA hands out
// bare IDs from bitmap leaves of 1024 IDs in a self-locking XArray.
//
// IDs that must reach 2^32 - 1 use idr_alloc_u32 (or __xa_alloc with a
// 32-bit limit); the int-returning forms stop at INT_MAX.
#pragma once
#include "morva/radix-tree.h"

// Two allocators share this header. An idr keeps a tree root, a base and a cursor, and needs
// idr_init or a static initializer before first use. An ida wraps one XArray whose flags must
// match in ida_init and IDA_INIT. The ida_alloc forms differ only in the bounds they hand to
// ida_alloc_range.
#define IDR_INT_MAX 0x7fffffff

#define IDA_CHUNK_SIZE 128 // bytes per bitmap leaf
#define IDA_BITMAP_LONGS (IDA_CHUNK_SIZE / sizeof(long))
// Works out the same for any long size: with 4-byte longs, 32 longs * 4 * 8 = 1024 bits.
#define IDA_BITMAP_BITS (IDA_BITMAP_LONGS * sizeof(long) * 8)
static_assert(IDA_BITMAP_BITS == 1024);
// LOCK_IRQ makes the XArray take its own lock with interrupts disabled; ALLOC makes it track free
// entries, which allocation searches for.
#define IDA_INIT_FLAGS (XA_FLAGS_LOCK_IRQ | XA_FLAGS_ALLOC)
static_assert(IDA_INIT_FLAGS == 0x2000005u);

KERNEL_BEGIN

struct idr {
	radix_tree_root idr_rt;
	unsigned int idr_base;
	unsigned int idr_next;
};
static_assert(sizeof(struct idr) == 20, "five words");

struct ida_bitmap {
	unsigned long bitmap[IDA_BITMAP_LONGS];
};
static_assert(sizeof(struct ida_bitmap) == 128);

struct ida {
	struct xarray xa;
};

// Positional, so it follows the field order of struct idr: tree root, base, then a cursor of 0.
#define IDR_INIT_BASE(name, base) { RADIX_TREE_INIT(name, IDR_RT_MARKER), (base), 0 }
#define IDR_INIT(name) IDR_INIT_BASE(name, 0)
#define DEFINE_IDR(name) ::kernel::idr name = IDR_INIT(name)
#define IDA_INIT(name) { XA_INIT_FLAGS(name.xa, IDA_INIT_FLAGS) }
#define DEFINE_IDA(name) ::kernel::ida name = IDA_INIT(name)

// Overwrites the root without freeing anything, so use it on a new or already emptied idr; nodes
// still in the tree would be lost.
inline void idr_init_base(struct idr *idr, int base)
{
	INIT_RADIX_TREE(&idr->idr_rt, IDR_RT_MARKER);
	idr->idr_base = (unsigned int)base;
	idr->idr_next = 0;
}
inline void idr_init(struct idr *idr) { idr_init_base(idr, 0); }
inline bool idr_is_empty(const struct idr *idr)
{
	// A null root is not enough by itself: the free tag must also be set on it, so both tests have
	// to hold.
	return radix_tree_empty(&idr->idr_rt) && radix_tree_tagged(&idr->idr_rt, IDR_FREE);
}
// READ_ONCE gives one whole load but no ordering, and a get followed by a set is not atomic as a
// pair.
inline unsigned int idr_get_cursor(const struct idr *idr) { return READ_ONCE(idr->idr_next); }
inline void idr_set_cursor(struct idr *idr, unsigned int val) { WRITE_ONCE(idr->idr_next, val); }

int idr_alloc_u32(struct idr *idr, void *ptr, u32 *nextid, unsigned long max, gfp_t gfp);
int idr_alloc(struct idr *idr, void *ptr, int start, int end, gfp_t gfp);
int idr_alloc_cyclic(struct idr *idr, void *ptr, int start, int end, gfp_t gfp);
void *idr_find(const struct idr *idr, unsigned long id);
void *idr_remove(struct idr *idr, unsigned long id);
void *idr_replace(struct idr *idr, void *ptr, unsigned long id);
int idr_for_each(const struct idr *idr, int (*fn)(int id, void *p, void *data), void *data);
// The loop macro's tmp <= id test ends the walk when ++id wraps from ULONG_MAX to 0, which would
// otherwise start it over.
void *idr_get_next_ul(struct idr *idr, unsigned long *nextid);
// nextid goes in and out: after a hit at ID 7 the loop macro adds 1, and the next search starts at
// 8.
void *idr_get_next(struct idr *idr, int *nextid);

inline void ida_init(struct ida *ida) { xa_init_flags(&ida->xa, IDA_INIT_FLAGS); }
inline bool ida_is_empty(const struct ida *ida) { return xa_empty(&ida->xa); }
int ida_alloc_range(struct ida *ida, unsigned int min, unsigned int max, gfp_t gfp);
void ida_free(struct ida *ida, unsigned int id);
void ida_destroy(struct ida *ida);
inline int ida_alloc(struct ida *ida, gfp_t gfp) { return ida_alloc_range(ida, 0, ~0u, gfp); }
inline int ida_alloc_min(struct ida *ida, unsigned int min, gfp_t gfp) { return ida_alloc_range(ida, min, ~0u, gfp); }
inline int ida_alloc_max(struct ida *ida, unsigned int max, gfp_t gfp) { return ida_alloc_range(ida, 0, max, gfp); }

KERNEL_END

#define idr_for_each_entry(idr, entry, id)                                                      \
	for (id = 0; ((entry) = ::kernel::idr_get_next(idr, &(id))) != nullptr; id += 1U)
#define idr_for_each_entry_ul(idr, entry, tmp, id)                                              \
	for (tmp = 0, id = 0; tmp <= id && ((entry) = ::kernel::idr_get_next_ul(idr, &(id))) != nullptr;     \
	     tmp = id, ++id)
