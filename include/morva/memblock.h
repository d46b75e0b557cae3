// Boot memory regions: the RAM banks ("memory") and the ranges already in use
// ("reserved"), kept as sorted arrays of non-overlapping regions.
#pragma once
#include "morva/numa.h"
#include "morva/types.h"

// Tracks physical memory during boot, before the page allocator takes over. The global memblock
// holds two region tables of the same form, memory and reserved, and what is free is the first
// minus the second, which for_each_free_mem_range walks through __next_mem_range. The allocation
// functions hand out physical addresses or pointers from that free space, and memblock_free_all
// passes what remains to the page allocator, so boot allocations have to come before it.
#define INIT_MEMBLOCK_REGIONS 128
#define INIT_MEMBLOCK_RESERVED_REGIONS INIT_MEMBLOCK_REGIONS
#define MEMBLOCK_ALLOC_ANYWHERE (~(::kernel::phys_addr_t)0)
// Used where an end address is expected. No range can end at 0, so the value is free to act as a
// code instead of a real bound.
#define MEMBLOCK_ALLOC_ACCESSIBLE 0
#define MEMBLOCK_ALLOC_NOLEAKTRACE 1
#define MEMBLOCK_LOW_LIMIT 0

KERNEL_BEGIN

enum memblock_flags {
	// Each flag is a separate bit, so one region can carry several at once.
	MEMBLOCK_NONE = 0x0,
	MEMBLOCK_HOTPLUG = 0x1,
	MEMBLOCK_MIRROR = 0x2,
	MEMBLOCK_NOMAP = 0x4,
	MEMBLOCK_DRIVER_MANAGED = 0x8,
	MEMBLOCK_RSRV_NOINIT = 0x10,
};

struct memblock_region {
	phys_addr_t base;
	// The region covers base up to, but not including, base + size.
	phys_addr_t size;
	enum memblock_flags flags;
};

struct memblock_type {
	// Entries in use, against max, the number the regions array can hold.
	unsigned long cnt;
	unsigned long max;
	// A running sum of the region sizes, so it must change along with the table.
	phys_addr_t total_size;
	// A pointer and not an embedded array, so a table can be moved to larger storage;
	// memblock_allow_resize belongs to this.
	struct memblock_region *regions;
	const char *name;
};

struct memblock {
	bool bottom_up;
	phys_addr_t current_limit;
	struct memblock_type memory;
	struct memblock_type reserved;
};

extern struct memblock memblock;
extern int memblock_debug;

int memblock_add(phys_addr_t base, phys_addr_t size);
int memblock_add_node(phys_addr_t base, phys_addr_t size, int nid, enum memblock_flags flags);
int memblock_reserve(phys_addr_t base, phys_addr_t size);
int memblock_remove(phys_addr_t base, phys_addr_t size);
// Takes a physical address, while memblock_free takes a pointer. It gives back a reservation;
// memblock_remove instead takes the range out of memory itself.
int memblock_phys_free(phys_addr_t base, phys_addr_t size);
void memblock_free(void *ptr, size_t size);
int memblock_mark_hotplug(phys_addr_t base, phys_addr_t size);
int memblock_clear_hotplug(phys_addr_t base, phys_addr_t size);
int memblock_mark_mirror(phys_addr_t base, phys_addr_t size);
int memblock_mark_nomap(phys_addr_t base, phys_addr_t size);
int memblock_clear_nomap(phys_addr_t base, phys_addr_t size);
int memblock_reserved_mark_noinit(phys_addr_t base, phys_addr_t size);

phys_addr_t memblock_phys_mem_size(void);
phys_addr_t memblock_reserved_size(void);
phys_addr_t memblock_start_of_DRAM(void);
phys_addr_t memblock_end_of_DRAM(void);
bool memblock_is_memory(phys_addr_t addr);
bool memblock_is_map_memory(phys_addr_t addr);
bool memblock_is_region_memory(phys_addr_t base, phys_addr_t size);
bool memblock_is_reserved(phys_addr_t addr);
bool memblock_is_region_reserved(phys_addr_t base, phys_addr_t size);
bool memblock_overlaps_region(struct memblock_type *type, phys_addr_t base, phys_addr_t size);
bool memblock_addrs_overlap(phys_addr_t base1, phys_addr_t size1, phys_addr_t base2, phys_addr_t size2);
void memblock_set_current_limit(phys_addr_t limit);
phys_addr_t memblock_get_current_limit(void);
void memblock_allow_resize(void);

