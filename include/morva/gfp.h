// Allocation flags.
#pragma once
#include "morva/types.h"

// Describes an allocation request as a bit mask. Single-bit flags come first, then the
// combinations callers pass, then masks that filter or reject flags, and last static assertions
// that pin the resulting values. Changing a bit that feeds a pinned value stops the build until
// the assertion is updated too.
#define __GFP_DMA 0x01u
#define __GFP_HIGHMEM 0x02u
#define __GFP_DMA32 0x04u
#define __GFP_MOVABLE 0x08u
#define GFP_ZONEMASK 0x0fu
#define __GFP_HIGH 0x20u
#define __GFP_IO 0x40u
#define __GFP_FS 0x80u
#define __GFP_RECLAIMABLE 0x10u
#define __GFP_ZERO 0x100u
#define __GFP_DIRECT_RECLAIM 0x400u
#define __GFP_KSWAPD_RECLAIM 0x800u
#define __GFP_WRITE 0x1000u
#define __GFP_NOWARN 0x2000u
#define __GFP_RETRY_MAYFAIL 0x4000u
#define __GFP_NOFAIL 0x8000u
#define __GFP_NORETRY 0x10000u
#define __GFP_MEMALLOC 0x20000u
#define __GFP_COMP 0x40000u
#define __GFP_NOMEMALLOC 0x80000u
#define __GFP_HARDWALL 0x100000u
#define __GFP_THISNODE 0x200000u
#define __GFP_ACCOUNT 0x400000u
#define __GFP_ZEROTAGS 0x800000u

#define __GFP_RECLAIM (__GFP_DIRECT_RECLAIM | __GFP_KSWAPD_RECLAIM)
// Without __GFP_DIRECT_RECLAIM, gfpflags_allow_blocking is false for this and for GFP_NOWAIT;
// background reclaim may still be woken.
#define GFP_ATOMIC (__GFP_HIGH | __GFP_KSWAPD_RECLAIM)
#define GFP_NOWAIT (__GFP_KSWAPD_RECLAIM | __GFP_NOWARN)
#define GFP_NOIO (__GFP_RECLAIM)
#define GFP_NOFS (__GFP_RECLAIM | __GFP_IO)
#define GFP_KERNEL (__GFP_RECLAIM | __GFP_IO | __GFP_FS)
#define GFP_KERNEL_ACCOUNT (GFP_KERNEL | __GFP_ACCOUNT)
#define GFP_USER (__GFP_RECLAIM | __GFP_IO | __GFP_FS | __GFP_HARDWALL)
// A bare zone bit with no reclaim flags, so it is normally combined: GFP_KERNEL | GFP_DMA is
// 0xcc1.
#define GFP_DMA __GFP_DMA
#define GFP_DMA32 __GFP_DMA32
#define GFP_HIGHUSER (GFP_USER | __GFP_HIGHMEM)
#define GFP_HIGHUSER_MOVABLE (GFP_HIGHUSER | __GFP_MOVABLE)
// The reclaim bits arrive through GFP_HIGHUSER_MOVABLE and are cleared last: 0x1c2cca becomes
// 0x1c20ca. GFP_TRANSHUGE then puts back direct reclaim only, giving 0x1c24ca.
#define GFP_TRANSHUGE_LIGHT \
	((GFP_HIGHUSER_MOVABLE | __GFP_COMP | __GFP_NOMEMALLOC | __GFP_NOWARN) & ~__GFP_RECLAIM)
#define GFP_TRANSHUGE (GFP_TRANSHUGE_LIGHT | __GFP_DIRECT_RECLAIM)

// Flags of a caller that still mean something to the allocations the slab
// layer makes on its behalf.
#define GFP_RECLAIM_MASK                                                                               \
	(__GFP_RECLAIM | __GFP_HIGH | __GFP_IO | __GFP_FS | __GFP_NOWARN | __GFP_RETRY_MAYFAIL |        \
	 __GFP_NOFAIL | __GFP_NORETRY | __GFP_MEMALLOC | __GFP_NOMEMALLOC | __GFP_HARDWALL | __GFP_THISNODE)
// Flag bits end at bit 24 (the slab layer's __GFP_NO_OBJ_EXT).
#define __GFP_BITS_SHIFT 25
#define __GFP_BITS_MASK ((1u << __GFP_BITS_SHIFT) - 1)
// Flags a slab or large kmalloc request must not carry.
#define GFP_SLAB_BUG_MASK (__GFP_HIGHMEM | GFP_DMA32 | ~__GFP_BITS_MASK)

// The zone bits, __GFP_ZERO, __GFP_COMP and __GFP_ACCOUNT are absent from this mask, so masking a
// caller's flags with it drops them.
static_assert(GFP_RECLAIM_MASK == 0x3bece0u);
static_assert(__GFP_BITS_MASK == 0x1ffffffu && GFP_SLAB_BUG_MASK == 0xfe000006u);
static_assert(GFP_KERNEL == 0xcc0 && (GFP_KERNEL | __GFP_ZERO) == 0xdc0);
static_assert(GFP_ATOMIC == 0x820 && GFP_NOWAIT == 0x2800 && GFP_NOFS == 0xc40);
static_assert(GFP_HIGHUSER_MOVABLE == 0x100cca && GFP_TRANSHUGE_LIGHT == 0x1c20ca && GFP_TRANSHUGE == 0x1c24ca);

KERNEL_BEGIN

inline bool gfpflags_allow_blocking(gfp_t flags) { return flags & __GFP_DIRECT_RECLAIM; }

KERNEL_END
