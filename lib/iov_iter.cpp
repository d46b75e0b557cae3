// I/O iterators: set-up, movement, queries, copying and the pages under
// them. One walk serves every copy: it calls a user step for the user kinds
// and a kernel step for the others, stops at the first short step and
// advances the iterator by exactly the bytes done.
//
// An XArray iterator walks the folios of a page-indexed XArray (a file's
// page cache) under RCU; the caller keeps the folios from going away.
#include "morva/iov_iter.h"
#include "morva/uaccess.h"
#include "morva/mm_types_min.h"
#include "morva/bug.h"
#include "morva/panic.h"
#include "morva/slab.h"
#include "morva/string.h"
#include "morva/minmax.h"
#include "morva/err.h"
#include "morva/errno.h"
#include "morva/xarray.h"
#include "morva/rcupdate.h"

// Describes a run of bytes in user vectors, kernel vectors, page arrays, folio queues or an
// XArray, and moves through it. Set-up stores the kind, the direction and the remaining count;
// seg_offset is the position within the current segment, or from the start for a plain user buffer
// and an XArray. Copies, zeroing and the page getters consume from the front, keeping segment
// pointer, segment count, offset and count in step, and revert undoes that. Queries leave the
// iterator as it is. The import functions check user ranges before they build an iterator.
#define IOV_WARN() ::kernel::warn_slowpath_fmt("lib/iov_iter", __LINE__, TAINT_WARN, nullptr)
// A value entry where a folio should be: the caller's range is not backed.
#define IOV_XA_WARN() ::kernel::warn_slowpath_fmt("include/morva/iov_iter", __LINE__, TAINT_WARN, nullptr)
// Each use has a flag of its own, so one misuse does not hide another elsewhere.
#define IOV_WARN_ONCE()                          \
	do {                                     \
		static bool __warned;            \
		if (!__warned) {                 \
			__warned = true;         \
			IOV_WARN();              \
		}                                \
	} while (0)

KERNEL_BEGIN

CXX_BEGIN
namespace {

constexpr size_t PG = 4096;

inline size_t min3(size_t a, size_t b, size_t c) { return a < b ? (a < c ? a : c) : (b < c ? b : c); }
inline size_t min2(size_t a, size_t b) { return a < b ? a : b; }

inline const struct iovec *iter_iov(const struct iov_iter *i) { return i->__iov; }

// Must come before fields of one kind are set, because it zeroes the whole iterator. segs is read
// back through the pointer of the kind, such as ubuf or bvec. Any direction but 0 makes the
// iterator a source, to be copied from.
void iter_setup(struct iov_iter *i, u8 kind, unsigned int direction, void *segs, size_t count)
{
	memset(i, 0, sizeof(*i));
	i->kind = kind;
	i->is_source = direction != 0;
	i->segs = segs;
	i->count = count;
}

// Span in pages of [off, off + len) counted from a page boundary.
inline size_t span_pages(size_t off, size_t len) { return ((off % PG) + len + PG - 1) / PG; }

} // namespace
CXX_END

void iov_iter_init(struct iov_iter *i, unsigned int direction, const struct iovec *iov,
		   unsigned long nr_segs, size_t count)
{
	// A direction above 1 is reported, yet the iterator is set up as a source.
	if (direction > 1)
		IOV_WARN();
	iter_setup(i, ITER_KIND_IOVEC, direction, (void *)iov, count);
	i->nr_segs = nr_segs;
}

void iov_iter_kvec(struct iov_iter *i, unsigned int direction, const struct kvec *kvec,
		   unsigned long nr_segs, size_t count)
{
	if (direction > 1)
		IOV_WARN();
	iter_setup(i, ITER_KIND_KVEC, direction, (void *)kvec, count);
	i->nr_segs = nr_segs;
}

void iov_iter_bvec(struct iov_iter *i, unsigned int direction, const struct bio_vec *bvec,
		   unsigned long nr_segs, size_t count)
{
	if (direction > 1)
		IOV_WARN();
	iter_setup(i, ITER_KIND_BVEC, direction, (void *)bvec, count);
	i->nr_segs = nr_segs;
}

void iov_iter_folio_queue(struct iov_iter *i, unsigned int direction, const struct folio_queue *folioq,
			  unsigned int first_slot, unsigned int offset, size_t count)
{
	if (direction > 1)
		BUG();
	iter_setup(i, ITER_KIND_FOLIOQ, direction, (void *)folioq, count);
	// The slot is counted within the first queue segment and the offset within its folio.
	i->folio_slot = (u8)first_slot;
	i->seg_offset = offset;
}

void iov_iter_xarray(struct iov_iter *i, unsigned int direction, struct xarray *xarray, loff_t start,
		     size_t count)
{
	if (direction > 1)
		BUG();
	iter_setup(i, ITER_KIND_XARRAY, direction, xarray, count);
	// A byte position in the page-indexed array; seg_offset later counts from here and the start
	// itself stays fixed.
	i->xa_start = start;
}

void iov_iter_discard(struct iov_iter *i, unsigned int direction, size_t count)
{
	// Only a destination can be discarded: there would be no data to read.
	if (direction != 0)
		BUG();
	iter_setup(i, ITER_KIND_DISCARD, direction, nullptr, count);
}

// ---------------------------------------------------------------------------
// Movement.

CXX_BEGIN
namespace {

// iovec and kvec share their layout; bio_vec has its own.
inline size_t elem_len(const struct iovec *p) { return p->iov_len; }
inline size_t elem_len(const struct bio_vec *p) { return p->bv_len; }

// Moves over whole elements. Adding seg_offset first measures the distance from the start of the
// current one: at offset 30 of a 100-byte element, 90 more bytes make 120, so one element is
// passed and 20 is the new offset. Reaching an element's exact end moves on to the next, and empty
// elements met on the way are passed too.
template <typename E> void advance_array(struct iov_iter *i, const E *p, size_t size)
{
	i->count -= size;
	size += i->seg_offset;
	unsigned long n = 0;
	while (n < i->nr_segs && size >= elem_len(p)) {
		size -= elem_len(p);
		p++;
		n++;
	}
	i->segs = (void *)p;
	i->nr_segs -= n;
	i->seg_offset = size;
}

// A slot of FOLIOQ_NR_SLOTS can mean the end of a full segment that had no successor at that time;
// one linked since then is entered first.
void advance_folioq(struct iov_iter *i, size_t size)
{
	const struct folio_queue *q = i->folioq;
	unsigned slot = i->folio_slot;
	i->count -= size;
	if (slot >= FOLIOQ_NR_SLOTS && q->next) {
		q = q->next;
		slot = 0;
	}
	size += i->seg_offset;
	while (slot < FOLIOQ_NR_SLOTS) {
		size_t fsize = folioq_folio_size(q, slot);
		if (size < fsize)
			break;
		size -= fsize;
		slot++;
		if (slot == FOLIOQ_NR_SLOTS && q->next) {
			q = q->next;
			slot = 0;
		}
		// Stops at a folio boundary before the size of the next slot is read, which may not be
		// filled yet.
		if (!size)
			break;
	}
	i->folioq = q;
	i->folio_slot = (u8)slot;
	i->seg_offset = size;
}

} // namespace
CXX_END

