// Stand-ins for the memory-management page services the I/O iterators use
// that are not built yet: a run of pages from the page allocator that tests
// shape into folios, temporary mappings that are counted, a recording get/pin
// of user pages with per-page pin counts, and the task's page-fault-disabled
// count.
#pragma once
#include <cstddef>

namespace kernel {
struct page;
}

namespace fakes {

// A run of npages physically contiguous pages (the previous run goes back).
// Every page starts as an order-0 folio with contents zeroed.
void pages_setup(unsigned npages);
kernel::page *page_nr(unsigned n);
unsigned page_index(const kernel::page *p);
unsigned char *page_bytes(unsigned n); // host view of page n's data
// Makes pages [n, n + 2^order) one folio (n aligned to 2^order).
void make_folio(unsigned n, unsigned order);
int folio_refs(unsigned head);
int page_pins(unsigned n);
// Temporary mappings not yet released.
int live_kmaps();

// get_user_pages_fast / pin_user_pages_fast: the last request, and how
// many pages (from page `first`) the next ones return (negative: error).
struct gup_call {
	unsigned long start;
	int nr_pages;
	unsigned int flags;
	bool pin;
};
const gup_call &last_gup();
void set_gup_result(int n, unsigned first = 0);

int pagefault_depth();

} // namespace fakes
