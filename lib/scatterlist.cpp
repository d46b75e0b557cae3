// Scatter-gather lists: walking, tables built from chained entry arrays,
// page cursors, mapping cursors and builders from pages and I/O iterators.
#include "morva/scatterlist.h"
#include "morva/iov_iter.h"
#include "morva/mm_types_min.h"
#include "morva/uaccess.h"
#include "morva/sched.h"
#include "morva/slab.h"
#include "morva/string.h"
#include "morva/minmax.h"
#include "morva/panic.h"
#include "morva/printk.h"
#include "morva/errno.h"
#include "morva/bug.h"

// Builds, walks, copies and frees lists of page ranges kept in arrays of struct scatterlist that
// are linked through their last entry. sg_next follows the links, so the counters and cursors see
// one flat list, while the table functions allocate and release the arrays behind it by deriving
// the same split from an entry count. The mapping cursor runs on top of the page cursor and hands
// out one mapped page piece at a time to the copy and zero loops. One group of builders merges
// adjacent page frames over repeated calls; the other appends entries from an I/O iterator.
#define SG_WARN(cond) \
	({ bool __c = !!(cond); if (unlikely(__c)) ::kernel::warn_slowpath_fmt("lib/scatterlist", __LINE__, TAINT_WARN, nullptr); __c; })
// Yields the condition every time but reports only its first hit, with one flag for each place the
// macro is expanded. The inner call gets a literal true because passing __c would make SG_WARN
// initialise its own __c from itself.
#define SG_WARN_ONCE(cond)                                   \
	({                                                   \
		static bool __warned;                        \
		bool __c = !!(cond);                         \
		if (unlikely(__c && !__warned)) {            \
			__warned = true;                     \
			SG_WARN(true);                       \
		}                                            \
		__c;                                         \
	})

// Unsigned long, so ~(SG_PG - 1) keeps the high bits of an address. The shifts by 12 further down
// encode the same page size and have to change with it.
#define SG_PG 4096ul

KERNEL_BEGIN

// BUG sites live out of line: a bug-table record keeps its whole function
// (and everything that calls) in the image.
void sg_bug_misaligned_page(void)
{
	BUG();
}

[[noreturn]] __attribute__((noinline)) static void sg_bug(void)
{
	BUG();
}

// nents must be at least 1, since the end mark goes on entry nents - 1. Zeroing first matters to
// sgl_free_n_order, which takes a null page to mean that an entry was never filled.
void sg_init_table(struct scatterlist *sgl, unsigned int nents)
{
	memset(sgl, 0, sizeof(*sgl) * nents);
	sg_mark_end(&sgl[nents - 1]);
}

// The buffer must lie in the linear map, as virt_to_page works by address arithmetic. A buffer
// whose address ends in 0x234 gives its page and offset 0x234.
void sg_init_one(struct scatterlist *sg, const void *buf, unsigned int buflen)
{
	sg_init_table(sg, 1);
	sg_set_page(sg, virt_to_page(buf), buflen, (unsigned long)buf % SG_PG);
}

// The end mark is tested before stepping, so nothing past the last entry is read. A link is never
// returned: the walk goes straight to the first entry of the linked array, which must therefore be
// a real entry and not another link.
struct scatterlist *sg_next(struct scatterlist *sg)
{
	if (sg_is_last(sg))
		return nullptr;
	sg++;
	if (unlikely(sg_is_chain(sg)))
		sg = sg_chain_ptr(sg);
	return sg;
}

int sg_nents(struct scatterlist *sg)
{
	int nents;
	for (nents = 0; sg; sg = sg_next(sg))
		nents++;
	return nents;
}

// Gives the number of leading entries needed to cover len bytes. With lengths 4096, 4096 and 100,
// a len of 5000 gives 2, and 9000 gives -EINVAL because the list holds only 8292 bytes.
int sg_nents_for_len(struct scatterlist *sg, u64 len)
{
	if (!len)
		return 0;
	u64 total = 0;
	for (int nents = 1; sg; sg = sg_next(sg), nents++) {
		total += sg->length;
		if (total >= len)
			return nents;
	}
	return -EINVAL;
}

// nents has to match the list: stopping on an entry without the end mark, or running off the end,
// halts in sg_bug instead of returning a wrong entry.
struct scatterlist *sg_last(struct scatterlist *sgl, unsigned int nents)
{
	struct scatterlist *sg = sgl;
	for (unsigned int i = 1; i < nents && sg; i++)
		sg = sg_next(sg);
	if (unlikely(!sg || !sg_is_last(sg)))
		sg_bug();
	return sg;
}