void iov_iter_advance(struct iov_iter *i, size_t size)
{
	if (size > i->count)
		size = i->count;
	switch (i->kind) {
	case ITER_KIND_UBUF:
	case ITER_KIND_XARRAY:
		i->seg_offset += size;
		i->count -= size;
		break;
	case ITER_KIND_IOVEC:
	case ITER_KIND_KVEC:
		if (i->count)
			advance_array(i, iter_iov(i), size);
		break;
	case ITER_KIND_BVEC:
		if (i->count)
			advance_array(i, i->bvec, size);
		break;
	case ITER_KIND_FOLIOQ:
		if (i->count)
			advance_folioq(i, size);
		break;
	case ITER_KIND_DISCARD:
		i->count -= size;
		break;
	}
}

// Takes back at most what was advanced before, since the steps backwards rely on earlier elements
// being there. With elements of 100 and 50 bytes and offset 20 in the second, unrolling 50 leaves
// 30 to take from the first, so its offset becomes 70.
void iov_iter_revert(struct iov_iter *i, size_t unroll)
{
	if (!unroll)
		return;
	if (unroll > MAX_IO_COUNT) {
		IOV_WARN();
		return;
	}
	i->count += unroll;
	if (i->kind == ITER_KIND_DISCARD)
		return;
	if (unroll <= i->seg_offset) {
		i->seg_offset -= unroll;
		return;
	}
	unroll -= i->seg_offset;
	switch (i->kind) {
	case ITER_KIND_UBUF:
	case ITER_KIND_XARRAY:
		// Before the start of the range: memory the caller may not own.
		BUG();
	case ITER_KIND_IOVEC:
	case ITER_KIND_KVEC: {
		const struct iovec *p = iter_iov(i);
		for (;;) {
			p--;
			i->nr_segs++;
			if (unroll <= p->iov_len) {
				i->seg_offset = p->iov_len - unroll;
				break;
			}
			unroll -= p->iov_len;
		}
		i->__iov = p;
		break;
	}
	case ITER_KIND_BVEC: {
		const struct bio_vec *p = i->bvec;
		for (;;) {
			p--;
			i->nr_segs++;
			if (unroll <= p->bv_len) {
				i->seg_offset = p->bv_len - unroll;
				break;
			}
			unroll -= p->bv_len;
		}
		i->bvec = p;
		break;
	}
	case ITER_KIND_FOLIOQ: {
		const struct folio_queue *q = i->folioq;
		unsigned slot = i->folio_slot;
		i->seg_offset = 0;
		for (;;) {
			if (slot > 0) {
				slot--;
			} else {
				// Before the first slot lies the last slot of the previous segment, which must
				// still be linked.
				q = q->prev;
				slot = FOLIOQ_NR_SLOTS - 1;
			}
			size_t fsize = folioq_folio_size(q, slot);
			if (unroll <= fsize) {
				i->seg_offset = fsize - unroll;
				break;
			}
			unroll -= fsize;
		}
		i->folioq = q;
		i->folio_slot = (u8)slot;
		break;
	}
	}
}

// Returns to a saved position. The difference of the segment counts says how many elements were
// passed: saved with 5 and now at 3, the pointer goes back by 2. That is why nr_segs is
// overwritten last.
void iov_iter_restore(struct iov_iter *i, struct iov_iter_saved *state)
{
	if (i->kind != ITER_KIND_UBUF && i->kind != ITER_KIND_IOVEC && i->kind != ITER_KIND_BVEC) {
		IOV_WARN_ONCE();
		// A kernel vector is reported but still restored, as it works like an iovec; the other
		// kinds reported here are left alone.
		if (i->kind != ITER_KIND_KVEC)
			return;
	}
	i->seg_offset = state->seg_offset;
	i->count = state->count;
	if (i->kind == ITER_KIND_UBUF)
		return;
	if (i->kind == ITER_KIND_BVEC)
		i->bvec -= state->nr_segs - i->nr_segs;
	else
		i->__iov -= state->nr_segs - i->nr_segs;
	i->nr_segs = state->nr_segs;
}

// ---------------------------------------------------------------------------
// Queries.

size_t iov_iter_single_seg_count(const struct iov_iter *i)
{
	// For a vector iterator with more than one segment the answer is the rest of the current one,
	// cut to the count.
	if (i->nr_segs > 1) {
		if (i->kind == ITER_KIND_IOVEC || i->kind == ITER_KIND_KVEC)
			return min2(i->count, iter_iov(i)->iov_len - i->seg_offset);
		if (i->kind == ITER_KIND_BVEC)
			return min2(i->count, i->bvec->bv_len - i->seg_offset);
	}
	if (i->kind == ITER_KIND_FOLIOQ && i->count)
		return min2(folioq_folio_size(i->folioq, i->folio_slot), i->count);
	return i->count;
}

// ORs start addresses and lengths, so a low bit set in any of them is set in the result: start
// 0x1000 with length 0x200 gives 0x1200, a multiple of 512 but not of 1024.
unsigned long iov_iter_alignment(const struct iov_iter *i)
{
	switch (i->kind) {
	case ITER_KIND_UBUF:
		if (!i->count)
			return 0;
		return ((unsigned long)i->ubuf + i->seg_offset) | i->count;
	case ITER_KIND_IOVEC:
	case ITER_KIND_KVEC: {
		unsigned long res = 0;
		size_t size = i->count, skip = i->seg_offset;
		for (const struct iovec *p = iter_iov(i); size; p++, skip = 0) {
			size_t len = p->iov_len - skip;
			if (!len)
				continue;
			len = min2(len, size);
			res |= ((unsigned long)p->iov_base + skip) | len;
			size -= len;
		}
		return res;
	}
	case ITER_KIND_BVEC: {
		unsigned long res = 0;
		size_t size = i->count, skip = i->seg_offset;
		for (const struct bio_vec *p = i->bvec; size; p++, skip = 0) {
			size_t len = min2(p->bv_len - skip, size);
			res |= (p->bv_offset + skip) | len;
			size -= len;
		}
		return res;
	}
	case ITER_KIND_FOLIOQ:
		return i->seg_offset | i->count;
	case ITER_KIND_XARRAY:
		return (unsigned long)(i->xa_start + i->seg_offset) | i->count;
	}
	return 0;
}

