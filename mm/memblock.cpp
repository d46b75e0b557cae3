// Boot memory regions: the RAM banks and the ranges already in use, the
// early allocator carved out of their difference.
#include "morva/memblock.h"
#include "morva/printk.h"
#include "morva/panic.h"
#include "morva/string.h"
#include "morva/errno.h"
#include "morva/init.h"
#include "asm/memory.h"
#include "morva/cmdline.h"
#include "morva/ctype.h"

// Keeps two sorted arrays of physical ranges, memory and reserved, and serves early allocations
// from RAM that is not reserved. Additions, removals and flag changes split and merge regions so
// that the arrays stay ordered and free of overlap. An allocation walks the gaps with
// __next_mem_range or its reverse, picks an address in find_in_range and records it with
// memblock_reserve. RAM must be registered before an allocation can succeed, and
// memblock_allow_resize must run before an array may grow. At the end of early boot
// memblock_free_all passes the remaining free pages to the page allocator.
KERNEL_BEGIN

namespace {

constexpr phys_addr_t PHYS_ADDR_MAX = ~(phys_addr_t)0;
constexpr phys_addr_t MEMBLOCK_PAGE = 4096;

// Static storage, because the first regions are recorded before there is an allocator to take an
// array from. memblock_double_array compares against these two addresses so that it does not free
// them.
struct memblock_region memblock_memory_init_regions[INIT_MEMBLOCK_REGIONS];
struct memblock_region memblock_reserved_init_regions[INIT_MEMBLOCK_RESERVED_REGIONS];

// While this is 0, an array that needs more room causes a panic in memblock_double_array instead
// of growing.
int memblock_can_resize;

// Shrinks *size so that base + *size cannot wrap, and returns the new value. With base 0x1000 and
// size PHYS_ADDR_MAX it yields PHYS_ADDR_MAX - 0x1000, which puts the end at PHYS_ADDR_MAX.
// Callers can therefore pass PHYS_ADDR_MAX to mean "up to the top".
inline phys_addr_t memblock_cap_size(phys_addr_t base, phys_addr_t *size)
{
	return *size = *size < PHYS_ADDR_MAX - base ? *size : PHYS_ADDR_MAX - base;
}

// The mask works for powers of two only; an alignment of 0 leaves x as it is.
inline phys_addr_t round_down_p(phys_addr_t x, phys_addr_t a) { return a ? x & ~(a - 1) : x; }
inline phys_addr_t round_up_p(phys_addr_t x, phys_addr_t a) { return a ? (x + a - 1) & ~(a - 1) : x; }
inline phys_addr_t region_end(const memblock_region *r) { return r->base + r->size; }

} // namespace

// Both arrays start with cnt 0, their static capacity and total_size 0. The name is used in
// messages.
struct memblock memblock = {
	false,
	MEMBLOCK_ALLOC_ANYWHERE,
	{0, INIT_MEMBLOCK_REGIONS, 0, memblock_memory_init_regions, "memory"},
	{0, INIT_MEMBLOCK_RESERVED_REGIONS, 0, memblock_reserved_init_regions, "reserved"},
};
int memblock_debug;

