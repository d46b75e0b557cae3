// The per-CPU allocator.
//
// Memory comes in chunks; a chunk repeats at the same offset in every CPU's
// unit, so one allocation is one offset valid for all CPUs. Each chunk has
// an allocation bitmap (one bit per 4 bytes), a boundary bitmap that marks
// where allocations start and end, and a summary per page ("block") plus
// one over the whole chunk, which let searches skip most of the bitmap.
// Chunks sit on slot lists by their largest free run.
//
// The first chunk (with the static per-CPU section and the reserved area
// for modules before it) is laid out at boot from boot memory and is always
// populated. Dynamic chunks get their memory from the chunk backend; pages
// are populated on demand, and a balance run keeps a few empty populated
// pages for callers that cannot sleep and gives back what is not needed.
#include "asm/cputype.h" // set_my_cpu_offset
#include "percpu-internal.h"
#include "morva/bitmap.h"
#include "morva/bitops.h"
#include "morva/find.h"
#include "morva/init.h"
#include "morva/kernel.h"
#include "morva/log2.h"
#include "morva/math.h"
#include "morva/memblock.h"
#include "morva/minmax.h"
#include "morva/panic.h"
#include "morva/bug.h"
#include "morva/errno.h"
#include "morva/err.h"
#include "morva/printk.h"
#include "morva/sched.h"
#include "morva/slab.h"
#include "morva/string.h"
#include "morva/vmalloc.h"
#include "asm/memory.h"

// Hands out per-CPU memory. pcpu_alloc_noprof reserves a bit range in a chunk, backs its missing
// pages if the caller may sleep, zeroes the copy of each possible CPU and returns a pointer in the
// static section's address space; free_percpu translates that pointer back and clears the range.
// pcpu_lock guards maps, summaries and slot lists and is released around work that may sleep.
// pcpu_alloc_mutex, taken first, serialises creating, populating and depopulating chunks. Frees
// leave surplus or isolated chunks behind for pcpu_balance_workfn. First-chunk set-up has to come
// before all of this, as it builds the unit offsets and slot lists.
KERNEL_BEGIN

// Empty populated pages kept for atomic callers.
constexpr int PCPU_EMPTY_POP_PAGES_LOW = 2;
// Balancing refills up to this many, and pcpu_reclaim_populated stops taking pages away once the
// global count is below it, so that the two do not undo each other's work.
constexpr int PCPU_EMPTY_POP_PAGES_HIGH = 4;
// Chunks in slots below this that cannot serve a request go to slot 0.
constexpr int PCPU_SLOT_FAIL_HINT = 3;
// A block is one page. With 4 KiB pages and 4 bytes per bit that makes 1024 bits, so chunk bit
// 2500 is bit 452 of block 2.
constexpr int PCPU_BLOCK_BITS = PCPU_BITMAP_BLOCK_BITS;
// Marks a cpu_map entry without a CPU. It is one past the highest CPU number and so cannot clash
// with a real one. pcpu_embed_first_chunk compares with NR_CPUS directly, so the two values have
// to stay equal.
constexpr unsigned int PCPU_UNUSED_CPU = NR_CPUS;

static unsigned int num_possible_cpus(void) { return cpumask_weight(cpu_possible_mask); }
static bool cpu_possible(unsigned int cpu) { return cpumask_test_cpu(cpu, cpu_possible_mask); }
CXX_BEGIN
template <typename T> static unsigned long offset_in_page(T v) { return (unsigned long)v & ~PAGE_MASK; }
CXX_END
static unsigned long PFN_ALIGN(unsigned long v) { return PAGE_ALIGN(v); }

// What has to be added to a static-section address to reach a CPU's copy: the distance from
// __per_cpu_start to pcpu_base_addr plus the CPU's unit offset. Zero until setup_per_cpu_areas
// fills it in.
constinit unsigned long __per_cpu_offset[NR_CPUS] = {};
// Every unit holds at least this, so the static section is never empty.
DEFINE_PER_CPU(unsigned long, this_cpu_off);

#ifdef MORVA_HOSTED
// The host section must start on a page like the image's.
DEFINE_PER_CPU_PAGE_ALIGNED(char, pcpu_hosted_section_anchor);
// Stored with release order once set-up is done and loaded with acquire order in
// pcpu_alloc_noprof, so a thread that reads true also sees the finished offsets and lists.
constinit bool pcpu_hosted_ready = false;
void *pcpu_hosted_boot_alloc(size_t size, size_t align);
bool pcpu_hosted_boot_free(void *ptr, size_t size);
void pcpu_hosted_copy(void *dst, const void *src, size_t n);
void pcpu_hosted_release_boot_memory(void);
#endif

// Taken with interrupts disabled, because callers that cannot sleep need it too. Creating,
// populating and depopulating chunks happen with it released.
constinit DEFINE_SPINLOCK(pcpu_lock);
// Held by sleeping allocations and by the balance run, so that one task at a time changes which
// pages are populated. It is taken before pcpu_lock. Atomic requests skip it and therefore have to
// make do with pages that are already populated.
constinit DEFINE_MUTEX(pcpu_alloc_mutex);

constinit int pcpu_unit_pages;
constinit int pcpu_unit_size;
constinit int pcpu_nr_units;
constinit int pcpu_atom_size;
constinit int pcpu_nr_groups;
constinit const unsigned long *pcpu_group_offsets;
constinit const size_t *pcpu_group_sizes;
constinit const int *pcpu_unit_map;
constinit const unsigned long *pcpu_unit_offsets;
// The CPUs with the lowest and the highest unit offset. per_cpu_ptr_to_phys uses them as the outer
// bounds of the first chunk.
constinit static unsigned int pcpu_low_unit_cpu;
constinit static unsigned int pcpu_high_unit_cpu;
// The address that unit offsets are counted from. Per-CPU pointers are translated by its distance
// to __per_cpu_start, so changing it would break the pointers already handed out.
constinit void *pcpu_base_addr;
constinit int pcpu_nr_slots;
// Three special slots follow the size-based ones: sidelined, free and to-depopulate, in this
// order. Allocation searches upwards and stops after pcpu_free_slot, so it tries sidelined chunks
// late, wholly free chunks last, and chunks waiting for depopulation not at all.
constinit int pcpu_sidelined_slot;
constinit int pcpu_free_slot;
constinit int pcpu_to_depopulate_slot;
constinit size_t pcpu_chunk_struct_size;
constinit struct list_head *pcpu_chunk_lists;
constinit struct pcpu_chunk *pcpu_first_chunk;
constinit struct pcpu_chunk *pcpu_reserved_chunk;
// Empty populated pages of the chunks that are neither reserved nor isolated, which is the pool
// that ordinary atomic requests draw on.
constinit int pcpu_nr_empty_pop_pages;
constinit unsigned long pcpu_nr_populated;
constinit bool pcpu_async_enabled;
constinit bool pcpu_atomic_alloc_failed;
constinit bool pcpu_balance_pending;

constinit static const struct pcpu_chunk_backend *pcpu_backend;
constinit static int pcpu_warn_limit = 10;

void pcpu_set_chunk_backend(const struct pcpu_chunk_backend *backend) { pcpu_backend = backend; }

// Deliberate unlocked reads (hints: they may change at once).
static int pcpu_nr_empty_pop_pages_racy(void) __no_thread_safety_analysis
{
	return READ_ONCE(pcpu_nr_empty_pop_pages);
}
static bool pcpu_free_slot_empty_racy(void) __no_thread_safety_analysis
{
	// A list is empty when its head points to itself. A stale answer costs little: pcpu_find_area
	// either searches once more or makes a chunk that was not strictly needed.
	return READ_ONCE(pcpu_chunk_lists[pcpu_free_slot].next) == &pcpu_chunk_lists[pcpu_free_slot];
}

// ---------------------------------------------------------------------------
// Small helpers.

namespace {

int block_off_to_off(int index, int off) { return index * PCPU_BLOCK_BITS + off; }

// The ranges are half-open: [0, 4) and [4, 8) do not overlap, because 4 < 4 fails.
bool region_overlap(int a, int b, int x, int y) { return a < y && x < b; }

// v must not be 0, for which __builtin_ctz is undefined. The callers test for a zero offset first
// and treat it as the best aligned one.
int trailing_zeros(int v) { return __builtin_ctz((unsigned int)v); }

// Last set bit in [lo, pos), or -1.
int find_prev_set(const unsigned long *map, int lo, int pos)
{
	while (pos > lo) {
		int i = pos - 1;
		unsigned long w = map[i / BITS_PER_LONG];
		int b = i % BITS_PER_LONG;
		// Keeps bits 0 to b of the word. Shifting by the full word width is undefined, so the top
		// bit has its own case. With 32-bit longs and pos 40, i is 39, b is 7 and the mask 0xff
		// keeps bits 32 to 39; if those are clear, pos becomes 32 and word 0 is tested whole.
		w &= (b == BITS_PER_LONG - 1) ? ~0UL : ((1UL << (b + 1)) - 1);
		if (w) {
			// The mask does not cut at lo, so the bit found may lie below it. Such a bit belongs
			// to an earlier block and counts as none.
			int found = (i / BITS_PER_LONG) * BITS_PER_LONG + (int)__fls(w);
			return found >= lo ? found : -1;
		}
		pos = (i / BITS_PER_LONG) * BITS_PER_LONG;
	}
	return -1;
}

int next_zero(const unsigned long *map, int size, int off)
{
	return (int)find_next_zero_bit(map, (unsigned long)size, (unsigned long)off);
}
int next_set(const unsigned long *map, int size, int off)
{
	return (int)find_next_bit(map, (unsigned long)size, (unsigned long)off);
}

void pcpu_update_empty_pages(struct pcpu_chunk *chunk, int nr) __must_hold(pcpu_lock)
{
	chunk->nr_empty_pop_pages += nr;
	// The chunk's own count moves in either case. While a chunk is isolated the global count
	// leaves its pages out; pcpu_isolate_chunk and pcpu_reintegrate_chunk subtract or add them in
	// one step.
	if (chunk != pcpu_reserved_chunk && !chunk->isolated)
		pcpu_nr_empty_pop_pages += nr;
}

void pcpu_schedule_balance_work(void)
{
	// No work queue runs it yet: the request stays pending for the next
	// explicit balance run.
	if (pcpu_async_enabled)
		pcpu_balance_pending = true;
}

} // namespace

// Unit offsets are the same for each chunk, which is what makes one offset valid on all CPUs. page
// may equal nr_pages, which gives the end address of the unit's part.
unsigned long pcpu_chunk_addr(const struct pcpu_chunk *chunk, unsigned int cpu, int page)
{
	return (unsigned long)chunk->base_addr + pcpu_unit_offsets[cpu] + ((unsigned long)page << PAGE_SHIFT);
}

// Chunk address <-> per-CPU pointer: pointers live in the space of the
// static per-CPU section.
static void __percpu *addr_to_pcpu_ptr(unsigned long addr)
{
	// Adding __per_cpu_offset[cpu] to the result gives addr plus the CPU's unit offset, that is,
	// the CPU's copy. For a dynamic chunk the value may lie far outside the static section; the
	// arithmetic is unsigned, so a wrap cancels out again in pcpu_ptr_to_addr.
	return (void *)(addr - (unsigned long)pcpu_base_addr + (unsigned long)__per_cpu_start);
}
static unsigned long pcpu_ptr_to_addr(const void __percpu *ptr)
{
	return (unsigned long)ptr + (unsigned long)pcpu_base_addr - (unsigned long)__per_cpu_start;
}

// ---------------------------------------------------------------------------
// Slots.

static int __pcpu_size_to_slot(int size) { return max(fls((unsigned int)size) - PCPU_MIN_ALLOC_SHIFT - 1, 1); }

// Slots go by powers of two: 4096 has fls 13, and 13 - 2 - 1 gives slot 10, which covers 4096 to
// 8191 bytes. Sizes below 16 share slot 1. A size equal to the whole unit gets the free slot
// instead, so wholly free chunks have a list of their own.
int pcpu_size_to_slot(int size)
{
	if (size == pcpu_unit_size)
		return pcpu_free_slot;
	return __pcpu_size_to_slot(size);
}

int pcpu_chunk_slot(const struct pcpu_chunk *chunk)
{
	const struct pcpu_block_md *md = &chunk->chunk_md;
	// A chunk with nothing left to give sits in slot 0. Searches do not visit it, since the lowest
	// slot a request size maps to is 1.
	if (chunk->free_bytes < PCPU_MIN_ALLOC_SIZE || md->contig_hint == 0)
		return 0;
	return pcpu_size_to_slot(md->contig_hint * PCPU_MIN_ALLOC_SIZE);
}