// A mask of 511 asks for 512-byte alignment. The first piece that breaks either rule decides. The
// length tested is what will be used of an element, so the last one may be cut by count.
bool iov_iter_is_aligned(const struct iov_iter *i, unsigned addr_mask, unsigned len_mask)
{
	switch (i->kind) {
	case ITER_KIND_UBUF:
		if (i->count & len_mask)
			return false;
		return !(((unsigned long)i->ubuf + i->seg_offset) & addr_mask);
	case ITER_KIND_IOVEC:
	case ITER_KIND_KVEC:
	case ITER_KIND_BVEC: {
		size_t size = i->count, skip = i->seg_offset;
		if (!size)
			return true;
		for (unsigned long n = 0;; n++, skip = 0) {
			size_t elen;
			unsigned long start;
			if (i->kind == ITER_KIND_BVEC) {
				elen = i->bvec[n].bv_len;
				start = i->bvec[n].bv_offset + skip;
			} else {
				elen = iter_iov(i)[n].iov_len;
				start = (unsigned long)iter_iov(i)[n].iov_base + skip;
			}
			size_t len = min2(elen - skip, size);
			if ((len & len_mask) || (start & addr_mask))
				return false;
			if (len == size)
				return true;
			size -= len;
		}
	}
	case ITER_KIND_XARRAY:
		if (i->count & len_mask)
			return false;
		return !((i->xa_start + i->seg_offset) & addr_mask);
	case ITER_KIND_FOLIOQ:
		if (i->count & len_mask)
			return false;
		return !(i->seg_offset & addr_mask);
	}
	return true;
}

// Looks only at the joints between vectors: the end of one and the start of the next are ORed.
// Vectors at 0x1000 and 0x3000, the first 0x1000 long, give 0x2000 | 0x3000 = 0x3000, so both
// sides of the gap are page-aligned. The start of the first and the end of the last do not count.
unsigned long iov_iter_gap_alignment(const struct iov_iter *i)
{
	if (i->kind == ITER_KIND_UBUF)
		return 0;
	if (i->kind != ITER_KIND_IOVEC) {
		// Not defined for other kinds; all bits set reads as no alignment at all.
		IOV_WARN();
		return ~0UL;
	}
	unsigned long res = 0, prev_end = 0;
	size_t size = i->count;
	for (unsigned long k = 0; k < i->nr_segs; k++) {
		const struct iovec *p = iter_iov(i) + k;
		if (!p->iov_len)
			continue;
		if (prev_end)
			res |= (unsigned long)p->iov_base | prev_end;
		prev_end = (unsigned long)p->iov_base + p->iov_len;
		if (p->iov_len >= size)
			return res;
		size -= p->iov_len;
	}
	return res;
}

int iov_iter_npages(const struct iov_iter *i, int maxpages)
{
	if (!i->count || maxpages <= 0)
		return 0;
	size_t max = (size_t)maxpages;
	switch (i->kind) {
	case ITER_KIND_UBUF:
		// A range can touch one page more than its size suggests: offset 4000 with 200 bytes spans
		// (4000 + 200 + 4095) / 4096 = 2 pages.
		return (int)min2(span_pages((unsigned long)i->ubuf + i->seg_offset, i->count), max);
	case ITER_KIND_IOVEC:
	case ITER_KIND_KVEC: {
		size_t npages = 0, size = i->count, skip = i->seg_offset;
		for (const struct iovec *p = iter_iov(i); size; p++, skip = 0) {
			size_t len = min2(p->iov_len - skip, size);
			if (!len)
				continue;
			size -= len;
			// Pages are counted per vector, so a page shared by two vectors counts twice.
			npages += span_pages((unsigned long)p->iov_base + skip, len);
			if (npages >= max)
				return maxpages;
		}
		return (int)npages;
	}
	case ITER_KIND_BVEC: {
		size_t npages = 0, size = i->count, skip = i->seg_offset;
		for (const struct bio_vec *p = i->bvec; size; p++, skip = 0) {
			size_t off = p->bv_offset + skip;
			size_t len = min2(p->bv_len - skip, size);
			size -= len;
			npages += span_pages(off, len);
			if (npages >= max)
				return maxpages;
		}
		return (int)npages;
	}
	case ITER_KIND_FOLIOQ:
		return (int)min2(span_pages(i->seg_offset, i->count), max);
	case ITER_KIND_XARRAY:
		return (int)min2(span_pages((size_t)((i->xa_start + i->seg_offset) % PG), i->count), max);
	}
	return 0;
}

CXX_BEGIN
namespace {

// Returns how many of size bytes could not be made accessible, 0 meaning success. Bytes beyond
// count are included: size 300 with count 200 gives 100 even when the accesses work. Other kinds
// do not hold user addresses and need no fault, so they return 0.
template <typename F> size_t fault_in_iter(const struct iov_iter *i, size_t size, F fault_in)
{
	size_t n = min2(size, i->count);
	if (i->kind == ITER_KIND_UBUF)
		return size - n + fault_in((const char __user *)i->ubuf + i->seg_offset, n);
	if (i->kind != ITER_KIND_IOVEC)
		return 0;
	size_t skip = i->seg_offset;
	for (const struct iovec *p = iter_iov(i); n; p++, skip = 0) {
		size_t len = min2(n, p->iov_len - skip);
		if (!len)
			continue;
		size_t left = fault_in((const char __user *)p->iov_base + skip, len);
		n -= len - left;
		if (left)
			return size - min2(size, i->count) + n;
	}
	return size - min2(size, i->count);
}

} // namespace
CXX_END

size_t fault_in_iov_iter_readable(const struct iov_iter *i, size_t size)
{
	return fault_in_iter(i, size, fault_in_readable);
}

size_t fault_in_iov_iter_writeable(const struct iov_iter *i, size_t size)
{
	return fault_in_iter(i, size, fault_in_safe_writeable);
}