// An empty array has cnt 0 and a zeroed entry 0.
namespace {

bool type_empty(const memblock_type *t) { return t->regions[0].size == 0; }

// Closes the gap by moving the later regions down one slot, so an index above r is stale
// afterwards. Removing the last region zeroes entry 0, which type_empty relies on.
void memblock_remove_region(memblock_type *type, unsigned long r)
{
	type->total_size -= type->regions[r].size;
	memmove(&type->regions[r], &type->regions[r + 1], (type->cnt - (r + 1)) * sizeof(type->regions[r]));
	type->cnt--;
	if (type->cnt == 0) {
		WARN_ON(type->total_size != 0);
		type->regions[0].base = 0;
		type->regions[0].size = 0;
		type->regions[0].flags = MEMBLOCK_NONE;
	}
}

// Joins neighbours that touch and carry equal flags, looking at the pairs that begin at start_rgn
// up to end_rgn - 1. [0x1000,0x2000) and [0x2000,0x4000) become [0x1000,0x4000); with different
// flags they stay apart. total_size is unchanged, since no bytes come or go.
void memblock_merge_regions(memblock_type *type, unsigned long start_rgn, unsigned long end_rgn)
{
	unsigned long i = start_rgn;
	if (end_rgn > type->cnt - 1)
		end_rgn = type->cnt - 1;
	while (i < end_rgn && i + 1 < type->cnt) {
		memblock_region *this_r = &type->regions[i];
		memblock_region *next = &type->regions[i + 1];
		if (region_end(this_r) != next->base || this_r->flags != next->flags) {
			if (region_end(this_r) > next->base)
				panic("memblock: overlapping %s regions", type->name);
			i++;
			continue;
		}
		// i stays put after a merge, because the grown region may also touch the one that has just
		// moved into the next slot.
		this_r->size += next->size;
		memmove(next, next + 1, (type->cnt - (i + 2)) * sizeof(*next));
		type->cnt--;
		end_rgn--;
	}
}

// Opens slot idx by moving the tail up. The caller picks idx so that the order by base holds and
// makes sure there is room; a full array is fatal here. Pointers to the entry at idx refer to the
// new region afterwards.
void memblock_insert_region(memblock_type *type, unsigned long idx, phys_addr_t base, phys_addr_t size,
			    enum memblock_flags flags)
{
	if (type->cnt >= type->max)
		panic("memblock: %s array full", type->name);
	memblock_region *rgn = &type->regions[idx];
	memmove(rgn + 1, rgn, (type->cnt - idx) * sizeof(*rgn));
	rgn->base = base;
	rgn->size = size;
	rgn->flags = flags;
	type->cnt++;
	type->total_size += size;
}

// Declared early because growing an array needs the search that is defined further down.
phys_addr_t find_in_range(phys_addr_t size, phys_addr_t align, phys_addr_t start, phys_addr_t end,
			  enum memblock_flags flags);

// Doubles the region array of type; the new array never overlaps the range
// [new_area_start, +new_area_size) whose insertion needs the room.
int memblock_double_array(memblock_type *type, phys_addr_t new_area_start, phys_addr_t new_area_size)
{
	if (!memblock_can_resize)
		panic("memblock: cannot resize %s array\n", type->name);

	phys_addr_t old_size = type->max * sizeof(memblock_region);
	phys_addr_t new_size = old_size * 2;
	phys_addr_t alloc_size = round_up_p(new_size, MEMBLOCK_PAGE);
	phys_addr_t addr;
	if (type == &memblock.memory) {
		addr = find_in_range(alloc_size, MEMBLOCK_PAGE, 0, memblock.current_limit, MEMBLOCK_NONE);
	} else {
		// The range about to be reserved may not be in the array yet, so the search could take it
		// for free space. Looking above it first, and below it if that fails, keeps the new array
		// clear of it.
		addr = find_in_range(alloc_size, MEMBLOCK_PAGE, new_area_start + new_area_size,
				     memblock.current_limit, MEMBLOCK_NONE);
		if (!addr && new_area_size) {
			phys_addr_t lim = new_area_start < memblock.current_limit ? new_area_start : memblock.current_limit;
			addr = find_in_range(alloc_size, MEMBLOCK_PAGE, 0, lim, MEMBLOCK_NONE);
		}
	}
	if (!addr) {
		pr_err("memblock: Failed to double %s array from %ld to %ld entries !\n", type->name,
		       (long)type->max, (long)type->max * 2);
		return -1;
	}
	auto *new_array = (memblock_region *)phys_to_virt(addr);
	if (memblock_debug)
		pr_info("memblock: %s is doubled to %ld at [0x%016llx-0x%016llx]", type->name, (long)type->max * 2,
			(unsigned long long)addr, (unsigned long long)(addr + new_size - 1));

	// The copy and the switch to the new array come before the free and the reserve below. Both of
	// those edit memblock.reserved, which may be the very array being grown, and they need the
	// doubled capacity to be in place.
	memcpy(new_array, type->regions, (size_t)old_size);
	memset((char *)new_array + old_size, 0, (size_t)old_size);
	memblock_region *old_array = type->regions;
	type->regions = new_array;
	type->max <<= 1;

	// The static arrays did not come from this allocator. An earlier grown array is freed with the
	// same page rounding that was used when it was reserved.
	if (old_array != memblock_memory_init_regions && old_array != memblock_reserved_init_regions)
		memblock_phys_free(virt_to_phys(old_array), round_up_p(old_size, MEMBLOCK_PAGE));
	if (memblock_reserve(addr, alloc_size))
		panic("memblock: cannot reserve the new %s array", type->name);
	return 0;
}

// Adds the parts of the range that no region covers yet; covered parts keep their region and its
// flags. With [0x2000,0x3000) present, adding [0x1000,0x4000) inserts [0x1000,0x2000) and
// [0x3000,0x4000), and equal flags then merge all three. If space might be short, a first pass
// only counts the pieces, the array is grown, and a second pass inserts. A size of 0 succeeds
// without a change.
int memblock_add_range(memblock_type *type, phys_addr_t base, phys_addr_t size, int nid,
		       enum memblock_flags flags)
{
	bool insert = false;
	phys_addr_t obase = base;
	phys_addr_t end = base + memblock_cap_size(base, &size);
	unsigned long start_rgn = (unsigned long)-1, end_rgn = 0;

	if (!size)
		return 0;

	if (type_empty(type)) {
		WARN_ON(type->cnt || type->total_size);
		type->regions[0].base = base;
		type->regions[0].size = size;
		type->regions[0].flags = flags;
		type->total_size = size;
		type->cnt = 1;
		return 0;
	}

	// Worst case: every gap is new. Skip the counting pass when that fits.
	if (type->cnt * 2 + 1 <= type->max)
		insert = true;

// Both passes start from the original base, as the walk moves it forward. The second one must look
// at the regions afresh, because growing the reserved array also reserves the new array itself.
repeat:
	base = obase;
	unsigned long nr_new = 0;
	unsigned long idx;
	for (idx = 0; idx < type->cnt; idx++) {
		memblock_region *rgn = &type->regions[idx];
		// Copied to locals because an insertion at idx shifts this region up, after which rgn
		// points at the new piece.
		phys_addr_t rbase = rgn->base, rend = rbase + rgn->size;
		if (rbase >= end)
			break;
		if (rend <= base)
			continue;
		if (rbase > base) {
			WARN_ON(flags != rgn->flags);
			nr_new++;
			if (insert) {
				if (start_rgn == (unsigned long)-1)
					start_rgn = idx;
				end_rgn = idx + 1;
				// The extra idx++ follows the existing region to its new slot, so the loop step
				// goes on to the region after it.
				memblock_insert_region(type, idx++, base, rbase - base, flags);
			}
		}
		// Everything below this point is now covered, either by the existing region or by the
		// piece just inserted.
		base = rend < end ? rend : end;
	}
	// What is left lies above the last overlapping region; idx is the slot that keeps the order.
	if (base < end) {
		nr_new++;
		if (insert) {
			if (start_rgn == (unsigned long)-1)
				start_rgn = idx;
			end_rgn = idx + 1;
			memblock_insert_region(type, idx, base, end - base, flags);
		}
	}
	// The range was fully covered already, so adding it again is harmless and needs no merge.
	if (!nr_new)
		return 0;