// One page for a full array, the general allocator otherwise.
static struct scatterlist *sg_kmalloc(unsigned int nents, gfp_t gfp)
{
	// The count alone selects the allocator, here and in sg_kfree. Freeing with a count other than
	// the allocated one can hand a whole page to kfree or a kmalloc block to free_pages.
	if (nents == SG_MAX_SINGLE_ALLOC)
		return (struct scatterlist *)get_free_pages_noprof(gfp, 0);
	return (struct scatterlist *)kmalloc_array(nents, sizeof(struct scatterlist), gfp);
}

static void sg_kfree(struct scatterlist *sg, unsigned int nents)
{
	if (nents == SG_MAX_SINGLE_ALLOC)
		free_pages((unsigned long)sg, 0);
	else
		kfree(sg);
}

// Replays the split made at allocation, as no array records its own size. With max_ents 170 and
// 400 entries, the arrays are 170, 170 and 62 long: the first two each hold 169 entries and a
// link, and 400 - 169 - 169 leaves 62. max_ents and nents_first_chunk must therefore be the values
// used to allocate.
void __sg_free_table(struct sg_table *table, unsigned int max_ents, unsigned int nents_first_chunk,
		     sg_free_fn *free_fn, unsigned int num_ents)
{
	struct scatterlist *sgl = table->sgl;
	if (!sgl)
		return;
	unsigned int curr_max = nents_first_chunk ? nents_first_chunk : max_ents;
	bool skip_first = nents_first_chunk != 0;
	while (num_ents) {
		unsigned int alloc_size = num_ents, sg_size;
		struct scatterlist *next;
		if (alloc_size > curr_max) {
			// The link has to be read before free_fn releases the array that holds it.
			next = sg_chain_ptr(&sgl[curr_max - 1]);
			alloc_size = curr_max;
			sg_size = alloc_size - 1;
		} else {
			sg_size = alloc_size;
			next = nullptr;
		}
		num_ents -= sg_size;
		// A first chunk supplied by the caller is stepped over, not freed; it still belongs to the
		// caller.
		if (skip_first)
			skip_first = false;
		else
			free_fn(sgl, alloc_size);
		sgl = next;
		curr_max = max_ents;
	}
	table->sgl = nullptr;
}

void sg_free_append_table(struct sg_append_table *table)
{
	__sg_free_table(&table->sgt, SG_MAX_SINGLE_ALLOC, 0, sg_kfree, table->all_nents);
}

void sg_free_table(struct sg_table *table)
{
	__sg_free_table(table, SG_MAX_SINGLE_ALLOC, 0, sg_kfree, table->alloc_nents);
}

// On failure the arrays chained so far stay attached to the table and the caller has to release
// them, as sg_alloc_table does. A first_chunk is used for the first round only, with
// nents_first_chunk as its capacity; later arrays come from alloc_fn.
int __sg_alloc_table(struct sg_table *table, unsigned int nents, unsigned int max_ents,
		     struct scatterlist *first_chunk, unsigned int nents_first_chunk, gfp_t gfp,
		     sg_alloc_fn *alloc_fn)
{
	memset(table, 0, sizeof(*table));
	if (nents == 0)
		return -EINVAL;
	unsigned int curr_max = nents_first_chunk ? nents_first_chunk : max_ents;
	unsigned int left = nents, prv_max = 0;
	struct scatterlist *prv = nullptr;
	do {
		unsigned int alloc_size = left, sg_size;
		if (alloc_size > curr_max) {
			// One slot of a full array is given up for the link to the next one, so 170 slots
			// carry 169 entries whenever more entries follow.
			alloc_size = curr_max;
			sg_size = alloc_size - 1;
		} else {
			sg_size = alloc_size;
		}
		left -= sg_size;
		struct scatterlist *sg;
		if (first_chunk) {
			sg = first_chunk;
			first_chunk = nullptr;
		} else {
			sg = alloc_fn(alloc_size, gfp);
		}
		if (unlikely(!sg)) {
			// The earlier array's reserved link entry counts, so a
			// release walks it whole.
			if (prv)
				table->nents = ++table->alloc_nents;
			return -ENOMEM;
		}
		sg_init_table(sg, alloc_size);
		table->nents = table->alloc_nents += sg_size;
		if (prv)
			sg_chain(prv, prv_max, sg);
		else
			table->sgl = sg;
		if (!left)
			sg_mark_end(&sg[sg_size - 1]);
		prv = sg;
		// Another round happens only if this array was cut to curr_max, so the link belongs in
		// slot curr_max - 1.
		prv_max = curr_max;
		curr_max = max_ents;
	} while (left);
	return 0;
}