// Copies the array of vectors, not the memory they describe, so the copy can be moved on its own.
// The caller frees the returned array. Null means either that the allocation failed or that the
// kind has no array, so the caller has to tell these apart by kind.
const void *dup_iter(struct iov_iter *new_iter, struct iov_iter *old, gfp_t flags)
{
	*new_iter = *old;
	if (old->kind == ITER_KIND_BVEC)
		return new_iter->bvec = (const struct bio_vec *)kmemdup_noprof(
			       old->bvec, old->nr_segs * sizeof(struct bio_vec), flags);
	if (old->kind == ITER_KIND_IOVEC || old->kind == ITER_KIND_KVEC)
		return new_iter->__iov = (const struct iovec *)kmemdup_noprof(
			       old->__iov, old->nr_segs * sizeof(struct iovec), flags);
	return nullptr;
}

// ---------------------------------------------------------------------------
// The walk. Steps take (address, progress, length) and return the bytes of
// length they could not do.

CXX_BEGIN
namespace {

// ustep sees user addresses and kstep kernel ones. progress is the number of bytes done before the
// step, which lets a step find its place in the flat buffer. The result may be less than bytes:
// count cuts it, and so does a step that reports bytes left. The iterator moves by the result, so
// a caller can go on from there.
template <typename UStep, typename KStep> size_t iterate(struct iov_iter *i, size_t bytes, UStep ustep, KStep kstep)
{
	size_t n = min2(bytes, i->count);
	if (!n)
		return 0;

	switch (i->kind) {
	case ITER_KIND_UBUF: {
		size_t left = ustep((char __user *)i->ubuf + i->seg_offset, 0, n);
		size_t done = n - left;
		i->seg_offset += done;
		i->count -= done;
		return done;
	}
	case ITER_KIND_IOVEC:
	case ITER_KIND_KVEC: {
		const bool user = i->kind == ITER_KIND_IOVEC;
		const struct iovec *p = iter_iov(i);
		const struct iovec *end = p + i->nr_segs;
		size_t skip = i->seg_offset, progress = 0, remain = n;
		while (p < end) {
			size_t len = min2(p->iov_len - skip, remain);
			if (len) {
				char *base = (char *)p->iov_base + skip;
				size_t left = user ? ustep(base, progress, len) : kstep(base, progress, len);
				progress += len - left;
				skip += len - left;
				remain -= len - left;
				// Still inside this vector, either because the step fell short or because the
				// request ended here. A vector that is used up moves p on, even when nothing
				// remains, so the iterator rests at the start of the next.
				if (skip < p->iov_len)
					break;
			}
			p++;
			skip = 0;
			if (!remain)
				break;
		}
		i->nr_segs -= p - iter_iov(i);
		i->__iov = p;
		i->seg_offset = skip;
		i->count -= progress;
		return progress;
	}
	case ITER_KIND_BVEC: {
		const struct bio_vec *p = i->bvec;
		const struct bio_vec *end = p + i->nr_segs;
		size_t skip = i->seg_offset, progress = 0, remain = n;
		while (remain && p < end) {
			size_t pos = p->bv_offset + skip;
			// A bio_vec may cover several pages but only one is mapped at a time, so a piece ends
			// at the page's end: position 5000 is byte 904 of page 1, with 3192 bytes left in it.
			size_t len = min3(p->bv_len - skip, remain, PG - pos % PG);
			char *base = (char *)kmap_local_page(nth_page(p->bv_page, pos / PG));
			// The result is not used: the kernel steps passed to this walk return 0.
			kstep(base + pos % PG, progress, len);
			kunmap_local(base);
			progress += len;
			remain -= len;
			skip += len;
			if (skip == p->bv_len) {
				p++;
				skip = 0;
			}
		}
		i->nr_segs -= p - i->bvec;
		i->bvec = p;
		i->seg_offset = skip;
		i->count -= progress;
		return progress;
	}
	case ITER_KIND_FOLIOQ: {
		const struct folio_queue *q = i->folioq;
		unsigned slot = i->folio_slot;
		size_t skip = i->seg_offset, progress = 0, remain = n;
		// The last walk may have ended behind a full segment before the next was linked.
		if (slot == FOLIOQ_NR_SLOTS && q->next) {
			q = q->next;
			slot = 0;
		}
		while (remain && slot < FOLIOQ_NR_SLOTS) {
			struct folio *folio = q->folios[slot];
			if (!folio)
				break;
			size_t fsize = folioq_folio_size(q, slot);
			if (skip < fsize) {
				size_t len = min3(remain, PG - skip % PG, fsize - skip);
				char *base = (char *)kmap_local_page(folio_page(folio, skip / PG));
				kstep(base + skip % PG, progress, len);
				kunmap_local(base);
				progress += len;
				remain -= len;
				skip += len;
			}
			if (skip >= fsize) {
				skip = 0;
				slot++;
				if (slot == FOLIOQ_NR_SLOTS && q->next) {
					q = q->next;
					slot = 0;
				}
			}
		}
		i->folioq = q;
		i->folio_slot = (u8)slot;
		i->seg_offset = skip;
		i->count -= progress;
		return progress;
	}
	case ITER_KIND_DISCARD:
		i->count -= n;
		return n;
	case ITER_KIND_XARRAY: {
		u64 pos = (u64)i->xa_start + i->seg_offset;
		size_t progress = 0, remain = n;
		XA_CURSOR(xas, i->xarray, (unsigned long)(pos / PG));
		// Held for the whole walk, because the folios are found through the array without taking
		// references; the kernel step must not sleep.
		rcu_read_guard rcu;
		for (void *entry = xas_find(&xas, ~0UL); entry; entry = xas_find(&xas, ~0UL)) {
			if (xas_retry(&xas, entry))
				continue;
			if (xa_is_value(entry)) {
				IOV_XA_WARN();
				break;
			}
			// A hole before this folio: its bytes belong further on, so
			// the copy ends here instead of shifting them forward.
			if (xas.xa_index > (unsigned long)((pos + progress) / PG))
				break;
			struct folio *folio = (struct folio *)entry;
			size_t fsize = folio_size(folio);
			// Folios have a power-of-two size and start at a multiple of it. With 16 KiB, position
			// 0x5100 gives 0x1100: page 1 of the folio, byte 0x100.
			size_t offset = (size_t)((pos + progress) & (fsize - 1));
			size_t len = min2(fsize - offset, remain);
			size_t left = 0;
			while (len) {
				char *base = (char *)kmap_local_page(folio_page(folio, offset / PG));
				size_t piece = min2(len, PG - offset % PG);
				left = kstep(base + offset % PG, progress, piece);
				kunmap_local(base);
				progress += piece - left;
				remain -= piece - left;
				if (left)
					break;
				offset += piece;
				len -= piece;
			}
			if (left || !remain)
				break;
		}
		i->seg_offset += progress;
		i->count -= progress;
		return progress;
	}
	}
	return 0;
}

// A range outside user space copies nothing and reports all bytes as left, which ends the walk
// there.
size_t to_user_step(void __user *seg, const char *from, size_t len)
{
	if (!user_range_ok(seg, len))
		return len;
	return arm_copy_to_user(seg, from, len);
}

size_t from_user_step(char *to, const void __user *seg, size_t len)
{
	if (!user_range_ok(seg, len))
		return len;
	// User access is enabled for this one copy and then returned to its earlier state.
	unsigned int ua = uaccess_save_and_enable();
	size_t left = arm_copy_from_user(to, seg, len);
	uaccess_restore(ua);
	return left;
}

// The buffer is flat while the iterator is in pieces, so progress is added to the buffer side in
// both steps.
size_t copy_from_iter_walk(void *addr, size_t bytes, struct iov_iter *i)
{
	char *to = (char *)addr;
	return iterate(
		i, bytes, [to](void __user *seg, size_t progress, size_t len) { return from_user_step(to + progress, seg, len); },
		[to](void *seg, size_t progress, size_t len) -> size_t {
			memcpy(to + progress, seg, len);
			return 0;
		});
}

size_t copy_to_iter_walk(const void *addr, size_t bytes, struct iov_iter *i)
{
	const char *from = (const char *)addr;
	return iterate(
		i, bytes, [from](void __user *seg, size_t progress, size_t len) { return to_user_step(seg, from + progress, len); },
		[from](void *seg, size_t progress, size_t len) -> size_t {
			memcpy(seg, from + progress, len);
			return 0;
		});
}

} // namespace
CXX_END

