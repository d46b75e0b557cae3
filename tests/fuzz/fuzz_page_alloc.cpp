// The buddy allocator under fuzzed sequences of allocations and frees at
// every order and mobility, with per-CPU lists drained now and then: blocks
// come aligned and never overlap, and once everything is freed and drained
// the zones hold exactly the free pages they started with, in aligned blocks.
// Frees of the upper half of a pair look their buddy up below the page.
#include <cstdint>
#include "morva/gfp.h"
#include "morva/list.h"
#include "morva/mm.h"
#include "morva/mmzone.h"
#include "morva/vmstat.h"
#include "../../mm/internal.h"

namespace k = kernel;

namespace {

struct block {
	k::page *page;
	unsigned int order;
};

constexpr unsigned int max_live = 64;
constexpr k::gfp_t mobility[4] = { GFP_KERNEL, GFP_KERNEL | __GFP_COMP, GFP_KERNEL | __GFP_MOVABLE,
				   GFP_KERNEL | __GFP_RECLAIMABLE };

// Each block carries its frame number in its first and last word.
unsigned long *first_word(const block &b) { return (unsigned long *)k::page_address(b.page); }
unsigned long *last_word(const block &b)
{
	return (unsigned long *)((char *)k::page_address(b.page) + (PAGE_SIZE << b.order)) - 1;
}

// Free pages on the buddy lists of every zone; traps on a block that is
// misaligned or not marked free at its order.
unsigned long buddy_pages()
{
	unsigned long pages = 0;
	k::zone *z;
	for_each_populated_zone(z) {
		k::spin_guard_irqsave g(&z->lock);
		for (unsigned int order = 0; order < NR_PAGE_ORDERS; order++) {
			unsigned long blocks = 0;
			for (int t = 0; t < k::MIGRATE_TYPES; t++) {
				k::page *pg;
				list_for_each_entry(pg, &z->free_area[order].free_list[t], lru) {
					unsigned long pfn = k::page_to_pfn(pg);
					if (!k::PageBuddy(pg) || k::buddy_order(pg) != order || (pfn & ((1ul << order) - 1)) ||
					    !k::zone_spans_pfn(z, pfn))
						__builtin_trap();
					blocks++;
				}
			}
			if (blocks != z->free_area[order].nr_free)
				__builtin_trap();
			pages += blocks << order;
		}
	}
	return pages;
}

void release(block &b)
{
	unsigned long pfn = k::page_to_pfn(b.page);
	if (*first_word(b) != pfn || *last_word(b) != pfn)
		__builtin_trap(); // someone else was handed part of this block
	k::__free_pages(b.page, b.order);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static unsigned long start_pages = (k::drain_all_pages(nullptr), buddy_pages());
	if (size > 512)
		return 0;
	block live[max_live];
	unsigned int n = 0;
	for (size_t i = 0; i < size; i++) {
		uint8_t op = data[i];
		if (op == 0xff) {
			k::drain_all_pages(nullptr);
		} else if (op & 0x80) {
			if (n) {
				unsigned int victim = (op & 0x3f) % n;
				release(live[victim]);
				live[victim] = live[--n];
			}
		} else if (n < max_live) {
			unsigned int order = (op & 0xf) % NR_PAGE_ORDERS;
			k::page *p = k::alloc_pages(mobility[(op >> 4) & 3] | __GFP_NOWARN, order);
			if (!p)
				continue;
			block b{ p, order };
			unsigned long pfn = k::page_to_pfn(p);
			if (pfn & ((1ul << order) - 1))
				__builtin_trap();
			*first_word(b) = pfn;
			*last_word(b) = pfn;
			live[n++] = b;
		}
	}
	while (n)
		release(live[--n]);
	k::drain_all_pages(nullptr);
	if (buddy_pages() != start_pages)
		__builtin_trap(); // pages lost or counted twice
	return 0;
}
