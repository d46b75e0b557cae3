// IDR (IDs with pointers, on the radix tree) and IDA (bare IDs in bitmap
// leaves kept in an XArray).
#include "morva/idr.h"
#include "morva/bitmap.h"
#include "morva/bitops.h"
#include "morva/err.h"
#include "morva/find.h"
#include "morva/panic.h"
#include "morva/slab.h"

// Two allocators of small integer IDs. The first half maps an ID to a pointer in a radix tree:
// indexes are stored relative to a base, and the IDR_FREE tag, not the pointer, tells whether an
// ID is in use. It takes no lock of its own, so callers must keep changes apart. The second half
// hands out bare IDs from leaves of 1024 bits, trying under the array's lock and, when memory is
// short, dropping the lock, allocating and starting over from the minimum.
#define IDR_WARN_ONCE(cond)                                                                   \
	({                                                                                    \
		static bool __warned;                                                         \
		bool __c = !!(cond);                                                          \
		if (unlikely(__c && !__warned)) {                                             \
			__warned = true;                                                      \
			::kernel::warn_slowpath_fmt("lib/idr", __LINE__, TAINT_WARN, nullptr);  \
		}                                                                             \
		__c;                                                                          \
	})

KERNEL_BEGIN

int idr_alloc_u32(struct idr *idr, void *ptr, u32 *nextid, unsigned long max, gfp_t gfp)
{
	struct radix_tree_chunk_iter iter;
	unsigned int base = idr->idr_base;
	unsigned int id = *nextid;

	// A tree set up without the marker is reported once and given its flags here, since the search
	// below goes by the tags.
	if (IDR_WARN_ONCE(!(idr->idr_rt.xa_flags & ROOT_IS_IDR)))
		idr->idr_rt.xa_flags |= IDR_RT_MARKER;
	// Otherwise max - base would wrap to a huge limit.
	if (max < base)
		return -ENOSPC;

	id = id < base ? 0 : id - base;
	radix_tree_iter_init(&iter, id);
	// Searches from the iterator's index up to max - base. nextid is written only after this
	// succeeds, which the cyclic retry relies on.
	void **slot = idr_get_free(&idr->idr_rt, &iter, gfp, max - base);
	if (IS_ERR(slot))
		return (int)PTR_ERR(slot);

	*nextid = (u32)(iter.index + base);
	// An allocated ID holding NULL still counts: its free tag goes.
	radix_tree_iter_replace(&idr->idr_rt, &iter, slot, ptr);
	radix_tree_iter_tag_clear(&idr->idr_rt, &iter, IDR_FREE);
	return 0;
}

int idr_alloc(struct idr *idr, void *ptr, int start, int end, gfp_t gfp)
{
	u32 id = (u32)start;

	if (IDR_WARN_ONCE(start < 0))
		return -EINVAL;
	// end is exclusive, and 0 or less means no limit but IDR_INT_MAX: end 10 allows IDs up to 9.
	int ret = idr_alloc_u32(idr, ptr, &id, end > 0 ? (unsigned long)end - 1 : IDR_INT_MAX, gfp);
	if (ret)
		return ret;
	return (int)id;
}

int idr_alloc_cyclic(struct idr *idr, void *ptr, int start, int end, gfp_t gfp)
{
	u32 id = idr->idr_next;
	unsigned long max = end > 0 ? (unsigned long)end - 1 : IDR_INT_MAX;

	if ((int)id < start)
		id = (u32)start;
	int err = idr_alloc_u32(idr, ptr, &id, max, gfp);
	// With start 5, end 8 and idr_next at 7 while 7 is in use, the first search fails and this one
	// begins at 5. Had the first already begun at start, a second would find nothing new.
	if (err == -ENOSPC && id > (u32)start) {
		id = (u32)start;
		err = idr_alloc_u32(idr, ptr, &id, max, gfp);
	}
	if (err)
		return err;
	idr->idr_next = id + 1;
	return (int)id;
}

void *idr_find(const struct idr *idr, unsigned long id)
{
	return radix_tree_lookup(&idr->idr_rt, id - idr->idr_base);
}

void *idr_remove(struct idr *idr, unsigned long id)
{
	return radix_tree_delete_item(&idr->idr_rt, id - idr->idr_base, nullptr);
}

void *idr_replace(struct idr *idr, void *ptr, unsigned long id)
{
	struct xarray_node *node = nullptr;
	void **slot = nullptr;

	id -= idr->idr_base;
	void *entry = __radix_tree_lookup(&idr->idr_rt, id, &node, &slot);
	// The tag separates an ID that holds null from a free one. It is left as it is, so the ID
	// stays allocated.
	if (!slot || radix_tree_tag_get(&idr->idr_rt, id, IDR_FREE))
		return ERR_PTR(-ENOENT);
	__radix_tree_replace(&idr->idr_rt, node, slot, ptr);
	return entry;
}