	if (!insert) {
		// A loop, since growing the reserved array uses up an entry for its own new storage.
		while (type->cnt + nr_new > type->max)
			if (memblock_double_array(type, obase, size) < 0)
				return -ENOMEM;
		insert = true;
		goto repeat;
	}
	// Starts one region early so that the left neighbour can join the first new piece; end_rgn
	// reaches the right neighbour of the last one.
	memblock_merge_regions(type, start_rgn ? start_rgn - 1 : 0, end_rgn);
	return 0;
}

// Splits regions at base and base + size; the regions inside the range are
// [*start_rgn, *end_rgn).
int memblock_isolate_range(memblock_type *type, phys_addr_t base, phys_addr_t size, unsigned long *start_rgn,
			   unsigned long *end_rgn)
{
	phys_addr_t end = base + memblock_cap_size(base, &size);
	*start_rgn = *end_rgn = 0;
	if (!size)
		return 0;
	// A range can cut at most two regions, one at each end, and each cut adds one entry.
	while (type->cnt + 2 > type->max)
		if (memblock_double_array(type, base, size) < 0)
			return -ENOMEM;

	for (unsigned long idx = 0; idx < type->cnt; idx++) {
		memblock_region *rgn = &type->regions[idx];
		phys_addr_t rbase = rgn->base, rend = rbase + rgn->size;
		if (rbase >= end)
			break;
		if (rend <= base)
			continue;
		// Take a region [0x1000,0x5000) and the range [0x2000,0x3000). This branch leaves
		// [0x1000,0x2000) at index 0 and [0x2000,0x5000) at index 1. The next branch then cuts
		// index 1 at 0x3000 and visits it again, and the result is start 1, end 2.
		if (rbase < base) {
			// Split off the part below base; look at this index again.
			rgn->base = base;
			rgn->size -= base - rbase;
			// memblock_insert_region adds the size of the split-off part back, so the total comes
			// out unchanged.
			type->total_size -= base - rbase;
			memblock_insert_region(type, idx, rbase, base - rbase, rgn->flags);
		} else if (rend > end) {
			// Split off the part below end and walk it again.
			rgn->base = end;
			rgn->size -= end - rbase;
			type->total_size -= end - rbase;
			memblock_insert_region(type, idx--, rbase, end - rbase, rgn->flags);
		} else {
			// *end_rgn is idx + 1 once a region has been found, so 0 still means that none was.
			if (!*end_rgn)
				*start_rgn = idx;
			*end_rgn = idx + 1;
		}
	}
	return 0;
}

int memblock_remove_range(memblock_type *type, phys_addr_t base, phys_addr_t size)
{
	unsigned long start_rgn, end_rgn;
	int ret = memblock_isolate_range(type, base, size, &start_rgn, &end_rgn);
	if (ret)
		return ret;
	// Goes from the top down because each removal shifts the regions above it. If nothing matched,
	// both bounds are 0 and the loop does not run.
	for (unsigned long i = end_rgn; i-- > start_rgn;)
		memblock_remove_region(type, i);
	return 0;
}

// Isolating first limits the flag to the exact range. Marking [0x2000,0x3000) inside
// [0x1000,0x4000) leaves three regions; clearing the flag again lets the merge turn them back into
// one.
int memblock_setclr_flag(memblock_type *type, phys_addr_t base, phys_addr_t size, bool set,
			 enum memblock_flags flag)
{
	unsigned long start_rgn, end_rgn;
	int ret = memblock_isolate_range(type, base, size, &start_rgn, &end_rgn);
	if (ret)
		return ret;
	for (unsigned long i = start_rgn; i < end_rgn; i++) {
		memblock_region *r = &type->regions[i];
		r->flags = (enum memblock_flags)(set ? (r->flags | flag) : (r->flags & ~flag));
	}
	memblock_merge_regions(type, 0, type->cnt);
	return 0;
}

void memblock_debug_line(const char *fn, phys_addr_t base, phys_addr_t size, void *caller)
{
	if (memblock_debug)
		pr_info("%s: [0x%016llx-0x%016llx] %pS\n", fn, (unsigned long long)base,
			(unsigned long long)(base + size - 1), caller);
}

} // namespace

// nid reaches only the debug print; memblock_add_range stores no node.
int memblock_add_node(phys_addr_t base, phys_addr_t size, int nid, enum memblock_flags flags)
{
	if (memblock_debug)
		pr_info("%s: [0x%016llx-0x%016llx] nid=%d flags=%x %pS\n", __func__, (unsigned long long)base,
			(unsigned long long)(base + size - 1), nid, (unsigned)flags, __builtin_return_address(0));
	return memblock_add_range(&memblock.memory, base, size, nid, flags);
}

int memblock_add(phys_addr_t base, phys_addr_t size)
{
	// The return address is taken here, not in the helper, so that the log names the caller of
	// this function.
	memblock_debug_line(__func__, base, size, __builtin_return_address(0));
	return memblock_add_range(&memblock.memory, base, size, 0, MEMBLOCK_NONE);
}

int memblock_reserve(phys_addr_t base, phys_addr_t size)
{
	memblock_debug_line(__func__, base, size, __builtin_return_address(0));
	return memblock_add_range(&memblock.reserved, base, size, 0, MEMBLOCK_NONE);
}

int memblock_remove(phys_addr_t base, phys_addr_t size)
{
	memblock_debug_line(__func__, base, size, __builtin_return_address(0));
	return memblock_remove_range(&memblock.memory, base, size);
}

// Only drops the reservation, which makes the range available to find_in_range again if it is RAM.
// Freeing the middle of a reserved region splits it, and parts that were not reserved are passed
// over without an error.
int memblock_phys_free(phys_addr_t base, phys_addr_t size)
{
	memblock_debug_line(__func__, base, size, __builtin_return_address(0));
	return memblock_remove_range(&memblock.reserved, base, size);
}

void memblock_free(void *ptr, size_t size)
{
	if (ptr)
		memblock_phys_free(virt_to_phys(ptr), size);
}

int memblock_mark_hotplug(phys_addr_t base, phys_addr_t size)
{
	return memblock_setclr_flag(&memblock.memory, base, size, true, MEMBLOCK_HOTPLUG);
}
int memblock_clear_hotplug(phys_addr_t base, phys_addr_t size)
{
	return memblock_setclr_flag(&memblock.memory, base, size, false, MEMBLOCK_HOTPLUG);
}
// Mirrored kernel memory is never requested in this system.
int memblock_mark_mirror(phys_addr_t base, phys_addr_t size) { return 0; }
int memblock_mark_nomap(phys_addr_t base, phys_addr_t size)
{
	return memblock_setclr_flag(&memblock.memory, base, size, true, MEMBLOCK_NOMAP);
}
int memblock_clear_nomap(phys_addr_t base, phys_addr_t size)
{
	return memblock_setclr_flag(&memblock.memory, base, size, false, MEMBLOCK_NOMAP);
}
// Works on the reserved array, unlike the other flag setters. memmap_init_reserved_pages skips
// regions that carry this flag.
int memblock_reserved_mark_noinit(phys_addr_t base, phys_addr_t size)
{
	return memblock_setclr_flag(&memblock.reserved, base, size, true, MEMBLOCK_RSRV_NOINIT);
}