static void __pcpu_chunk_move(struct pcpu_chunk *chunk, int slot, bool move_front) __must_hold(pcpu_lock)
{
	// The reserved chunk stays on no slot list and is reached through its own pointer, so ordinary
	// requests cannot use it up.
	if (chunk == pcpu_reserved_chunk)
		return;
	if (move_front)
		list_move(&chunk->list, &pcpu_chunk_lists[slot]);
	else
		list_move_tail(&chunk->list, &pcpu_chunk_lists[slot]);
}

// Moves a chunk whose slot differs from oslot, which the caller read before it changed the map.
// The chunk goes to the front of the new list if its slot rose and to the tail if it fell. Passing
// -1 matches no slot and so places the chunk in any case, as a newly made chunk needs.
void pcpu_chunk_relocate(struct pcpu_chunk *chunk, int oslot)
{
	int nslot = pcpu_chunk_slot(chunk);
	if (chunk->isolated || chunk == pcpu_reserved_chunk)
		return;
	if (oslot != nslot)
		__pcpu_chunk_move(chunk, nslot, oslot < nslot);
}

static void pcpu_isolate_chunk(struct pcpu_chunk *chunk) __must_hold(pcpu_lock)
{
	// The global count is adjusted on the first isolation only. A chunk that is isolated already,
	// for example one on the sidelined list, merely moves back to the to-depopulate list;
	// subtracting its pages again would spoil the count.
	if (!chunk->isolated) {
		chunk->isolated = true;
		pcpu_nr_empty_pop_pages -= chunk->nr_empty_pop_pages;
	}
	list_move(&chunk->list, &pcpu_chunk_lists[pcpu_to_depopulate_slot]);
}

static void pcpu_reintegrate_chunk(struct pcpu_chunk *chunk) __must_hold(pcpu_lock)
{
	if (chunk->isolated) {
		// Has to be cleared before pcpu_chunk_relocate, which leaves isolated chunks where they
		// are.
		chunk->isolated = false;
		pcpu_nr_empty_pop_pages += chunk->nr_empty_pop_pages;
		pcpu_chunk_relocate(chunk, -1);
	}
}

// ---------------------------------------------------------------------------
// Block summaries.

static void pcpu_init_md_block(struct pcpu_block_md *block, int nr_bits)
{
	block->scan_hint = 0;
	block->scan_hint_start = 0;
	block->contig_hint = nr_bits;
	block->contig_hint_start = 0;
	block->left_free = nr_bits;
	block->right_free = nr_bits;
	block->first_free = 0;
	block->nr_bits = nr_bits;
}

void pcpu_init_md_blocks(struct pcpu_chunk *chunk)
{
	pcpu_init_md_block(&chunk->chunk_md, pcpu_chunk_map_bits(chunk));
	for (int i = 0; i < chunk->nr_pages; i++)
		pcpu_init_md_block(&chunk->md_blocks[i], PCPU_BLOCK_BITS);
}

// Feeds one free run [start, end) into the summary of a block or of the whole chunk. contig_hint
// can only grow here, so after an allocation has broken the largest run the hints are zeroed first
// and the remaining runs fed in again. The run has to be passed at its full length, since a part
// of it would leave contig_hint too small.
void pcpu_block_update(struct pcpu_block_md *block, int start, int end)
{
	int contig = end - start;

	block->first_free = min(block->first_free, start);
	if (start == 0)
		block->left_free = contig;
	if (end == block->nr_bits)
		block->right_free = contig;

	if (contig > block->contig_hint) {
		if (start > block->contig_hint_start) {
			// The old largest run lies before the new one, so it becomes the scan hint, a run that
			// a search for something bigger can skip. With 8 free bits at 0 and a new run of 20 at
			// 100, the scan hint becomes 8 at 0 and the largest run 20 at 100.
			if (block->contig_hint > block->scan_hint) {
				block->scan_hint_start = block->contig_hint_start;
				block->scan_hint = block->contig_hint;
			} else if (start < block->scan_hint_start) {
				// The old scan hint lies after the new run.
				block->scan_hint = 0;
			}
		} else {
			block->scan_hint = 0;
		}
		block->contig_hint_start = start;
		block->contig_hint = contig;
	} else if (contig == block->contig_hint) {
		// Of two equally long runs the better aligned one is kept, and offset 0 beats the rest.
		// With 16 bits free at 12 and a new run of 16 at 32, the trailing zeros are 2 and 5, so 32
		// is taken. It loses less to padding when an aligned request comes.
		if (block->contig_hint_start &&
		    (!start || trailing_zeros(start) > trailing_zeros(block->contig_hint_start))) {
			// Better aligned: prefer it.
			block->contig_hint_start = start;
			if (start < block->scan_hint_start && block->contig_hint > block->scan_hint)
				block->scan_hint = 0;
		} else if (start > block->scan_hint_start || block->contig_hint > block->scan_hint) {
			block->scan_hint_start = start;
			block->scan_hint = contig;
		}
	} else {
		// A shorter run is worth remembering if it lies before the largest one, where a search can
		// jump over it. On a tie the later start wins, because that skips more of the map.
		if (start < block->contig_hint_start &&
		    (contig > block->scan_hint || (contig == block->scan_hint && start > block->scan_hint_start))) {
			block->scan_hint_start = start;
			block->scan_hint = contig;
		}
	}
}

// Free runs [rs, re) of the map within [start, end).
CXX_BEGIN
template <typename F> static void for_each_free_run(const unsigned long *map, int start, int end, F fn)
{
	int rs = next_zero(map, end, start);
	while (rs < end) {
		int re = next_set(map, end, rs + 1);
		fn(rs, re);
		// re is either end or a bit in use, so the next look starts one bit after it.
		rs = next_zero(map, end, re + 1);
	}
}
CXX_END

// Rebuilds a block's summary from its bitmap. The scan hint is not taken as
// the largest run before it: a hint set by a later free may be smaller than
// a run it never saw, and promoting it would leave the largest-run hint short
// (refusing requests that fit). The rescan starts at first_free instead.
void pcpu_block_refresh_hint(struct pcpu_chunk *chunk, int index)
{
	struct pcpu_block_md *block = &chunk->md_blocks[index];
	int start = block->first_free;

	// Zeroing the sizes is enough; the start fields may stay stale, because a size of 0 makes them
	// meaningless. left_free is not reset here: a run that starts at bit 0 rewrites it, and a
	// caller that has just taken bit 0 clears it beforehand.
	block->scan_hint = 0;
	block->contig_hint = 0;
	block->right_free = 0;

	int base = index * PCPU_BLOCK_BITS;
	for_each_free_run(chunk->alloc_map, base + start, base + PCPU_BLOCK_BITS,
			  [&](int rs, int re) { pcpu_block_update(block, rs - base, re - base); });
}

CXX_BEGIN
// Free runs of the chunk known from the block summaries alone, from bit_off:
// runs across block boundaries and each block's largest run inside it.
template <typename F> static void for_each_md_free_region(struct pcpu_chunk *chunk, int bit_off, F fn)
{
	int run_start = 0, run_len = 0;
	int pos = bit_off % PCPU_BLOCK_BITS;

	for (int i = bit_off / PCPU_BLOCK_BITS; i < chunk->nr_pages; i++, pos = 0) {
		struct pcpu_block_md *block = &chunk->md_blocks[i];
		// A run left open by earlier blocks grows by this block's left_free. If the block is
		// wholly free the run continues, otherwise it ends here and is reported. Blocks with 100
		// free bits at the end, 1024 throughout and 50 at the start give one run of 1174.
		if (run_len) {
			run_len += block->left_free;
			if (block->left_free == PCPU_BLOCK_BITS)
				continue;
			fn(run_start, run_len);
			run_len = 0;
		}
		// A largest run that touches the block's end is left out here. right_free opens a run for
		// it below, which may go on into the next block.
		if (block->contig_hint && block->contig_hint_start >= pos &&
		    block->contig_hint_start + block->contig_hint < PCPU_BLOCK_BITS)
			fn(block_off_to_off(i, block->contig_hint_start), block->contig_hint);
		if (block->right_free) {
			int start = max(PCPU_BLOCK_BITS - block->right_free, pos);
			run_start = block_off_to_off(i, start);
			run_len = PCPU_BLOCK_BITS - start;
		}
	}
	// A run that reaches the end of the chunk has no later block to close it.
	if (run_len)
		fn(run_start, run_len);
}
CXX_END

// Rebuilds the chunk summary from the block summaries, from first_free (see
// pcpu_block_refresh_hint for why the scan hint is not promoted).
void pcpu_chunk_refresh_hint(struct pcpu_chunk *chunk, bool full_scan)
{
	struct pcpu_block_md *md = &chunk->chunk_md;
	int bit_off = md->first_free;

	(void)full_scan;
	// The bitmap is not read at all, so the block summaries have to be up to date before this is
	// called.
	md->contig_hint = 0;
	md->scan_hint = 0;
	md->right_free = 0;
	for_each_md_free_region(chunk, bit_off, [&](int start, int bits) { pcpu_block_update(md, start, start + bits); });
}

// A skipped free stretch [bit_off, bit_off + bits) found while marking:
// record it in its block's summary, widened back to the previous used bit.
static void pcpu_block_update_scan(struct pcpu_chunk *chunk, int bit_off, int bits)
{
	int s_index = bit_off / PCPU_BLOCK_BITS;
	int e_index = (bit_off + bits - 1) / PCPU_BLOCK_BITS;
	// What gets recorded is a hint within one block, so a stretch that crosses a block boundary is
	// passed over. Losing a hint costs search time and nothing else.
	if (s_index != e_index)
		return;
	int base = s_index * PCPU_BLOCK_BITS;
	int s_off = bit_off - base;
	int e_off = s_off + bits;
	int l_bit = find_prev_set(chunk->alloc_map, base, bit_off);
	int start = l_bit < 0 ? 0 : l_bit + 1 - base;
	pcpu_block_update(&chunk->md_blocks[s_index], start, e_off);
}

