// See mm_pages.h.
#include "fakes/mm_pages.h"
#include <cstring>
#include <vector>

#include "board/board.h"
#include "morva/mm_types_min.h"
#include "morva/uaccess.h"

namespace kernel {
struct page {
	unsigned idx;
};
struct folio {
	page head;
};
} // namespace kernel

namespace {
constexpr board::phys_addr_t map_base = 16u << 20;
std::vector<kernel::page> map;
std::vector<unsigned> head_of, order_of;
std::vector<int> refs, pins;
int kmaps;
fakes::gup_call last;
int gup_n;
unsigned gup_first;
int pf_depth;
} // namespace

namespace fakes {
void pages_setup(unsigned npages)
{
	map.assign(npages, {});
	head_of.assign(npages, 0);
	order_of.assign(npages, 0);
	refs.assign(npages, 1);
	pins.assign(npages, 0);
	for (unsigned k = 0; k < npages; k++) {
		map[k].idx = k;
		head_of[k] = k;
		std::memset(page_bytes(k), 0, 4096);
	}
	kmaps = 0;
	last = {};
	gup_n = 0;
	gup_first = 0;
}
kernel::page *page_nr(unsigned n) { return &map.at(n); }
unsigned page_index(const kernel::page *p) { return p->idx; }
unsigned char *page_bytes(unsigned n)
{
	return static_cast<unsigned char *>(board::phys_to_host(map_base + board::phys_addr_t(n) * 4096, 4096));
}
void make_folio(unsigned n, unsigned order)
{
	for (unsigned k = n; k < n + (1u << order); k++)
		head_of.at(k) = n;
	order_of.at(n) = order;
}
int folio_refs(unsigned head) { return refs.at(head); }
int page_pins(unsigned n) { return pins.at(n); }
int live_kmaps() { return kmaps; }
const gup_call &last_gup() { return last; }
void set_gup_result(int n, unsigned first)
{
	gup_n = n;
	gup_first = first;
}
int pagefault_depth() { return pf_depth; }
} // namespace fakes

namespace kernel {

void *kmap_local_page(struct page *page)
{
	kmaps++;
	return fakes::page_bytes(page->idx);
}
void kunmap_local(const void *) { kmaps--; }
struct page *nth_page(struct page *page, unsigned long n) { return &map.at(page->idx + n); }
struct folio *page_folio(struct page *page) { return reinterpret_cast<folio *>(&map.at(head_of.at(page->idx))); }
struct page *folio_page(struct folio *folio, unsigned long n) { return &map.at(folio->head.idx + n); }
unsigned long folio_page_idx(struct folio *folio, struct page *page) { return page->idx - folio->head.idx; }
size_t folio_size(struct folio *folio) { return size_t(4096) << order_of.at(folio->head.idx); }
void folio_get(struct folio *folio) { refs.at(folio->head.idx)++; }
bool PageHighMem(struct page *) { return false; }

struct page *virt_to_page(const void *addr)
{
	board::phys_addr_t pa;
	if (!board::host_to_phys(addr, &pa))
		return nullptr;
	return &map.at((pa - map_base) / 4096);
}
bool is_vmalloc_or_module_addr(const void *) { return false; }
struct page *vmalloc_to_page(const void *) { return nullptr; }

static int gup(unsigned long start, int nr_pages, unsigned int flags, struct page **pages, bool pin)
{
	last = {start, nr_pages, flags, pin};
	if (gup_n <= 0)
		return gup_n;
	int n = gup_n < nr_pages ? gup_n : nr_pages;
	for (int k = 0; k < n; k++) {
		pages[k] = &map.at(gup_first + k);
		if (pin)
			pins.at(gup_first + k)++;
		else
			refs.at(head_of.at(gup_first + k))++;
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
void unpin_user_page(struct page *page) { pins.at(page->idx)--; }

// Touch one byte per page (the fault hook may map it); bytes not reached.
size_t fault_in_readable(const char *uaddr, size_t size)
{
	unsigned long a = (unsigned long)uaddr, end = a + size;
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
		if (board::user_copy_from(&b, board::u32(p), 1) || board::user_copy_to(board::u32(p), &b, 1))
			return end - p;
	}
	return 0;
}

long copy_to_user_nofault(void *dst, const void *src, size_t size)
{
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
