// The page and folio operations the I/O iterators use, declared ahead of
// the memory-management code that defines them. Pages are opaque here:
// every step from a page to its neighbours or its folio goes through these.
#pragma once
#include "morva/types.h"
#include "morva/compiler.h"

KERNEL_BEGIN

struct page;
struct folio;

// Temporary per-task mapping of one page.
void *kmap_local_page(struct page *page);
void kunmap_local(const void *addr);
// The page n places after page in the memory map.
struct page *nth_page(struct page *page, unsigned long n);
struct folio *page_folio(struct page *page);
struct page *folio_page(struct folio *folio, unsigned long n);
// Index of page within its folio.
unsigned long folio_page_idx(struct folio *folio, struct page *page);
size_t folio_size(struct folio *folio);
void folio_get(struct folio *folio);
bool PageHighMem(struct page *page);
// Kernel address to page: the linear map, or vmalloc/module space.
struct page *virt_to_page(const void *addr);
bool is_vmalloc_or_module_addr(const void *addr);
struct page *vmalloc_to_page(const void *addr);

// Page-table lookups of user pages: the number of pages stored (each with
// a reference, or a pin), or a negative error.
#define FOLL_WRITE 0x01u
#define FOLL_NOFAULT 0x20u
#define FOLL_PCI_P2PDMA 0x400u
int get_user_pages_fast(unsigned long start, int nr_pages, unsigned int gup_flags, struct page **pages);
int pin_user_pages_fast(unsigned long start, int nr_pages, unsigned int gup_flags, struct page **pages);
void unpin_user_page(struct page *page);

// Bytes that could not be faulted in.
size_t fault_in_readable(const char __user *uaddr, size_t size);
size_t fault_in_safe_writeable(const char __user *uaddr, size_t size);
// 0, or a negative error when the copy would have needed a page fault.
long copy_to_user_nofault(void __user *dst, const void *src, size_t size);

KERNEL_END
