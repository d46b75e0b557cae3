// See mm_pages.h.
#include "fakes/mm_pages.h"
#include <cstdlib>
#include <cstring>
#include <vector>

#include "board/board.h"
#include "morva/mm.h"
#include "morva/uaccess.h"
#include "morva/sched.h"

namespace {
// pages_setup takes one block from the page allocator and splits it into single pages, which tests
// shape with make_folio and gup hands out. Page numbers are offsets from run, which is null until
// the first setup. Pins are counted in pins, apart from the pages' reference counts.
kernel::page *run; // the pages of the last pages_setup, from the page allocator
unsigned run_pages, run_order;
std::vector<int> pins;
fakes::gup_call last;
int gup_n;
unsigned gup_first;
int pf_depth;

// Makes every page of the run a plain order-0 page again and frees it.
void release_run()
{
	if (!run)
		return;
	for (unsigned k = 0; k < run_pages; k++) {
		kernel::page *p = run + k;
		// The folio fields of a head lie in the page structs after it, so they are cleared while
		// the head is still marked as one.
		if (kernel::PageHead(p))
			reinterpret_cast<kernel::folio *>(p)->_flags_1 &= ~0xffUL;
		kernel::__ClearPage_head(p);
		if (kernel::PageTail(p)) {
			kernel::clear_compound_head(p);
			p->mapping = nullptr;
		}
		// Whatever count a test left behind, one reference remains for the __free_pages below to
		// drop.
		kernel::set_page_count(p, 1);
	}
	for (unsigned k = 0; k < run_pages; k++)
		kernel::__free_pages(run + k, 0);
	run = nullptr;
}
} // namespace

namespace fakes {
void pages_setup(unsigned npages)
{
	release_run();
	// The order rounds up: 5 pages need order 3, which is 8 pages, and pages 5 to 7 are given back
	// below.
	run_order = (unsigned)kernel::get_order((unsigned long)npages << 12);
	run = kernel::alloc_pages(GFP_KERNEL | __GFP_ZERO, run_order);
	if (!run)
		abort();
	// Splitting gives each page its own reference, so pages can be freed one by one.
	kernel::split_page(run, run_order);
	// Only the pages asked for are part of the run; the rest go back.
	for (unsigned k = npages; k < (1u << run_order); k++)
		kernel::__free_pages(run + k, 0);
	run_pages = npages;
	pins.assign(npages, 0);
	last = {};
	gup_n = 0;
	gup_first = 0;
}
kernel::page *page_nr(unsigned n)
{
	if (n >= run_pages)
		abort();
	return run + n;
}
unsigned page_index(const kernel::page *p) { return (unsigned)(p - run); }
unsigned char *page_bytes(unsigned n) { return static_cast<unsigned char *>(kernel::page_address(page_nr(n))); }
void make_folio(unsigned n, unsigned order)
{
	// Called for its range check alone: it aborts if the folio's last page is outside the run.
	page_nr(n + (1u << order) - 1);
	kernel::prep_compound_page(run + n, order);
	// Tail pages hold no count; references to the folio are kept on its head.
	for (unsigned k = 1; k < (1u << order); k++)
		kernel::set_page_count(run + n + k, 0);
}
int folio_refs(unsigned head) { return kernel::page_ref_count(page_nr(head)); }
int page_pins(unsigned n) { return pins.at(n); }
// The calling task's live local kmaps (the real ones: low pages take no slot).
int live_kmaps() { return kernel::get_current()->kmap_ctrl.idx; }
const gup_call &last_gup() { return last; }
void set_gup_result(int n, unsigned first)
{
	gup_n = n;
	gup_first = first;
}
int pagefault_depth() { return pf_depth; }
} // namespace fakes

namespace kernel {


static int gup(unsigned long start, int nr_pages, unsigned int flags, struct page **pages, bool pin)
{
	// Recorded before the result is looked at, so failed requests can be inspected too.
	last = {start, nr_pages, flags, pin};
	if (gup_n <= 0)
		return gup_n;
	// With a result of 3 and 2 pages asked for, 2 are returned. Getting two pages of one folio
	// adds two references to its head, while pins are counted per page.
	int n = gup_n < nr_pages ? gup_n : nr_pages;
	for (int k = 0; k < n; k++) {
		pages[k] = fakes::page_nr(gup_first + k);
		if (pin)
			pins.at(gup_first + k)++;
		else
			folio_get(page_folio(pages[k]));
	}
	return n;
}
int get_user_pages_fast(unsigned long start, int nr_pages, unsigned int gup_flags, struct page **pages)
{
	return gup(start, nr_pages, gup_flags, pages, false);
}
int pin_user_pages_fast(unsigned long start, int nr_pages, unsigned int gup_flags, struct page **pages)
{
	return gup(start, nr_pages, gup_flags, pages, true);
}
void unpin_user_page(struct page *page) { pins.at(fakes::page_index(page))--; }

// Touch one byte per page (the fault hook may map it); bytes not reached.
size_t fault_in_readable(const char *uaddr, size_t size)
{
	unsigned long a = (unsigned long)uaddr, end = a + size;
	// Steps to the start of the next page: 4 bytes from 0x1ffe touch 0x1ffe and 0x2000, and a
	// failure at the second returns 2.
	for (unsigned long p = a; p < end; p = (p | 4095) + 1) {
		unsigned char b;
		if (board::user_copy_from(&b, board::u32(p), 1))
			return end - p;
	}
	return 0;
}
size_t fault_in_safe_writeable(const char *uaddr, size_t size)
{
	unsigned long a = (unsigned long)uaddr, end = a + size;
	for (unsigned long p = a; p < end; p = (p | 4095) + 1) {
		unsigned char b;
		// Writes back the byte just read, which tests for write access without changing the
		// contents.
		if (board::user_copy_from(&b, board::u32(p), 1) || board::user_copy_to(board::u32(p), &b, 1))
			return end - p;
	}
	return 0;
}

long copy_to_user_nofault(void *dst, const void *src, size_t size)
{
	// Checked before faults are disabled, so this return leaves the depth balanced.
	if (!user_range_ok(dst, size))
		return -EFAULT;
	pagefault_disable();
	unsigned long left = arm_copy_to_user(dst, src, size);
	pagefault_enable();
	return left ? -EFAULT : 0;
}

void pagefault_disable(void) { pf_depth++; }
void pagefault_enable(void) { pf_depth--; }
bool pagefault_disabled(void) { return pf_depth > 0; }

} // namespace kernel
