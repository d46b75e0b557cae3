// Scatter-gather lists: (page, offset, length) entries in arrays linked by
// chain entries, the tables that own them and cursors over their pages.
#pragma once
#include "morva/types.h"
#include "morva/gfp.h"
#include "morva/compiler.h"
#include "morva/mm.h"

// A page_link word carries a pointer and two flags in its low bits: bit 0 makes the pointer lead
// to another entry array instead of a page, bit 1 marks the last entry. Whatever is stored there
// must therefore be aligned to at least 4 bytes.
#define SG_CHAIN_FLAG 0x01ul
#define SG_END_FLAG 0x02ul
#define SG_PAGE_LINK_MASK (SG_CHAIN_FLAG | SG_END_FLAG)
// Entries in one page-sized array.
#define SG_PAGE_ENTRIES 170u
// At 24 bytes an entry, 170 entries take 4080 bytes; one more would need 4104 and pass 4 KiB.
#define SG_MAX_SINGLE_ALLOC SG_PAGE_ENTRIES
// Largest array the pools hand out.
#define SG_POOL_CHUNK 128u

// Separate bits, so they can be ORed into one flags argument: writes plus reads is 0x6.
#define SG_MITER_ATOMIC 0x1u
#define SG_MITER_WRITES_SG 0x2u
#define SG_MITER_READS_SG 0x4u

KERNEL_BEGIN

struct page;
struct iov_iter;

struct scatterlist {
	unsigned long page_link;
	unsigned int offset;
	unsigned int length;
	u64 dma_address;
};
// With 32-bit longs the first three fields end at byte 12 and 4 bytes of padding align the u64;
// with 64-bit longs they end at 16 without padding. The layout is the same either way.
static_assert(sizeof(struct scatterlist) == 24 && __builtin_offsetof(struct scatterlist, dma_address) == 16,
	      "scatterlist entry layout");

struct sg_table {
	struct scatterlist *sgl;
	unsigned int nents;
	unsigned int alloc_nents;
};

struct sg_append_table {
	struct sg_table sgt;
	struct scatterlist *prev;
	unsigned int all_nents;
};

// Data-cache maintenance of a page the processor wrote (architecture layer).
void flush_dcache_page(struct page *page);

inline bool sg_is_chain(const struct scatterlist *sg) { return sg->page_link & SG_CHAIN_FLAG; }
inline bool sg_is_last(const struct scatterlist *sg) { return sg->page_link & SG_END_FLAG; }
// Meaningful only when sg_is_chain holds. The flags are masked off first: a link of 0x1001 gives
// the array at 0x1000.
inline struct scatterlist *sg_chain_ptr(const struct scatterlist *sg)
{
	return (struct scatterlist *)(sg->page_link & ~SG_PAGE_LINK_MASK);
}
// Does not look at the chain flag: on a chain entry the result would be the next array's address
// with the wrong type, so test sg_is_chain first.
inline struct page *sg_page(const struct scatterlist *sg) { return (struct page *)(sg->page_link & ~SG_PAGE_LINK_MASK); }

[[noreturn]] void sg_bug_misaligned_page(void);
inline void sg_assign_page(struct scatterlist *sg, struct page *page)
{
	// The old flags survive, so a new page in the last entry leaves the list terminated: link 0x2
	// with a page at 0x1000 becomes 0x1002. The entry must be initialised beforehand, or stray low
	// bits would be kept as flags.
	unsigned long flags = sg->page_link & SG_PAGE_LINK_MASK;
	// Page descriptors are aligned: the low bits carry the flags.
	if (unlikely((unsigned long)page & SG_PAGE_LINK_MASK))
		sg_bug_misaligned_page();
	sg->page_link = flags | (unsigned long)page;
}
// Leaves dma_address as it was; a mapping made for the previous page does not describe the new
// one.
inline void sg_set_page(struct scatterlist *sg, struct page *page, unsigned int len, unsigned int offset)
{
	sg_assign_page(sg, page);
	sg->offset = offset;
	sg->length = len;
}
inline void sg_mark_end(struct scatterlist *sg)
{
	sg->page_link |= SG_END_FLAG;
	sg->page_link &= ~SG_CHAIN_FLAG;
}
inline void sg_unmark_end(struct scatterlist *sg) { sg->page_link &= ~SG_END_FLAG; }
// Sacrifices the last entry of prv as the link, so an array of 128 has room for 127 data entries
// and whatever entry 127 held is lost. prv_nents must be at least 1. Clearing the end flag lets a
// walk continue into sgl.
inline void sg_chain(struct scatterlist *prv, unsigned int prv_nents, struct scatterlist *sgl)
{
	struct scatterlist *e = &prv[prv_nents - 1];
	e->offset = 0;
	e->length = 0;
	e->page_link = ((unsigned long)sgl | SG_CHAIN_FLAG) & ~SG_END_FLAG;
}
inline phys_addr_t sg_phys(const struct scatterlist *sg) { return page_to_phys(sg_page(sg)) + sg->offset; }
// Maps nothing itself: the result is usable only if page_address has a kernel address for the
// page.
inline void *sg_virt(const struct scatterlist *sg) { return (char *)page_address(sg_page(sg)) + sg->offset; }
inline u64 sg_dma_address(const struct scatterlist *sg) { return sg->dma_address; }
// There is no separate DMA length, so a change to length changes this too.
inline unsigned int sg_dma_len(const struct scatterlist *sg) { return sg->length; }