phys_addr_t memblock_phys_mem_size(void) { return memblock.memory.total_size; }
phys_addr_t memblock_reserved_size(void) { return memblock.reserved.total_size; }
// Gives 0 when no memory is registered, because entry 0 of an empty array is zeroed.
phys_addr_t memblock_start_of_DRAM(void) { return memblock.memory.regions[0].base; }
phys_addr_t memblock_end_of_DRAM(void)
{
	if (!memblock.memory.cnt)
		return 0;
	return region_end(&memblock.memory.regions[memblock.memory.cnt - 1]);
}

namespace {

// Binary search that depends on the regions being sorted and disjoint. With [0,0x1000) and
// [0x2000,0x3000), address 0x1800 first tries index 1 and goes left, then index 0 and goes right,
// and ends with -1. Region ends are exclusive.
int memblock_search(memblock_type *type, phys_addr_t addr)
{
	unsigned long left = 0, right = type->cnt;
	while (left < right) {
		unsigned long mid = (right + left) / 2;
		if (addr < type->regions[mid].base)
			right = mid;
		else if (addr >= region_end(&type->regions[mid]))
			left = mid + 1;
		else
			return (int)mid;
	}
	return -1;
}

} // namespace

bool memblock_is_memory(phys_addr_t addr) { return memblock_search(&memblock.memory, addr) != -1; }
bool memblock_is_reserved(phys_addr_t addr) { return memblock_search(&memblock.reserved, addr) != -1; }

// NOMAP memory is RAM to memblock_is_memory but not to this test.
bool memblock_is_map_memory(phys_addr_t addr)
{
	int i = memblock_search(&memblock.memory, addr);
	return i != -1 && !(memblock.memory.regions[i].flags & MEMBLOCK_NOMAP);
}

// The whole range must fit in a single region. A range that crosses two touching regions with
// different flags gives false even though all of it is RAM.
bool memblock_is_region_memory(phys_addr_t base, phys_addr_t size)
{
	int idx = memblock_search(&memblock.memory, base);
	phys_addr_t end = base + memblock_cap_size(base, &size);
	if (idx == -1)
		return false;
	return region_end(&memblock.memory.regions[idx]) >= end;
}

bool memblock_addrs_overlap(phys_addr_t base1, phys_addr_t size1, phys_addr_t base2, phys_addr_t size2)
{
	// Ends are exclusive, so ranges that merely touch, such as [0,0x1000) and [0x1000,0x2000), do
	// not overlap.
	return base1 < base2 + size2 && base2 < base1 + size1;
}

bool memblock_overlaps_region(struct memblock_type *type, phys_addr_t base, phys_addr_t size)
{
	memblock_cap_size(base, &size);
	for (unsigned long i = 0; i < type->cnt; i++)
		if (type->regions[i].size &&
		    memblock_addrs_overlap(base, size, type->regions[i].base, type->regions[i].size))
			return true;
	return false;
}

bool memblock_is_region_reserved(phys_addr_t base, phys_addr_t size)
{
	return memblock_overlaps_region(&memblock.reserved, base, size);
}

void memblock_set_current_limit(phys_addr_t limit) { memblock.current_limit = limit; }
phys_addr_t memblock_get_current_limit(void) { return memblock.current_limit; }
void memblock_allow_resize(void) { memblock_can_resize = 1; }

// ---------------------------------------------------------------------------
// Walking free ranges.

namespace {

// Flags filter the memory array only; regions of another type pass unfiltered. NOMAP and
// driver-managed memory is left out unless the caller asks for it by flag.
bool should_skip_region(memblock_type *type, memblock_region *m, int nid, int flags)
{
	if (type != &memblock.memory)
		return false;
	if ((flags & MEMBLOCK_MIRROR) && !(m->flags & MEMBLOCK_MIRROR))
		return true;
	if ((m->flags & MEMBLOCK_NOMAP) && !(flags & MEMBLOCK_NOMAP))
		return true;
	if ((m->flags & MEMBLOCK_DRIVER_MANAGED) && !(flags & MEMBLOCK_DRIVER_MANAGED))
		return true;
	return false;
}

} // namespace

// Yields the next piece of type_a that lies outside type_b, in ascending order. *idx starts at 0
// and becomes all ones at the end; its low half is the type_a index and its high half the gap
// index. For memory [0x1000,0x9000) and reserved [0x3000,0x4000) the calls give [0x1000,0x3000),
// then [0x4000,0x9000), then the end mark. Neither array may change in a way that shifts these
// indices during a walk.
void __next_mem_range(u64 *idx, int nid, enum memblock_flags flags, struct memblock_type *type_a,
		      struct memblock_type *type_b, phys_addr_t *out_start, phys_addr_t *out_end, int *out_nid)
{
	u32 idx_a = (u32)*idx, idx_b = (u32)(*idx >> 32);
	for (; idx_a < type_a->cnt; idx_a++) {
		memblock_region *m = &type_a->regions[idx_a];
		phys_addr_t m_start = m->base, m_end = m->base + m->size;
		if (!m->size || should_skip_region(type_a, m, nid, flags))
			continue;
		if (!type_b) {
			if (out_start)
				*out_start = m_start;
			if (out_end)
				*out_end = m_end;
			if (out_nid)
				*out_nid = 0;
			idx_a++;
			*idx = (u32)idx_a | (u64)idx_b << 32;
			return;
		}
		// Gaps of type_b: gap k lies between region k-1 and region k.
		for (; idx_b < type_b->cnt + 1; idx_b++) {
			// Gap 0 starts at address 0 and the last gap reaches PHYS_ADDR_MAX, so an empty type_b
			// is one gap that covers everything. Touching regions with different flags have an
			// empty gap between them, which can come out as an empty range, so callers must cope
			// with start equal to end.
			phys_addr_t r_start = idx_b ? region_end(&type_b->regions[idx_b - 1]) : 0;
			phys_addr_t r_end = idx_b < type_b->cnt ? type_b->regions[idx_b].base : PHYS_ADDR_MAX;
			// The gap begins above this memory region. idx_b is kept for the next region, since
			// both arrays ascend.
			if (r_start >= m_end)
				break;
			if (m_start < r_end) {
				if (out_start)
					*out_start = m_start > r_start ? m_start : r_start;
				if (out_end)
					*out_end = m_end < r_end ? m_end : r_end;
				if (out_nid)
					*out_nid = 0;
				// Whichever ends first is used up and advances; the other may still overlap what
				// follows.
				if (m_end <= r_end)
					idx_a++;
				else
					idx_b++;
				*idx = (u32)idx_a | (u64)idx_b << 32;
				return;
			}
		}
	}
	*idx = ~(u64)0;
}