int sg_alloc_table(struct sg_table *table, unsigned int nents, gfp_t gfp)
{
	int ret = __sg_alloc_table(table, nents, SG_MAX_SINGLE_ALLOC, nullptr, 0, gfp, sg_kmalloc);
	if (unlikely(ret))
		sg_free_table(table);
	return ret;
}

// Each entry gets its own block of 2^order pages. At order 0 a length of 10000 gives three entries
// of 4096, 4096 and 1808 bytes. With chainable set, one extra entry is allocated at the end for a
// later link and is not counted in *nent_p.
struct scatterlist *sgl_alloc_order(unsigned long long length, unsigned int order, bool chainable, gfp_t gfp,
				    unsigned int *nent_p)
{
	unsigned long long element = (unsigned long long)SG_PG << order;
	unsigned long long nent64 = (length + element - 1) / element;
	unsigned int nent = (unsigned int)nent64;
	// A length near the top wraps the round-up; a count above 32 bits truncates.
	if ((unsigned long long)nent * element < length || nent != nent64)
		return nullptr;
	unsigned int nalloc = nent;
	if (chainable && __builtin_add_overflow(nalloc, 1u, &nalloc))
		return nullptr;
	if (nalloc == 0)
		return nullptr;
	// __GFP_DMA restricts where the data pages may come from; the entry array does not need it, so
	// only the page allocations keep the flag.
	struct scatterlist *sgl =
		(struct scatterlist *)kmalloc_array(nalloc, sizeof(struct scatterlist), gfp & ~__GFP_DMA);
	if (!sgl)
		return nullptr;
	sg_init_table(sgl, nalloc);
	struct scatterlist *sg = sgl;
	while (length) {
		struct page *page = __alloc_pages_noprof(gfp, order, NUMA_NO_NODE, nullptr);
		if (!page) {
			// The entries not yet reached are still zero, so the free walk skips them and releases
			// just the pages already placed.
			sgl_free_order(sgl, order);
			return nullptr;
		}
		unsigned int elem_len = (unsigned int)min_t<unsigned long long>(element, length);
		sg_set_page(sg, page, elem_len, 0);
		length -= elem_len;
		sg = sg_next(sg);
	}
	if (nent_p)
		*nent_p = nent;
	return sgl;
}

struct scatterlist *sgl_alloc(unsigned long long length, gfp_t gfp, unsigned int *nent_p)
{
	return sgl_alloc_order(length, 0, false, gfp, nent_p);
}

void sgl_free_n_order(struct scatterlist *sgl, int nents, int order)
{
	struct scatterlist *sg = sgl;
	for (int i = 0; sg && i < nents; i++, sg = sg_next(sg)) {
		struct page *page = sg_page(sg);
		if (page)
			__free_pages(page, order);
	}
	kfree(sgl);
}

// The largest int serves as the count, which leaves the end mark to stop the walk.
void sgl_free_order(struct scatterlist *sgl, int order) { sgl_free_n_order(sgl, 0x7fffffff, order); }
void sgl_free(struct scatterlist *sgl) { sgl_free_order(sgl, 0); }

// Page cursor.
static unsigned int sg_page_count(const struct scatterlist *sg)
{
	// Counts pages from the entry's page itself, not from the one where the data begins: offset
	// 5000 with length 100 gives 2, although the data touches only the second page.
	return (unsigned int)(((unsigned long long)sg->offset + sg->length + SG_PG - 1) / SG_PG);
}

void __sg_page_iter_start(struct sg_page_iter *piter, struct scatterlist *sglist, unsigned int nents,
			  unsigned long pgoffset)
{
	piter->pg_advance = 0;
	piter->nents_left = nents;
	piter->sg = sglist;
	piter->pgoffset = pgoffset;
}