size_t _copy_to_iter(const void *addr, size_t bytes, struct iov_iter *i)
{
	// A source iterator describes data to read, so writing to it is refused with nothing moved.
	if (i->is_source) {
		IOV_WARN_ONCE();
		return 0;
	}
	return copy_to_iter_walk(addr, bytes, i);
}

size_t _copy_from_iter(void *addr, size_t bytes, struct iov_iter *i)
{
	if (!i->is_source) {
		IOV_WARN_ONCE();
		return 0;
	}
	return copy_from_iter_walk(addr, bytes, i);
}

size_t _copy_from_iter_nocache(void *addr, size_t bytes, struct iov_iter *i)
{
	if (!i->is_source) {
		IOV_WARN_ONCE();
		return 0;
	}
	return copy_from_iter_walk(addr, bytes, i);
}

size_t iov_iter_zero(size_t bytes, struct iov_iter *i)
{
	return iterate(
		i, bytes,
		[](void __user *seg, size_t, size_t len) -> size_t {
			if (!user_range_ok(seg, len))
				return len;
			unsigned int ua = uaccess_save_and_enable();
			size_t left = arm_clear_user(seg, len);
			uaccess_restore(ua);
			return left;
		},
		[](void *seg, size_t, size_t len) -> size_t {
			memset(seg, 0, len);
			return 0;
		});
}

// ---------------------------------------------------------------------------
// Page runs.

CXX_BEGIN
namespace {

// The common case lies within one page. Otherwise the end is measured from the start of the folio
// and must stay in it: page 2 of a 16 KiB folio, offset 100 and 5000 bytes end at 8192 + 5100 =
// 13292, which fits. Comparing the sums with offset and n catches a wrap.
bool page_range_sane(struct page *page, size_t offset, size_t n)
{
	size_t end = offset + n;
	if (end >= offset && end <= PG)
		return true;
	struct folio *folio = page_folio(page);
	size_t v = end + folio_page_idx(folio, page) * PG;
	if (end >= offset && n <= v && v <= folio_size(folio))
		return true;
	IOV_WARN();
	return false;
}

// Feeds the range to copy one mapped page at a time. copy advances the iterator itself, so a short
// result is followed by another try at the next byte, and only a result of 0 or the end of the
// range stops the loop.
template <typename F> size_t page_loop(struct page *page, size_t offset, size_t bytes, F copy)
{
	page = nth_page(page, offset / PG);
	offset %= PG;
	size_t res = 0;
	for (;;) {
		char *kaddr = (char *)kmap_local_page(page);
		size_t n = copy(kaddr + offset, min2(bytes, PG - offset));
		kunmap_local(kaddr);
		res += n;
		bytes -= n;
		if (!bytes || !n)
			break;
		offset += n;
		if (offset == PG) {
			page = nth_page(page, 1);
			offset = 0;
		}
	}
	return res;
}

} // namespace
CXX_END

size_t copy_page_to_iter(struct page *page, size_t offset, size_t bytes, struct iov_iter *i)
{
	if (!page_range_sane(page, offset, bytes))
		return 0;
	if (i->is_source) {
		IOV_WARN_ONCE();
		return 0;
	}
	return page_loop(page, offset, bytes, [i](char *kaddr, size_t n) { return copy_to_iter_walk(kaddr, n, i); });
}

size_t copy_page_from_iter(struct page *page, size_t offset, size_t bytes, struct iov_iter *i)
{
	if (!page_range_sane(page, offset, bytes))
		return 0;
	// _copy_from_iter checks the direction, so no test is needed here.
	return page_loop(page, offset, bytes, [i](char *kaddr, size_t n) { return _copy_from_iter(kaddr, n, i); });
}

size_t copy_page_to_iter_nofault(struct page *page, unsigned offset, size_t bytes, struct iov_iter *i)
{
	if (!page_range_sane(page, offset, bytes))
		return 0;
	if (i->is_source) {
		IOV_WARN_ONCE();
		return 0;
	}
	return page_loop(page, offset, bytes, [i](char *kaddr, size_t n) {
		n = min2(n, i->count);
		return iterate(
			i, n,
			[kaddr](void __user *seg, size_t progress, size_t len) -> size_t {
				// Never waits for a fault: a copy that needs one does nothing.
				return copy_to_user_nofault(seg, kaddr + progress, len) < 0 ? len : 0;
			},
			[kaddr](void *seg, size_t progress, size_t len) -> size_t {
				memcpy(seg, kaddr + progress, len);
				return 0;
			});
	});
}