// Summaries after [bit_off, bit_off + bits) has been marked in use.
static void pcpu_block_update_hint_alloc(struct pcpu_chunk *chunk, int bit_off, int bits) __must_hold(pcpu_lock)
{
	struct pcpu_block_md *md = &chunk->chunk_md;
	int nr_empty_pages = 0;
	int s_index = bit_off / PCPU_BLOCK_BITS;
	int e_index = (bit_off + bits - 1) / PCPU_BLOCK_BITS;
	int s_off = bit_off % PCPU_BLOCK_BITS;
	// Offset of the last bit plus one, so it runs from 1 to the block size and not from 0. An area
	// that ends on a block boundary stays in the earlier block: with 1024 bits per block, bits
	// 1000 to 1023 give e_index 0 and e_off 1024.
	int e_off = (bit_off + bits - 1) % PCPU_BLOCK_BITS + 1;
	struct pcpu_block_md *s_block = &chunk->md_blocks[s_index];
	struct pcpu_block_md *e_block = &chunk->md_blocks[e_index];
	// Has to be tested before the hints change: a block that was wholly free is about to stop
	// being an empty page. For a sleeping request the page may not be populated yet;
	// pcpu_chunk_populated or, after a failure, pcpu_free_area adds it back.
	if (s_block->contig_hint == PCPU_BLOCK_BITS)
		nr_empty_pages++;

	// first_free is a lower bound, so it needs to move only when the area took that very bit. The
	// search stops at the block's end, so a full block ends up with first_free equal to the block
	// size.
	if (s_off == s_block->first_free)
		s_block->first_free = next_zero(chunk->alloc_map, (s_index + 1) * PCPU_BLOCK_BITS, bit_off + bits) -
				      s_index * PCPU_BLOCK_BITS;

	int s_end = s_index == e_index ? e_off : PCPU_BLOCK_BITS;
	if (s_block->scan_hint &&
	    region_overlap(s_block->scan_hint_start, s_block->scan_hint_start + s_block->scan_hint, s_off, s_end))
		s_block->scan_hint = 0;

	// Cutting into the largest run is the costly case, as the block's bits have to be scanned
	// again. Otherwise the hint still holds and the free counts at the two edges merely shrink to
	// where the area begins and ends.
	if (region_overlap(s_block->contig_hint_start, s_block->contig_hint_start + s_block->contig_hint, s_off,
			   s_end)) {
		if (!s_off)
			s_block->left_free = 0;
		pcpu_block_refresh_hint(chunk, s_index);
	} else {
		s_block->left_free = min(s_block->left_free, s_off);
		if (s_index == e_index)
			s_block->right_free = min(s_block->right_free, PCPU_BLOCK_BITS - e_off);
		else
			s_block->right_free = 0;
	}

	if (s_index != e_index) {
		if (e_block->contig_hint == PCPU_BLOCK_BITS)
			nr_empty_pages++;

		e_block->first_free = next_zero(chunk->alloc_map, (e_index + 1) * PCPU_BLOCK_BITS, bit_off + bits) -
				      e_index * PCPU_BLOCK_BITS;

		struct pcpu_block_md *last = e_block;
		if (e_off == PCPU_BLOCK_BITS) {
			// The end block is full: like the ones in between.
			last = e_block + 1;
		} else {
			// In this block the area starts at bit 0, so a hint that starts before e_off has been
			// cut into. The same test decides below whether the largest run needs a rescan.
			if (e_block->scan_hint && e_off > e_block->scan_hint_start)
				e_block->scan_hint = 0;
			e_block->left_free = 0;
			if (e_off > e_block->contig_hint_start)
				pcpu_block_refresh_hint(chunk, e_index);
			else
				e_block->right_free = min(e_block->right_free, PCPU_BLOCK_BITS - e_off);
		}

		// The blocks between the first and the last were wholly free before, so each was an empty
		// page. For two adjacent blocks this adds 0.
		nr_empty_pages += e_index - s_index - 1;
		for (struct pcpu_block_md *block = s_block + 1; block < last; block++) {
			block->scan_hint = 0;
			block->contig_hint = 0;
			block->left_free = 0;
			block->right_free = 0;
		}
	}

	if (nr_empty_pages)
		pcpu_update_empty_pages(chunk, -nr_empty_pages);

	if (md->scan_hint &&
	    region_overlap(md->scan_hint_start, md->scan_hint_start + md->scan_hint, bit_off, bit_off + bits))
		md->scan_hint = 0;

	// Comes last, because the rescan reads the block summaries written above.
	if (region_overlap(md->contig_hint_start, md->contig_hint_start + md->contig_hint, bit_off, bit_off + bits))
		pcpu_chunk_refresh_hint(chunk, false);
}

// Summaries after [bit_off, bit_off + bits) has been freed.
static void pcpu_block_update_hint_free(struct pcpu_chunk *chunk, int bit_off, int bits) __must_hold(pcpu_lock)
{
	int nr_empty_pages = 0;
	int s_index = bit_off / PCPU_BLOCK_BITS;
	int e_index = (bit_off + bits - 1) / PCPU_BLOCK_BITS;
	int s_off = bit_off % PCPU_BLOCK_BITS;
	int e_off = (bit_off + bits - 1) % PCPU_BLOCK_BITS + 1;
	struct pcpu_block_md *s_block = &chunk->md_blocks[s_index];
	struct pcpu_block_md *e_block = &chunk->md_blocks[e_index];
	int s_base = s_index * PCPU_BLOCK_BITS;
	int e_base = e_index * PCPU_BLOCK_BITS;

	// Widen to the whole free run; the contig hints spare a scan.
	int start;
	// The freed area begins right where the block's largest run ends, so the joined run starts
	// where that one does: with 16 bits free at 32 and an area freed from 48, start is 32.
	// Otherwise the last used bit before the area decides, and if there is none the run starts at
	// the block's first bit. The end is found the same way, in the other direction.
	if (s_off == s_block->contig_hint_start + s_block->contig_hint && s_block->contig_hint) {
		start = s_block->contig_hint_start;
	} else {
		int l_bit = find_prev_set(chunk->alloc_map, s_base, bit_off);
		start = l_bit < 0 ? 0 : l_bit + 1 - s_base;
	}
	int end;
	if (e_off == e_block->contig_hint_start && e_block->contig_hint)
		end = e_block->contig_hint_start + e_block->contig_hint;
	else
		end = next_set(chunk->alloc_map, e_base + PCPU_BLOCK_BITS, e_base + e_off) - e_base;

	int s_end = s_index == e_index ? end : PCPU_BLOCK_BITS;
	// The joined run covers the block from its first to its last bit, so the page has become empty
	// again.
	if (!start && s_end == PCPU_BLOCK_BITS)
		nr_empty_pages++;
	pcpu_block_update(s_block, start, s_end);

	if (s_index != e_index) {
		if (end == PCPU_BLOCK_BITS)
			nr_empty_pages++;
		pcpu_block_update(e_block, 0, end);

		nr_empty_pages += e_index - s_index - 1;
		// The area covered these blocks completely, so their summaries can be written without
		// looking at the map.
		for (struct pcpu_block_md *block = s_block + 1; block < e_block; block++) {
			block->first_free = 0;
			block->scan_hint = 0;
			block->contig_hint_start = 0;
			block->contig_hint = PCPU_BLOCK_BITS;
			block->left_free = PCPU_BLOCK_BITS;
			block->right_free = PCPU_BLOCK_BITS;
		}
	}

	if (nr_empty_pages)
		pcpu_update_empty_pages(chunk, nr_empty_pages);

	// A run that reaches a block edge may join a free run of the neighbour:
	// feeding only the block's part would leave the chunk's largest run
	// short, so that counts as joining runs across the boundary.
	bool joins = (start == 0 && s_index > 0 && chunk->md_blocks[s_index - 1].right_free) ||
		     (end == PCPU_BLOCK_BITS && e_index + 1 < chunk->nr_pages && chunk->md_blocks[e_index + 1].left_free);
	// Example: 24 bits freed up to a block's last bit, next to 40 free bits at the start of the
	// following block, form a run of 64 for the chunk. The update below would feed just the 24, so
	// the summary is rebuilt instead.
	if (end - start >= PCPU_BLOCK_BITS || s_index != e_index || joins)
		pcpu_chunk_refresh_hint(chunk, true);
	else
		pcpu_block_update(&chunk->chunk_md, block_off_to_off(s_index, start), block_off_to_off(s_index, end));
}

// ---------------------------------------------------------------------------
// Searching.

// Whether pages covering [bit_off, bit_off + bits) are all populated; if
// not, *next_off is where the search resumes.
static bool pcpu_is_populated(struct pcpu_chunk *chunk, int bit_off, int bits, int *next_off)
{
	int page_start = bit_off / PCPU_BLOCK_BITS;
	int page_end = DIV_ROUND_UP(bit_off + bits, PCPU_BLOCK_BITS);
	int rs = next_zero(chunk->populated, page_end, page_start);
	if (rs >= page_end)
		return true;
	// The search resumes behind the hole, at the next populated page or, if none follows, at the
	// end of the range asked about. With pages 0, 1 and 4 populated and a range over pages 1 and
	// 2, rs is 2 and re is 4, so it goes on at page 4.
	int re = next_set(chunk->populated, chunk->nr_pages, rs);
	*next_off = (re < chunk->nr_pages ? re : page_end) * PCPU_BLOCK_BITS;
	return false;
}

static int pcpu_next_hint(const struct pcpu_block_md *block, int alloc_bits)
{
	// A scan hint too small for the request lets the search start behind it, still short of the
	// largest run, which the caller has found to fit. At worst an earlier fit is passed over.
	if (block->scan_hint && block->contig_hint_start > block->scan_hint_start && alloc_bits > block->scan_hint)
		return block->scan_hint_start + block->scan_hint;
	return block->first_free;
}

// From *bit_off, the next region that may hold alloc_bits aligned to align:
// on return [*bit_off, *bit_off + *bits) is the candidate; *bit_off is the
// chunk's map size when there is none.
static void pcpu_next_fit_region(struct pcpu_chunk *chunk, int alloc_bits, int align, int *bit_off, int *bits)
{
	int pos = *bit_off % PCPU_BLOCK_BITS;
	int carried = 0, carried_start = 0;
	bool carrying = false;

	for (int i = *bit_off / PCPU_BLOCK_BITS; i < chunk->nr_pages; i++, pos = 0) {
		struct pcpu_block_md *block = &chunk->md_blocks[i];

		// The carried run is returned as soon as it is long enough, so *bits may be less than the
		// whole run. This also keeps the later populated check to the pages the request needs.
		if (carrying) {
			carried += block->left_free;
			if (carried >= alloc_bits) {
				*bit_off = carried_start;
				*bits = carried;
				return;
			}
			if (block->left_free == PCPU_BLOCK_BITS)
				continue;
			carrying = false;
			carried = 0;
		}

		// Bits lost to alignment at the start of the largest run. With the run at 10 and align 8
		// the start rounds up to 16, so pad is 6 and a request for 20 bits needs a run of 26.
		int pad = (int)round_up((unsigned int)block->contig_hint_start, (unsigned int)align) - block->contig_hint_start;
		if (block->contig_hint && block->contig_hint_start >= pos && block->contig_hint >= pad + alloc_bits) {
			// The candidate begins at the first free bit and not at the largest run, so that
			// pcpu_alloc_area can take an earlier fit. A scan hint known to be too small is jumped
			// over.
			int start = block->first_free;
			if (block->scan_hint && block->scan_hint_start < block->contig_hint_start &&
			    block->scan_hint < alloc_bits)
				start = block->scan_hint_start + block->scan_hint;
			start = max(start, pos);
			*bit_off = block_off_to_off(i, start);
			*bits = block->contig_hint_start + block->contig_hint - start;
			return;
		}

		if (block->right_free) {
			// Aligning may push the start to the block end: the run
			// then starts with the next block.
			int start = (int)round_up((unsigned int)max(PCPU_BLOCK_BITS - block->right_free, pos), (unsigned int)align);
			start = min(start, PCPU_BLOCK_BITS);
			int len = PCPU_BLOCK_BITS - start;
			if (len && len >= alloc_bits) {
				*bit_off = block_off_to_off(i, start);
				*bits = len;
				return;
			}
			// Too short on its own, but free bits at the start of the next block may complete it.
			// The length is counted from the aligned start, so no padding has to be added later.
			carrying = true;
			carried = len;
			carried_start = block_off_to_off(i, start);
		}
	}
	*bit_off = pcpu_chunk_map_bits(chunk);
	*bits = 0;
}

// Returns the bit from which pcpu_alloc_area should start scanning, not the place of the area
// itself, or -1. pop_only, set for atomic requests, passes over candidates that touch an
// unpopulated page, because such a caller cannot wait for one.
int pcpu_find_block_fit(struct pcpu_chunk *chunk, int alloc_bits, size_t align, bool pop_only)
{
	struct pcpu_block_md *md = &chunk->chunk_md;
	int a = (int)align;

	// Rejected from the summary alone when it cannot fit.
	int pad = (int)round_up((unsigned int)md->contig_hint_start, (unsigned int)a) - md->contig_hint_start;
	// With the largest run 40 bits long at 10 and align 16, pad is 6, so requests of up to 34 bits
	// pass.
	if (pad + alloc_bits > md->contig_hint)
		return -1;

	int bit_off = pcpu_next_hint(md, alloc_bits);
	int map_bits = pcpu_chunk_map_bits(chunk);
	int bits = 0;
	for (;;) {
		pcpu_next_fit_region(chunk, alloc_bits, a, &bit_off, &bits);
		if (bit_off >= map_bits)
			return -1;
		int next_off;
		if (!pop_only || pcpu_is_populated(chunk, bit_off, bits, &next_off))
			return bit_off;
		bit_off = next_off;
		bits = 0;
		if (bit_off >= map_bits)
			return -1;
	}
}

// First fit of nr aligned bits in [start, end); remembers the largest free
// stretch skipped on the way. Returns end or more when there is none.
static int pcpu_find_zero_area(const unsigned long *map, int end, int start, int nr, int align, int *largest_off,
			       int *largest_bits)
{
	*largest_off = 0;
	*largest_bits = 0;
	for (;;) {
		int area_off = next_zero(map, end, start);
		if (area_off >= end)
			return end;
		int index = (int)round_up((unsigned int)area_off, (unsigned int)align);
		int area_end = index + nr;
		if (area_end > end)
			return area_end;
		// Looking from area_off and not from index also measures the free stretch before the used
		// bit. With bits 5 to 8 free, nr 4 and align 4, index is 8 and used is 9; the stretch of 4
		// at 5 is remembered and the search goes on at 10.
		int used = next_set(map, area_end, area_off);
		if (used >= area_end)
			return index;
		int stretch = used - area_off;
		if (stretch > *largest_bits ||
		    (stretch == *largest_bits && *largest_bits && *largest_off &&
		     (!area_off || trailing_zeros(area_off) > trailing_zeros(*largest_off)))) {
			*largest_off = area_off;
			*largest_bits = stretch;
		}
		start = used + 1;
	}
}

