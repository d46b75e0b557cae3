// I/O iterators: a cursor over the byte ranges a read or write moves data
// into or out of (a user buffer, user or kernel vectors, page segments, a
// folio queue, an XArray range, or a sink), and the import of user vectors.
#pragma once
#include "morva/types.h"
#include "morva/compiler.h"
#include "morva/bvec.h"

// Describes where the bytes of an I/O lie, so that copying code can work on one cursor whatever
// memory is behind it. An initialiser sets up the iov_iter for one kind of memory and one
// direction; the copy and page functions then take that same record, and the save, revert and
// restore calls deal with going back. The kind byte tells which member of each union applies.
// MAX_IO_COUNT is 2147479552, which still fits as a positive number in the 32-bit ssize_t that the
// import and page functions return.
#define MAX_IO_COUNT 0x7ffff000u    // 2^31 - 4096: the most one I/O moves
#define MAX_IOVEC_COUNT 1024
#define UIO_FASTIOV 8

// Direction argument of the initialisers.
#define ITER_DEST 0   // the iterator receives data
#define ITER_SOURCE 1 // the iterator supplies data

KERNEL_BEGIN

struct iovec {
	void __user *iov_base;
	size_t iov_len;
};
// Same layout as iovec, so the two arrays can be walked alike.
struct kvec {
	void *iov_base;
	size_t iov_len;
};
static_assert(sizeof(struct iovec) == 8 && sizeof(struct kvec) == 8, "user vector layout");

struct folio_queue;
struct xarray;

// The numeric order matters: user_backed_iter tests kind <= ITER_KIND_IOVEC, so the two
// user-memory kinds must keep the lowest values and a new kernel-side kind belongs after them.
enum iter_kind : u8 {
	ITER_KIND_UBUF = 0,
	ITER_KIND_IOVEC = 1,
	ITER_KIND_BVEC = 2,
	ITER_KIND_KVEC = 3,
	ITER_KIND_FOLIOQ = 4,
	ITER_KIND_XARRAY = 5,
	ITER_KIND_DISCARD = 6,
};

struct iov_iter {
	u8 kind;
	bool nofault;   // page lookups must not fault pages in
	bool is_source; // data is taken out of the iterator
	size_t seg_offset;
	union {
		void *segs;
		void __user *ubuf;
		const struct iovec *__iov;
		const struct kvec *kvec;
		const struct bio_vec *bvec;
		const struct folio_queue *folioq;
		struct xarray *xarray;
	};
	size_t count;
	// Which member is meaningful again follows the kind: a segment count for vectors, a slot for a
	// folio queue, a 64-bit start position for an XArray. The slot is a u8, so it cannot hold a
	// number above 255.
	union {
		unsigned long nr_segs;
		u8 folio_slot;
		loff_t xa_start;
	};
};
// The three leading bytes pad to 4; seg_offset, the pointer and count bring it to 16; the last
// union takes 8 because of the 64-bit xa_start, giving 24.
static_assert(sizeof(struct iov_iter) == 24, "iterator record");

// A saved position. It holds neither the kind nor the segment pointer, so it means something only
// together with the iterator it was taken from.
struct iov_iter_saved {
	size_t seg_offset;
	size_t count;
	unsigned long nr_segs;
};

inline bool iter_is_ubuf(const struct iov_iter *i) { return i->kind == ITER_KIND_UBUF; }
inline bool iter_is_iovec(const struct iov_iter *i) { return i->kind == ITER_KIND_IOVEC; }
inline bool user_backed_iter(const struct iov_iter *i) { return i->kind <= ITER_KIND_IOVEC; }
inline bool iov_iter_is_bvec(const struct iov_iter *i) { return i->kind == ITER_KIND_BVEC; }
inline bool iov_iter_is_kvec(const struct iov_iter *i) { return i->kind == ITER_KIND_KVEC; }
inline bool iov_iter_is_folioq(const struct iov_iter *i) { return i->kind == ITER_KIND_FOLIOQ; }
inline bool iov_iter_is_xarray(const struct iov_iter *i) { return i->kind == ITER_KIND_XARRAY; }
inline bool iov_iter_is_discard(const struct iov_iter *i) { return i->kind == ITER_KIND_DISCARD; }
inline size_t iov_iter_count(const struct iov_iter *i) { return i->count; }
// Only ever lowers the count; the segments stay as they are. The limit is a u64 so that a large
// one is compared whole: 0x100000010 leaves a count of 4096 alone, whereas cut to 32 bits it would
// be 0x10 and shorten the I/O to 16 bytes.
inline void iov_iter_truncate(struct iov_iter *i, u64 count)
{
	if (i->count > count)
		i->count = count;
}
// Undoes a truncation by setting the count with no check, so the caller must leave out what was
// consumed meanwhile: 10000 bytes truncated to 4096 and fully used go back to 5904, not 10000.
inline void iov_iter_reexpand(struct iov_iter *i, size_t count) { i->count = count; }
inline void iov_iter_save_state(const struct iov_iter *i, struct iov_iter_saved *s)
{
	s->seg_offset = i->seg_offset;
	s->count = i->count;
	s->nr_segs = i->nr_segs;
}