size_t copy_page_from_iter_atomic(struct page *page, size_t offset, size_t bytes, struct iov_iter *i)
{
	// Highmem pages are mapped singly, so the copy goes page by page. Lowmem has one continuous
	// mapping and takes a single pass over the whole range.
	bool highmem = PageHighMem(page);
	if (!page_range_sane(page, offset, bytes))
		return 0;
	if (!i->is_source) {
		IOV_WARN_ONCE();
		return 0;
	}
	size_t copied = 0, n;
	do {
		char *p;
		n = bytes - copied;
		if (highmem) {
			page = nth_page(page, offset / PG);
			offset %= PG;
			n = min2(n, PG - offset);
		}
		// With faults disabled, a user page that is not resident makes the copy fall short instead
		// of sleeping; the caller sees the smaller total and has to fault the page in.
		pagefault_disable();
		p = (char *)kmap_local_page(page) + offset;
		n = min2(n, i->count);
		if (n)
			n = copy_from_iter_walk(p, n, i);
		kunmap_local(p);
		pagefault_enable();
		copied += n;
		offset += n;
	} while (highmem && copied != bytes && n > 0);
	return copied;
}

// ---------------------------------------------------------------------------
// User buffers and vectors.

#define UIO_WARN() ::kernel::warn_slowpath_fmt("include/morva/uio", __LINE__, TAINT_WARN, nullptr)

CXX_BEGIN
namespace {

void setup_ubuf(struct iov_iter *i, int direction, void __user *buf, size_t len)
{
	if ((unsigned)direction > 1)
		UIO_WARN();
	iter_setup(i, ITER_KIND_UBUF, direction, buf, len);
	i->nr_segs = 1;
}

inline int get_user_word(const void __user *p, u32 *w)
{
	unsigned int ua = uaccess_save_and_enable();
	int err = __get_user_4(p, USER_ADDR_LIMIT, w);
	uaccess_restore(ua);
	return err;
}

// Length first, then base; a negative length is refused.
int copy_iovec_from_user(struct iovec *iov, const struct iovec __user *uvec, unsigned long nr, bool compat)
{
	// A user vector takes 8 bytes: base at 0, length at 4. The array must lie below USER_ADDR_END;
	// testing nr against the limit divided by 8 first keeps 8 * nr from wrapping.
	unsigned long a = (unsigned long)uvec;
	if ((!compat && !nr) || nr > (USER_ADDR_END / 8) || a > USER_ADDR_END - 8 * nr)
		return -EFAULT;
	for (unsigned long k = 0; k < nr; k++) {
		u32 len, base;
		if (get_user_word((const char __user *)uvec + 8 * k + 4, &len))
			return -EFAULT;
		if (get_user_word((const char __user *)uvec + 8 * k, &base))
			return -EFAULT;
		if ((s32)len < 0)
			return -EINVAL;
		iov[k].iov_base = (void __user *)(unsigned long)base;
		iov[k].iov_len = len;
	}
	return 0;
}

} // namespace
CXX_END

int import_ubuf(int direction, void __user *buf, size_t len, struct iov_iter *i)
{
	// Cut first, so that only the bytes that will be used must be user memory.
	if (len > MAX_IO_COUNT)
		len = MAX_IO_COUNT;
	if (!user_range_ok(buf, len))
		return -EFAULT;
	setup_ubuf(i, direction, buf, len);
	return 0;
}

// Returns the vectors in fast_iov when they fit, else in a new array the caller frees. Comparing
// the result with fast_iov tells which; an error pointer means nothing is left allocated.
struct iovec *iovec_from_user(const struct iovec __user *uvec, unsigned long nr_segs, unsigned long fast_segs,
			      struct iovec *fast_iov, bool compat)
{
	struct iovec *iov = fast_iov;
	if (!nr_segs)
		return iov;
	if (nr_segs > MAX_IOVEC_COUNT)
		return ERR_PTR(-EINVAL);
	if (nr_segs > fast_segs) {
		// At 8 bytes each, 2^29 vectors would take 2^32 bytes and wrap a 32-bit size.
		if (nr_segs >= (1ul << 29))
			return ERR_PTR(-ENOMEM);
		iov = (struct iovec *)__kmalloc_noprof(nr_segs * sizeof(struct iovec), GFP_KERNEL);
		if (!iov)
			return ERR_PTR(-ENOMEM);
	}
	int ret = copy_iovec_from_user(iov, uvec, nr_segs, compat);
	if (ret) {
		if (iov != fast_iov)
			kfree(iov);
		return ERR_PTR(ret);
	}
	return iov;
}

// iovp goes in as the caller's fixed array. It comes out null when there is nothing to free,
// including on errors, and otherwise as the allocated array, so the caller can kfree it
// unconditionally. The result is the total byte count or a negative error.
ssize_t __import_iovec(int direction, const struct iovec __user *uvec, unsigned nr_segs, unsigned fast_segs,
		       struct iovec **iovp, struct iov_iter *i, bool compat)
{
	struct iovec *fast = *iovp;
	// One vector needs no array: it becomes a plain user buffer.
	if (nr_segs == 1) {
		*iovp = nullptr;
		int ret = copy_iovec_from_user(fast, uvec, 1, compat);
		if (ret)
			return ret;
		size_t len = min2(fast->iov_len, MAX_IO_COUNT);
		if (!user_range_ok(fast->iov_base, len))
			return -EFAULT;
		setup_ubuf(i, direction, fast->iov_base, len);
		return len;
	}
	if (nr_segs > MAX_IOVEC_COUNT) {
		*iovp = nullptr;
		return -EINVAL;
	}
	if (!nr_segs) {
		iov_iter_init(i, direction, fast, 0, 0);
		*iovp = nullptr;
		return 0;
	}
	struct iovec *iov = iovec_from_user(uvec, nr_segs, fast_segs, fast, compat);
	if (IS_ERR(iov)) {
		*iovp = nullptr;
		return PTR_ERR(iov);
	}
	size_t total = 0;
	for (unsigned k = 0; k < nr_segs; k++) {
		size_t len = iov[k].iov_len;
		if (!user_range_ok(iov[k].iov_base, len)) {
			if (iov != fast)
				kfree(iov);
			*iovp = nullptr;
			return -EFAULT;
		}
		// The total stops at MAX_IO_COUNT; the vector that crosses it is shortened and later ones
		// get length 0.
		if (len > MAX_IO_COUNT - total) {
			len = MAX_IO_COUNT - total;
			iov[k].iov_len = len;
		}
		total += len;
	}
	iov_iter_init(i, direction, iov, nr_segs, total);
	*iovp = iov == fast ? nullptr : iov;
	return total;
}

