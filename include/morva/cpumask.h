// CPU masks: one bit per CPU in a single word (at most four CPUs here).
#pragma once
#include "morva/numa.h"
#include "morva/nr_cpus.h"
#include "morva/atomic.h"
#include "morva/bitops.h"
#include "morva/find.h"
#include "morva/types.h"

// Does set arithmetic on CPU numbers, with CPU n held as bit n of one word. The mask functions
// read and write that word with plain, non-atomic accesses, so a mask shared between writers needs
// exclusion from its callers. Counting, comparing and searching ignore bits at or above
// nr_cpu_ids, while copying and combining keep them. A search that finds nothing yields a number
// not below nr_cpu_ids, and the iteration macros end on that.
KERNEL_BEGIN

struct cpumask {
	unsigned long bits[1];
};
typedef struct cpumask cpumask_t;
// An array of one, so a local variable needs no allocation and decays to the pointer the mask
// functions take. It cannot be assigned; use cpumask_copy.
typedef struct cpumask cpumask_var_t[1];

// Kept by CPU start-up and hot-plug; only read by the mask library.
extern unsigned int nr_cpu_ids;
extern struct cpumask __cpu_possible_mask;
extern struct cpumask __cpu_present_mask;
extern struct cpumask __cpu_online_mask;
extern struct cpumask __cpu_active_mask; // online and taking tasks
extern struct cpumask __cpu_dying_mask; // going down, not yet dead
extern atomic_t __num_online_cpus;
// These macros give a const view. Code that changes a system mask must name the underlying object.
#define cpu_possible_mask ((const struct ::kernel::cpumask *)&::kernel::__cpu_possible_mask)
#define cpu_present_mask ((const struct ::kernel::cpumask *)&::kernel::__cpu_present_mask)
#define cpu_online_mask ((const struct ::kernel::cpumask *)&::kernel::__cpu_online_mask)
#define cpu_dying_mask ((const struct ::kernel::cpumask *)&::kernel::__cpu_dying_mask)
#define cpu_active_mask ((const struct ::kernel::cpumask *)&::kernel::__cpu_active_mask)

// Reads a separate counter and does not count bits in the online mask, so the two have to be
// updated together.
inline unsigned int num_online_cpus(void) { return (unsigned int)atomic_read(&__num_online_cpus); }

// Masks of one CPU each, and of every CPU the mask type can hold.
inline constexpr struct cpumask cpu_single_masks[NR_CPUS] = {{{1ul << 0}}, {{1ul << 1}}, {{1ul << 2}}, {{1ul << 3}}};
inline constexpr struct cpumask cpu_all_bits = {{(1ul << NR_CPUS) - 1}};
// No range check: cpu must be below NR_CPUS, the length of the table.
inline const struct cpumask *cpumask_of(unsigned int cpu) { return &cpu_single_masks[cpu]; }
#define cpu_all_mask (&::kernel::cpu_all_bits)

inline unsigned long *cpumask_bits(struct cpumask *m) { return m->bits; }
inline constexpr unsigned long cpu_bit(unsigned int cpu) { return 1ul << cpu; }

