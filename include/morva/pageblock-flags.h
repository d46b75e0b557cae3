// Per-pageblock bits: four per pageblock, packed eight to a word.
#pragma once
#include "morva/types.h"

// Defines a pageblock as 1024 pages, gives the layout of its four bits, and rounds page frame
// numbers to block borders.
#define pageblock_order 10
#define pageblock_nr_pages (1UL << pageblock_order)
#define NR_PAGEBLOCK_BITS 4

KERNEL_BEGIN

enum pageblock_bits {
	PB_migrate = 0,
	PB_migrate_end = 2,
	PB_migrate_skip = 3,
};
// Covers bits 0 to 2, PB_migrate to PB_migrate_end; the skip bit is bit 3, hence mask 8.
#define MIGRATETYPE_MASK 7UL
#define PB_MIGRATE_SKIP_MASK 8UL

constexpr unsigned long pageblock_start_pfn(unsigned long pfn) { return pfn & ~(pageblock_nr_pages - 1); }
// Exclusive end: pfn 0x12345 has start 0x12000 and end 0x12400.
constexpr unsigned long pageblock_end_pfn(unsigned long pfn) { return pageblock_start_pfn(pfn) + pageblock_nr_pages; }
constexpr bool pageblock_aligned(unsigned long pfn) { return !(pfn & (pageblock_nr_pages - 1)); }

struct page;
unsigned long get_pfnblock_flags_mask(const struct page *page, unsigned long pfn, unsigned long mask);
void set_pfnblock_flags_mask(struct page *page, unsigned long flags, unsigned long pfn, unsigned long mask);

KERNEL_END