ssize_t import_iovec(int direction, const struct iovec __user *uvec, unsigned nr_segs, unsigned fast_segs,
		     struct iovec **iovp, struct iov_iter *i)
{
	return __import_iovec(direction, uvec, nr_segs, fast_segs, iovp, i, false);
}

// ---------------------------------------------------------------------------
// The pages under an iterator.

// Out of line, so that its bug record keeps only itself in the image and
// not the page paths around it.
[[noreturn]] static __noinline void pages_bug(void) { BUG(); }

CXX_BEGIN
namespace {

// Pages needed for size bytes beginning start bytes into a page, capped at maxpages: 5000 bytes
// from 100 need (5100 + 4095) / 4096 = 2. A null *res gets an array of that length, which then
// belongs to the caller; otherwise the given array is used. 0 is a failure, which the callers turn
// into -ENOMEM.
size_t want_pages_array(struct page ***res, size_t size, size_t start, unsigned int maxpages)
{
	size_t n = min2((size + start + PG - 1) / PG, maxpages);
	if (!n) {
		IOV_WARN();
		return 0;
	}
	if (!*res) {
		*res = (struct page **)__kvmalloc_node_noprof(n * sizeof(struct page *), GFP_KERNEL, NUMA_NO_NODE);
		if (!*res)
			return 0;
	}
	return n;
}

// Data copied into the iterator's memory writes to its pages, so a destination needs write access.
inline unsigned int gup_flags(const struct iov_iter *i)
{
	unsigned int f = 0;
	if (!i->is_source)
		f |= FOLL_WRITE;
	if (i->nofault)
		f |= FOLL_NOFAULT;
	return f;
}

// The user address of the next bytes and how many of them one lookup may
// cover (never past the current vector).
unsigned long first_user_addr(const struct iov_iter *i, size_t *size)
{
	if (i->kind == ITER_KIND_UBUF)
		return (unsigned long)i->ubuf + i->seg_offset;
	size_t skip = i->seg_offset;
	for (unsigned long k = 0; k < i->nr_segs; k++, skip = 0) {
		const struct iovec *p = iter_iov(i) + k;
		size_t len = p->iov_len - skip;
		if (len) {
			*size = min2(*size, len);
			return (unsigned long)p->iov_base + skip;
		}
	}
	// A non-zero count with no bytes left in the vectors.
	pages_bug();
}

// lookup either takes references or pins, and may get fewer pages than asked. The iterator moves
// only by what was got: 2 pages from offset 100 give at most 8192 - 100 = 8092 bytes. An error or
// 0 leaves it in place, though the page array may have been allocated already.
template <typename Lookup>
ssize_t user_pages(struct iov_iter *i, struct page ***pages, size_t maxsize, unsigned maxpages, size_t *start,
		   unsigned int flags, Lookup lookup)
{
	unsigned long addr = first_user_addr(i, &maxsize);
	*start = addr % PG;
	size_t n = want_pages_array(pages, maxsize, *start, maxpages);
	if (!n)
		return -ENOMEM;
	int res = lookup(addr & ~(PG - 1), (int)n, flags, *pages);
	if (res <= 0)
		return res;
	size_t got = min2((size_t)res * PG - *start, maxsize);
	iov_iter_advance(i, got);
	return got;
}

// Stays within the current bio_vec, whose pages follow each other, so no lookup is needed. With
// ref set each page adds a reference to its folio that the caller has to drop.
ssize_t bvec_pages(struct iov_iter *i, struct page ***pages, size_t maxsize, unsigned maxpages, size_t *start,
		   bool ref)
{
	const struct bio_vec *bv = i->bvec;
	size_t p = bv->bv_offset + i->seg_offset;
	struct page *first = nth_page(bv->bv_page, p / PG);
	*start = p % PG;
	maxsize = min2(maxsize, bv->bv_len - i->seg_offset);
	size_t n = want_pages_array(pages, maxsize, *start, maxpages);
	if (!n)
		return -ENOMEM;
	for (size_t k = 0; k < n; k++) {
		(*pages)[k] = nth_page(first, k);
		if (ref)
			folio_get(page_folio((*pages)[k]));
	}
	size_t res = min2(n * PG - *start, maxsize);
	if (ref) {
		i->count -= res;
		i->seg_offset += res;
		if (i->seg_offset == bv->bv_len) {
			i->seg_offset = 0;
			i->bvec++;
			i->nr_segs--;
		}
	} else {
		iov_iter_advance(i, res);
	}
	return res;
}

ssize_t folioq_pages(struct iov_iter *i, struct page ***pages, size_t maxsize, unsigned maxpages, size_t *start,
		     bool ref)
{
	const struct folio_queue *q = i->folioq;
	unsigned slot = i->folio_slot;
	size_t skip = i->seg_offset;
	if (slot == FOLIOQ_NR_SLOTS) {
		// Past the last slot there is no folio for an offset to lie in.
		if (skip) {
			IOV_WARN();
			return -EIO;
		}
		q = q->next;
		slot = 0;
		if (!q)
			return 0;
	}
	*start = skip % PG;
	size_t n = want_pages_array(pages, maxsize, *start, maxpages);
	if (!n)
		return -ENOMEM;
	size_t done = 0, got = 0;
	// One page per turn, until the bytes, the array or the filled slots run out. A folio of
	// several pages is referenced once for each page given out.
	while (done < maxsize && got < n && slot < FOLIOQ_NR_SLOTS) {
		struct folio *folio = q->folios[slot];
		if (!folio)
			break;
		size_t fsize = folioq_folio_size(q, slot);
		struct page *page = folio_page(folio, skip / PG);
		if (ref)
			folio_get(folio);
		(*pages)[got++] = page;
		size_t piece = min3(maxsize - done, PG - skip % PG, fsize - skip);
		done += piece;
		skip += piece;
		if (skip >= fsize) {
			skip = 0;
			slot++;
			if (slot == FOLIOQ_NR_SLOTS && q->next) {
				q = q->next;
				slot = 0;
			}
		}
	}
	i->count -= done;
	i->folioq = q;
	i->folio_slot = (u8)slot;
	i->seg_offset = skip;
	return done;
}

// Consecutive indexes from the position: a missing entry ends the run.
ssize_t xarray_pages(struct iov_iter *i, struct page ***pages, size_t maxsize, unsigned maxpages, size_t *start,
		     bool ref)
{
	u64 pos = (u64)i->xa_start + i->seg_offset;
	unsigned long index = (unsigned long)(pos / PG);
	*start = (size_t)(pos % PG);
	size_t n = want_pages_array(pages, maxsize, *start, maxpages);
	if (!n)
		return -ENOMEM;

	size_t got = 0;
	XA_CURSOR(xas, i->xarray, index);
	{
		rcu_read_guard rcu;
		void *entry = xas_load(&xas);
		while (entry) {
			if (xa_is_sibling(entry))
				entry = xas_reload(&xas);
			if (xas_retry(&xas, entry)) {
				entry = xas_load(&xas);
				continue;
			}
			if (xa_is_value(entry))
				break;
			// Changed under us: look this index up again.
			if (unlikely(entry != xas_reload(&xas))) {
				xas_reset(&xas);
				entry = xas_load(&xas);
				continue;
			}
			struct folio *folio = (struct folio *)entry;
			// nr is a power of two, so masking the index gives the page within the folio: index 6
			// in a folio of 4 pages is page 2.
			size_t nr = folio_size(folio) / PG;
			// The page of this index within a folio that covers several.
			struct page *page = folio_page(folio, xas.xa_index & (nr - 1));
			if (ref)
				folio_get(folio);
			(*pages)[got++] = page;
			if (got == n)
				break;
			// Moves to the next index and not the next present entry, so a hole gives null and
			// ends the run.
			entry = __xas_next(&xas);
		}
	}
	if (!got)
		return 0;
	size_t res = min2(got * PG - *start, maxsize);
	i->seg_offset += res;
	i->count -= res;
	return res;
}

// References are taken for each kind served, so the caller must drop them. A kernel vector is
// refused with -EFAULT; its pages come only from the extract function.
ssize_t get_pages_alloc(struct iov_iter *i, struct page ***pages, size_t maxsize, unsigned maxpages, size_t *start)
{
	maxsize = min3(maxsize, i->count, MAX_IO_COUNT);
	if (!maxsize)
		return 0;
	switch (i->kind) {
	case ITER_KIND_UBUF:
	case ITER_KIND_IOVEC:
		return user_pages(i, pages, maxsize, maxpages, start, gup_flags(i), get_user_pages_fast);
	case ITER_KIND_BVEC:
		return bvec_pages(i, pages, maxsize, maxpages, start, true);
	case ITER_KIND_FOLIOQ:
		return folioq_pages(i, pages, maxsize, maxpages, start, true);
	case ITER_KIND_XARRAY:
		return xarray_pages(i, pages, maxsize, maxpages, start, true);
	}
	return -EFAULT;
}

} // namespace
CXX_END