// A plain read-modify-write: two CPUs updating one mask at once could lose a bit.
inline void cpumask_set_cpu(unsigned int cpu, struct cpumask *m) { m->bits[0] |= cpu_bit(cpu); }
inline void cpumask_clear_cpu(unsigned int cpu, struct cpumask *m) { m->bits[0] &= ~cpu_bit(cpu); }
// The bound comes first because shifting a 32-bit word by 32 or more is undefined; such a CPU
// number simply tests false.
inline bool cpumask_test_cpu(unsigned int cpu, const struct cpumask *m) { return cpu < 32 && (m->bits[0] & cpu_bit(cpu)); }
inline void cpumask_clear(struct cpumask *m) { m->bits[0] = 0; }
inline void cpumask_copy(struct cpumask *d, const struct cpumask *s) { d->bits[0] = s->bits[0]; }
// With nr_cpu_ids 4 this is (1 << 4) - 1 = 0xf. At 32 the shift would be undefined, hence the
// separate all-ones case.
inline unsigned long nr_cpu_mask(void) { return nr_cpu_ids >= 32 ? ~0ul : (1ul << nr_cpu_ids) - 1; }
inline void cpumask_setall(struct cpumask *m) { m->bits[0] = nr_cpu_mask(); }
inline bool cpumask_empty(const struct cpumask *m) { return !(m->bits[0] & nr_cpu_mask()); }
inline unsigned int cpumask_weight(const struct cpumask *m) { return (unsigned int)__builtin_popcountl(m->bits[0] & nr_cpu_mask()); }
inline bool cpumask_and(struct cpumask *d, const struct cpumask *a, const struct cpumask *b)
{
	d->bits[0] = a->bits[0] & b->bits[0];
	// True if a CPU below nr_cpu_ids is in both masks; d itself keeps higher common bits. d may be
	// a or b, since both are read before the store.
	return d->bits[0] & nr_cpu_mask();
}
inline void cpumask_or(struct cpumask *d, const struct cpumask *a, const struct cpumask *b) { d->bits[0] = a->bits[0] | b->bits[0]; }
inline void cpumask_andnot(struct cpumask *d, const struct cpumask *a, const struct cpumask *b)
{
	d->bits[0] = a->bits[0] & ~b->bits[0];
}
inline bool cpumask_intersects(const struct cpumask *a, const struct cpumask *b)
{
	return a->bits[0] & b->bits[0] & nr_cpu_mask();
}
inline bool cpumask_subset(const struct cpumask *a, const struct cpumask *b)
{
	// Looks for a CPU in a that b lacks: a = 0b1001 and b = 0b0111 leave 0b1000, so false. An
	// empty a is a subset of any mask.
	return !(a->bits[0] & ~b->bits[0] & nr_cpu_mask());
}
inline bool cpumask_equal(const struct cpumask *a, const struct cpumask *b)
{
	return !((a->bits[0] ^ b->bits[0]) & nr_cpu_mask());
}
inline unsigned int cpumask_first(const struct cpumask *m) { return (unsigned int)find_first_bit(m->bits, nr_cpu_ids); }
// The next CPU after n (n = -1 starts at CPU 0).
inline unsigned int cpumask_next(int n, const struct cpumask *m)
{
	return (unsigned int)find_next_bit(m->bits, nr_cpu_ids, (unsigned long)(n + 1));
}
inline unsigned int cpumask_first_and(const struct cpumask *a, const struct cpumask *b)
{
	// The intersection goes to a local word, leaving both inputs untouched: 0b0110 and 0b1100 give
	// 0b0100, so CPU 2.
	unsigned long w = a->bits[0] & b->bits[0];
	return (unsigned int)find_first_bit(&w, nr_cpu_ids);
}

// The mask expression is evaluated again at each step, so changes to the mask ahead of the current
// CPU are seen. With nr_cpu_ids 4, mask 0b1010 visits 1 and 3.
#define for_each_cpu(cpu, mask)                                                                       \
	for ((cpu) = ::kernel::cpumask_next(-1, (mask)); (cpu) < ::kernel::nr_cpu_ids;                \
	     (cpu) = ::kernel::cpumask_next((int)(cpu), (mask)))
#define for_each_possible_cpu(cpu) for_each_cpu((cpu), cpu_possible_mask)
#define for_each_online_cpu(cpu) for_each_cpu((cpu), cpu_online_mask)

unsigned int cpumask_next_wrap(int n, const struct cpumask *mask, int start, bool wrap);
unsigned int cpumask_local_spread(unsigned int i, int node);
unsigned int cpumask_any_and_distribute(const struct cpumask *src1p, const struct cpumask *src2p);
unsigned int cpumask_any_distribute(const struct cpumask *srcp);

// CPU topology, filled by the architecture's topology code.
struct cpu_topology {
	int thread_id;
	int core_id;
	int cluster_id;
	int package_id;
	struct cpumask thread_sibling;
	struct cpumask core_sibling;
	struct cpumask cluster_sibling;
	struct cpumask llc_sibling;
};
// Four ints and four one-word masks, 4 bytes each.
static_assert(sizeof(struct cpu_topology) == 32);
extern struct cpu_topology cpu_topology[NR_CPUS];
// Points into the live table, so later topology updates show through; cpu must be below NR_CPUS.
inline const struct cpumask *topology_sibling_cpumask(unsigned int cpu) { return &cpu_topology[cpu].thread_sibling; }
inline const struct cpumask *topology_core_cpumask(unsigned int cpu) { return &cpu_topology[cpu].core_sibling; }
// One memory node: its CPUs are all possible CPUs.
inline const struct cpumask *cpumask_of_node(int node) { return cpu_possible_mask; }

KERNEL_END
