// The per-CPU allocator: areas that exist once for every possible CPU.
//
// alloc_percpu(type) (or __alloc_percpu(size, align), the _gfp forms for
// callers that must not sleep) returns a per-CPU pointer; per_cpu_ptr(p, cpu)
// and this_cpu_ptr(p) (morva/percpu-defs.h) reach a CPU's copy. Every copy
// starts zeroed. free_percpu(p) gives it back (null is ignored). Requests
// are at most 32768 bytes with a power-of-two alignment of at most 4096.
// Callers that cannot sleep (flags without __GFP_DIRECT_RECLAIM) are served
// only from memory already populated; a small stock of it is kept.
//
// Boot: setup_per_cpu_areas() lays out the static per-CPU section, the
// reserved area for modules and the first chunk from boot memory, once,
// before the slab allocator starts. Further chunks need kernel virtual
// memory and are obtained through the chunk backend (mm/percpu-internal.h);
// until one is installed only the first chunk exists.
//
// Hosted build: the test support code runs pcpu_hosted_setup() before a
// program's first test (and the first allocation after a reset runs it
// again); it lays the areas out on host memory for all NR_CPUS board CPUs
// and makes them possible CPUs. A test that wants the boot path on board RAM
// calls pcpu_hosted_reset() and then setup_per_cpu_areas() itself.
#pragma once
#include "morva/percpu-defs.h"
#include "morva/gfp.h"
#include "asm/page.h"

#define PCPU_MIN_ALLOC_SHIFT 2
#define PCPU_MIN_ALLOC_SIZE (1 << PCPU_MIN_ALLOC_SHIFT)
// One block of the allocation maps covers one page.
#define PCPU_BITMAP_BLOCK_SIZE PAGE_SIZE
#define PCPU_BITMAP_BLOCK_BITS (PCPU_BITMAP_BLOCK_SIZE >> PCPU_MIN_ALLOC_SHIFT)
#define PCPU_MIN_UNIT_SIZE (32 << 10)
#define PERCPU_MODULE_RESERVE (8 << 10)
#define PERCPU_DYNAMIC_EARLY_SIZE (20 << 10)
#define PERCPU_DYNAMIC_RESERVE (20 << 10)

KERNEL_BEGIN

// Layout of the first chunk: groups of units, one unit per possible CPU.
struct pcpu_group_info {
	int nr_units;              // units in the group
	unsigned long base_offset; // from the lowest group's memory
	unsigned int *cpu_map;     // CPU of each unit, NR_CPUS when unused
};

struct pcpu_alloc_info {
	size_t static_size;
	size_t reserved_size;
	size_t dyn_size;
	size_t unit_size;
	size_t atom_size;
	size_t alloc_size;
	size_t ai_size; // bytes of this record, for freeing it
	int nr_groups;
	struct pcpu_group_info groups[];
};

typedef int(pcpu_fc_cpu_distance_fn_t)(unsigned int from, unsigned int to);
typedef int(pcpu_fc_cpu_to_node_fn_t)(int cpu);

// Each CPU's own per-CPU offset.
DECLARE_PER_CPU(unsigned long, this_cpu_off);

extern void *pcpu_base_addr;
extern const unsigned long *pcpu_unit_offsets;

struct pcpu_alloc_info *pcpu_alloc_alloc_info(int nr_groups, int nr_units);
void pcpu_free_alloc_info(struct pcpu_alloc_info *ai);
void pcpu_dump_alloc_info(const char *lvl, const struct pcpu_alloc_info *ai);
void pcpu_setup_first_chunk(const struct pcpu_alloc_info *ai, void *base_addr);
int pcpu_embed_first_chunk(size_t reserved_size, size_t dyn_size, size_t atom_size,
			   pcpu_fc_cpu_distance_fn_t *cpu_distance_fn, pcpu_fc_cpu_to_node_fn_t *cpu_to_nd_fn);
void setup_per_cpu_areas(void);
int percpu_alloc_setup(char *str);

void __percpu *pcpu_alloc_noprof(size_t size, size_t align, bool reserved, gfp_t gfp);
void free_percpu(void __percpu *__pdata);
bool __is_kernel_percpu_address(unsigned long addr, unsigned long *can_addr);
bool is_kernel_percpu_address(unsigned long addr);
phys_addr_t per_cpu_ptr_to_phys(void *addr);
unsigned long pcpu_nr_pages(void);

#ifdef MORVA_HOSTED
// Throws the whole allocator state away (dynamic chunks included) so that
// the next use, or an explicit setup_per_cpu_areas(), starts afresh.
void pcpu_hosted_reset(void);
extern bool pcpu_hosted_ready;
void pcpu_hosted_setup(void);
#endif

inline void __percpu *__alloc_percpu_gfp(size_t size, size_t align, gfp_t gfp)
{
	return pcpu_alloc_noprof(size, align, false, gfp);
}
inline void __percpu *__alloc_percpu(size_t size, size_t align) { return pcpu_alloc_noprof(size, align, false, GFP_KERNEL); }
inline void __percpu *__alloc_reserved_percpu(size_t size, size_t align)
{
	return pcpu_alloc_noprof(size, align, true, GFP_KERNEL);
}

KERNEL_END

#define alloc_percpu_gfp(type, gfp)                                                               \
	((__typeof__(type) __percpu *)::kernel::__alloc_percpu_gfp(sizeof(type), __alignof__(type), gfp))
#define alloc_percpu(type)                                                                        \
	((__typeof__(type) __percpu *)::kernel::__alloc_percpu(sizeof(type), __alignof__(type)))
#define alloc_percpu_noprof(type) alloc_percpu(type)
