// Fixed virtual-address slots below the vectors: one page each, counted down
// from FIXADDR_TOP. Slot 0 is the early console's permanent mapping; before
// paging_init slots 1-224 serve the boot-time early I/O remapping.
#pragma once
#include "asm/page.h"

#define FIXADDR_START 0xffc80000UL
#define FIXADDR_END 0xfff00000UL
#define FIXADDR_TOP (FIXADDR_END - PAGE_SIZE)

// Device attributes for I/O slots: attribute index 4, shareable, young, XN, dirty.
#define FIXMAP_PAGE_IO 0x00c0000000000713ULL
#define FIXMAP_PAGE_CLEAR 0ULL

#define NR_FIX_BTMAPS 32
#define FIX_BTMAPS_SLOTS 7

KERNEL_BEGIN

enum fixed_addresses {
	FIX_EARLYCON_MEM_BASE,
	__end_of_permanent_fixed_addresses,

	FIX_KMAP_BEGIN = __end_of_permanent_fixed_addresses,
	FIX_KMAP_END = FIX_KMAP_BEGIN + 16 * 4 - 1,    // 16 per CPU, 4 CPUs

	FIX_TEXT_POKE0,
	FIX_TEXT_POKE1,
	__end_of_fixmap_region,

	FIX_BTMAP_END = __end_of_permanent_fixed_addresses,
	FIX_BTMAP_BEGIN = FIX_BTMAP_END + NR_FIX_BTMAPS * FIX_BTMAPS_SLOTS - 1,
	__end_of_early_ioremap_region,
	__end_of_fixed_addresses = __end_of_early_ioremap_region,
};

static_assert(FIX_KMAP_END == 64 && FIX_TEXT_POKE0 == 65 && FIX_BTMAP_BEGIN == 224);

constexpr unsigned long __fix_to_virt(unsigned int idx) { return FIXADDR_TOP - ((unsigned long)idx << PAGE_SHIFT); }
constexpr unsigned int __virt_to_fix(unsigned long x) { return (unsigned int)((FIXADDR_TOP - (x & PAGE_MASK)) >> PAGE_SHIFT); }
constexpr unsigned long fix_to_virt(unsigned int idx) { return __fix_to_virt(idx); }
constexpr unsigned int virt_to_fix(unsigned long x) { return __virt_to_fix(x); }

// Point slot idx at the page of phys with attributes prot (0 clears it) and
// flush that page from the local TLB.
void __set_fixmap(enum fixed_addresses idx, phys_addr_t phys, pgprot_t prot);

// Early fixmap: the second-level entry of the fixmap page points at a static
// last-level table until paging_init builds the final tables.
void early_fixmap_init(void);

inline void set_fixmap_io(enum fixed_addresses idx, phys_addr_t phys) { __set_fixmap(idx, phys, FIXMAP_PAGE_IO); }
inline void clear_fixmap(enum fixed_addresses idx) { __set_fixmap(idx, 0, FIXMAP_PAGE_CLEAR); }

// Map phys at slot idx and return the virtual address of phys itself.
inline unsigned long set_fixmap_offset_io(enum fixed_addresses idx, phys_addr_t phys)
{
	set_fixmap_io(idx, phys & ~(phys_addr_t)(PAGE_SIZE - 1));
	return fix_to_virt(idx) + (unsigned long)(phys & (PAGE_SIZE - 1));
}

KERNEL_END
