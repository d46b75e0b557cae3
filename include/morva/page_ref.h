// Reference counts of page descriptors.
#pragma once
#include "morva/mm_types.h"

// Wraps the atomic operations on a page's _refcount, so callers never touch the field directly.
// The folio forms forward to the page forms on the folio's embedded page, so both views change one
// counter.
KERNEL_BEGIN

inline int page_ref_count(const struct page *page) { return atomic_read(&page->_refcount); }
// A plain store, not a read-modify-write: a reference taken concurrently by another CPU would be
// overwritten, so the caller must be the sole user.
inline void set_page_count(struct page *page, int v) { atomic_set(&page->_refcount, v); }
inline void init_page_count(struct page *page) { set_page_count(page, 1); }
inline void set_page_refcounted(struct page *page) { set_page_count(page, 1); }
inline void page_ref_add(struct page *page, int nr) { atomic_add(nr, &page->_refcount); }
inline void page_ref_sub(struct page *page, int nr) { atomic_sub(nr, &page->_refcount); }
inline void page_ref_inc(struct page *page) { atomic_inc(&page->_refcount); }
inline void page_ref_dec(struct page *page) { atomic_dec(&page->_refcount); }
inline int page_ref_sub_return(struct page *page, int nr) { return atomic_sub_return(nr, &page->_refcount); }
// True only for the call that brings the count to exactly 0: with a count of 3, dropping 3 gives
// true and dropping 2 gives false.
inline bool page_ref_sub_and_test(struct page *page, int nr) { return atomic_sub_and_test(nr, &page->_refcount); }
inline bool page_ref_dec_and_test(struct page *page) { return atomic_dec_and_test(&page->_refcount); }
inline int page_ref_dec_return(struct page *page) { return atomic_dec_return(&page->_refcount); }
inline bool page_ref_add_unless(struct page *page, int nr, int u) { return atomic_add_unless(&page->_refcount, nr, u); }

inline int folio_ref_count(const struct folio *folio) { return page_ref_count(&folio->page); }
inline void folio_set_count(struct folio *folio, int v) { set_page_count(&folio->page, v); }
inline void folio_ref_add(struct folio *folio, int nr) { page_ref_add(&folio->page, nr); }
inline void folio_ref_inc(struct folio *folio) { page_ref_inc(&folio->page); }
inline bool folio_ref_dec_and_test(struct folio *folio) { return page_ref_dec_and_test(&folio->page); }
inline bool folio_ref_sub_and_test(struct folio *folio, int nr) { return page_ref_sub_and_test(&folio->page, nr); }
// Adds a reference unless the count is 0, so a folio whose last reference is gone is not revived.
// On false the caller holds nothing.
inline bool folio_try_get(struct folio *folio) { return page_ref_add_unless(&folio->page, 1, 0); }

KERNEL_END