int idr_for_each(const struct idr *idr, int (*fn)(int id, void *p, void *data), void *data)
{
	struct radix_tree_chunk_iter iter;
	void **slot;
	unsigned int base = idr->idr_base;

	radix_tree_for_each_slot(slot, &idr->idr_rt, &iter, 0)
	{
		unsigned long id = iter.index + base;
		if (IDR_WARN_ONCE(id > IDR_INT_MAX))
			break;
		int ret = fn((int)id, rcu_dereference(*slot), data);
		if (ret)
			return ret;
	}
	return 0;
}

void *idr_get_next_ul(struct idr *idr, unsigned long *nextid)
{
	struct radix_tree_chunk_iter iter;
	void **slot;
	void *entry = nullptr;
	unsigned long base = idr->idr_base;
	unsigned long id = *nextid;

	id = id < base ? 0 : id - base;
	radix_tree_for_each_slot(slot, &idr->idr_rt, &iter, id)
	{
		entry = rcu_dereference(*slot);
		if (!entry)
			continue;
		if (!xa_is_internal(entry))
			break;
		// A value that looks internal but sits below the head and is no retry entry is a stored
		// pointer and ends the search. Otherwise the tree changed under the walk, which resumes at
		// the current index.
		if (slot != &idr->idr_rt.xa_head && !xa_is_retry(entry))
			break;
		slot = radix_tree_iter_retry(&iter);
	}
	// A null slot means the loop ran out; nextid then stays unchanged.
	if (!slot)
		return nullptr;

	*nextid = iter.index + base;
	return entry;
}

void *idr_get_next(struct idr *idr, int *nextid)
{
	unsigned long id = (unsigned long)*nextid;
	void *entry = idr_get_next_ul(idr, &id);

	if (IDR_WARN_ONCE(id > IDR_INT_MAX))
		return nullptr;
	*nextid = (int)id;
	return entry;
}

// ---------------------------------------------------------------------------
// IDA. Leaf i covers IDs 1024 i to 1024 i + 1023: a value entry while only
// its low 31 IDs are used, else a bitmap. Mark 0 on a leaf: not full.

