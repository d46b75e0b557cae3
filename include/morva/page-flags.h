// Page flags: the bits of a page's flags word, and the zone field in its
// top bits. One list gives both the bit numbers and the names "%pGp" prints.
#pragma once
#include "morva/types.h"

// X(name, bit, text), in the order the names are printed.
#define MORVA_PAGEFLAGS(X)                    \
	X(locked, 0, "locked")               \
	X(waiters, 7, "waiters")             \
	X(referenced, 2, "referenced")       \
	X(uptodate, 3, "uptodate")           \
	X(dirty, 4, "dirty")                 \
	X(lru, 5, "lru")                     \
	X(active, 8, "active")               \
	X(workingset, 9, "workingset")       \
	X(owner_priv_1, 10, "owner_priv_1")  \
	X(owner_2, 11, "owner_2")            \
	X(arch_1, 12, "arch_1")              \
	X(reserved, 13, "reserved")          \
	X(private, 14, "private")            \
	X(private_2, 15, "private_2")        \
	X(writeback, 1, "writeback")         \
	X(head, 6, "head")                   \
	X(reclaim, 16, "reclaim")            \
	X(swapbacked, 17, "swapbacked")      \
	X(unevictable, 18, "unevictable")    \
	X(mlocked, 19, "mlocked")

KERNEL_BEGIN

enum pageflags {
#define MORVA_PG_ENUM(name, bit, text) PG_##name = bit,
	MORVA_PAGEFLAGS(MORVA_PG_ENUM)
#undef MORVA_PG_ENUM
	NR_PAGEFLAGS = 20,
};

// Every bit of the list: the flags take bits 0 .. NR_PAGEFLAGS - 1.
#define MORVA_PG_BIT(name, bit, text) | (1UL << (bit))
constexpr unsigned long PAGEFLAGS_MASK = 0 MORVA_PAGEFLAGS(MORVA_PG_BIT);
#undef MORVA_PG_BIT
static_assert(PAGEFLAGS_MASK == (1UL << NR_PAGEFLAGS) - 1, "page flags are numbered without gaps");

// LRU tier and generation fields above the flags.
constexpr unsigned int LRU_REFS_PGOFF = 25;
constexpr unsigned int LRU_REFS_WIDTH = 2;
constexpr unsigned int LRU_GEN_PGOFF = 27;
constexpr unsigned int LRU_GEN_WIDTH = 3;
constexpr unsigned long LRU_REFS_MASK = ((1UL << LRU_REFS_WIDTH) - 1) << LRU_REFS_PGOFF;
constexpr unsigned long LRU_GEN_MASK = ((1UL << LRU_GEN_WIDTH) - 1) << LRU_GEN_PGOFF;

// The zone number sits in the top two bits of the flags word.
constexpr unsigned int ZONES_WIDTH = 2;
constexpr unsigned int ZONES_PGSHIFT = 30;
constexpr unsigned long ZONES_MASK = (1UL << ZONES_WIDTH) - 1;
static_assert(LRU_GEN_PGOFF + LRU_GEN_WIDTH <= ZONES_PGSHIFT && NR_PAGEFLAGS <= LRU_REFS_PGOFF);

// Allocator checks: none of these may be set when a page is freed, or when
// it leaves the free lists (all flags plus the LRU tier and generation).
constexpr unsigned long PAGE_FLAGS_CHECK_AT_FREE = 1UL << PG_lru | 1UL << PG_locked | 1UL << PG_private |
	1UL << PG_private_2 | 1UL << PG_writeback | 1UL << PG_reserved | 1UL << PG_active | 1UL << PG_unevictable |
	1UL << PG_mlocked | LRU_GEN_MASK;
constexpr unsigned long PAGE_FLAGS_CHECK_AT_PREP = PAGEFLAGS_MASK | LRU_REFS_MASK | LRU_GEN_MASK;
static_assert(PAGE_FLAGS_CHECK_AT_FREE == 0x380ce123UL);
static_assert(PAGE_FLAGS_CHECK_AT_PREP == 0x3e0fffffUL);

KERNEL_END