int pcpu_alloc_area(struct pcpu_chunk *chunk, int alloc_bits, size_t align, int start)
{
	struct pcpu_block_md *md = &chunk->chunk_md;
	// Read before the map changes, because pcpu_chunk_relocate compares it with the slot after the
	// change.
	int oslot = pcpu_chunk_slot(chunk);
	int map_bits = pcpu_chunk_map_bits(chunk);
	// In the region pcpu_find_block_fit chose, the fitting run begins less than one block after
	// start, so the scan may stop at the request's length plus one block.
	int end = min(start + alloc_bits + PCPU_BLOCK_BITS, map_bits);
	int area_off, area_bits;

	int bit_off = pcpu_find_zero_area(chunk->alloc_map, end, start, alloc_bits, (int)align, &area_off, &area_bits);
	if (bit_off >= end || bit_off + alloc_bits > end)
		return -1;

	// This stretch was too short or badly aligned for the request. Noting it as a hint lets later
	// searches skip it.
	if (area_bits)
		pcpu_block_update_scan(chunk, area_off, area_bits);

	bitmap_set(chunk->alloc_map, (unsigned int)bit_off, (unsigned int)alloc_bits);
	__set_bit((unsigned int)bit_off, chunk->bound_map);
	// Earlier allocations may have left boundary marks inside the area. pcpu_free_area takes the
	// next mark as the end, so a stale one would make it free too little.
	if (alloc_bits > 1)
		bitmap_clear(chunk->bound_map, (unsigned int)bit_off + 1, (unsigned int)alloc_bits - 1);
	__set_bit((unsigned int)(bit_off + alloc_bits), chunk->bound_map);

	chunk->free_bytes -= alloc_bits * PCPU_MIN_ALLOC_SIZE;
	// Done before the summaries are updated, so that a rescan of the chunk starts behind the area
	// if the area took the first free bit.
	if (bit_off == md->first_free)
		md->first_free = next_zero(chunk->alloc_map, map_bits, bit_off + alloc_bits);

	pcpu_block_update_hint_alloc(chunk, bit_off, alloc_bits);
	pcpu_chunk_relocate(chunk, oslot);
	return bit_off * PCPU_MIN_ALLOC_SIZE;
}

int pcpu_free_area(struct pcpu_chunk *chunk, int off)
{
	struct pcpu_block_md *md = &chunk->chunk_md;
	int map_bits = pcpu_chunk_map_bits(chunk);
	int bit_off = off / PCPU_MIN_ALLOC_SIZE;

	// A pointer that does not start a live allocation would corrupt the
	// maps and the free count: refuse it.
	if (WARN(off < 0 || off % PCPU_MIN_ALLOC_SIZE || bit_off >= map_bits ||
			 !test_bit((unsigned int)bit_off, chunk->alloc_map) ||
			 !test_bit((unsigned int)bit_off, chunk->bound_map),
		 "percpu: freeing an area that is not allocated (offset %d)\n", off))
		return 0;

	int oslot = pcpu_chunk_slot(chunk);
	// The length is not passed in; the next boundary mark gives it. For off 64, bit_off is 16, and
	// a mark at 24 means 8 bits or 32 bytes. The limit is map_bits + 1 because an area ending at
	// the chunk's last bit has its end mark just behind the map.
	int end = next_set(chunk->bound_map, map_bits + 1, bit_off + 1);
	int bits = end - bit_off;
	bitmap_clear(chunk->alloc_map, (unsigned int)bit_off, (unsigned int)bits);

	int freed = bits * PCPU_MIN_ALLOC_SIZE;
	chunk->free_bytes += freed;
	md->first_free = min(md->first_free, bit_off);

	pcpu_block_update_hint_free(chunk, bit_off, bits);
	pcpu_chunk_relocate(chunk, oslot);
	return freed;
}

void pcpu_chunk_populated(struct pcpu_chunk *chunk, int page_start, int page_end)
{
	int nr = page_end - page_start;
	bitmap_set(chunk->populated, (unsigned int)page_start, (unsigned int)nr);
	chunk->nr_populated += nr;
	pcpu_nr_populated += (unsigned long)nr;
	// All the new pages are added as empty, even those an allocation already covers.
	// pcpu_alloc_area subtracted these when it marked the area, so the sum comes out right.
	pcpu_update_empty_pages(chunk, nr);
}

void pcpu_chunk_depopulated(struct pcpu_chunk *chunk, int page_start, int page_end)
{
	int nr = page_end - page_start;
	bitmap_clear(chunk->populated, (unsigned int)page_start, (unsigned int)nr);
	chunk->nr_populated -= nr;
	pcpu_nr_populated -= (unsigned long)nr;
	pcpu_update_empty_pages(chunk, -nr);
}

// ---------------------------------------------------------------------------
// Chunk memory.

void *pcpu_mem_zalloc(size_t size, gfp_t gfp)
{
#ifndef MORVA_HOSTED
	// Hosted slab comes up on first use.
	if (WARN_ON_ONCE(!slab_is_available()))
		return nullptr;
#endif
	if (size <= PAGE_SIZE)
		return kzalloc(size, gfp);
	return kvzalloc(size, gfp);
}

// kvfree takes memory from kzalloc as well as from kvzalloc. It also accepts null, which
// pcpu_free_chunk relies on when pcpu_alloc_chunk could not get all of its maps.
void pcpu_mem_free(void *ptr) { kvfree(ptr); }

struct pcpu_chunk *pcpu_alloc_chunk(int nr_pages, gfp_t gfp)
{
	int region_bits = nr_pages * PCPU_BLOCK_BITS;
	size_t struct_size = sizeof(struct pcpu_chunk) + BITS_TO_LONGS((unsigned long)nr_pages) * sizeof(unsigned long);

	struct pcpu_chunk *chunk = (struct pcpu_chunk *)pcpu_mem_zalloc(struct_size, gfp);
	if (!chunk)
		return nullptr;
	chunk->alloc_map = (unsigned long *)pcpu_mem_zalloc(BITS_TO_LONGS((unsigned long)region_bits) * sizeof(long), gfp);
	// One bit more than alloc_map, since an area that ends at the chunk's last bit puts its end
	// mark at index region_bits.
	chunk->bound_map =
		(unsigned long *)pcpu_mem_zalloc(BITS_TO_LONGS((unsigned long)region_bits + 1) * sizeof(long), gfp);
	chunk->md_blocks = (struct pcpu_block_md *)pcpu_mem_zalloc(nr_pages * sizeof(struct pcpu_block_md), gfp);
	if (!chunk->alloc_map || !chunk->bound_map || !chunk->md_blocks) {
		pcpu_free_chunk(chunk);
		return nullptr;
	}
	INIT_LIST_HEAD(&chunk->list);
	chunk->nr_pages = nr_pages;
	pcpu_init_md_blocks(chunk);
	chunk->free_bytes = nr_pages * (int)PAGE_SIZE;
	return chunk;
}

void pcpu_free_chunk(struct pcpu_chunk *chunk)
{
	if (!chunk)
		return;
	pcpu_mem_free(chunk->md_blocks);
	pcpu_mem_free(chunk->bound_map);
	pcpu_mem_free(chunk->alloc_map);
	pcpu_mem_free(chunk);
}

struct pcpu_chunk *pcpu_create_chunk(gfp_t gfp)
{
	// Dynamic chunks need kernel virtual memory.
	if (!pcpu_backend)
		return nullptr;
	struct pcpu_chunk *chunk = pcpu_alloc_chunk(pcpu_unit_pages, gfp);
	if (!chunk)
		return nullptr;
	// The chunk is on no slot list yet, so nobody else can find it. The caller places it with
	// pcpu_chunk_relocate under pcpu_lock.
	if (pcpu_backend->create(chunk, gfp)) {
		pcpu_free_chunk(chunk);
		return nullptr;
	}
	return chunk;
}

void pcpu_destroy_chunk(struct pcpu_chunk *chunk)
{
	if (!chunk)
		return;
	if (chunk->data && pcpu_backend)
		pcpu_backend->destroy(chunk);
	pcpu_free_chunk(chunk);
}

int pcpu_populate_chunk(struct pcpu_chunk *chunk, int page_start, int page_end, gfp_t gfp)
{
	if (!pcpu_backend || !chunk->data)
		return -ENOMEM;
	return pcpu_backend->populate(chunk, page_start, page_end, gfp);
}

void pcpu_depopulate_chunk(struct pcpu_chunk *chunk, int page_start, int page_end)
{
	WARN_ON(chunk->immutable);
	if (pcpu_backend && chunk->data)
		pcpu_backend->depopulate(chunk, page_start, page_end);
}

static void pcpu_post_unmap_tlb_flush(struct pcpu_chunk *chunk, int page_start, int page_end)
{
	// Kept apart from pcpu_depopulate_chunk so that several depopulated ranges can share one
	// flush.
	if (pcpu_backend && pcpu_backend->flush_tlb && chunk->data)
		pcpu_backend->flush_tlb(chunk, page_start, page_end);
}

static bool chunk_holds(const struct pcpu_chunk *chunk, unsigned long addr)
{
	unsigned long base = (unsigned long)chunk->base_addr;
	// start_offset and end_offset are bytes at the two ends that the chunk's pages cover but the
	// chunk does not own. The reserved chunk and the first chunk can share a page, and leaving
	// these bytes out lets an address there match only its owner.
	return addr >= base + (unsigned long)chunk->start_offset &&
	       addr < base + ((unsigned long)chunk->nr_pages << PAGE_SHIFT) - (unsigned long)chunk->end_offset;
}

struct pcpu_chunk *pcpu_chunk_addr_search(void *addr)
{
	unsigned long a = (unsigned long)addr;
	// addr is given in terms of unit 0, without a CPU's offset. The two boot-time chunks are
	// tested by that range directly; the backend needs an address that is really mapped, hence the
	// offset added further down.
	if (pcpu_first_chunk && chunk_holds(pcpu_first_chunk, a))
		return pcpu_first_chunk;
	if (pcpu_reserved_chunk && chunk_holds(pcpu_reserved_chunk, a))
		return pcpu_reserved_chunk;
	// Any CPU's copy will do: take this CPU's.
	a += pcpu_unit_offsets[raw_smp_processor_id()];
	if (pcpu_backend && pcpu_backend->addr_to_chunk)
		return pcpu_backend->addr_to_chunk((void *)a);
	return nullptr;
}

// ---------------------------------------------------------------------------
// Allocation and freeing.

// The allocation mutex is held only for sleeping requests (is_atomic false),
// a run-time choice the lock analysis does not follow.
static void pcpu_alloc_failed(size_t size, size_t align, bool is_atomic, bool do_warn, const char *err)
	__no_thread_safety_analysis
{
	if (do_warn && __atomic_load_n(&pcpu_warn_limit, __ATOMIC_RELAXED) > 0) {
		pr_warn("percpu: allocation failed, size=%zu align=%zu atomic=%d, %s\n", size, align, is_atomic, err);
		// The decrement is atomic, so just one task sees the limit reach 0 and prints the closing
		// notice.
		if (__atomic_sub_fetch(&pcpu_warn_limit, 1, __ATOMIC_RELAXED) == 0)
			pr_info("percpu: limit reached, disable warning\n");
	}
	// An atomic failure leaves a note for pcpu_balance_populated to refill the pool. A sleeping
	// request still holds the mutex that pcpu_alloc_noprof took, and gives it up here.
	if (is_atomic) {
		pcpu_atomic_alloc_failed = true;
		pcpu_schedule_balance_work();
	} else {
		mutex_unlock(&pcpu_alloc_mutex);
	}
}