// The same walk from the top down, started with *idx all ones. For memory [0x1000,0x9000) and
// reserved [0x3000,0x4000) it gives [0x4000,0x9000) first and [0x1000,0x3000) second.
void __next_mem_range_rev(u64 *idx, int nid, enum memblock_flags flags, struct memblock_type *type_a,
			  struct memblock_type *type_b, phys_addr_t *out_start, phys_addr_t *out_end, int *out_nid)
{
	// The cursors are signed so that an idx_a that ran down to -1, stored as 0xffffffff, reads
	// back as -1 and ends the walk. idx_b is not negative at that point, so the stored value
	// differs from the start mark.
	int idx_a = (int)(u32)*idx, idx_b = (int)(u32)(*idx >> 32);
	if (*idx == ~(u64)0) {
		idx_a = (int)type_a->cnt - 1;
		idx_b = type_b ? (int)type_b->cnt : 0;
	}
	for (; idx_a >= 0; idx_a--) {
		memblock_region *m = &type_a->regions[idx_a];
		phys_addr_t m_start = m->base, m_end = m->base + m->size;
		if (!m->size || should_skip_region(type_a, m, nid, flags))
			continue;
		if (!type_b) {
			if (out_start)
				*out_start = m_start;
			if (out_end)
				*out_end = m_end;
			if (out_nid)
				*out_nid = 0;
			idx_a--;
			*idx = (u32)idx_a | (u64)(u32)idx_b << 32;
			return;
		}
		for (; idx_b >= 0; idx_b--) {
			phys_addr_t r_start = idx_b ? region_end(&type_b->regions[idx_b - 1]) : 0;
			phys_addr_t r_end = idx_b < (int)type_b->cnt ? type_b->regions[idx_b].base : PHYS_ADDR_MAX;
			if (r_end <= m_start)
				break;
			if (m_end > r_start) {
				if (out_start)
					*out_start = m_start > r_start ? m_start : r_start;
				if (out_end)
					*out_end = m_end < r_end ? m_end : r_end;
				if (out_nid)
					*out_nid = 0;
				if (m_start >= r_start)
					idx_a--;
				else
					idx_b--;
				*idx = (u32)idx_a | (u64)(u32)idx_b << 32;
				return;
			}
		}
	}
	*idx = ~(u64)0;
}

namespace {

// Finds a free, aligned spot without reserving it; 0 means there is none, which fits with page 0
// being excluded. Top-down is used unless bottom_up is set. For size 0x800 and alignment 0x1000 in
// a free [0x4000,0x9000), top-down tries 0x8800 and rounds it to 0x8000, while bottom-up takes
// 0x4000.
phys_addr_t find_in_range(phys_addr_t size, phys_addr_t align, phys_addr_t start, phys_addr_t end,
			  enum memblock_flags flags)
{
	if (end == MEMBLOCK_ALLOC_ACCESSIBLE || end == MEMBLOCK_ALLOC_NOLEAKTRACE)
		end = memblock.current_limit;
	if (start < MEMBLOCK_PAGE)
		start = MEMBLOCK_PAGE;    // page 0 is never handed out
	if (end < start)
		end = start;

	u64 i;
	phys_addr_t this_start, this_end;
	if (memblock.bottom_up) {
		for (i = 0, __next_mem_range(&i, NUMA_NO_NODE, flags, &memblock.memory, &memblock.reserved,
					     &this_start, &this_end, nullptr);
		     i != ~(u64)0; __next_mem_range(&i, NUMA_NO_NODE, flags, &memblock.memory, &memblock.reserved,
						    &this_start, &this_end, nullptr)) {
			// Clamping both ends turns a free range outside [start, end) into an empty one, which
			// the test below rejects.
			this_start = this_start < start ? start : (this_start > end ? end : this_start);
			this_end = this_end < start ? start : (this_end > end ? end : this_end);
			phys_addr_t cand = round_up_p(this_start, align);
			// Rounding up may pass the end of the range, so that is checked before the unsigned
			// subtraction.
			if (cand < this_end && this_end - cand >= size)
				return cand;
		}
		return 0;
	}
	for (i = ~(u64)0, __next_mem_range_rev(&i, NUMA_NO_NODE, flags, &memblock.memory, &memblock.reserved,
					       &this_start, &this_end, nullptr);
	     i != ~(u64)0; __next_mem_range_rev(&i, NUMA_NO_NODE, flags, &memblock.memory, &memblock.reserved,
						&this_start, &this_end, nullptr)) {
		this_start = this_start < start ? start : (this_start > end ? end : this_start);
		this_end = this_end < start ? start : (this_end > end ? end : this_end);
		// Keeps this_end - size from wrapping below zero.
		if (this_end < size)
			continue;
		phys_addr_t cand = round_down_p(this_end - size, align);
		if (cand >= this_start)
			return cand;
	}
	return 0;
}

void *memblock_alloc_internal(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr, phys_addr_t max_addr,
			      int nid, bool exact_nid)
{
	if (max_addr > memblock.current_limit)
		max_addr = memblock.current_limit;
	phys_addr_t alloc = memblock_alloc_range_nid(size, align, min_addr, max_addr, nid, exact_nid);
	// min_addr is a wish and max_addr a limit: if nothing fits above min_addr, the search is
	// repeated from the bottom under the same upper bound.
	if (!alloc && min_addr)
		alloc = memblock_alloc_range_nid(size, align, 0, max_addr, nid, exact_nid);
	if (!alloc)
		return nullptr;
	return phys_to_virt(alloc);
}

} // namespace