ssize_t iov_iter_get_pages2(struct iov_iter *i, struct page **pages, size_t maxsize, unsigned maxpages, size_t *start)
{
	if (!maxpages)
		return 0;
	// The array is the caller's here, so the helpers must not see null and allocate one.
	if (!pages)
		pages_bug();
	return get_pages_alloc(i, &pages, maxsize, maxpages, start);
}

ssize_t iov_iter_get_pages_alloc2(struct iov_iter *i, struct page ***pages, size_t maxsize, size_t *start)
{
	*pages = nullptr;
	// No page limit: the array is sized by maxsize alone. It is freed again when no page was
	// obtained.
	ssize_t len = get_pages_alloc(i, pages, maxsize, ~0u, start);
	if (len <= 0) {
		kvfree(*pages);
		*pages = nullptr;
	}
	return len;
}

// User pages come back pinned and need unpinning; pages of the kernel kinds come without
// references, so the caller must keep that memory alive while using them.
ssize_t iov_iter_extract_pages(struct iov_iter *i, struct page ***pages, size_t maxsize, unsigned int maxpages,
			       unsigned int extraction_flags, size_t *offset0)
{
	maxsize = min3(maxsize, i->count, MAX_IO_COUNT);
	if (!maxsize)
		return 0;
	switch (i->kind) {
	case ITER_KIND_UBUF:
	case ITER_KIND_IOVEC: {
		unsigned int f = gup_flags(i);
		if (extraction_flags & EXTRACT_ALLOW_P2P)
			f |= FOLL_PCI_P2PDMA;
		return user_pages(i, pages, maxsize, maxpages, offset0, f, pin_user_pages_fast);
	}
	case ITER_KIND_BVEC:
		// Empty leading elements are skipped, since a run from one would have length 0.
		while (i->nr_segs && !i->bvec->bv_len) {
			i->nr_segs--;
			i->bvec++;
			i->seg_offset = 0;
		}
		if (!i->nr_segs)
			return 0;
		return bvec_pages(i, pages, maxsize, maxpages, offset0, false);
	case ITER_KIND_KVEC: {
		while (i->nr_segs && !i->kvec->iov_len) {
			i->nr_segs--;
			i->kvec++;
			i->seg_offset = 0;
		}
		if (!i->nr_segs)
			return 0;
		const char *kaddr = (const char *)i->kvec->iov_base + i->seg_offset;
		size_t len = min2(i->kvec->iov_len - i->seg_offset, maxsize);
		*offset0 = (unsigned long)kaddr % PG;
		size_t n = want_pages_array(pages, len, *offset0, maxpages);
		if (!n)
			return -ENOMEM;
		// Steps through whole pages from the one holding kaddr. A vmalloc or module address is not
		// in the linear mapping and needs a page table lookup.
		const char *base = kaddr - *offset0;
		for (size_t k = 0; k < n; k++) {
			const void *a = base + k * PG;
			(*pages)[k] = is_vmalloc_or_module_addr(a) ? vmalloc_to_page(a) : virt_to_page(a);
		}
		size_t res = min2(n * PG - *offset0, len);
		iov_iter_advance(i, res);
		return res;
	}
	case ITER_KIND_FOLIOQ:
		return folioq_pages(i, pages, maxsize, maxpages, offset0, false);
	case ITER_KIND_XARRAY:
		return xarray_pages(i, pages, maxsize, maxpages, offset0, false);
	}
	return -EFAULT;
}

KERNEL_END