// Initialisers.
void iov_iter_init(struct iov_iter *i, unsigned int direction, const struct iovec *iov,
		   unsigned long nr_segs, size_t count);
void iov_iter_kvec(struct iov_iter *i, unsigned int direction, const struct kvec *kvec,
		   unsigned long nr_segs, size_t count);
void iov_iter_bvec(struct iov_iter *i, unsigned int direction, const struct bio_vec *bvec,
		   unsigned long nr_segs, size_t count);
void iov_iter_folio_queue(struct iov_iter *i, unsigned int direction, const struct folio_queue *folioq,
			  unsigned int first_slot, unsigned int offset, size_t count);
void iov_iter_xarray(struct iov_iter *i, unsigned int direction, struct xarray *xarray, loff_t start,
		     size_t count);
void iov_iter_discard(struct iov_iter *i, unsigned int direction, size_t count);

// Movement and queries.
void iov_iter_advance(struct iov_iter *i, size_t size);
void iov_iter_revert(struct iov_iter *i, size_t unroll);
void iov_iter_restore(struct iov_iter *i, struct iov_iter_saved *state);
// The queries take a const iterator and so leave the position where it is, unlike advance, revert
// and restore.
size_t iov_iter_single_seg_count(const struct iov_iter *i);
unsigned long iov_iter_alignment(const struct iov_iter *i);
bool iov_iter_is_aligned(const struct iov_iter *i, unsigned addr_mask, unsigned len_mask);
unsigned long iov_iter_gap_alignment(const struct iov_iter *i);
int iov_iter_npages(const struct iov_iter *i, int maxpages);
size_t fault_in_iov_iter_readable(const struct iov_iter *i, size_t size);
size_t fault_in_iov_iter_writeable(const struct iov_iter *i, size_t size);
const void *dup_iter(struct iov_iter *new_iter, struct iov_iter *old, gfp_t flags);

// Copying (bytes done; short at the first fault).
size_t _copy_to_iter(const void *addr, size_t bytes, struct iov_iter *i);
size_t _copy_from_iter(void *addr, size_t bytes, struct iov_iter *i);
size_t _copy_from_iter_nocache(void *addr, size_t bytes, struct iov_iter *i);
size_t iov_iter_zero(size_t bytes, struct iov_iter *i);

struct page;
size_t copy_page_to_iter(struct page *page, size_t offset, size_t bytes, struct iov_iter *i);
size_t copy_page_from_iter(struct page *page, size_t offset, size_t bytes, struct iov_iter *i);
size_t copy_page_to_iter_nofault(struct page *page, unsigned offset, size_t bytes, struct iov_iter *i);
size_t copy_page_from_iter_atomic(struct page *page, size_t offset, size_t bytes, struct iov_iter *i);

inline size_t copy_to_iter(const void *addr, size_t bytes, struct iov_iter *i) { return _copy_to_iter(addr, bytes, i); }
inline size_t copy_from_iter(void *addr, size_t bytes, struct iov_iter *i) { return _copy_from_iter(addr, bytes, i); }

// Import of user buffers and vectors.
int import_ubuf(int direction, void __user *buf, size_t len, struct iov_iter *i);
ssize_t import_iovec(int direction, const struct iovec __user *uvec, unsigned nr_segs, unsigned fast_segs,
		     struct iovec **iovp, struct iov_iter *i);
ssize_t __import_iovec(int direction, const struct iovec __user *uvec, unsigned nr_segs, unsigned fast_segs,
		       struct iovec **iovp, struct iov_iter *i, bool compat);
struct iovec *iovec_from_user(const struct iovec __user *uvector, unsigned long nr_segs,
			      unsigned long fast_segs, struct iovec *fast_iov, bool compat);

// The pages under the next bytes.
#define EXTRACT_ALLOW_P2P 0x1u
// The iterator is writable here, unlike in iov_iter_npages, so a caller that may need the old
// position should save it first.
ssize_t iov_iter_get_pages2(struct iov_iter *i, struct page **pages, size_t maxsize, unsigned maxpages,
			    size_t *start);
ssize_t iov_iter_get_pages_alloc2(struct iov_iter *i, struct page ***pages, size_t maxsize, size_t *start);
ssize_t iov_iter_extract_pages(struct iov_iter *i, struct page ***pages, size_t maxsize, unsigned int maxpages,
			       unsigned int extraction_flags, size_t *offset0);

KERNEL_END