// An allocation is a search followed by a reservation, and nothing else remembers it. Returns 0 if
// either step fails. The memory is not cleared, and NOMAP regions are not considered.
phys_addr_t memblock_alloc_range_nid(phys_addr_t size, phys_addr_t align, phys_addr_t start, phys_addr_t end,
				     int nid, bool exact_nid)
{
	if (!align) {
		WARN_ON(1);
		align = 64;
	}
	phys_addr_t found = find_in_range(size, align, start, end, MEMBLOCK_NONE);
	if (found && !memblock_reserve(found, size))
		return found;
	return 0;
}

phys_addr_t memblock_phys_alloc_range(phys_addr_t size, phys_addr_t align, phys_addr_t start, phys_addr_t end)
{
	if (memblock_debug)
		pr_info("%s: %llu bytes align=0x%llx from=0x%016llx max_addr=0x%016llx %pS\n", __func__,
			(unsigned long long)size, (unsigned long long)align, (unsigned long long)start,
			(unsigned long long)end, __builtin_return_address(0));
	return memblock_alloc_range_nid(size, align, start, end, NUMA_NO_NODE, false);
}

phys_addr_t memblock_phys_alloc_try_nid(phys_addr_t size, phys_addr_t align, int nid)
{
	return memblock_alloc_range_nid(size, align, 0, MEMBLOCK_ALLOC_ACCESSIBLE, nid, false);
}

// Leaves the contents as they are, whereas memblock_alloc_try_nid zeroes them. Both return nullptr
// on failure.
void *memblock_alloc_try_nid_raw(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr, phys_addr_t max_addr,
				 int nid)
{
	return memblock_alloc_internal(size, align, min_addr, max_addr, nid, false);
}

void *memblock_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr, phys_addr_t max_addr,
			     int nid)
{
	void *ptr = memblock_alloc_internal(size, align, min_addr, max_addr, nid, false);
	if (ptr)
		memset(ptr, 0, (size_t)size);
	return ptr;
}

// An estimate, because a reserved range is subtracted whether or not it lies in RAM. The shift
// turns bytes into 4096-byte pages.
phys_addr_t memblock_estimated_nr_free_pages(void)
{
	return (memblock.memory.total_size - memblock.reserved.total_size) >> 12;
}

bool memblock_has_mirror(void) { return false; }

int memblock_set_node(phys_addr_t base, phys_addr_t size, struct memblock_type *type, int nid) { return 0; }

// One node covers everything.
bool memblock_validate_numa_coverage(unsigned long threshold_bytes) { return true; }

int memblock_search_pfn_nid(unsigned long pfn, unsigned long *start_pfn, unsigned long *end_pfn)
{
	int mid = memblock_search(&memblock.memory, (phys_addr_t)pfn << 12);
	if (mid == -1)
		return -1;
	*start_pfn = (unsigned long)(memblock.memory.regions[mid].base >> 12);
	*end_pfn = (unsigned long)(region_end(&memblock.memory.regions[mid]) >> 12);
	return 0;
}

// Step function for a walk that starts with *idx at -1 and ends when it is -1 again. Regions are
// rounded inward to whole pages: [0x1800,0x3800) gives pfn 2 up to but not including 3. Regions
// without a whole page are skipped.
void __next_mem_pfn_range(int *idx, int nid, unsigned long *out_start_pfn, unsigned long *out_end_pfn,
			  int *out_nid)
{
	memblock_type *type = &memblock.memory;
	while (++*idx < (int)type->cnt) {
		memblock_region *r = &type->regions[*idx];
		phys_addr_t start = round_up_p(r->base, MEMBLOCK_PAGE) >> 12;
		phys_addr_t end = round_down_p(region_end(r), MEMBLOCK_PAGE) >> 12;
		if (start >= end)
			continue;
		if (out_start_pfn)
			*out_start_pfn = (unsigned long)start;
		if (out_end_pfn)
			*out_end_pfn = (unsigned long)end;
		if (out_nid)
			*out_nid = 0;
		return;
	}
	*idx = -1;
}

// ---------------------------------------------------------------------------
// Named reservations ("reserve_mem=size:align:name").

namespace {

struct reserve_mem_table {
	// Room for 15 characters and the terminator; reserve_mem refuses longer names.
	char name[16];
	phys_addr_t start;
	phys_addr_t size;
};

// Static: with C linkage in the image a name in an unnamed namespace is
// still one object program-wide (the reserved-memory regions have a count
// of the same name).
static reserve_mem_table reserved_mem_table[8];
static int reserved_mem_count;

} // namespace

// Returns 1 and fills both outputs on a match; otherwise returns 0 and leaves them untouched.
int reserve_mem_find_by_name(const char *name, phys_addr_t *start, phys_addr_t *size)
{
	for (int i = 0; i < reserved_mem_count; i++) {
		if (strcmp(reserved_mem_table[i].name, name) == 0) {
			*start = reserved_mem_table[i].start;
			*size = reserved_mem_table[i].size;
			return 1;
		}
	}
	return 0;
}

// Parses "size:align:name"; "64K:4K:logs" reserves 0x10000 bytes aligned to 0x1000 under the name
// logs. The text is checked completely before anything is allocated, so a rejected option leaves
// no reservation behind. Returns 1 on success and a negative error otherwise.
int reserve_mem(char *p)
{
	if (!p)
		return -EINVAL;
	if (reserved_mem_count >= 8)
		return -EBUSY;
	char *oldp = p;
	phys_addr_t size = memparse(p, &p);
	// An unmoved p means that there was no number to read.
	if (!size || p == oldp)
		return -EINVAL;
	if (*p != ':')
		return -EINVAL;
	phys_addr_t align = memparse(p + 1, &p);
	if (*p != ':')
		return -EINVAL;
	if (align < 64)
		align = 64;
	const char *name = p + 1;
	size_t len = strlen(name);
	if (!len || len >= sizeof(reserved_mem_table[0].name))
		return -EINVAL;
	bool blank = true;
	for (const char *c = name; *c; c++)
		if (!isspace(*c))
			blank = false;
	if (blank)
		return -EINVAL;
	phys_addr_t s0, z0;
	// A second entry of the same name could not be reached, as the lookup stops at the first
	// match.
	if (reserve_mem_find_by_name(name, &s0, &z0))
		return -EBUSY;
	phys_addr_t start = memblock_phys_alloc_range(size, align, 0, MEMBLOCK_ALLOC_ACCESSIBLE);
	if (!start)
		return -ENOMEM;
	// The count goes up only once the memory is reserved, so the entries below it describe real
	// reservations.
	reserve_mem_table *e = &reserved_mem_table[reserved_mem_count++];
	strscpy(e->name, name);
	e->start = start;
	e->size = size;
	return 1;
}