// Room for bits at bit_align in a chunk on the lists, the chunk in *chunkp;
// -1 when none has it. Chunks that failed a small request move to slot 0.
static int pcpu_alloc_from_lists(size_t size, int bits, size_t bit_align, bool is_atomic,
				 struct pcpu_chunk **chunkp) __must_hold(pcpu_lock)
{
	// A chunk in the first slot tried may still be too small: 6000 bytes map to slot 10, where the
	// largest runs start at 4096 bytes. So pcpu_find_block_fit has to check each candidate. The
	// list walk is the variant that allows the current chunk to be moved away.
	for (int slot = pcpu_size_to_slot((int)size); slot <= pcpu_free_slot; slot++) {
		struct pcpu_chunk *chunk, *next;
		list_for_each_entry_safe(chunk, next, &pcpu_chunk_lists[slot], list) {
			int off = pcpu_find_block_fit(chunk, bits, bit_align, is_atomic);
			if (off < 0) {
				// Applies to slots 1 and 2, whose largest runs are below 32 bytes. In slot 0 the
				// chunk no longer slows down searches; it comes back once an allocation or a free
				// changes the slot computed for it.
				if (slot < PCPU_SLOT_FAIL_HINT)
					__pcpu_chunk_move(chunk, 0, true);
				continue;
			}
			off = pcpu_alloc_area(chunk, bits, bit_align, off);
			if (off >= 0) {
				// A sidelined chunk that serves a request returns to normal use, and its empty
				// pages rejoin the global count. pcpu_alloc_area could not move it, since
				// relocation skips isolated chunks.
				pcpu_reintegrate_chunk(chunk);
				*chunkp = chunk;
				return off;
			}
		}
	}
	return -1;
}

// Finds the area, making a chunk when sleeping is allowed; its offset in
// *chunkp, or -1 with *err saying why not.
static int pcpu_find_area(size_t size, int bits, size_t bit_align, bool reserved, bool is_atomic, gfp_t pcpu_gfp,
			  struct pcpu_chunk **chunkp, const char **err)
{
	for (;;) {
		{
			spin_guard_irqsave g(&pcpu_lock);
			// A reserved request does not fall back to other chunks when this one is full. If
			// there is no reserved chunk, the ordinary lists serve it.
			if (reserved && pcpu_reserved_chunk) {
				struct pcpu_chunk *chunk = pcpu_reserved_chunk;
				int off = pcpu_find_block_fit(chunk, bits, bit_align, is_atomic);
				if (off >= 0)
					off = pcpu_alloc_area(chunk, bits, bit_align, off);
				if (off < 0)
					*err = "alloc from reserved chunk failed";
				*chunkp = chunk;
				return off;
			}
			int off = pcpu_alloc_from_lists(size, bits, bit_align, is_atomic, chunkp);
			if (off >= 0)
				return off;
		}
		if (is_atomic) {
			*err = "atomic alloc failed, no space left";
			return -1;
		}
		// pcpu_lock is released here because making a chunk may sleep. If a wholly free chunk has
		// turned up meanwhile, another round is enough. After a chunk is added the search also
		// starts over, as others may have changed the lists.
		if (pcpu_free_slot_empty_racy()) {
			struct pcpu_chunk *chunk = pcpu_create_chunk(pcpu_gfp);
			if (!chunk) {
				*err = "failed to allocate new chunk";
				return -1;
			}
			spin_guard_irqsave g(&pcpu_lock);
			pcpu_chunk_relocate(chunk, -1);
		}
	}
}

// Backs the pages of [off, off + size) that are not yet populated; on
// failure the area goes back and *err says why.
static bool pcpu_populate_area(struct pcpu_chunk *chunk, int off, size_t size, gfp_t pcpu_gfp, const char **err)
{
	// With 4 KiB pages, off 6000 and size 4000 give page_start 1 and page_end 3: byte 9999 is the
	// last one, and 10000 rounds up to 12288. The area thus needs pages 1 and 2.
	int page_start = off >> PAGE_SHIFT;
	int page_end = (int)(PAGE_ALIGN((unsigned long)off + size) >> PAGE_SHIFT);
	int rs = next_zero(chunk->populated, page_end, page_start);
	while (rs < page_end) {
		int re = next_set(chunk->populated, page_end, rs + 1);
		WARN_ON(chunk->immutable);
		int ret = pcpu_populate_chunk(chunk, rs, re, pcpu_gfp);
		{
			spin_guard_irqsave g(&pcpu_lock);
			if (ret) {
				// Runs populated in earlier rounds stay with the chunk and now count as empty
				// pages.
				pcpu_free_area(chunk, off);
				*err = "failed to populate";
				return false;
			}
			pcpu_chunk_populated(chunk, rs, re);
		}
		rs = next_zero(chunk->populated, page_end, re);
	}
	return true;
}

// The allocation mutex is held only for sleeping requests (is_atomic false),
// a run-time choice the lock analysis does not follow.
void __percpu *pcpu_alloc_noprof(size_t size, size_t align, bool reserved, gfp_t gfp) __no_thread_safety_analysis
{
#ifdef MORVA_HOSTED
	if (!__atomic_load_n(&pcpu_hosted_ready, __ATOMIC_ACQUIRE))
		pcpu_hosted_setup();
#endif
	gfp_t pcpu_gfp = gfp & (GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN);
	// Without __GFP_DIRECT_RECLAIM the caller cannot sleep: the request then takes no mutex,
	// populates nothing and makes no chunk.
	bool is_atomic = !(gfp & __GFP_DIRECT_RECLAIM);
	bool do_warn = !(gfp & __GFP_NOWARN);
	const char *err = nullptr;
	struct pcpu_chunk *chunk = nullptr;

	// A size of 10 becomes 12, which is 3 map bits, and an align of 1 becomes 4. A size so large
	// that the rounding wraps to 0 is refused below together with a size of 0.
	size = ALIGN(size, PCPU_MIN_ALLOC_SIZE);
	if (align < PCPU_MIN_ALLOC_SIZE)
		align = PCPU_MIN_ALLOC_SIZE;
	// Units are at least PCPU_MIN_UNIT_SIZE long, so a size within this limit fits a wholly free
	// dynamic chunk. The power-of-two test matters because round_up in the searches works by
	// masking.
	if (unlikely(!size || size > PCPU_MIN_UNIT_SIZE || align > PAGE_SIZE || !is_power_of_2(align))) {
		WARN(do_warn, "illegal size (%zu) or align (%zu) for percpu allocation\n", size, align);
		return nullptr;
	}

	int bits = (int)(size >> PCPU_MIN_ALLOC_SHIFT);
	size_t bit_align = align >> PCPU_MIN_ALLOC_SHIFT;

	if (!is_atomic) {
		// A task killed while waiting gets null, unless it passed __GFP_NOFAIL.
		if (gfp & __GFP_NOFAIL)
			mutex_lock(&pcpu_alloc_mutex);
		else if (mutex_lock_killable(&pcpu_alloc_mutex))
			return nullptr;
	}

	int off = pcpu_find_area(size, bits, bit_align, reserved, is_atomic, pcpu_gfp, &chunk, &err);
	// An atomic request skips populating, as pcpu_find_area has already insisted on populated
	// pages for it.
	if (off < 0 || (!is_atomic && !pcpu_populate_area(chunk, off, size, pcpu_gfp, &err))) {
		pcpu_alloc_failed(size, align, is_atomic, do_warn, err);
		return nullptr;
	}
	if (!is_atomic)
		mutex_unlock(&pcpu_alloc_mutex);

	// Asks for a refill before the pool runs dry. The count is read without the lock, so a
	// slightly old value may bring the request early or late.
	if (pcpu_nr_empty_pop_pages_racy() < PCPU_EMPTY_POP_PAGES_LOW)
		pcpu_schedule_balance_work();

	unsigned int cpu;
	// A reused area still holds its former contents. No lock is needed, since the area is already
	// marked in use and its address is not yet known to anyone else.
	for_each_possible_cpu(cpu)
		memset((void *)(pcpu_chunk_addr(chunk, cpu, 0) + (unsigned long)off), 0, size);
	return addr_to_pcpu_ptr((unsigned long)chunk->base_addr + (unsigned long)off);
}

// Whether freeing into chunk calls for a balance run: it is the second
// wholly free chunk, or it should be sidelined for depopulation (isolated
// here).
static bool pcpu_freed_needs_balance(struct pcpu_chunk *chunk) __must_hold(pcpu_lock)
{
	if (!chunk->isolated && chunk->free_bytes == pcpu_unit_size) {
		// Keep at most one wholly free chunk.
		struct pcpu_chunk *pos;
		// pcpu_free_area has already moved this chunk to the free slot, so the search is for a
		// different one there.
		list_for_each_entry(pos, &pcpu_chunk_lists[pcpu_free_slot], list)
			if (pos != chunk)
				return true;
		return false;
	}
	// The boot-time chunks are never depopulated. An isolated chunk goes back for another pass as
	// soon as it has an empty page. Another chunk is isolated if at least a quarter of its pages
	// are empty, 4 of 16 for example, and the rest of the pool has more than
	// PCPU_EMPTY_POP_PAGES_HIGH without it.
	if (chunk != pcpu_first_chunk && chunk != pcpu_reserved_chunk &&
	    ((chunk->isolated && chunk->nr_empty_pop_pages) ||
	     (pcpu_nr_empty_pop_pages > chunk->nr_empty_pop_pages + PCPU_EMPTY_POP_PAGES_HIGH &&
	      chunk->nr_empty_pop_pages >= chunk->nr_pages / 4))) {
		pcpu_isolate_chunk(chunk);
		return true;
	}
	return false;
}

void free_percpu(void __percpu *ptr)
{
	if (!ptr)
		return;

	unsigned long addr = pcpu_ptr_to_addr(ptr);
	bool need_balance;
	{
		spin_guard_irqsave g(&pcpu_lock);
		struct pcpu_chunk *chunk = pcpu_chunk_addr_search((void *)addr);
		if (WARN(!chunk, "percpu: freeing an address outside every chunk (%p)\n", ptr))
			return;
		// The offset counts from the chunk's base_addr, the same origin that pcpu_alloc_noprof
		// added the area's offset to.
		pcpu_free_area(chunk, (int)(addr - (unsigned long)chunk->base_addr));
		need_balance = pcpu_freed_needs_balance(chunk);
	}
	if (need_balance)
		pcpu_schedule_balance_work();
}

// ---------------------------------------------------------------------------
// Balancing.

static void pcpu_resched(void) { __cond_resched(); }

// Depopulates every populated run of a chunk taken off the lists. Only
// balancing and sleeping allocations, all under pcpu_alloc_mutex, change
// which pages are populated: the map is read without pcpu_lock.
static void pcpu_depopulate_all(struct pcpu_chunk *chunk)
{
	int rs = next_set(chunk->populated, chunk->nr_pages, 0);
	while (rs < chunk->nr_pages) {
		int re = next_zero(chunk->populated, chunk->nr_pages, rs + 1);
		pcpu_depopulate_chunk(chunk, rs, re);
		{
			spin_guard_irq g(&pcpu_lock);
			pcpu_chunk_depopulated(chunk, rs, re);
		}
		rs = next_set(chunk->populated, chunk->nr_pages, re);
	}
}

// Wholly free chunks beyond the first are moved to a private list under the lock, then depopulated
// and destroyed without it, because that work may sleep. With empty_only set, chunks that still
// hold populated pages stay.
static void pcpu_balance_free(bool empty_only)
{
	LIST_HEAD(to_free);
	struct pcpu_chunk *chunk, *next;
	{
		spin_guard_irq g(&pcpu_lock);
		struct list_head *free_head = &pcpu_chunk_lists[pcpu_free_slot];
		list_for_each_entry_safe(chunk, next, free_head, list) {
			WARN_ON(chunk->immutable);
			// Keep the first one.
			if (chunk == list_first_entry(free_head, struct pcpu_chunk, list))
				continue;
			if (!empty_only || chunk->nr_empty_pop_pages == 0)
				list_move(&chunk->list, &to_free);
		}
	}
	// The chunks on to_free are this run's alone.
	list_for_each_entry_safe(chunk, next, &to_free, list) {
		pcpu_depopulate_all(chunk);
		list_del(&chunk->list);
		pcpu_destroy_chunk(chunk);
		pcpu_resched();
	}
}

