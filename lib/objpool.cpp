// Per-CPU ring object pool: set-up and tear-down.
#include "morva/objpool.h"
#include "morva/errno.h"
#include "morva/log2.h"
#include "morva/math.h"
#include "morva/slab.h"
#include "morva/string.h"
#include "morva/vmalloc.h"

// Builds a pool whose objects are shared out among the possible CPUs, each getting one block with
// a ring of pointers followed by the objects themselves. objpool_init fills the rings and takes
// one reference per object plus one for the pool. objpool_fini gives back the pool's reference and
// those of the objects it can still pop, while objpool_drop gives back a single one; whichever
// reaches zero frees the blocks and then calls release.
KERNEL_BEGIN

CXX_BEGIN
namespace {

int init_percpu_slot(struct objpool_head *pool, struct objpool_slot *slot, int nodes, void *context,
		     objpool_init_obj_cb objinit)
{
	char *obj = reinterpret_cast<char *>(&slot->entries[pool->capacity]);
	slot->mask = (u32)pool->capacity - 1;
	for (int i = 0; i < nodes; i++) {
		if (objinit) {
			int rc = objinit(obj, context);
			// A failing callback ends the whole set-up; objpool_init then frees every block,
			// without calling release.
			if (rc)
				return rc;
		}
		slot->entries[slot->tail & slot->mask] = obj;
		obj += pool->obj_size;
		slot->tail++;
		slot->last = slot->tail;
		pool->nr_objs++;
	}
	return 0;
}

int init_percpu_slots(struct objpool_head *pool, int nr_objs, void *context, objpool_init_obj_cb objinit)
{
	int cpu_count = 0;
	for (unsigned int i = 0; i < nr_cpu_ids; i++) {
		if (!cpumask_test_cpu(i, cpu_possible_mask))
			continue;
		// The first CPUs take the remainder: 10 objects on 4 CPUs give 3, 3, 2 and 2.
		int nodes = nr_objs / pool->nr_possible_cpus;
		if (cpu_count < nr_objs % pool->nr_possible_cpus)
			nodes++;
		cpu_count++;

		// The ring has room for the whole pool, not just this CPU's share, so it can take in
		// objects that started elsewhere.
		size_t size = sizeof(struct objpool_slot) + sizeof(void *) * (size_t)pool->capacity +
			      (size_t)pool->obj_size * (size_t)nodes;
		struct objpool_slot *slot = nullptr;
		// Atomic callers cannot sleep in the virtual allocator.
		gfp_t mode = pool->gfp & (__GFP_HIGH | __GFP_RECLAIM | __GFP_IO | __GFP_FS);
		if (mode != GFP_ATOMIC)
			slot = static_cast<struct objpool_slot *>(vmalloc_noprof(size));
		if (!slot) {
			slot = static_cast<struct objpool_slot *>(kmalloc_node(size, pool->gfp, NUMA_NO_NODE));
			if (!slot)
				return -ENOMEM;
		}
		memset(slot, 0, size);
		// Stored before the objects are set up, so that fini_percpu_slots finds this block if a
		// callback fails.
		pool->cpu_slots[i] = slot;

		int rc = init_percpu_slot(pool, slot, nodes, context, objinit);
		if (rc)
			return rc;
	}
	return 0;
}

void fini_percpu_slots(struct objpool_head *pool)
{
	if (!pool->cpu_slots)
		return;
	// Entries of CPUs that are not possible are still null, which kvfree ignores; it also accepts
	// memory from either allocator.
	for (unsigned int i = 0; i < nr_cpu_ids; i++)
		kvfree(pool->cpu_slots[i]);
	kfree(pool->cpu_slots);
	pool->cpu_slots = nullptr;
}

} // namespace
CXX_END

int objpool_init(struct objpool_head *pool, int nr_objs, int object_size, gfp_t gfp, void *context,
		 objpool_init_obj_cb objinit, objpool_fini_cb release)
{
	if (nr_objs <= 0 || nr_objs > OBJPOOL_NR_OBJECT_MAX || object_size <= 0 ||
	    object_size > OBJPOOL_OBJECT_SIZE_MAX)
		return -EINVAL;

	object_size = ALIGN(object_size, 4);
	// A power of two lets tail & mask wrap the index: 10 objects give 16 entries and mask 15.
	int capacity = (int)roundup_pow_of_two((unsigned long)nr_objs);

	memset(pool, 0, sizeof(*pool));
	pool->nr_possible_cpus = (int)cpumask_weight(cpu_possible_mask);
	pool->obj_size = object_size;
	pool->capacity = capacity;
	pool->gfp = gfp & ~__GFP_ZERO;
	pool->context = context;
	pool->release = release;

	pool->cpu_slots = static_cast<struct objpool_slot **>(
		kzalloc(nr_cpu_ids * sizeof(struct objpool_slot *), pool->gfp));
	if (!pool->cpu_slots)
		return -ENOMEM;

	int rc = init_percpu_slots(pool, nr_objs, context, objinit);
	if (rc) {
		fini_percpu_slots(pool);
		return rc;
	}
	refcount_set(&pool->ref, pool->nr_objs + 1);
	return 0;
}

void objpool_free(struct objpool_head *pool)
{
	if (!pool->cpu_slots)
		return;
	fini_percpu_slots(pool);
	if (pool->release)
		pool->release(pool, pool->context);
}

int objpool_drop(void *obj, struct objpool_head *pool)
{
	if (!obj || !pool)
		return -EINVAL;
	if (refcount_dec_and_test(&pool->ref)) {
		objpool_free(pool);
		return 0;
	}
	return -EAGAIN;
}

void objpool_fini(struct objpool_head *pool)
{
	int count = 1; // the pool's own reference
	// Objects still in use keep their references: with 10 objects and 8 popped, 9 of 11 go and two
	// objpool_drop calls remain.
	while (objpool_pop(pool))
		count++;
	if (refcount_sub_and_test(count, &pool->ref))
		objpool_free(pool);
}

KERNEL_END