// ---------------------------------------------------------------------------
// Limits.

namespace {

// Turns an amount of RAM into the address where that amount is reached, skipping holes. With banks
// [0,0x1000) and [0x4000,0x8000) and a limit of 0x3000, the first bank uses up 0x1000 and the
// remaining 0x2000 end at 0x6000. PHYS_ADDR_MAX means there is less RAM than the limit.
phys_addr_t find_max_addr(phys_addr_t limit)
{
	for (unsigned long i = 0; i < memblock.memory.cnt; i++) {
		memblock_region *r = &memblock.memory.regions[i];
		if (limit <= r->size)
			return r->base + limit;
		limit -= r->size;
	}
	return PHYS_ADDR_MAX;
}

} // namespace

void memblock_enforce_memory_limit(phys_addr_t limit)
{
	if (!limit)
		return;
	phys_addr_t max_addr = find_max_addr(limit);
	if (max_addr == PHYS_ADDR_MAX)
		return;
	// The oversized length is capped on the way in, so this removes everything from max_addr up.
	memblock_remove_range(&memblock.memory, max_addr, PHYS_ADDR_MAX);
	memblock_remove_range(&memblock.reserved, max_addr, PHYS_ADDR_MAX);
}

void memblock_cap_memory_range(phys_addr_t base, phys_addr_t size)
{
	if (!size)
		return;
	if (type_empty(&memblock.memory)) {
		pr_warn("%s: No memory registered yet\n", __func__);
		return;
	}
	unsigned long start_rgn, end_rgn;
	if (memblock_isolate_range(&memblock.memory, base, size, &start_rgn, &end_rgn))
		return;
	// Everything outside the range goes, except memory kept out of the map.
	for (int i = (int)memblock.memory.cnt - 1; i >= (int)end_rgn; i--)
		if (!(memblock.memory.regions[i].flags & MEMBLOCK_NOMAP))
			memblock_remove_region(&memblock.memory, i);
	// The regions above the range went first, so indices below start_rgn are still valid. The
	// signed counter lets the loop finish at index 0.
	for (int i = (int)start_rgn - 1; i >= 0; i--)
		if (!(memblock.memory.regions[i].flags & MEMBLOCK_NOMAP))
			memblock_remove_region(&memblock.memory, i);
	memblock_remove_range(&memblock.reserved, 0, base);
	memblock_remove_range(&memblock.reserved, base + size, PHYS_ADDR_MAX);
}

// Unlike memblock_enforce_memory_limit, this keeps NOMAP regions above the limit, because
// memblock_cap_memory_range spares them.
void memblock_mem_limit_remove_map(phys_addr_t limit)
{
	if (!limit)
		return;
	phys_addr_t max_addr = find_max_addr(limit);
	if (max_addr == PHYS_ADDR_MAX)
		return;
	memblock_cap_memory_range(0, max_addr);
}

// Shrinks regions inward to the alignment. With 0x1000, [0x1800,0x3800) becomes [0x2000,0x3000)
// and the total drops by 0x1000; a region with no aligned part left is removed.
void memblock_trim_memory(phys_addr_t align)
{
	for (unsigned long i = 0; i < memblock.memory.cnt;) {
		memblock_region *r = &memblock.memory.regions[i];
		phys_addr_t start = round_up_p(r->base, align);
		phys_addr_t end = round_down_p(region_end(r), align);
		if (!r->size) {
			i++;
			continue;
		}
		if (start == r->base && end == region_end(r)) {
			i++;
			continue;
		}
		if (start < end) {
			memblock.memory.total_size -= r->size - (end - start);
			r->base = start;
			r->size = end - start;
			i++;
		} else {
			// i does not advance, because the next region has moved into this slot.
			memblock_remove_region(&memblock.memory, i);
		}
	}
}

void memblock_dump_all(void)
{
	if (!memblock_debug)
		return;
	pr_info("MEMBLOCK configuration:\n");
	pr_info(" memory size = 0x%016llx reserved size = 0x%016llx\n", (unsigned long long)memblock.memory.total_size,
		(unsigned long long)memblock.reserved.total_size);
	memblock_type *types[2] = {&memblock.memory, &memblock.reserved};
	for (memblock_type *t : types) {
		pr_info(" %s.cnt  = 0x%lx\n", t->name, t->cnt);
		for (unsigned long i = 0; i < t->cnt; i++) {
			memblock_region *r = &t->regions[i];
			pr_info(" %s[%#x]\t[0x%016llx-0x%016llx], 0x%016llx bytes%s flags: %#x\n", t->name, (unsigned)i,
				(unsigned long long)r->base, (unsigned long long)(r->base + r->size - 1),
				(unsigned long long)r->size, "", (unsigned)r->flags);
		}
	}
}

KERNEL_END

namespace {

// Matches "debug" anywhere in the value. Messages from before this option is parsed are not
// printed.
int early_memblock(char *p)
{
	if (p && kernel::strstr(p, "debug"))
		kernel::memblock_debug = 1;
	return 0;
}

} // namespace

early_param("memblock", early_memblock);

namespace {
int reserve_mem_option(char *p) { return kernel::reserve_mem(p); }
} // namespace
__setup("reserve_mem=", reserve_mem_option);

// ---------------------------------------------------------------------------
// Hand-over to the page allocator.

#include "morva/mm.h"

KERNEL_BEGIN

unsigned long max_low_pfn;
unsigned long min_low_pfn;
// Upper bound for memblock_free_highmem, while memblock_free_all stops at max_low_pfn. Both need
// their values before the hand-over.
unsigned long max_pfn;