// The position is kept in *idx: the walk starts from 0, and all ones marks its end, which is what
// for_each_free_mem_range tests. The index must therefore be a u64, and the caller must not change
// it between steps.
void __next_mem_range(u64 *idx, int nid, enum memblock_flags flags, struct memblock_type *type_a,
		      struct memblock_type *type_b, phys_addr_t *out_start, phys_addr_t *out_end, int *out_nid);
void __next_mem_range_rev(u64 *idx, int nid, enum memblock_flags flags, struct memblock_type *type_a,
			  struct memblock_type *type_b, phys_addr_t *out_start, phys_addr_t *out_end,
			  int *out_nid);

// Here size comes before align, and start and end bound the search; the wrappers below keep that
// order.
phys_addr_t memblock_alloc_range_nid(phys_addr_t size, phys_addr_t align, phys_addr_t start,
				     phys_addr_t end, int nid, bool exact_nid);
phys_addr_t memblock_phys_alloc_range(phys_addr_t size, phys_addr_t align, phys_addr_t start,
				      phys_addr_t end);
phys_addr_t memblock_phys_alloc_try_nid(phys_addr_t size, phys_addr_t align, int nid);
void *memblock_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
			     phys_addr_t max_addr, int nid);
void *memblock_alloc_try_nid_raw(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
				 phys_addr_t max_addr, int nid);

void memblock_enforce_memory_limit(phys_addr_t limit);
void memblock_cap_memory_range(phys_addr_t base, phys_addr_t size);
void memblock_mem_limit_remove_map(phys_addr_t limit);
void memblock_trim_memory(phys_addr_t align);
void memblock_dump_all(void);

phys_addr_t memblock_estimated_nr_free_pages(void);
bool memblock_has_mirror(void);
// Takes the table as an argument, so node numbers can be set on memory or on reserved.
int memblock_set_node(phys_addr_t base, phys_addr_t size, struct memblock_type *type, int nid);
bool memblock_validate_numa_coverage(unsigned long threshold_bytes);
int memblock_search_pfn_nid(unsigned long pfn, unsigned long *start_pfn, unsigned long *end_pfn);
// Has no table argument, and its index is an int, unlike the u64 of __next_mem_range, so the two
// kinds of index cannot be swapped.
void __next_mem_pfn_range(int *idx, int nid, unsigned long *out_start_pfn, unsigned long *out_end_pfn,
			  int *out_nid);

// Named reservations: "reserve_mem=size:align:name" (returns 1 when done).
int reserve_mem(char *p);
int reserve_mem_find_by_name(const char *name, phys_addr_t *start, phys_addr_t *size);

// Hand-over to the page allocator at the end of boot: free low memory
// (below max_low_pfn) and mark the reserved descriptors; then the
// architecture frees high memory (up to max_pfn).
void memblock_free_all(void);
unsigned long memblock_free_highmem(void);
void memblock_free_late(phys_addr_t base, phys_addr_t size);
// These are page frame numbers, not addresses; they have to be scaled by the page size before
// being compared with a phys_addr_t.
extern unsigned long max_low_pfn;
extern unsigned long min_low_pfn;
extern unsigned long max_pfn;

inline phys_addr_t memblock_phys_alloc(phys_addr_t size, phys_addr_t align)
{
	// The bounds 0 and 0 do not mean an empty range, as the second is the
	// MEMBLOCK_ALLOC_ACCESSIBLE code. The result is a physical address, not a pointer to use
	// directly.
	return memblock_phys_alloc_range(size, align, 0, MEMBLOCK_ALLOC_ACCESSIBLE);
}

inline void *memblock_alloc(phys_addr_t size, phys_addr_t align)
{
	// Returns a pointer, unlike memblock_phys_alloc, and NUMA_NO_NODE states no preference for a
	// node.
	return memblock_alloc_try_nid(size, align, MEMBLOCK_LOW_LIMIT, MEMBLOCK_ALLOC_ACCESSIBLE, NUMA_NO_NODE);
}

KERNEL_END

// Walk the free ranges (memory minus reserved).
#define for_each_free_mem_range(i, nid, flags, p_start, p_end, p_nid)                           \
	for (i = 0, ::kernel::__next_mem_range(&i, nid, flags, &::kernel::memblock.memory,          \
					       &::kernel::memblock.reserved, p_start, p_end, p_nid); \
	     i != (::kernel::u64)-1;                                                              \
	     ::kernel::__next_mem_range(&i, nid, flags, &::kernel::memblock.memory,                 \
					&::kernel::memblock.reserved, p_start, p_end, p_nid))