bool __sg_page_iter_next(struct sg_page_iter *piter)
{
	if (!piter->nents_left || !piter->sg)
		return false;
	// pg_advance is 0 until the first call, so that call yields the starting page, and each later
	// one moves on by a page. The loop below then carries any excess into the following entries,
	// which also passes over entries that span no pages.
	piter->pgoffset += piter->pg_advance;
	piter->pg_advance = 1;
	while (piter->pgoffset >= sg_page_count(piter->sg)) {
		piter->pgoffset -= sg_page_count(piter->sg);
		if (sg_is_last(piter->sg)) {
			piter->nents_left--;
			piter->sg = nullptr;
			return false;
		}
		piter->sg = sg_next(piter->sg);
		if (!--piter->nents_left || !piter->sg)
			return false;
	}
	return true;
}

bool __sg_page_iter_dma_next(struct sg_page_iter *piter) { return __sg_page_iter_next(piter); }

struct page *sg_page_iter_page(struct sg_page_iter *piter) { return nth_page(sg_page(piter->sg), piter->pgoffset); }

// Mapping cursor.
void sg_miter_start(struct sg_mapping_iter *miter, struct scatterlist *sgl, unsigned int nents, unsigned int flags)
{
	memset(miter, 0, sizeof(*miter));
	__sg_page_iter_start(&miter->piter, sgl, nents, 0);
	SG_WARN(!(flags & (SG_MITER_READS_SG | SG_MITER_WRITES_SG)));
	miter->flags = flags;
}

static bool sg_miter_get_next_page(struct sg_mapping_iter *miter)
{
	// Bytes left over from the current page are served first; the page cursor moves only when they
	// are used up. This lets a caller stop in the middle of a page and resume there.
	if (!miter->remaining) {
		if (!__sg_page_iter_next(&miter->piter))
			return false;
		struct scatterlist *sg = miter->piter.sg;
		unsigned int pgoffset = miter->piter.pgoffset;
		unsigned long bound;
		if (pgoffset == 0) {
			miter->offset = sg->offset % SG_PG;
			// An offset beyond the first page moves the cursor to the page where the data begins.
			// Offset 5000 with length 100 becomes page 1, offset 904, with min(100, 3192) = 100
			// bytes remaining. Without writing pgoffset back, the next step would visit page 1
			// again.
			miter->piter.pgoffset = pgoffset = sg->offset / SG_PG;
			bound = SG_PG - miter->offset;
		} else {
			miter->offset = 0;
			bound = SG_PG;
		}
		unsigned long long left =
			(unsigned long long)sg->offset + sg->length - (unsigned long long)pgoffset * SG_PG - miter->offset;
		miter->remaining = (unsigned int)min_t<unsigned long long>(left, bound);
	}
	return true;
}

// Moves forward without mapping anything. It returns false when the list ends before offset bytes
// were passed; a zero or negative offset moves nothing and returns true.
bool sg_miter_skip(struct sg_mapping_iter *miter, long offset)
{
	sg_miter_stop(miter);
	while (offset > 0) {
		if (!sg_miter_get_next_page(miter))
			return false;
		unsigned int consumed = (unsigned int)min_t<long>(offset, miter->remaining);
		miter->offset += consumed;
		miter->remaining -= consumed;
		offset -= consumed;
	}
	return true;
}

bool sg_miter_next(struct sg_mapping_iter *miter)
{
	sg_miter_stop(miter);
	if (!sg_miter_get_next_page(miter))
		return false;
	miter->page = sg_page_iter_page(&miter->piter);
	// The whole piece counts as consumed by default. A caller that used less lowers consumed
	// before the next call, and sg_miter_stop then keeps the rest for the following round.
	miter->consumed = miter->length = miter->remaining;
	if (miter->flags & SG_MITER_ATOMIC) {
		// Page faults go off before the mapping is made and come back on only after it is dropped
		// in sg_miter_stop. Code running between the two must not sleep.
		pagefault_disable();
		miter->addr = (char *)kmap_local_page(miter->page) + miter->offset;
	} else {
		__cond_resched();
		// No high memory: every page sits in the linear map.
		miter->addr = (char *)page_address(miter->page) + miter->offset;
	}
	return true;
}