// Walking.
void sg_init_table(struct scatterlist *sgl, unsigned int nents);
void sg_init_one(struct scatterlist *sg, const void *buf, unsigned int buflen);
struct scatterlist *sg_next(struct scatterlist *sg);
int sg_nents(struct scatterlist *sg);
// The length is 64 bits wide because a sum of entries can outgrow an unsigned int: two of
// 0x80000000 bytes make 0x100000000.
int sg_nents_for_len(struct scatterlist *sg, u64 len);
struct scatterlist *sg_last(struct scatterlist *sgl, unsigned int nents);

// Tables.
typedef struct scatterlist *(sg_alloc_fn)(unsigned int nents, gfp_t gfp);
typedef void(sg_free_fn)(struct scatterlist *sgl, unsigned int nents);
int __sg_alloc_table(struct sg_table *table, unsigned int nents, unsigned int max_ents,
		     struct scatterlist *first_chunk, unsigned int nents_first_chunk, gfp_t gfp,
		     sg_alloc_fn *alloc_fn);
int sg_alloc_table(struct sg_table *table, unsigned int nents, gfp_t gfp);
// The table records neither the size of its arrays nor whether the caller supplied the first one,
// so both have to be passed in.
void __sg_free_table(struct sg_table *table, unsigned int max_ents, unsigned int nents_first_chunk,
		     sg_free_fn *free_fn, unsigned int num_ents);
void sg_free_table(struct sg_table *table);
void sg_free_append_table(struct sg_append_table *table);
int sg_alloc_table_chained(struct sg_table *table, int nents, struct scatterlist *first_chunk,
			   unsigned int nents_first_chunk);
void sg_free_table_chained(struct sg_table *table, unsigned int nents_first_chunk);
int sg_pool_init(void);

struct scatterlist *sgl_alloc_order(unsigned long long length, unsigned int order, bool chainable, gfp_t gfp,
				    unsigned int *nent_p);
struct scatterlist *sgl_alloc(unsigned long long length, gfp_t gfp, unsigned int *nent_p);
// Entries have no field for the allocation order, so the caller must remember it.
void sgl_free_n_order(struct scatterlist *sgl, int nents, int order);
void sgl_free_order(struct scatterlist *sgl, int order);
void sgl_free(struct scatterlist *sgl);

// Page and mapping cursors.
struct sg_page_iter {
	struct scatterlist *sg;
	unsigned int pgoffset;
	unsigned int nents_left;
	unsigned int pg_advance;
};

// The embedded page cursor only points into the list, so the entries must outlive the walk.
struct sg_mapping_iter {
	struct page *page;
	void *addr;
	size_t length;
	size_t consumed;
	struct sg_page_iter piter;
	unsigned int offset;
	unsigned int remaining;
	unsigned int flags;
};

void __sg_page_iter_start(struct sg_page_iter *piter, struct scatterlist *sglist, unsigned int nents,
			  unsigned long pgoffset);
bool __sg_page_iter_next(struct sg_page_iter *piter);
bool __sg_page_iter_dma_next(struct sg_page_iter *piter);
struct page *sg_page_iter_page(struct sg_page_iter *piter);

void sg_miter_start(struct sg_mapping_iter *miter, struct scatterlist *sgl, unsigned int nents, unsigned int flags);
bool sg_miter_skip(struct sg_mapping_iter *miter, long offset);
bool sg_miter_next(struct sg_mapping_iter *miter);
void sg_miter_stop(struct sg_mapping_iter *miter);

// buf is not const here because to_buffer selects the direction, and a copy out of the list writes
// to it.
size_t sg_copy_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen, long skip,
		      bool to_buffer);
size_t sg_copy_from_buffer(struct scatterlist *sgl, unsigned int nents, const void *buf, size_t buflen);
size_t sg_copy_to_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen);
size_t sg_pcopy_from_buffer(struct scatterlist *sgl, unsigned int nents, const void *buf, size_t buflen, long skip);
size_t sg_pcopy_to_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen, long skip);
size_t sg_zero_buffer(struct scatterlist *sgl, unsigned int nents, size_t buflen, long skip);

int sg_alloc_append_table_from_pages(struct sg_append_table *sgt_append, struct page **pages, unsigned int n_pages,
				     unsigned int offset, unsigned long size, unsigned int max_segment,
				     unsigned int left_pages, gfp_t gfp_mask);
int sg_alloc_table_from_pages_segment(struct sg_table *sgt, struct page **pages, unsigned int n_pages,
				      unsigned int offset, unsigned long size, unsigned int max_segment,
				      gfp_t gfp_mask);
ssize_t extract_iter_to_sg(struct iov_iter *iter, size_t maxsize, struct sg_table *sgt, unsigned int sg_max,
			   unsigned int extraction_flags);

KERNEL_END
