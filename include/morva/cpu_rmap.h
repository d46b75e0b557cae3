// CPU reverse map: for every CPU, the nearest of a set of objects (such as
// a device's receive-queue interrupts).
#pragma once
#include "morva/cpumask.h"
#include "morva/gfp.h"
#include "morva/kref.h"
#include "morva/types.h"

KERNEL_BEGIN

constexpr u16 CPU_RMAP_DIST_INF = 0xffff;

struct cpu_rmap {
	struct kref refcount;
	u16 size;
	void **obj;
	struct {
		u16 index;
		u16 dist;
	} near[];
};

struct cpu_rmap *alloc_cpu_rmap(unsigned int size, gfp_t flags);
int cpu_rmap_put(struct cpu_rmap *rmap);
int cpu_rmap_add(struct cpu_rmap *rmap, void *obj);
int cpu_rmap_update(struct cpu_rmap *rmap, u16 index, const struct cpumask *affinity);

inline void cpu_rmap_get(struct cpu_rmap *rmap) { kref_get(&rmap->refcount); }

// Reverse maps of interrupts: slot objects are link records, and each
// interrupt's affinity changes update its slot.
struct irq_affinity_notify;
int irq_cpu_rmap_add(struct cpu_rmap *rmap, int irq);
int irq_cpu_rmap_remove(struct cpu_rmap *rmap, int irq);
void free_irq_cpu_rmap(struct cpu_rmap *rmap);
void irq_cpu_rmap_notify(struct irq_affinity_notify *notify, const cpumask_t *mask);
void irq_cpu_rmap_release(struct kref *ref);

// An rmap whose objects are interrupts.
inline struct cpu_rmap *alloc_irq_cpu_rmap(unsigned int size) { return alloc_cpu_rmap(size, GFP_KERNEL); }

inline u16 cpu_rmap_lookup_index(struct cpu_rmap *rmap, unsigned int cpu) { return rmap->near[cpu].index; }
inline void *cpu_rmap_lookup_obj(struct cpu_rmap *rmap, unsigned int cpu)
{
	return rmap->obj[rmap->near[cpu].index];
}

KERNEL_END