// Settles the current piece by moving offset and remaining on by the consumed bytes. addr doubles
// as the mapped flag, so a second call, or one before the first sg_miter_next, releases nothing.
void sg_miter_stop(struct sg_mapping_iter *miter)
{
	SG_WARN(miter->consumed > miter->length);
	if (miter->addr) {
		miter->offset += miter->consumed;
		miter->remaining -= miter->consumed;
		if (miter->flags & SG_MITER_WRITES_SG)
			flush_dcache_page(miter->page);
		if (miter->flags & SG_MITER_ATOMIC) {
			SG_WARN_ONCE(!pagefault_disabled());
			kunmap_local(miter->addr);
			pagefault_enable();
		} else {
			__cond_resched();
		}
		miter->page = nullptr;
		miter->addr = nullptr;
		miter->length = 0;
		miter->consumed = 0;
	}
}

// Copies at most buflen bytes, beginning skip bytes into the list, and returns the number copied.
// That is less than buflen if the list is shorter, and 0 if it ends before skip is reached. The
// atomic mapping means the copy itself never sleeps.
size_t sg_copy_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen, long skip,
		      bool to_buffer)
{
	struct sg_mapping_iter miter;
	unsigned int sg_flags = SG_MITER_ATOMIC | (to_buffer ? SG_MITER_READS_SG : SG_MITER_WRITES_SG);
	size_t offset = 0;
	sg_miter_start(&miter, sgl, nents, sg_flags);
	if (!sg_miter_skip(&miter, skip))
		return 0;
	while (offset < buflen && sg_miter_next(&miter)) {
		size_t len = min(miter.length, buflen - offset);
		if (to_buffer)
			memcpy((char *)buf + offset, miter.addr, len);
		else
			memcpy(miter.addr, (char *)buf + offset, len);
		offset += len;
	}
	sg_miter_stop(&miter);
	return offset;
}

size_t sg_copy_from_buffer(struct scatterlist *sgl, unsigned int nents, const void *buf, size_t buflen)
{
	return sg_copy_buffer(sgl, nents, (void *)buf, buflen, 0, false);
}
size_t sg_copy_to_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen)
{
	return sg_copy_buffer(sgl, nents, buf, buflen, 0, true);
}
size_t sg_pcopy_from_buffer(struct scatterlist *sgl, unsigned int nents, const void *buf, size_t buflen, long skip)
{
	return sg_copy_buffer(sgl, nents, (void *)buf, buflen, skip, false);
}
size_t sg_pcopy_to_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen, long skip)
{
	return sg_copy_buffer(sgl, nents, buf, buflen, skip, true);
}

size_t sg_zero_buffer(struct scatterlist *sgl, unsigned int nents, size_t buflen, long skip)
{
	struct sg_mapping_iter miter;
	size_t offset = 0;
	sg_miter_start(&miter, sgl, nents, SG_MITER_ATOMIC | SG_MITER_WRITES_SG);
	if (!sg_miter_skip(&miter, skip))
		return 0;
	while (offset < buflen && sg_miter_next(&miter)) {
		size_t len = min(miter.length, buflen - offset);
		memset(miter.addr, 0, len);
		offset += len;
	}
	sg_miter_stop(&miter);
	return offset;
}

// Builders from pages.
static bool pages_are_mergeable(struct page *a, struct page *b) { return page_to_pfn(a) == page_to_pfn(b) + 1; }

// While later calls may still append (left_pages), arrays are full pages:
// the release recomputes array boundaries from the entry count alone and
// expects every array but the last to hold 170 entries.
static struct scatterlist *get_next_sg(struct sg_append_table *table, struct scatterlist *cur,
				       unsigned long needed_sges, bool may_grow, gfp_t gfp_mask)
{
	if (cur) {
		// The last slot is handed out only when a single entry is still needed; otherwise it is
		// kept back to become the link.
		struct scatterlist *next_sg = sg_next(cur);
		// Another entry in the current array, or exactly the one left.
		if (!sg_is_last(next_sg) || needed_sges == 1)
			return next_sg;
	}
	unsigned int alloc_size =
		may_grow ? SG_MAX_SINGLE_ALLOC : (unsigned int)min_t<unsigned long>(needed_sges, SG_MAX_SINGLE_ALLOC);
	struct scatterlist *new_sg = sg_kmalloc(alloc_size, gfp_mask);
	if (!new_sg)
		return nullptr;
	sg_init_table(new_sg, alloc_size);
	if (cur) {
		// The previous array's last slot was counted as an entry and now turns into a link, hence
		// the minus one. Two full arrays give 170 + 169 = 339, which is the count __sg_free_table
		// needs to find both.
		table->all_nents += alloc_size - 1;
		sg_chain(cur, 2, new_sg); // the end entry after cur becomes the link
	} else {
		table->all_nents += alloc_size;
		table->sgt.sgl = new_sg;
	}
	return new_sg;
}

