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

// The zone number sits in the top two bits of the flags word.
constexpr unsigned int ZONES_WIDTH = 2;
constexpr unsigned int ZONES_PGSHIFT = 30;
constexpr unsigned long ZONES_MASK = (1UL << ZONES_WIDTH) - 1;

KERNEL_END

// Allocator checks: none of these may be set when a page is freed, or when
// it leaves the free lists (all flags plus the LRU tier and generation bits).
#define PAGE_FLAGS_CHECK_AT_FREE 0x380ce123UL
#define PAGE_FLAGS_CHECK_AT_PREP 0x3e0fffffUL
// LRU tier (bits 25-26) and generation (bits 27-29) fields.
#define LRU_REFS_PGOFF 25
#define LRU_GEN_PGOFF 27
