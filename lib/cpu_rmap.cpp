// CPU reverse maps: nearest object per CPU by affinity, then thread
// siblings, core siblings and the node.
#include "morva/cpu_rmap.h"
#include "morva/container_of.h"
#include "morva/errno.h"
#include "morva/gfp.h"
#include "morva/interrupt.h"
#include "morva/slab.h"

// Keeps, for each CPU, the index of the closest registered object and its distance, so that a
// lookup needs no topology walk. Objects occupy numbered slots, and an affinity change for a slot
// recomputes the per-CPU entries. For interrupts, a glue record sits in the slot and passes
// affinity notifications on to the update. The map is reference counted: its creator holds one
// reference and each glue record another, so it outlives notifiers that are still being released.
KERNEL_BEGIN

namespace {

void cpu_rmap_release(struct kref *ref)
{
	struct cpu_rmap *rmap = container_of(ref, struct cpu_rmap, refcount);
	kfree(rmap);
}

// c takes the nearest object of a CPU in mask closer than itself.
bool cpu_rmap_copy_neigh(struct cpu_rmap *rmap, unsigned int cpu, const struct cpumask *mask, u16 dist)
{
	unsigned int neigh;
	for_each_cpu(neigh, mask) {
		// The neighbour must itself be within dist, and the distance recorded is that of the tier
		// searched, not the neighbour's own.
		if (rmap->near[cpu].dist > dist && rmap->near[neigh].dist <= dist) {
			rmap->near[cpu].index = rmap->near[neigh].index;
			rmap->near[cpu].dist = dist;
			return true;
		}
	}
	return false;
}

} // namespace

struct cpu_rmap *alloc_cpu_rmap(unsigned int size, gfp_t flags)
{
	// Slot numbers are stored as u16, in near[] as well as in the glue records.
	if (size > 0xffff)
		return nullptr;
	// One allocation holds the struct, nr_cpu_ids near entries and then the object pointers, so a
	// single kfree releases everything.
	size_t obj_offset = sizeof(struct cpu_rmap) + nr_cpu_ids * sizeof(((struct cpu_rmap *)nullptr)->near[0]);
	auto *rmap = static_cast<struct cpu_rmap *>(kzalloc(obj_offset + size * sizeof(void *), flags));
	if (!rmap)
		return nullptr;
	kref_init(&rmap->refcount);
	rmap->obj = reinterpret_cast<void **>(reinterpret_cast<char *>(rmap) + obj_offset);
	// Until affinities are known every CPU gets some object, spread out.
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		rmap->near[cpu].index = size ? (u16)(cpu % size) : 0;
		rmap->near[cpu].dist = CPU_RMAP_DIST_INF;
	}
	rmap->size = (u16)size;
	return rmap;
}

int cpu_rmap_put(struct cpu_rmap *rmap) { return kref_put(&rmap->refcount, cpu_rmap_release); }

int cpu_rmap_add(struct cpu_rmap *rmap, void *obj)
{
	for (u16 index = 0; index < rmap->size; index++) {
		// A null pointer marks a free slot, so obj must not be null, and a cleared slot is handed
		// out again.
		if (!rmap->obj[index]) {
			rmap->obj[index] = obj;
			return index;
		}
	}
	return -ENOSPC;
}

int cpu_rmap_update(struct cpu_rmap *rmap, u16 index, const struct cpumask *affinity)
{
	struct cpumask update = {};
	unsigned int cpu;

	// Forget what pointed at this object.
	for_each_online_cpu(cpu) {
		if (rmap->near[cpu].index == index) {
			rmap->near[cpu].dist = CPU_RMAP_DIST_INF;
			cpumask_set_cpu(cpu, &update);
		}
	}
	for_each_cpu(cpu, affinity) {
		rmap->near[cpu].index = index;
		rmap->near[cpu].dist = 0;
		cpumask_or(&update, &update, cpu_online_mask); // the CPU's node
	}
	// Say CPUs 0-1 and 2-3 are siblings, all four share a core mask, and a fresh map's object gets
	// affinity {0}. CPU 0 stays at distance 0, CPU 1 takes the object at 1, and CPUs 2 and 3 find
	// nothing among siblings and take it at 2.
	for_each_cpu(cpu, &update) {
		if (cpu_rmap_copy_neigh(rmap, cpu, topology_sibling_cpumask(cpu), 1))
			continue;
		if (cpu_rmap_copy_neigh(rmap, cpu, topology_core_cpumask(cpu), 2))
			continue;
		cpu_rmap_copy_neigh(rmap, cpu, cpu_online_mask, 3);
	}
	return 0;
}

// Link between an interrupt's affinity notifier and its slot.
struct rmap_irq_glue {
	struct irq_affinity_notify notify;
	struct cpu_rmap *rmap;
	u16 index;
};

void irq_cpu_rmap_notify(struct irq_affinity_notify *notify, const cpumask_t *mask)
{
	struct rmap_irq_glue *glue = container_of(notify, struct rmap_irq_glue, notify);
	cpu_rmap_update(glue->rmap, glue->index, mask);
}

void irq_cpu_rmap_release(struct kref *ref)
{
	struct rmap_irq_glue *glue = container_of(ref, struct rmap_irq_glue, notify.kref);
	struct cpu_rmap *rmap = glue->rmap;
	// The slot is emptied before the reference is dropped, because that put may free the map.
	rmap->obj[glue->index] = nullptr;
	cpu_rmap_put(rmap);
	kfree(glue);
}

int irq_cpu_rmap_add(struct cpu_rmap *rmap, int irq)
{
	auto *glue = static_cast<struct rmap_irq_glue *>(kzalloc(sizeof(struct rmap_irq_glue), GFP_KERNEL));
	if (!glue)
		return -ENOMEM;
	glue->notify.notify = irq_cpu_rmap_notify;
	glue->notify.release = irq_cpu_rmap_release;
	glue->rmap = rmap;
	cpu_rmap_get(rmap);
	int rc = cpu_rmap_add(rmap, glue);
	if (rc < 0)
		goto err_add;
	// The index must be in place before the notifier is registered, since the callback reads it.
	glue->index = (u16)rc;
	rc = irq_set_affinity_notifier((unsigned int)irq, &glue->notify);
	if (rc)
		goto err_set;
	return 0;

err_set:
	// Falls through: a failed registration undoes the slot as well as the reference and the glue.
	rmap->obj[glue->index] = nullptr;
err_add:
	cpu_rmap_put(glue->rmap);
	kfree(glue);
	return rc;
}

int irq_cpu_rmap_remove(struct cpu_rmap *rmap, int irq) { return irq_set_affinity_notifier((unsigned int)irq, nullptr); }

void free_irq_cpu_rmap(struct cpu_rmap *rmap)
{
	if (!rmap)
		return;
	for (u16 index = 0; index < rmap->size; index++) {
		// Each occupied slot is read as a glue record, so this suits only maps filled through
		// irq_cpu_rmap_add.
		auto *glue = static_cast<struct rmap_irq_glue *>(rmap->obj[index]);
		if (glue)
			irq_set_affinity_notifier(glue->notify.irq, nullptr);
	}
	// Drops the creator's reference; the map itself goes with the last glue record's release.
	cpu_rmap_put(rmap);
}

KERNEL_END