namespace {

bool memblock_handed_over;

// Descriptors of holes between banks (whole pageblocks of them) back nothing.
void free_unused_memmap(void)
{
	// Gives back the page descriptors that cover holes. Bank edges are widened to whole pageblocks
	// first: with blocks of 0x400 pages, a bank ending at pfn 0x4500 and the next starting at
	// 0x8100 release the descriptors for 0x4800 up to 0x8000. prev_end is 0 until the first bank
	// has been seen.
	unsigned long start, end, prev_end = 0;
	int idx = -1;
	for (;;) {
		__next_mem_pfn_range(&idx, NUMA_NO_NODE, &start, &end, nullptr);
		if (idx == -1)
			break;
		start = start & ~(pageblock_nr_pages - 1);
		if (prev_end && prev_end < start) {
			// Rounded inward, since a page at either edge of the hole may also hold descriptors
			// that are still needed.
			phys_addr_t pg = round_up_p(__pa(pfn_to_page(prev_end)), MEMBLOCK_PAGE);
			phys_addr_t pgend = round_down_p(__pa(pfn_to_page(start)), MEMBLOCK_PAGE);
			if (pg < pgend)
				memblock_phys_free(pg, pgend - pg);
		}
		prev_end = (end + pageblock_nr_pages - 1) & ~(pageblock_nr_pages - 1);
	}
}

void reset_node_managed_pages(void)
{
	// The hand-over runs once per boot: managed pages count from zero.
	for (int i = 0; i < MAX_NR_ZONES; i++)
		atomic_long_set(&contig_page_data.node_zones[i].managed_pages, 0);
}

void memmap_init_reserved_pages(void)
{
	// Passes NOMAP memory and then the reserved regions to reserve_bootmem_region. The first pass
	// is repeated if the reserved array was resized while it ran.
	unsigned long max;
	do {
		max = memblock.reserved.max;
		for (unsigned long i = 0; i < memblock.memory.cnt; i++) {
			memblock_region *r = &memblock.memory.regions[i];
			if (r->size && (r->flags & MEMBLOCK_NOMAP))
				reserve_bootmem_region(r->base, region_end(r), 0);
		}
	} while (max != memblock.reserved.max);
	for (unsigned long i = 0; i < memblock.reserved.cnt; i++) {
		memblock_region *r = &memblock.reserved.regions[i];
		if (r->size && !(r->flags & MEMBLOCK_RSRV_NOINIT))
			reserve_bootmem_region(r->base, region_end(r), 0);
	}
}

void __free_pages_memory(unsigned long start, unsigned long end)
{
	while (start < end) {
		// Each step takes the largest block that start is aligned to, then shrinks it to fit. From
		// 5 to 16 that means pfn 5 alone, then 6-7, then 8-15, if the maximum order and the zones
		// allow it. Pfn 0 is treated apart because counting the trailing zeros of 0 is undefined.
		int order = start ? __builtin_ctzl(start) : MAX_PAGE_ORDER;
		if (order > MAX_PAGE_ORDER)
			order = MAX_PAGE_ORDER;
		while (start + (1UL << order) > end)
			order--;
		// A zone boundary inside a pageblock splits the block: each part
		// goes to its own zone's lists.
		while (order && page_zonenum(pfn_to_page(start)) != page_zonenum(pfn_to_page(start + (1UL << order) - 1)))
			order--;
		memblock_free_pages(pfn_to_page(start), start, (unsigned int)order);
		start += 1UL << order;
	}
}

unsigned long free_memmap_ranges(unsigned long limit_pfn)
{
	unsigned long count = 0;
	phys_addr_t start, end;
	u64 i;
	for_each_free_mem_range(i, NUMA_NO_NODE, MEMBLOCK_NONE, &start, &end, nullptr)
	{
		// Rounded inward so that a page which is partly reserved is not freed.
		unsigned long start_pfn = PFN_UP(start);
		unsigned long end_pfn = PFN_DOWN(end);
		if (end_pfn > limit_pfn)
			end_pfn = limit_pfn;
		if (start_pfn >= end_pfn)
			continue;
		__free_pages_memory(start_pfn, end_pfn);
		count += end_pfn - start_pfn;
	}
	return count;
}

} // namespace

void memblock_free_all(void)
{
	// Has to precede the walk over free ranges, so that the descriptor pages it releases are
	// handed over too.
	free_unused_memmap();
	reset_node_managed_pages();
	memblock_clear_hotplug(0, PHYS_ADDR_MAX);
	memmap_init_reserved_pages();
	// Stops at max_low_pfn; free pages above it are left to memblock_free_highmem.
	unsigned long pages = free_memmap_ranges(max_low_pfn);
	atomic_long_add((long)pages, &_totalram_pages);
	memblock_handed_over = true;
}

// Free memory above low memory (the architecture's high-memory hand-over).
unsigned long memblock_free_highmem(void)
{
	unsigned long count = 0;
	phys_addr_t start, end;
	u64 i;
	for_each_free_mem_range(i, NUMA_NO_NODE, MEMBLOCK_NONE, &start, &end, nullptr)
	{
		unsigned long start_pfn = PFN_UP(start);
		unsigned long end_pfn = PFN_DOWN(end);
		// A free range that straddles the boundary is shared out: with max_low_pfn 0x30000, pfns
		// 0x2f000 to 0x31000 give their lower half to memblock_free_all and their upper half to
		// this function.
		if (start_pfn < max_low_pfn)
			start_pfn = max_low_pfn;
		if (end_pfn > max_pfn)
			end_pfn = max_pfn;
		if (start_pfn >= end_pfn)
			continue;
		__free_pages_memory(start_pfn, end_pfn);
		count += end_pfn - start_pfn;
	}
	atomic_long_add((long)count, &_totalram_pages);
	return count;
}

void memblock_free_late(phys_addr_t base, phys_addr_t size)
{
	// Frees page by page straight into the page allocator and leaves memblock.reserved unchanged.
	// Partial pages at either end are kept.
	unsigned long cursor = PFN_UP(base);
	unsigned long end = PFN_DOWN(base + size);
	for (; cursor < end; cursor++) {
		memblock_free_pages(pfn_to_page(cursor), cursor, 0);
		atomic_long_inc(&_totalram_pages);
	}
}

KERNEL_END