// Can be called repeatedly on one append table: prev remembers the last entry filled, and
// left_pages tells how many pages later calls will bring. Only the first call may pass an offset,
// since data continuing an earlier entry has to start at a page boundary. The end mark is set once
// left_pages is 0.
int sg_alloc_append_table_from_pages(struct sg_append_table *sgt_append, struct page **pages, unsigned int n_pages,
				     unsigned int offset, unsigned long size, unsigned int max_segment,
				     unsigned int left_pages, gfp_t gfp_mask)
{
	unsigned int chunks, cur_page, i, seg_len, added_nents = 0;
	unsigned int prv_len = 0;
	struct scatterlist *s = sgt_append->prev;

	max_segment = max_segment & ~(unsigned int)(SG_PG - 1);
	// max_segment was rounded down to whole pages, so anything below one page has become 0 and is
	// refused here.
	if (SG_WARN(max_segment < SG_PG))
		return -EINVAL;
	if (SG_WARN(sgt_append->prev && offset))
		return -EINVAL;

	if (sgt_append->prev) {
		unsigned long paddr = (page_to_pfn(sg_page(sgt_append->prev)) << 12) + sgt_append->prev->offset +
				      sgt_append->prev->length;
		prv_len = sgt_append->prev->length;
		if (n_pages && page_to_pfn(pages[0]) == paddr / SG_PG) {
			// Merged pages continue the frame run ending at end - 1.
			unsigned long want = paddr / SG_PG - 1;
			// Extends the previous entry in place while the frames continue it and the segment
			// limit allows, which costs no new entry.
			while (n_pages && page_to_pfn(pages[0]) == want + 1 &&
			       sgt_append->prev->length + SG_PG <= max_segment) {
				sgt_append->prev->length += SG_PG;
				want = page_to_pfn(pages[0]);
				pages++;
				n_pages--;
			}
			if (!n_pages)
				goto out;
		}
	}

	chunks = 1;
	seg_len = 0;
	// Counts the entries needed before any is taken, because get_next_sg sizes its arrays by what
	// remains. The fill loop below must break under the same condition. With max_segment 8192,
	// three adjacent pages give two chunks: seg_len reaches 8192 at the third page, which opens
	// the second.
	for (i = 1; i < n_pages; i++) {
		seg_len += SG_PG;
		if (seg_len >= max_segment || !pages_are_mergeable(pages[i], pages[i - 1])) {
			chunks++;
			seg_len = 0;
		}
	}

	cur_page = 0;
	for (i = 0; i < chunks; i++) {
		unsigned int j, chunk_size;
		seg_len = 0;
		for (j = cur_page + 1; j < n_pages; j++) {
			seg_len += SG_PG;
			if (seg_len >= max_segment || !pages_are_mergeable(pages[j], pages[j - 1]))
				break;
		}
		// Counting every later page as a possible entry of its own keeps the need above 1 while
		// more calls are due, so the last slot stays free for a link.
		s = get_next_sg(sgt_append, s, chunks - i + left_pages, left_pages != 0, gfp_mask);
		if (!s) {
			// Takes back the pages merged into the previous entry. Arrays added by this call stay
			// chained and counted in all_nents, so sg_free_append_table still releases them.
			if (sgt_append->prev)
				sgt_append->prev->length = prv_len;
			return -ENOMEM;
		}
		chunk_size = ((j - cur_page) << 12) - offset;
		// Only the first chunk starts at offset, and size trims the last one. Three adjacent pages
		// with offset 512 span 11776 bytes, so a size of 10000 gives one entry of 10000.
		sg_set_page(s, pages[cur_page], (unsigned int)min_t<unsigned long>(size, chunk_size), offset);
		added_nents++;
		size -= chunk_size;
		offset = 0;
		cur_page = j;
	}
	sgt_append->sgt.nents += added_nents;
	sgt_append->sgt.alloc_nents = sgt_append->sgt.nents;
	sgt_append->prev = s;
out:
	if (!left_pages)
		sg_mark_end(s);
	return 0;
}

