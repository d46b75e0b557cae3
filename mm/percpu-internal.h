// Per-CPU allocator internals: chunks, their allocation maps and block
// summaries, and the backend that gives dynamic chunks their memory.
#pragma once
#include "morva/percpu.h"
#include "morva/list.h"
#include "morva/spinlock.h"
#include "morva/mutex.h"

KERNEL_BEGIN

// Summary of the free space of one block (one page) or of a whole chunk,
// in map bits (one bit per PCPU_MIN_ALLOC_SIZE bytes).
struct pcpu_block_md {
	int scan_hint;         // a free run found by an earlier scan, before contig_hint_start
	int scan_hint_start;
	int contig_hint;       // largest known free run
	int contig_hint_start;
	int left_free;         // free bits at the very start
	int right_free;        // free bits at the very end
	int first_free;        // lower bound of the first free bit
	int nr_bits;           // bits covered
};

struct pcpu_chunk {
	struct list_head list; // on one slot list
	int free_bytes;        // per CPU
	struct pcpu_block_md chunk_md;
	unsigned long *bound_map; // start and end-plus-one of every allocation
	void *base_addr; // unit 0's copy; never changes, read without the lock
	unsigned long *alloc_map;    // set = in use
	struct pcpu_block_md *md_blocks;
	void *data;     // the backend's areas; none for the first chunk
	bool immutable; // pages never added or removed
	bool isolated;  // off the slot lists, waiting for its empty pages to go
	int start_offset;
	int end_offset;
	void **obj_exts; // no memory-cgroup accounting here: always null
	int nr_pages;
	int nr_populated;
	int nr_empty_pop_pages;
	unsigned long populated[]; // one bit per page
};

// Memory for dynamic chunks. The kernel installs one once kernel virtual
// memory exists; tests install their own. All calls hold pcpu_alloc_mutex
// and never pcpu_lock.
struct pcpu_chunk_backend {
	// Reserves the chunk's areas, one per group: sets data and base_addr.
	int (*create)(struct pcpu_chunk *chunk, gfp_t gfp);
	void (*destroy)(struct pcpu_chunk *chunk);
	// Backs pages [page_start, page_end) of every possible CPU's unit.
	int (*populate)(struct pcpu_chunk *chunk, int page_start, int page_end, gfp_t gfp);
	void (*depopulate)(struct pcpu_chunk *chunk, int page_start, int page_end);
	// One TLB flush over a range released by depopulate.
	void (*flush_tlb)(struct pcpu_chunk *chunk, int page_start, int page_end);
	// The dynamic chunk whose populated page holds addr.
	struct pcpu_chunk *(*addr_to_chunk)(void *addr);
	phys_addr_t (*addr_to_phys)(void *addr);
};
void pcpu_set_chunk_backend(const struct pcpu_chunk_backend *backend);
// Chunks in the vmalloc area: one congruent area set per chunk (mm/percpu-vm.cpp).
extern const struct pcpu_chunk_backend pcpu_vm_backend;

extern spinlock_t pcpu_lock;
extern struct mutex pcpu_alloc_mutex;
extern int pcpu_unit_pages;
extern int pcpu_unit_size;
extern int pcpu_nr_units;
extern int pcpu_nr_groups;
extern int pcpu_atom_size;
extern const unsigned long *pcpu_group_offsets;
extern const size_t *pcpu_group_sizes;
extern const int *pcpu_unit_map;
extern int pcpu_nr_slots;
extern int pcpu_sidelined_slot;
extern int pcpu_free_slot;
extern int pcpu_to_depopulate_slot;
extern size_t pcpu_chunk_struct_size;
// The chunk lists, one per slot: set up once, then changed under pcpu_lock.
extern struct list_head *pcpu_chunk_lists __pt_guarded_by(pcpu_lock);
extern struct pcpu_chunk *pcpu_first_chunk;
extern struct pcpu_chunk *pcpu_reserved_chunk;
extern int pcpu_nr_empty_pop_pages __guarded_by(pcpu_lock);
extern unsigned long pcpu_nr_populated;
extern bool pcpu_async_enabled;
extern bool pcpu_atomic_alloc_failed;
// Set whenever balancing was asked for; cleared by the balance run.
extern bool pcpu_balance_pending;

// Map and summary operations; callers hold pcpu_lock.
void pcpu_init_md_blocks(struct pcpu_chunk *chunk);
void pcpu_block_update(struct pcpu_block_md *block, int start, int end);
void pcpu_block_refresh_hint(struct pcpu_chunk *chunk, int index);
void pcpu_chunk_refresh_hint(struct pcpu_chunk *chunk, bool full_scan);
int pcpu_find_block_fit(struct pcpu_chunk *chunk, int alloc_bits, size_t align, bool pop_only);
int pcpu_alloc_area(struct pcpu_chunk *chunk, int alloc_bits, size_t align, int start) __must_hold(pcpu_lock);
int pcpu_free_area(struct pcpu_chunk *chunk, int off) __must_hold(pcpu_lock);
int pcpu_chunk_slot(const struct pcpu_chunk *chunk);
int pcpu_size_to_slot(int size);
void pcpu_chunk_relocate(struct pcpu_chunk *chunk, int oslot) __must_hold(pcpu_lock);
void pcpu_chunk_populated(struct pcpu_chunk *chunk, int page_start, int page_end) __must_hold(pcpu_lock);
void pcpu_chunk_depopulated(struct pcpu_chunk *chunk, int page_start, int page_end) __must_hold(pcpu_lock);

// A chunk record with its maps for nr_pages pages, wholly free and
// unpopulated, on no list; pcpu_free_chunk gives it back.
struct pcpu_chunk *pcpu_alloc_chunk(int nr_pages, gfp_t gfp);
void pcpu_free_chunk(struct pcpu_chunk *chunk);

void *pcpu_mem_zalloc(size_t size, gfp_t gfp);
void pcpu_mem_free(void *ptr);
struct pcpu_chunk *pcpu_create_chunk(gfp_t gfp);
void pcpu_destroy_chunk(struct pcpu_chunk *chunk);
int pcpu_populate_chunk(struct pcpu_chunk *chunk, int page_start, int page_end, gfp_t gfp);
void pcpu_depopulate_chunk(struct pcpu_chunk *chunk, int page_start, int page_end);
struct pcpu_chunk *pcpu_chunk_addr_search(void *addr);

// The balance run; also what the balance work item executes.
void pcpu_balance_workfn(void *unused);

// The layout decision of the first chunk for a static section of
// static_size bytes.
struct pcpu_alloc_info *pcpu_build_alloc_info(size_t static_size, size_t reserved_size, size_t dyn_size,
					      size_t atom_size, pcpu_fc_cpu_distance_fn_t *cpu_distance_fn);

inline int pcpu_chunk_map_bits(const struct pcpu_chunk *chunk) { return chunk->nr_pages * PCPU_BITMAP_BLOCK_BITS; }
// Address of CPU cpu's copy of the chunk's page.
unsigned long pcpu_chunk_addr(const struct pcpu_chunk *chunk, unsigned int cpu, int page);

KERNEL_END
