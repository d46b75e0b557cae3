// Radix tree: the index-to-pointer interface on the XArray's nodes and head.
// Callers serialise changes themselves; lookups may run under RCU. Node
// allocations inside a caller's spinlock are guaranteed by preloading a
// per-CPU reserve first.
#pragma once
#include "morva/xarray.h"

// Node geometry and tag limits come straight from the XArray, because a radix_tree_root is an
// xarray and its nodes are xarray_node. They can't be tuned here on their own.
#define RADIX_TREE_MAP_SHIFT XA_CHUNK_SHIFT
#define RADIX_TREE_MAP_SIZE XA_CHUNK_SIZE
#define RADIX_TREE_MAP_MASK XA_CHUNK_MASK
#define RADIX_TREE_MAX_TAGS XA_MAX_MARKS
#define RADIX_TREE_TAG_LONGS XA_MARK_LONGS
// The division rounds up, so a top level that covers only a few index bits still counts. With 32
// index bits and a shift of 6, (32 + 5) / 6 gives the six levels.
#define RADIX_TREE_INDEX_BITS (8 * sizeof(unsigned long))
#define RADIX_TREE_MAX_PATH ((RADIX_TREE_INDEX_BITS + RADIX_TREE_MAP_SHIFT - 1) / RADIX_TREE_MAP_SHIFT)
// A full 32-bit tree is six levels; a preload covers two paths.
#define RADIX_TREE_PRELOAD_SIZE (RADIX_TREE_MAX_PATH * 2 - 1)
// Two paths from the same root share at least that node, hence 2 * 6 - 1 = 11.
static_assert(RADIX_TREE_PRELOAD_SIZE == 11);

// Aligned pointers leave the low two bits clear, so those bits tell what a slot holds. Items
// stored as plain pointers must be at least 4-byte aligned.
#define RADIX_TREE_ENTRY_MASK 3UL
#define RADIX_TREE_INTERNAL_NODE 2UL
#define RADIX_TREE_RETRY XA_RETRY_ENTRY

// Flags word: allocation flags in bits 4-24, tag summaries from bit 25.
#define ROOT_IS_IDR XA_FLAGS_TRACK_FREE
#define ROOT_TAG_SHIFT XA_FLAGS_MARK_SHIFT
// Subtracting the two powers leaves a run of ones: 0x2000000 - 0x10 = 0x1fffff0, which is bits 4
// to 24.
#define RADIX_TREE_GFP_MASK ((1u << ROOT_TAG_SHIFT) - (1u << 4))
static_assert(RADIX_TREE_GFP_MASK == 0x1fffff0u);
#define IDR_FREE 0u
// The summary bit of tag 0 is set from the start, so a new, empty IDR already counts as having
// free entries.
#define IDR_RT_MARKER (ROOT_IS_IDR | (1u << (ROOT_TAG_SHIFT + IDR_FREE)))
static_assert(IDR_RT_MARKER == 0x2000004u);

// Iteration flags for radix_tree_next_chunk.
#define RADIX_TREE_ITER_TAGGED 0x10u
#define RADIX_TREE_ITER_CONTIG 0x20u
#define RADIX_TREE_ITER_TAG_MASK (RADIX_TREE_ITER_TAGGED - 1) // the tag number below the flags
static_assert(RADIX_TREE_ITER_TAG_MASK == 0x0fu);

KERNEL_BEGIN

typedef struct xarray radix_tree_root;
typedef struct xarray_node radix_tree_node;

// Cursor of a walk that goes chunk by chunk. radix_tree_next_chunk finds a run of slots,
// radix_tree_next_slot steps through it without descending the tree again, and a NULL slot sends
// the loop macros back for the next chunk.
struct radix_tree_chunk_iter {
	unsigned long index;
	// First index past the current chunk, and where the next chunk search starts.
	unsigned long next_index;
	// Used by tagged walks: bit 0 stands for the slot at index, bit 1 for the one after it.
	unsigned long tags;
	struct xarray_node *node;
};
static_assert(sizeof(struct radix_tree_chunk_iter) == 16);