static void pcpu_reclaim_populated(void)
{
	struct pcpu_chunk *chunk;

	spin_lock_irq(&pcpu_lock);
	// Each round ends with the chunk on another list, reintegrated or sidelined; the loop depends
	// on that to finish.
	while ((chunk = list_first_entry_or_null(&pcpu_chunk_lists[pcpu_to_depopulate_slot], struct pcpu_chunk,
						 list))) {
		WARN_ON(chunk->immutable);
		int freed_start = chunk->nr_pages, freed_end = 0;
		bool reintegrate = false;
		int end = -1;

		// Last page first.
		for (int i = chunk->nr_pages - 1; i >= 0; i--) {
			// Both stop conditions are tested again for each page, because allocations and frees
			// may change the counts while the lock is released.
			if (chunk->nr_empty_pop_pages == 0)
				break;
			// The global count leaves this isolated chunk out, so a low value means the other
			// chunks have too few empty pages. The chunk keeps what it has left and goes back into
			// use.
			if (pcpu_nr_empty_pop_pages < PCPU_EMPTY_POP_PAGES_HIGH) {
				reintegrate = true;
				break;
			}
			bool empty = chunk->md_blocks[i].contig_hint == PCPU_BLOCK_BITS &&
				     test_bit((unsigned int)i, chunk->populated);
			int start;
			// Walking downwards, end holds the top page of the open run, or -1 if there is none.
			// If pages 7, 6 and 5 are empty and page 4 is not, end is 7 and start becomes 5, so
			// [5, 8) is released. Page 0 has no page below it to close the run, so it closes the
			// run itself.
			if (empty) {
				if (end == -1)
					end = i;
				if (i > 0)
					continue;
				start = 0;
			} else {
				if (end == -1)
					continue;
				start = i + 1;
			}
			// Nothing can be allocated from these pages while the lock is released, as the chunk
			// is on the to-depopulate list, which allocation does not search.
			spin_unlock_irq(&pcpu_lock);
			pcpu_depopulate_chunk(chunk, start, end + 1);
			pcpu_resched();
			spin_lock_irq(&pcpu_lock);
			pcpu_chunk_depopulated(chunk, start, end + 1);
			freed_start = min(freed_start, start);
			freed_end = max(freed_end, end + 1);
			end = -1;
		}

		// One flush spans the lowest to the highest released page, including pages in between that
		// stayed populated.
		if (freed_start < freed_end) {
			spin_unlock_irq(&pcpu_lock);
			pcpu_post_unmap_tlb_flush(chunk, freed_start, freed_end);
			pcpu_resched();
			spin_lock_irq(&pcpu_lock);
		}

		// A wholly free chunk has to return to the free slot for pcpu_balance_free to find it. A
		// sidelined chunk stays isolated, but allocation may still pick it just before it turns to
		// wholly free chunks.
		if (reintegrate || chunk->free_bytes == pcpu_unit_size)
			pcpu_reintegrate_chunk(chunk);
		else
			list_move_tail(&chunk->list, &pcpu_chunk_lists[pcpu_sidelined_slot]);
	}
	spin_unlock_irq(&pcpu_lock);
}

static void pcpu_balance_populated(void)
{
	const gfp_t gfp = GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN;
	struct pcpu_chunk *chunk;

	spin_lock_irq(&pcpu_lock);
retry_pop:
	int nr_to_pop;
	// A failed atomic request asks for the full number whatever the count says, since the empty
	// pages at hand did not help it. Otherwise just the shortfall is made up: a count of 1 gives
	// 3, and a count of 6 is clamped to 0.
	if (pcpu_atomic_alloc_failed) {
		nr_to_pop = PCPU_EMPTY_POP_PAGES_HIGH;
		pcpu_atomic_alloc_failed = false;
	} else {
		nr_to_pop = clamp(PCPU_EMPTY_POP_PAGES_HIGH - pcpu_nr_empty_pop_pages, 0, PCPU_EMPTY_POP_PAGES_HIGH);
	}

	// Starts at the slot for one page, because a chunk whose largest run is shorter cannot have an
	// empty page.
	for (int slot = pcpu_size_to_slot(PAGE_SIZE); slot <= pcpu_free_slot && nr_to_pop; slot++) {
		struct pcpu_chunk *found = nullptr;
		list_for_each_entry(chunk, &pcpu_chunk_lists[slot], list)
			if (chunk->nr_pages - chunk->nr_populated) {
				found = chunk;
				break;
			}
		if (!found)
			continue;
		chunk = found;
		int rs = next_zero(chunk->populated, chunk->nr_pages, 0);
		while (rs < chunk->nr_pages && nr_to_pop) {
			int re = next_set(chunk->populated, chunk->nr_pages, rs + 1);
			int nr = min(re - rs, nr_to_pop);
			// The chunk cannot vanish while the lock is released: chunks are destroyed under
			// pcpu_alloc_mutex, which the caller holds.
			spin_unlock_irq(&pcpu_lock);
			int ret = pcpu_populate_chunk(chunk, rs, rs + nr, gfp);
			pcpu_resched();
			spin_lock_irq(&pcpu_lock);
			if (!ret) {
				nr_to_pop -= nr;
				pcpu_chunk_populated(chunk, rs, rs + nr);
			} else {
				// Ends the whole refill: the remaining slots are skipped and no new chunk is made,
				// since that would need still more memory.
				nr_to_pop = 0;
			}
			rs = next_zero(chunk->populated, chunk->nr_pages, rs + nr);
		}
	}

	// The existing chunks had too few unpopulated pages. The need is worked out afresh after
	// adding a chunk, as the count may have changed while the lock was released.
	if (nr_to_pop) {
		spin_unlock_irq(&pcpu_lock);
		chunk = pcpu_create_chunk(gfp);
		pcpu_resched();
		spin_lock_irq(&pcpu_lock);
		if (chunk) {
			pcpu_chunk_relocate(chunk, -1);
			goto retry_pop;
		}
	}
	spin_unlock_irq(&pcpu_lock);
}

void pcpu_balance_workfn(void *)
{
	mutex_lock(&pcpu_alloc_mutex);
	// Cleared before the work begins, so that a request made during the run stays pending for the
	// next one.
	pcpu_balance_pending = false;
	// The order matters. Surplus free chunks go first, reclaim then strips the isolated ones, and
	// the refill restores the pool that both may have drained. The last pass removes chunks that
	// are wholly free and hold no empty populated pages, while those the refill has just populated
	// stay.
	pcpu_balance_free(false);
	pcpu_reclaim_populated();
	pcpu_balance_populated();
	pcpu_balance_free(true);
	mutex_unlock(&pcpu_alloc_mutex);
}

unsigned long pcpu_nr_pages(void) { return pcpu_nr_populated * (unsigned long)pcpu_nr_units; }

// ---------------------------------------------------------------------------
// Boot memory: memblock in the image; host memory for the hosted lazy set-up.

static void *pcpu_boot_alloc(size_t size, size_t align)
{
#ifdef MORVA_HOSTED
	if (void *p = pcpu_hosted_boot_alloc(size, align))
		return p;
#endif
	return memblock_alloc(size, align);
}

static void pcpu_boot_free(void *ptr, size_t size)
{
#ifdef MORVA_HOSTED
	if (pcpu_hosted_boot_free(ptr, size))
		return;
#endif
	memblock_free(ptr, size);
}

static void *pcpu_boot_alloc_or_panic(size_t size, size_t align, const char *func)
{
	void *p = pcpu_boot_alloc(size, align);
	if (!p)
		panic("%s: Failed to allocate %zu bytes\n", func, size);
	return p;
}

// ---------------------------------------------------------------------------
// First chunk.

struct pcpu_alloc_info *pcpu_alloc_alloc_info(int nr_groups, int nr_units)
{
	// One block holds the header, the group array and, behind them, the cpu_map of nr_units
	// entries. The rounding aligns that map for unsigned int. Group 0 first receives the whole
	// map; pcpu_build_alloc_info then divides it among the groups.
	size_t base_size = ALIGN(sizeof(struct pcpu_alloc_info) + nr_groups * sizeof(struct pcpu_group_info),
				 __alignof__(unsigned int));
	size_t ai_size = base_size + nr_units * sizeof(unsigned int);
	void *ptr = pcpu_boot_alloc(PAGE_ALIGN(ai_size), PAGE_SIZE);
	if (!ptr)
		return nullptr;
	struct pcpu_alloc_info *ai = (struct pcpu_alloc_info *)ptr;
	ai->groups[0].cpu_map = (unsigned int *)((char *)ptr + base_size);
	for (int unit = 0; unit < nr_units; unit++)
		ai->groups[0].cpu_map[unit] = PCPU_UNUSED_CPU;
	ai->nr_groups = nr_groups;
	ai->ai_size = PAGE_ALIGN(ai_size);
	return ai;
}

void pcpu_free_alloc_info(struct pcpu_alloc_info *ai) { pcpu_boot_free(ai, ai->ai_size); }

static int decimal_width(int v)
{
	int w = 1;
	while (v >= 10) {
		v /= 10;
		w++;
	}
	return w;
}

void pcpu_dump_alloc_info(const char *lvl, const struct pcpu_alloc_info *ai)
{
	int group_width = decimal_width(ai->nr_groups);
	int cpu_width = decimal_width((int)num_possible_cpus());
	char empty_str[] = "--------";
	empty_str[min(cpu_width, 8)] = '\0';

	int upa = (int)(ai->alloc_size / ai->unit_size);
	// Allocations printed per line, aiming at about 60 columns. With upa 1 and both widths 1, each
	// takes 1 * 2 + 1 + 3 = 6 columns; 60 / 6 is 10, rounded down to 8. The inner max keeps a very
	// wide entry from giving 0.
	int apl = (int)rounddown_pow_of_two((unsigned long)max(60 / (upa * (cpu_width + 1) + group_width + 3), 1));

	char line[160];
	size_t len = 0;
// scnprintf returns what it really wrote, so len stays below the size of line and an overlong line
// is cut short.
#define emit(...) (len += (size_t)scnprintf(line + len, sizeof(line) - len, __VA_ARGS__))
	emit("pcpu-alloc: s%zu r%zu d%zu u%zu alloc=%zu*%zu", ai->static_size, ai->reserved_size, ai->dyn_size,
	     ai->unit_size, ai->alloc_size / ai->atom_size, ai->atom_size);

	int alloc = 0;
	for (int group = 0; group < ai->nr_groups; group++) {
		const struct pcpu_group_info *gi = &ai->groups[group];
		int unit = 0;
		BUG_ON(gi->nr_units % upa);
		for (int alloc_end = 0; alloc_end < gi->nr_units / upa; alloc_end++, alloc++) {
			// Also true for the first allocation, which is how the header line gets printed before
			// the map.
			if (!(alloc % apl)) {
				printk("%s%s\n", lvl, line);
				len = 0;
				emit("pcpu-alloc: ");
			}
			emit("[%0*d] ", group_width, group);
			for (int end = unit + upa; unit < end; unit++)
				if (gi->cpu_map[unit] != PCPU_UNUSED_CPU)
					emit("%0*u ", cpu_width, gi->cpu_map[unit]);
				else
					emit("%s ", empty_str);
		}
	}
	printk("%s%s\n", lvl, line);
#undef emit
}

static __noreturn void pcpu_setup_failed(const struct pcpu_alloc_info *ai, const char *what)
{
	pr_emerg("percpu: failed to initialize, %s\n", what);
	pr_emerg("percpu: cpu_possible_mask=%*pb\n", (int)nr_cpu_ids, cpumask_bits((struct cpumask *)cpu_possible_mask));
	pcpu_dump_alloc_info(KERN_EMERG, ai);
	BUG();
}