int sg_alloc_table_from_pages_segment(struct sg_table *sgt, struct page **pages, unsigned int n_pages,
				      unsigned int offset, unsigned long size, unsigned int max_segment,
				      gfp_t gfp_mask)
{
	struct sg_append_table append = {};
	int err = sg_alloc_append_table_from_pages(&append, pages, n_pages, offset, size, max_segment, 0, gfp_mask);
	if (err) {
		sg_free_append_table(&append);
		return err;
	}
	memcpy(sgt, &append.sgt, sizeof(*sgt));
	// sg_free_table later works from alloc_nents alone, so that count has to equal the number of
	// entries allocated or the array boundaries would be misplaced.
	SG_WARN(append.all_nents != sgt->alloc_nents);
	return 0;
}

// Extraction from I/O iterators: entries go after the table's first nents.
static ssize_t extract_user_to_sg(struct iov_iter *iter, size_t maxsize, struct sg_table *sgtable,
				  unsigned int sg_max, unsigned int extraction_flags)
{
	struct scatterlist *sg = sgtable->sgl + sgtable->nents;
	// The page pointers go in the tail of the space for the new entries;
	// entries fill from the front and never reach a pointer not yet used.
	struct page **pages = (struct page **)(sg + sg_max) - sg_max;
	ssize_t ret = 0, res;
	size_t len, off;

	do {
		res = iov_iter_extract_pages(iter, &pages, maxsize, sg_max, extraction_flags, &off);
		if (res <= 0) {
			ret = res;
			goto failed;
		}
		len = (size_t)res;
		maxsize -= len;
		ret += res;
		unsigned int npages = (unsigned int)((off + len + SG_PG - 1) / SG_PG);
		sg_max -= npages;
		for (; npages > 0; npages--) {
			// The pointer is read and its slot cleared before the entry is written, because the
			// last pointer slots lie inside the last entries.
			struct page *page = *pages;
			size_t seg = min_t<size_t>(len, SG_PG - off);
			*pages++ = nullptr;
			sg_set_page(sg, page, (unsigned int)seg, (unsigned int)off);
			sgtable->nents++;
			sg++;
			len -= seg;
			off = 0;
		}
	} while (maxsize > 0 && sg_max > 0);
	return ret;

failed:
	// alloc_nents is the floor for dropping entries and their pins, so it must already count the
	// entries that were in the table before the call.
	while (sgtable->nents > sgtable->alloc_nents)
		unpin_user_page(sg_page(&sgtable->sgl[--sgtable->nents]));
	return ret;
}

static ssize_t extract_bvec_to_sg(struct iov_iter *iter, size_t maxsize, struct sg_table *sgtable,
				  unsigned int sg_max, unsigned int)
{
	const struct bio_vec *bv = iter->bvec;
	struct scatterlist *sg = sgtable->sgl + sgtable->nents;
	unsigned long start = iter->seg_offset;
	unsigned int i;
	ssize_t ret = 0;

	for (i = 0; i < iter->nr_segs; i++) {
		size_t off, len;
		len = bv[i].bv_len;
		if (start >= len) {
			start -= len;
			continue;
		}
		len = min_t<size_t>(maxsize, len - start);
		off = bv[i].bv_offset + start;
		// A segment becomes one entry even when it spans several pages, as its pages are described
		// by one start page and a length.
		sg_set_page(sg, bv[i].bv_page, (unsigned int)len, (unsigned int)off);
		sgtable->nents++;
		sg++;
		sg_max--;
		ret += len;
		maxsize -= len;
		if (maxsize <= 0 || sg_max == 0)
			break;
		start = 0;
	}
	if (ret > 0)
		iov_iter_advance(iter, ret);
	return ret;
}