int ida_alloc_range(struct ida *ida, unsigned int min, unsigned int max, gfp_t gfp)
{
	XA_CURSOR(xas, &ida->xa, min / IDA_BITMAP_BITS);
	unsigned int bit = min % IDA_BITMAP_BITS;
	unsigned long flags;
	struct ida_bitmap *bitmap, *alloc = nullptr;
	void *entry;

	if ((int)min < 0)
		return -ENOSPC;
	if ((int)max < 0)
		max = IDR_INT_MAX;

retry:
	xas_lock_irqsave(&xas, flags);
next:
	entry = xas_find_marked(&xas, max / IDA_BITMAP_BITS, XA_FREE_MARK);
	// The minimum restricts only the first leaf: 1030 is bit 6 of leaf 1, while leaf 2 is searched
	// from bit 0.
	if (xas.xa_index > min / IDA_BITMAP_BITS)
		bit = 0;
	if (xas.xa_index * IDA_BITMAP_BITS + bit > max)
		goto nospc;

	if (xa_is_value(entry)) {
		unsigned long tmp = xa_to_value(entry);

		if (bit < BITS_PER_XA_VALUE) {
			// With no free bit left this gives 31, from where the search goes on in the new
			// bitmap.
			bit = (unsigned int)find_next_zero_bit(&tmp, BITS_PER_XA_VALUE, bit);
			if (xas.xa_index * IDA_BITMAP_BITS + bit > max)
				goto nospc;
			if (bit < BITS_PER_XA_VALUE) {
				tmp |= 1UL << bit;
				xas_store(&xas, xa_mk_value(tmp));
				goto out;
			}
		}
		// The low IDs are used up: turn the leaf into a bitmap.
		bitmap = alloc;
		// The lock is held, so this attempt must not sleep; when it fails, the alloc label repeats
		// it with the caller's flags and the lock dropped.
		if (!bitmap)
			bitmap = (struct ida_bitmap *)kzalloc(sizeof(*bitmap), GFP_NOWAIT);
		if (!bitmap)
			goto alloc;
		alloc = nullptr;
		bitmap->bitmap[0] = tmp;
		xas_store(&xas, bitmap);
		if (xas_error(&xas)) {
			// Kept as the spare for the retry.
			bitmap->bitmap[0] = 0;
			alloc = bitmap;
			goto out;
		}
		entry = bitmap;
	}

	if (entry) {
		bitmap = (struct ida_bitmap *)entry;
		bit = (unsigned int)find_next_zero_bit(bitmap->bitmap, IDA_BITMAP_BITS, bit);
		if (xas.xa_index * IDA_BITMAP_BITS + bit > max)
			goto nospc;
		// Full from the minimum up, although bits below it are free: go to the next leaf.
		if (bit == IDA_BITMAP_BITS)
			goto next;
		__set_bit(bit, bitmap->bitmap);
		// A full leaf loses its mark, so later searches pass over it.
		if (bitmap_full(bitmap->bitmap, IDA_BITMAP_BITS))
			xas_clear_mark(&xas, XA_FREE_MARK);
	} else {
		if (bit < BITS_PER_XA_VALUE) {
			xas_store(&xas, xa_mk_value(1UL << bit));
		} else {
			bitmap = alloc;
			if (!bitmap)
				bitmap = (struct ida_bitmap *)kzalloc(sizeof(*bitmap), GFP_NOWAIT);
			if (!bitmap)
				goto alloc;
			alloc = nullptr;
			__set_bit(bit, bitmap->bitmap);
			xas_store(&xas, bitmap);
			if (xas_error(&xas)) {
				__clear_bit(bit, bitmap->bitmap);
				alloc = bitmap;
			}
		}
	}

out:
	xas_unlock_irqrestore(&xas, flags);
	// Nodes the store could not get are allocated with the lock dropped. Others may have changed
	// the array meanwhile, so the search begins again at min.
	if (xas_nomem(&xas, gfp)) {
		xas_set(&xas, min / IDA_BITMAP_BITS);
		bit = min % IDA_BITMAP_BITS;
		goto retry;
	}
	// A spare bitmap that did not become a leaf goes.
	kfree(alloc);
	if (xas_error(&xas))
		return xas_error(&xas);
	return (int)(xas.xa_index * IDA_BITMAP_BITS + bit);

alloc:
	xas_unlock_irqrestore(&xas, flags);
	alloc = (struct ida_bitmap *)kzalloc(sizeof(*bitmap), gfp);
	if (!alloc)
		return -ENOMEM;
	xas_set(&xas, min / IDA_BITMAP_BITS);
	bit = min % IDA_BITMAP_BITS;
	goto retry;

nospc:
	xas_unlock_irqrestore(&xas, flags);
	kfree(alloc);
	return -ENOSPC;
}

void ida_free(struct ida *ida, unsigned int id)
{
	XA_CURSOR(xas, &ida->xa, id / IDA_BITMAP_BITS);
	unsigned int bit = id % IDA_BITMAP_BITS;
	unsigned long flags;

	if ((int)id < 0)
		return;

	xas_lock_irqsave(&xas, flags);
	void *entry = xas_load(&xas);

	if (xa_is_value(entry)) {
		unsigned long v = xa_to_value(entry);
		if (bit >= BITS_PER_XA_VALUE || !(v & (1UL << bit)))
			goto err;
		v &= ~(1UL << bit);
		// A leaf without IDs is removed rather than kept as value 0.
		xas_store(&xas, v ? xa_mk_value(v) : nullptr);
	} else {
		struct ida_bitmap *bitmap = (struct ida_bitmap *)entry;
		if (!bitmap || !test_bit(bit, bitmap->bitmap))
			goto err;
		__clear_bit(bit, bitmap->bitmap);
		// The leaf has room again, whether or not it was full before.
		xas_set_mark(&xas, XA_FREE_MARK);
		if (bitmap_empty(bitmap->bitmap, IDA_BITMAP_BITS)) {
			// Out of the array before it is freed.
			xas_store(&xas, nullptr);
			kfree(bitmap);
		}
	}
	xas_unlock_irqrestore(&xas, flags);
	return;
err:
	xas_unlock_irqrestore(&xas, flags);
	warn_slowpath_fmt("lib/idr", __LINE__, TAINT_WARN, "ida_free called for id=%d which is not allocated.\n",
			  (int)id);
}

void ida_destroy(struct ida *ida)
{
	XA_CURSOR(xas, &ida->xa, 0);
	unsigned long flags;
	void *entry;

	xas_lock_irqsave(&xas, flags);
	xas_for_each(&xas, entry, ~0UL)
	{
		// Bitmaps are allocations of their own, value leaves are not. Afterwards the array is
		// empty.
		if (!xa_is_value(entry))
			kfree(entry);
		xas_store(&xas, nullptr);
	}
	xas_unlock_irqrestore(&xas, flags);
}

KERNEL_END