#define PCPU_SETUP_CHECK(cond)                                                                    \
	do {                                                                                      \
		if (unlikely(cond))                                                               \
			pcpu_setup_failed(ai, #cond);                                             \
	} while (0)

// A first or reserved chunk over [tmp_addr, tmp_addr + map_size) of unit 0.
// Set-up, before the allocator has users: no lock.
static struct pcpu_chunk *pcpu_alloc_first_chunk(unsigned long tmp_addr, int map_size) __no_thread_safety_analysis
{
	static const char fn[] = "pcpu_alloc_first_chunk";
	// With 4 KiB pages and a region of 8192 bytes that starts 5000 bytes after a page-aligned
	// base, the chunk begins at byte 4096 and start_offset is 904. region_size is 9096 rounded up
	// to 12288, or 3 pages, and end_offset is 3192. Those two ends become 226 and 798 map bits
	// marked as used below.
	unsigned long aligned_addr = tmp_addr & PAGE_MASK;
	int start_offset = (int)(tmp_addr - aligned_addr);
	int region_size = (int)PAGE_ALIGN((unsigned long)(start_offset + map_size));
	int nr_pages = region_size >> PAGE_SHIFT;

	size_t alloc_size = sizeof(struct pcpu_chunk) + BITS_TO_LONGS((unsigned long)nr_pages) * sizeof(unsigned long);
	struct pcpu_chunk *chunk = (struct pcpu_chunk *)pcpu_boot_alloc_or_panic(alloc_size, 64, fn);
	INIT_LIST_HEAD(&chunk->list);
	chunk->base_addr = (void *)aligned_addr;
	chunk->start_offset = start_offset;
	chunk->end_offset = region_size - start_offset - map_size;
	chunk->nr_pages = nr_pages;
	int region_bits = pcpu_chunk_map_bits(chunk);

	alloc_size = BITS_TO_LONGS((unsigned long)region_bits) * sizeof(long);
	chunk->alloc_map = (unsigned long *)pcpu_boot_alloc_or_panic(alloc_size, 64, fn);
	alloc_size = BITS_TO_LONGS((unsigned long)region_bits + 1) * sizeof(long);
	chunk->bound_map = (unsigned long *)pcpu_boot_alloc_or_panic(alloc_size, 64, fn);
	alloc_size = nr_pages * sizeof(struct pcpu_block_md);
	chunk->md_blocks = (struct pcpu_block_md *)pcpu_boot_alloc_or_panic(alloc_size, 64, fn);
	pcpu_init_md_blocks(chunk);

	chunk->immutable = true;
	bitmap_fill(chunk->populated, (unsigned int)nr_pages);
	chunk->nr_populated = nr_pages;
	chunk->nr_empty_pop_pages = nr_pages;
	// Counts the region alone. Marking the two ends below does not touch free_bytes, as it
	// bypasses pcpu_alloc_area.
	chunk->free_bytes = map_size;

	if (chunk->start_offset) {
		// What lies before the region is taken.
		int offset_bits = chunk->start_offset / PCPU_MIN_ALLOC_SIZE;
		bitmap_set(chunk->alloc_map, 0, (unsigned int)offset_bits);
		__set_bit(0, chunk->bound_map);
		__set_bit((unsigned int)offset_bits, chunk->bound_map);
		// pcpu_alloc_area would do this for a normal allocation; here it is set by hand, before
		// the update that rescans the chunk from this bit.
		chunk->chunk_md.first_free = offset_bits;
		pcpu_block_update_hint_alloc(chunk, 0, offset_bits);
	}
	if (chunk->end_offset) {
		// And what lies after it.
		int offset_bits = chunk->end_offset / PCPU_MIN_ALLOC_SIZE;
		bitmap_set(chunk->alloc_map, (unsigned int)(region_bits - offset_bits), (unsigned int)offset_bits);
		__set_bit((unsigned int)(region_bits - offset_bits), chunk->bound_map);
		__set_bit((unsigned int)region_bits, chunk->bound_map);
		pcpu_block_update_hint_alloc(chunk, region_bits - offset_bits, offset_bits);
	}
	return chunk;
}

// Runs before the allocator has users: no lock.
void pcpu_setup_first_chunk(const struct pcpu_alloc_info *ai, void *base_addr) __no_thread_safety_analysis
{
	static const char fn[] = "pcpu_setup_first_chunk";
	size_t size_sum = ai->static_size + ai->reserved_size + ai->dyn_size;
	unsigned int cpu;

	// A failed check prints the layout and ends in BUG. Later code depends on these conditions:
	// page arithmetic needs an aligned base and unit size, and pcpu_alloc_noprof accepts sizes up
	// to PCPU_MIN_UNIT_SIZE.
	PCPU_SETUP_CHECK(ai->nr_groups <= 0);
	PCPU_SETUP_CHECK(!ai->static_size);
	PCPU_SETUP_CHECK(offset_in_page(__per_cpu_start));
	PCPU_SETUP_CHECK(!base_addr);
	PCPU_SETUP_CHECK(offset_in_page(base_addr));
	PCPU_SETUP_CHECK(ai->unit_size < size_sum);
	PCPU_SETUP_CHECK(offset_in_page(ai->unit_size));
	PCPU_SETUP_CHECK(ai->unit_size < PCPU_MIN_UNIT_SIZE);
	PCPU_SETUP_CHECK(ai->dyn_size < PERCPU_DYNAMIC_EARLY_SIZE);
	PCPU_SETUP_CHECK(!IS_ALIGNED(ai->reserved_size, PCPU_MIN_ALLOC_SIZE));

	unsigned long *group_offsets =
		(unsigned long *)pcpu_boot_alloc_or_panic(ai->nr_groups * sizeof(group_offsets[0]), 64, fn);
	size_t *group_sizes = (size_t *)pcpu_boot_alloc_or_panic(ai->nr_groups * sizeof(group_sizes[0]), 64, fn);
	int *unit_map = (int *)pcpu_boot_alloc_or_panic(nr_cpu_ids * sizeof(unit_map[0]), 64, fn);
	unsigned long *unit_off = (unsigned long *)pcpu_boot_alloc_or_panic(nr_cpu_ids * sizeof(unit_off[0]), 64, fn);

	for (cpu = 0; cpu < nr_cpu_ids; cpu++)
		unit_map[cpu] = -1; // none yet
	pcpu_low_unit_cpu = NR_CPUS;
	pcpu_high_unit_cpu = NR_CPUS;

	int unit = 0;
	for (int group = 0; group < ai->nr_groups; group++) {
		const struct pcpu_group_info *gi = &ai->groups[group];
		group_offsets[group] = gi->base_offset;
		group_sizes[group] = gi->nr_units * ai->unit_size;
		for (int i = 0; i < gi->nr_units; i++) {
			cpu = gi->cpu_map[i];
			if (cpu == PCPU_UNUSED_CPU)
				continue;
			if (cpu >= nr_cpu_ids)
				pcpu_setup_failed(ai, "cpu >= nr_cpu_ids");
			if (!cpu_possible(cpu))
				pcpu_setup_failed(ai, "!cpu_possible(cpu)");
			if (unit_map[cpu] != -1)
				pcpu_setup_failed(ai, "unit_map[cpu] != UINT_MAX");
			// Unit numbers run on across groups and include unused units: if group 0 has 4 units,
			// the second entry of group 1 is unit 5.
			unit_map[cpu] = unit + i;
			unit_off[cpu] = gi->base_offset + i * ai->unit_size;
			if (pcpu_low_unit_cpu == NR_CPUS || unit_off[cpu] < unit_off[pcpu_low_unit_cpu])
				pcpu_low_unit_cpu = cpu;
			if (pcpu_high_unit_cpu == NR_CPUS || unit_off[cpu] > unit_off[pcpu_high_unit_cpu])
				pcpu_high_unit_cpu = cpu;
		}
		unit += gi->nr_units;
	}
	pcpu_nr_units = unit;
	// Later loops over the possible CPUs index the unit offsets without a test, so each of these
	// CPUs needs a unit.
	for_each_possible_cpu(cpu)
		if (unit_map[cpu] == -1)
			pcpu_setup_failed(ai, "unit_map[cpu] == UINT_MAX");

	pcpu_dump_alloc_info(KERN_DEBUG, ai);

	pcpu_nr_groups = ai->nr_groups;
	pcpu_group_offsets = group_offsets;
	pcpu_group_sizes = group_sizes;
	pcpu_unit_map = unit_map;
	pcpu_unit_offsets = unit_off;
	pcpu_unit_pages = (int)(ai->unit_size >> PAGE_SHIFT);
	pcpu_unit_size = pcpu_unit_pages << PAGE_SHIFT;
	pcpu_atom_size = (int)ai->atom_size;
	pcpu_chunk_struct_size = sizeof(struct pcpu_chunk) + BITS_TO_LONGS((unsigned long)pcpu_unit_pages) * sizeof(unsigned long);

	// For a unit of 32 KiB, fls is 16 and the size slot 13, so the sidelined slot is 14, the free
	// slot 15, the to-depopulate slot 16 and the number of slots 17.
	pcpu_sidelined_slot = __pcpu_size_to_slot(pcpu_unit_size) + 1;
	pcpu_free_slot = pcpu_sidelined_slot + 1;
	pcpu_to_depopulate_slot = pcpu_free_slot + 1;
	pcpu_nr_slots = pcpu_to_depopulate_slot + 1;
	pcpu_chunk_lists =
		(struct list_head *)pcpu_boot_alloc_or_panic(pcpu_nr_slots * sizeof(pcpu_chunk_lists[0]), 64, fn);
	for (int i = 0; i < pcpu_nr_slots; i++)
		INIT_LIST_HEAD(&pcpu_chunk_lists[i]);

	// The static size rounded to the map granularity, taken from the
	// dynamic area.
	size_t static_size = ALIGN(ai->static_size, PCPU_MIN_ALLOC_SIZE);
	// A static size of 1002 becomes 1004 and the dynamic part loses 2 bytes, so the total stays
	// the same.
	size_t dyn_size = ai->dyn_size - (static_size - ai->static_size);

	pcpu_reserved_chunk = nullptr;
	pcpu_nr_empty_pop_pages = 0;
	unsigned long tmp_addr = (unsigned long)base_addr + static_size;
	if (ai->reserved_size) {
		struct pcpu_chunk *rchunk = pcpu_alloc_first_chunk(tmp_addr, (int)ai->reserved_size);
		pcpu_reserved_chunk = rchunk;
	}
	tmp_addr = (unsigned long)base_addr + static_size + ai->reserved_size;
	pcpu_first_chunk = pcpu_alloc_first_chunk(tmp_addr, (int)dyn_size);
	// Assigned and not added: marking the ends in pcpu_alloc_first_chunk has already altered the
	// global count, and the reserved chunk's pages do not belong in it.
	pcpu_nr_empty_pop_pages = pcpu_first_chunk->nr_empty_pop_pages;
	pcpu_chunk_relocate(pcpu_first_chunk, -1);

	pcpu_nr_populated += PAGE_ALIGN(size_sum) >> PAGE_SHIFT;
	pcpu_base_addr = base_addr;
}

static int pcpu_cpu_distance_local(unsigned int, unsigned int) { return 10; }

struct pcpu_alloc_info *pcpu_build_alloc_info(size_t static_size, size_t reserved_size, size_t dyn_size,
					      size_t atom_size, pcpu_fc_cpu_distance_fn_t *cpu_distance_fn)
{
	static int group_map[NR_CPUS];
	static int group_cnt[NR_CPUS];
	const size_t dyn_min = PERCPU_DYNAMIC_EARLY_SIZE;
	unsigned int cpu, tcpu;

	memset(group_map, 0, sizeof(group_map));
	memset(group_cnt, 0, sizeof(group_cnt));
	if (!cpu_distance_fn)
		cpu_distance_fn = pcpu_cpu_distance_local;

	size_t size_sum = PAGE_ALIGN(static_size + reserved_size + max(dyn_size, dyn_min));
	// The dynamic area absorbs the rounding. With 5000 static, 8192 reserved and 20000 dynamic
	// bytes, provided 20000 is not below dyn_min, the sum 33192 rounds up to 36864 with 4 KiB
	// pages and dyn_size becomes 23672.
	dyn_size = size_sum - static_size - reserved_size;

	size_t min_unit_size = max(size_sum, (size_t)PCPU_MIN_UNIT_SIZE);
	size_t alloc_size = roundup(min_unit_size, atom_size);
	int upa = (int)(alloc_size / min_unit_size);
	// Units must divide the allocation evenly and be whole pages. With a minimum unit of 40 KiB
	// and an atom of 1 MiB, upa starts at 25 and falls to 16, which gives units of 64 KiB.
	while (alloc_size % upa || (offset_in_page(alloc_size / upa)))
		upa--;
	int max_upa = upa;

	// Group CPUs that are close to each other.
	int nr_groups = 1;
	for_each_possible_cpu(cpu) {
		int group = 0;
	next_group:
		for_each_possible_cpu(tcpu) {
			if (cpu == tcpu)
				break;
			// A CPU joins the first group whose earlier members are all at distance 10 from it in
			// both directions. One mismatch moves it on to the next group, checked from the start.
			// Without a distance function all CPUs land in one group, since
			// pcpu_cpu_distance_local returns 10.
			if (group_map[tcpu] == group &&
			    (cpu_distance_fn(cpu, tcpu) != 10 || cpu_distance_fn(tcpu, cpu) != 10)) {
				group++;
				nr_groups = max(nr_groups, group + 1);
				goto next_group;
			}
		}
		group_map[cpu] = group;
		group_cnt[group]++;
	}

	// Fewest allocations without wasting more than a third of the units.
	int last_allocs = 0x7fffffff;
	int best_upa = 0;
	for (upa = max_upa; upa; upa--) {
		int allocs = 0, wasted = 0;
		if (alloc_size % upa || (offset_in_page(alloc_size / upa)))
			continue;
		for (int group = 0; group < nr_groups; group++) {
			int this_allocs = DIV_ROUND_UP(group_cnt[group], upa);
			allocs += this_allocs;
			wasted += this_allocs * upa - group_cnt[group];
		}
		// With 4 CPUs in one group and a 1 MiB allocation, upa 16 wastes 12 units and 8 wastes 4,
		// both above 4 / 3 = 1. upa 4 needs one allocation and wastes nothing; upa 2 would need
		// two, so the loop stops and 4 is kept. An upa of 1 wastes nothing and so always passes
		// this test.
		if (wasted > (int)num_possible_cpus() / 3)
			continue;
		if (allocs > last_allocs)
			break;
		last_allocs = allocs;
		best_upa = upa;
	}
	BUG_ON(!best_upa);
	upa = best_upa;

	int nr_units = 0;
	for (int group = 0; group < nr_groups; group++)
		nr_units += roundup(group_cnt[group], upa);

	struct pcpu_alloc_info *ai = pcpu_alloc_alloc_info(nr_groups, nr_units);
	if (!ai)
		return ERR_PTR(-ENOMEM);
	unsigned int *cpu_map = ai->groups[0].cpu_map;

	for (int group = 0; group < nr_groups; group++) {
		ai->groups[group].cpu_map = cpu_map;
		cpu_map += roundup(group_cnt[group], upa);
	}

	ai->static_size = static_size;
	ai->reserved_size = reserved_size;
	ai->dyn_size = dyn_size;
	ai->unit_size = alloc_size / upa;
	ai->atom_size = atom_size;
	ai->alloc_size = alloc_size;

	int unit = 0;
	for (int group = 0; group < nr_groups; group++) {
		struct pcpu_group_info *gi = &ai->groups[group];
		// Fixed up to real distances once the memory is allocated.
		gi->base_offset = unit * ai->unit_size;
		for_each_possible_cpu(cpu)
			if (group_map[cpu] == group)
				gi->cpu_map[gi->nr_units++] = cpu;
		// The entries added by rounding up keep PCPU_UNUSED_CPU. The count above starts from
		// whatever the allocation held, so it relies on zeroed boot memory.
		gi->nr_units = roundup(gi->nr_units, upa);
		unit += gi->nr_units;
	}
	BUG_ON(unit != nr_units);
	return ai;
}

static void pcpu_copy_static(void *dst, const void *src, size_t n)
{
#ifdef MORVA_HOSTED
	pcpu_hosted_copy(dst, src, n);
#else
	memcpy(dst, src, n);
#endif
}

int pcpu_embed_first_chunk(size_t reserved_size, size_t dyn_size, size_t atom_size,
			   pcpu_fc_cpu_distance_fn_t *cpu_distance_fn, pcpu_fc_cpu_to_node_fn_t *cpu_to_nd_fn)
{
	void *base = (void *)~0UL;
	unsigned long max_distance;
	int rc = 0;

	struct pcpu_alloc_info *ai = pcpu_build_alloc_info((size_t)(__per_cpu_end - __per_cpu_start), reserved_size,
							   dyn_size, atom_size, cpu_distance_fn);
	if (IS_ERR(ai))
		return (int)PTR_ERR(ai);

	size_t size_sum = ai->static_size + ai->reserved_size + ai->dyn_size;
	size_t areas_size = PFN_ALIGN(ai->nr_groups * sizeof(void *));
	void **areas = (void **)pcpu_boot_alloc(areas_size, 64);
	if (!areas) {
		rc = -ENOMEM;
		goto out_free;
	}

	for (int group = 0; group < ai->nr_groups; group++) {
		struct pcpu_group_info *gi = &ai->groups[group];
		unsigned int cpu = NR_CPUS;
		for (int i = 0; i < gi->nr_units && cpu == NR_CPUS; i++)
			cpu = gi->cpu_map[i];
		BUG_ON(cpu == NR_CPUS);

		void *ptr = pcpu_boot_alloc(gi->nr_units * ai->unit_size, atom_size);
		if (!ptr) {
			rc = -ENOMEM;
			goto out_free_areas;
		}
		areas[group] = ptr;
		base = min(ptr, base);
	}

	max_distance = 0;
	for (int group = 0; group < ai->nr_groups; group++) {
		unsigned long end = (unsigned long)areas[group] - (unsigned long)base +
				    ai->groups[group].nr_units * ai->unit_size;
		max_distance = max(max_distance, end);
	}
	{
		constexpr unsigned long vmalloc_space = 0xff800000UL - 0xc0000000UL;
		// Dynamic chunks repeat the groups at these same distances in the vmalloc area, so a wide
		// spread makes room hard to find. The space is 0x3f800000 bytes and the warning starts
		// above 0x2fa00000; set-up goes on regardless.
		if (max_distance > vmalloc_space * 3 / 4)
			pr_warn("percpu: max_distance=0x%lx too large for vmalloc space 0x%lx\n", max_distance,
				vmalloc_space);
	}

	// Waits until all groups have their memory. Spare parts given back earlier could be handed to
	// a later group, whose area would then lie inside the range of another.
	for (int group = 0; group < ai->nr_groups; group++) {
		struct pcpu_group_info *gi = &ai->groups[group];
		char *ptr = (char *)areas[group];
		for (int i = 0; i < gi->nr_units; i++, ptr += ai->unit_size) {
			if (gi->cpu_map[i] == NR_CPUS) {
				pcpu_boot_free(ptr, ai->unit_size);
				continue;
			}
			pcpu_copy_static(ptr, __per_cpu_load, ai->static_size);
			if (ai->unit_size > size_sum)
				pcpu_boot_free(ptr + size_sum, ai->unit_size - size_sum);
		}
	}

	// Replaces the provisional offsets. They count from the lowest area, so the group there gets 0
	// and none is negative.
	for (int group = 0; group < ai->nr_groups; group++)
		ai->groups[group].base_offset = (unsigned long)areas[group] - (unsigned long)base;

	pr_info("percpu: Embedded %zu pages/cpu s%zu r%zu d%zu u%zu\n", (size_t)(size_sum >> PAGE_SHIFT), ai->static_size,
		ai->reserved_size, ai->dyn_size, ai->unit_size);

	pcpu_setup_first_chunk(ai, base);
	// Success passes through the clean-up as well: pcpu_setup_first_chunk has copied what it
	// needs, so the layout record and the areas array can go.
	goto out_free;

out_free_areas:
	// A group the loop did not reach has a null entry, which relies on the array having arrived
	// zeroed.
	for (int group = 0; group < ai->nr_groups; group++)
		if (areas[group])
			pcpu_boot_free(areas[group], ai->groups[group].nr_units * ai->unit_size);
out_free:
	pcpu_free_alloc_info(ai);
	if (areas)
		pcpu_boot_free(areas, areas_size);
	(void)cpu_to_nd_fn;
	return rc;
}

void setup_per_cpu_areas(void)
{
	unsigned int cpu;
	int rc = pcpu_embed_first_chunk(PERCPU_MODULE_RESERVE, PERCPU_DYNAMIC_RESERVE, PAGE_SIZE, nullptr, nullptr);
	if (rc < 0)
		panic("Failed to initialize percpu areas.");

	// Takes a static-section address to the same place in the first chunk's base. If the base lies
	// lower, the subtraction wraps, and adding the result wraps back.
	unsigned long delta = (unsigned long)pcpu_base_addr - (unsigned long)__per_cpu_start;
	for_each_possible_cpu(cpu) {
		__per_cpu_offset[cpu] = delta + pcpu_unit_offsets[cpu];
		*pcpu_offset_ptr(&this_cpu_off, __per_cpu_offset[cpu]) = __per_cpu_offset[cpu];
	}
	// From here on this CPU's per-CPU accesses use its own unit, so its offset and copy have to be
	// in place already.
	set_my_cpu_offset(__per_cpu_offset[raw_smp_processor_id()]);
#ifdef MORVA_HOSTED
	__atomic_store_n(&pcpu_hosted_ready, true, __ATOMIC_RELEASE);
#endif
}

// The name does not select anything: it is reported and boot goes on. A parameter without a value
// gives -EINVAL.
int percpu_alloc_setup(char *str)
{
	if (!str)
		return -EINVAL;
	pr_warn("percpu: unknown allocator %s specified\n", str);
	return 0;
}
early_param("percpu_alloc", percpu_alloc_setup);

// ---------------------------------------------------------------------------
// Address queries.

bool __is_kernel_percpu_address(unsigned long addr, unsigned long *can_addr)
{
	const unsigned long static_size = (unsigned long)(__per_cpu_end - __per_cpu_start);
	unsigned int cpu;

	for_each_possible_cpu(cpu) {
		unsigned long start = (unsigned long)__per_cpu_start + __per_cpu_offset[cpu];
		if (addr >= start && addr < start + static_size) {
			// The canonical address is the variable's place in the first possible CPU's copy, so
			// one static variable gives the same value whichever CPU's copy was passed in.
			if (can_addr)
				*can_addr = addr - start + (unsigned long)__per_cpu_start +
					    __per_cpu_offset[cpumask_first(cpu_possible_mask)];
			return true;
		}
	}
	return false;
}

bool is_kernel_percpu_address(unsigned long addr) { return __is_kernel_percpu_address(addr, nullptr); }

phys_addr_t per_cpu_ptr_to_phys(void *addr)
{
	unsigned long a = (unsigned long)addr;
	unsigned long first_low = (unsigned long)pcpu_base_addr + pcpu_unit_offsets[pcpu_low_unit_cpu];
	unsigned long first_high = (unsigned long)pcpu_base_addr + pcpu_unit_offsets[pcpu_high_unit_cpu] +
				   ((unsigned long)pcpu_unit_pages << PAGE_SHIFT);
	bool in_first_chunk = false;
	unsigned int cpu;

	// A quick test against the outer bounds. Units of different groups may have gaps between them,
	// so an address inside the bounds still has to match one CPU's unit.
	if (a >= first_low && a < first_high) {
		for_each_possible_cpu(cpu) {
			unsigned long start = (unsigned long)__per_cpu_start + __per_cpu_offset[cpu];
			if (a >= start && a < start + (unsigned long)pcpu_unit_size) {
				in_first_chunk = true;
				break;
			}
		}
	}
	// The first chunk is embedded in the linear map.
	if (in_first_chunk)
		return __pa(a);
	if (pcpu_backend && pcpu_backend->addr_to_phys)
		return pcpu_backend->addr_to_phys(addr);
	// 0 stands for an address that could not be resolved.
	return 0;
}

#ifdef MORVA_HOSTED
// Runs with no other user of the allocator left.
void pcpu_hosted_reset(void) __no_thread_safety_analysis
{
	mutex_lock(&pcpu_alloc_mutex);
	if (pcpu_chunk_lists) {
		for (int slot = 0; slot < pcpu_nr_slots; slot++) {
			struct pcpu_chunk *chunk, *next;
			list_for_each_entry_safe(chunk, next, &pcpu_chunk_lists[slot], list) {
				list_del(&chunk->list);
				// Immutable chunks were built from boot memory and not with pcpu_mem_zalloc, so
				// pcpu_destroy_chunk must not free them.
				if (!chunk->immutable)
					pcpu_destroy_chunk(chunk);
			}
		}
	}
	pcpu_first_chunk = nullptr;
	pcpu_reserved_chunk = nullptr;
	pcpu_chunk_lists = nullptr;
	pcpu_nr_slots = 0;
	pcpu_nr_populated = 0;
	pcpu_nr_empty_pop_pages = 0;
	pcpu_atomic_alloc_failed = false;
	pcpu_balance_pending = false;
	pcpu_warn_limit = 10;
	pcpu_base_addr = nullptr;
	memset(__per_cpu_offset, 0, sizeof(__per_cpu_offset));
	pcpu_hosted_release_boot_memory();
	// The next pcpu_alloc_noprof call sees this and runs the set-up again.
	__atomic_store_n(&pcpu_hosted_ready, false, __ATOMIC_RELEASE);
	mutex_unlock(&pcpu_alloc_mutex);
}
#endif

KERNEL_END