static ssize_t extract_kvec_to_sg(struct iov_iter *iter, size_t maxsize, struct sg_table *sgtable,
				  unsigned int sg_max, unsigned int)
{
	const struct kvec *kv = iter->kvec;
	struct scatterlist *sg = sgtable->sgl + sgtable->nents;
	unsigned long start = iter->seg_offset;
	unsigned int i;
	ssize_t ret = 0;

	for (i = 0; i < iter->nr_segs; i++) {
		size_t len = kv[i].iov_len;
		if (start >= len) {
			start -= len;
			continue;
		}
		unsigned long kaddr = (unsigned long)kv[i].iov_base + start;
		size_t off = kaddr & (SG_PG - 1);
		len = min_t<size_t>(maxsize, len - start);
		kaddr &= ~(SG_PG - 1);
		maxsize -= len;
		ret += len;
		do {
			size_t seg = min_t<size_t>(len, SG_PG - off);
			const void *a = (const void *)kaddr;
			// Looked up for each page, since neighbouring vmalloc addresses need not share
			// neighbouring frames. A buffer starting at page offset 0xf00 with length 0x300 gives
			// entries of 0x100 and 0x200 bytes.
			struct page *page = is_vmalloc_or_module_addr(a) ? vmalloc_to_page(a) : virt_to_page(a);
			sg_set_page(sg, page, (unsigned int)seg, (unsigned int)off);
			sgtable->nents++;
			sg++;
			sg_max--;
			len -= seg;
			kaddr += SG_PG;
			off = 0;
		} while (len > 0 && sg_max > 0);
		// Entries ran out inside the element: count only what was described.
		ret -= len;
		if (maxsize <= 0 || sg_max == 0)
			break;
		start = 0;
	}
	if (ret > 0)
		iov_iter_advance(iter, ret);
	return ret;
}

static ssize_t extract_folioq_to_sg(struct iov_iter *iter, size_t maxsize, struct sg_table *sgtable,
				    unsigned int sg_max, unsigned int)
{
	const struct folio_queue *folioq = iter->folioq;
	struct scatterlist *sg = sgtable->sgl + sgtable->nents;
	unsigned int slot = iter->folio_slot;
	ssize_t ret = 0;
	size_t offset = iter->seg_offset;

	if (unlikely(!folioq))
		sg_bug();
	// A slot index past the end is a valid resting place: an earlier call may have used up the
	// last slot before a next queue segment was linked.
	if (slot >= FOLIOQ_NR_SLOTS) {
		folioq = folioq->next;
		if (SG_WARN_ONCE(!folioq))
			return 0;
		slot = 0;
	}
	do {
		struct folio *folio = folioq->folios[slot];
		size_t fsize = folioq_folio_size(folioq, slot);
		if (offset < fsize) {
			size_t part = min_t<size_t>(maxsize - ret, fsize - offset);
			sg_set_page(sg, folio_page(folio, 0), (unsigned int)part, (unsigned int)offset);
			sgtable->nents++;
			sg++;
			sg_max--;
			offset += part;
			ret += part;
		}
		if (offset >= fsize) {
			offset = 0;
			slot++;
			if (slot >= FOLIOQ_NR_SLOTS || !folioq->folios[slot]) {
				if (!folioq->next) {
					SG_WARN_ONCE(iter->count > (size_t)ret);
					break;
				}
				folioq = folioq->next;
				slot = 0;
			}
		}
	} while (sg_max > 0 && (size_t)ret < maxsize);
	// The position is written back directly instead of through iov_iter_advance, since the loop
	// already knows the segment, slot and offset where it stopped.
	iter->folioq = folioq;
	iter->folio_slot = (u8)slot;
	iter->seg_offset = offset;
	iter->count -= ret;
	return ret;
}

// Appends at most sg_max entries after the table's first nents and returns the bytes described or
// a negative error. The extractors step with sg++ and do not follow links, so the free entries
// must be contiguous. None of them sets the end mark; that is left to the caller.
ssize_t extract_iter_to_sg(struct iov_iter *iter, size_t maxsize, struct sg_table *sgt, unsigned int sg_max,
			   unsigned int extraction_flags)
{
	if (maxsize == 0 || sg_max == 0)
		return 0;
	switch (iter->kind) {
	case ITER_KIND_UBUF:
	case ITER_KIND_IOVEC:
		return extract_user_to_sg(iter, maxsize, sgt, sg_max, extraction_flags);
	case ITER_KIND_BVEC:
		return extract_bvec_to_sg(iter, maxsize, sgt, sg_max, extraction_flags);
	case ITER_KIND_KVEC:
		return extract_kvec_to_sg(iter, maxsize, sgt, sg_max, extraction_flags);
	case ITER_KIND_FOLIOQ:
		return extract_folioq_to_sg(iter, maxsize, sgt, sg_max, extraction_flags);
	default:
		// XArray iterators wait for the XArray walk.
		pr_err("%s(%u) unsupported\n", __func__, iter->kind);
		SG_WARN_ONCE(true);
		return -EIO;
	}
}

KERNEL_END