// Per-CPU reserve of spare nodes chained through their parent field.
struct radix_tree_preload {
	unsigned int nr;
	struct xarray_node *nodes;
};

inline void INIT_RADIX_TREE(radix_tree_root *root, gfp_t mask)
{
	spin_lock_init(&root->xa_lock);
	// Stores the whole word, so mask can carry more than allocation flags; IDR_RT_MARKER, for
	// instance, sets a tag summary too.
	root->xa_flags = mask;
	root->xa_head = nullptr;
}
#define RADIX_TREE_INIT(name, mask) XA_INIT_FLAGS(name, mask)
#define RADIX_TREE(name, mask) ::kernel::radix_tree_root name = RADIX_TREE_INIT(name, mask)

inline bool radix_tree_empty(const radix_tree_root *root) { return READ_ONCE(root->xa_head) == nullptr; }
inline bool radix_tree_is_internal_node(const void *ptr)
{
	return ((unsigned long)ptr & RADIX_TREE_ENTRY_MASK) == RADIX_TREE_INTERNAL_NODE;
}
// Wider than radix_tree_is_internal_node: true for low bits 1, 2 and 3, not just 2.
inline bool radix_tree_exception(const void *arg) { return (unsigned long)arg & RADIX_TREE_ENTRY_MASK; }
inline bool radix_tree_deref_retry(const void *arg) { return arg == RADIX_TREE_RETRY; }
inline void *radix_tree_deref_slot(void **slot) { return rcu_dereference(*slot); }
// For callers that already keep writers out, such as under the lock that serialises changes.
inline void *radix_tree_deref_slot_protected(void **slot) { return rcu_dereference_protected(*slot); }

void radix_tree_init(void);
void radix_tree_node_ctor(void *node);
void radix_tree_node_rcu_free(struct callback_head *head);
int radix_tree_cpu_dead(unsigned int cpu);

int radix_tree_preload(gfp_t gfp);
int radix_tree_maybe_preload(gfp_t gfp);
void idr_preload(gfp_t gfp);
// The kernel is not preemptible: nothing to undo after a preload.
inline void radix_tree_preload_end(void) {}
inline void idr_preload_end(void) {}

int radix_tree_insert(radix_tree_root *root, unsigned long index, void *item);
void *__radix_tree_lookup(const radix_tree_root *root, unsigned long index, struct xarray_node **nodep,
			  void ***slotp);
void *radix_tree_lookup(const radix_tree_root *root, unsigned long index);
void **radix_tree_lookup_slot(const radix_tree_root *root, unsigned long index);
void __radix_tree_replace(radix_tree_root *root, struct xarray_node *node, void **slot, void *item);
void radix_tree_replace_slot(radix_tree_root *root, void **slot, void *item);
void radix_tree_iter_replace(radix_tree_root *root, const struct radix_tree_chunk_iter *iter, void **slot,
			     void *item);
void radix_tree_iter_delete(radix_tree_root *root, struct radix_tree_chunk_iter *iter, void **slot);
void *radix_tree_delete_item(radix_tree_root *root, unsigned long index, void *item);
void *radix_tree_delete(radix_tree_root *root, unsigned long index);
void *radix_tree_tag_set(radix_tree_root *root, unsigned long index, unsigned int tag);
void *radix_tree_tag_clear(radix_tree_root *root, unsigned long index, unsigned int tag);
int radix_tree_tag_get(const radix_tree_root *root, unsigned long index, unsigned int tag);
void radix_tree_iter_tag_clear(radix_tree_root *root, const struct radix_tree_chunk_iter *iter, unsigned int tag);
int radix_tree_tagged(const radix_tree_root *root, unsigned int tag);
unsigned int radix_tree_gang_lookup(const radix_tree_root *root, void **results, unsigned long first_index,
				    unsigned int max_items);
unsigned int radix_tree_gang_lookup_tag(const radix_tree_root *root, void **results, unsigned long first_index,
					unsigned int max_items, unsigned int tag);
