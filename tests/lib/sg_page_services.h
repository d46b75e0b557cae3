// Page services the scatter-gather code calls that memory management does
// not provide yet (temporary mappings, the page-fault-disabled count, cache
// maintenance, user-page lookup), over the real memory map of a booted page
// allocator. Defined here, in the test program itself, so that no stand-in
// with a memory map of its own replaces the allocator's page descriptors.
// Include from exactly one file of a test program.
#pragma once
#include <map>

#include "board/board.h"
#include "morva/errno.h"
#include "morva/mm.h"
#include "morva/scatterlist.h"
#include "morva/uaccess.h"

namespace sgtest {
inline int kmaps, pf_depth;
inline std::map<const kernel::page *, int> pins;
// Pages the next user-page lookups return: nr from first (nr < 0: that error).
inline kernel::page *gup_first;
inline int gup_nr;
inline bool gup_pinned;

inline void reset()
{
	kmaps = pf_depth = 0;
	pins.clear();
	gup_first = nullptr;
	gup_nr = 0;
	gup_pinned = false;
}
} // namespace sgtest

namespace kernel {
// All of the board's RAM is in the linear map.
void *kmap_local_page(struct page *page)
{
	sgtest::kmaps++;
	return page_address(page);
}
void kunmap_local(const void *) { sgtest::kmaps--; }

void pagefault_disable(void) { sgtest::pf_depth++; }
void pagefault_enable(void) { sgtest::pf_depth--; }
bool pagefault_disabled(void) { return sgtest::pf_depth > 0; }

static int sg_gup(int nr_pages, struct page **pages, bool pin)
{
	sgtest::gup_pinned = pin;
	if (sgtest::gup_nr <= 0)
		return sgtest::gup_nr;
	int n = sgtest::gup_nr < nr_pages ? sgtest::gup_nr : nr_pages;
	for (int i = 0; i < n; i++) {
		pages[i] = sgtest::gup_first + i;
		if (pin)
			sgtest::pins[pages[i]]++;
	}
	return n;
}
int get_user_pages_fast(unsigned long, int nr_pages, unsigned int, struct page **pages)
{
	return sg_gup(nr_pages, pages, false);
}
int pin_user_pages_fast(unsigned long, int nr_pages, unsigned int, struct page **pages)
{
	return sg_gup(nr_pages, pages, true);
}
void unpin_user_page(struct page *page) { sgtest::pins[page]--; }

// User memory is the board's: fault-in touches one byte per page.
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
size_t fault_in_safe_writeable(const char *uaddr, size_t size) { return fault_in_readable(uaddr, size); }
long copy_to_user_nofault(void *dst, const void *src, size_t size)
{
	if (!user_range_ok(dst, size))
		return -EFAULT;
	pagefault_disable();
	unsigned long left = arm_copy_to_user(dst, src, size);
	pagefault_enable();
	return left ? -EFAULT : 0;
}
} // namespace kernel