unsigned int radix_tree_gang_lookup_tag_slot(const radix_tree_root *root, void ***results,
					     unsigned long first_index, unsigned int max_items, unsigned int tag);
void **radix_tree_next_chunk(const radix_tree_root *root, struct radix_tree_chunk_iter *iter, unsigned int flags);
void **radix_tree_iter_resume(void **slot, struct radix_tree_chunk_iter *iter);

struct idr;
void **idr_get_free(radix_tree_root *root, struct radix_tree_chunk_iter *iter, gfp_t gfp, unsigned long max);
void idr_destroy(struct idr *idr);

// The NULL result makes the loop condition call radix_tree_next_chunk before the body first runs,
// with next_index as its starting point.
inline void **radix_tree_iter_init(struct radix_tree_chunk_iter *iter, unsigned long start)
{
	iter->index = 0;
	iter->next_index = start;
	return nullptr;
}
// After the tree changed under a walk: redo the current chunk.
inline void **radix_tree_iter_retry(struct radix_tree_chunk_iter *iter)
{
	// A chunk of size zero and no tags make radix_tree_next_slot return NULL without touching its
	// slot argument. That matters because the loop step passes it the NULL returned here.
	iter->next_index = iter->index;
	iter->tags = 0;
	return nullptr;
}
inline long radix_tree_chunk_size(const struct radix_tree_chunk_iter *iter)
{
	// Unsigned subtraction stays right when the chunk ends at the top of the index space: with
	// index 0xffffffc0 and next_index wrapped to 0, the size is 64.
	return (long)(iter->next_index - iter->index);
}

// Next used (or tagged) slot inside the current chunk, NULL at its end.
inline void **radix_tree_next_slot(void **slot, struct radix_tree_chunk_iter *iter, unsigned int flags)
{
	if (flags & RADIX_TREE_ITER_TAGGED) {
		// Drops the current slot's bit, so bit 0 now stands for the next slot. The zero test must
		// follow, as __builtin_ctzl is undefined for 0.
		iter->tags >>= 1;
		if (!iter->tags)
			return nullptr;
		if (iter->tags & 1UL) {
			iter->index++;
			return slot + 1;
		}
		if (!(flags & RADIX_TREE_ITER_CONTIG)) {
			// The count starts from the slot after the current one, so the post-increment adds
			// back the shift already done. From index 10 with tags 0b1001, the first shift leaves
			// 0b100, offset goes from 2 to 3, and index becomes 13 with its tag in bit 0.
			unsigned long offset = (unsigned long)__builtin_ctzl(iter->tags);
			iter->tags >>= offset++;
			iter->index += offset;
			return slot + offset;
		}
	} else {
		// Counts the current slot too, hence the decrement before the test: with index 5 and
		// next_index 8, only slots 6 and 7 are examined.
		long count = radix_tree_chunk_size(iter);
		while (--count > 0) {
			slot++;
			iter->index++;
			if (rcu_dereference(*slot))
				return slot;
			if (flags & RADIX_TREE_ITER_CONTIG) {
				// A contiguous walk ends at the first hole. Zero is also what next_index wraps to
				// after the last possible index, so it marks that nothing follows.
				iter->next_index = 0;
				break;
			}
		}
	}
	return nullptr;
}

KERNEL_END

#define radix_tree_for_each_slot(slot, root, iter, start)                                        \
	for (slot = ::kernel::radix_tree_iter_init(iter, start);                                  \
	     slot || (slot = ::kernel::radix_tree_next_chunk(root, iter, 0));                     \
	     slot = ::kernel::radix_tree_next_slot(slot, iter, 0))
#define radix_tree_for_each_tagged(slot, root, iter, start, tag)                                 \
	for (slot = ::kernel::radix_tree_iter_init(iter, start);                                  \
	     slot || (slot = ::kernel::radix_tree_next_chunk(root, iter, RADIX_TREE_ITER_TAGGED | (tag))); \
	     slot = ::kernel::radix_tree_next_slot(slot, iter, RADIX_TREE_ITER_TAGGED | (tag)))
