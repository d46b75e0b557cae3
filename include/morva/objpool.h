// Pool of preallocated fixed-size objects spread over per-CPU rings. Objects
// are taken and returned lock-free with local interrupts off, preferring
// the current CPU's ring; a taker falls back to the other CPUs' rings.
#pragma once
#include "morva/types.h"
#include "morva/smp.h"
#include "morva/gfp.h"
#include "morva/atomic.h"
#include "morva/compiler.h"
#include "morva/cpumask.h"
#include "morva/panic.h"
#include "morva/refcount.h"
#include "asm/barrier.h"
#include "asm/irqflags.h"

KERNEL_BEGIN

struct objpool_head;

typedef int (*objpool_init_obj_cb)(void *obj, void *context);
typedef int (*objpool_fini_cb)(struct objpool_head *head, void *context);

// One ring per possible CPU. head: next index to take; tail: next index to
// fill; last: filled entries below it are visible to takers.
struct objpool_slot {
	u32 head;
	u32 tail;
	u32 last;
	u32 mask;
	void *entries[];
};

struct objpool_head {
	int obj_size;
	int nr_objs;
	int nr_possible_cpus;
	int capacity;
	gfp_t gfp;
	refcount_t ref;
	u32 flags;
	struct objpool_slot **cpu_slots;
	objpool_fini_cb release;
	void *context;
};

constexpr int OBJPOOL_NR_OBJECT_MAX = 1 << 24;
constexpr int OBJPOOL_OBJECT_SIZE_MAX = 1 << 16;

int objpool_init(struct objpool_head *pool, int nr_objs, int object_size, gfp_t gfp, void *context,
		 objpool_init_obj_cb objinit, objpool_fini_cb release);
int objpool_drop(void *obj, struct objpool_head *pool);
void objpool_fini(struct objpool_head *pool);
void objpool_free(struct objpool_head *pool);

inline void *__objpool_try_get_slot(struct objpool_head *pool, int cpu)
{
	struct objpool_slot *slot = pool->cpu_slots[cpu];
	u32 head = __atomic_load_n(&slot->head, __ATOMIC_ACQUIRE);

	while (head != READ_ONCE(slot->last)) {
		// A head that far behind is a stale view: another taker moved
		// on and the ring was refilled meanwhile.
		if (READ_ONCE(slot->last) - head - 1 >= (u32)pool->nr_objs) {
			head = READ_ONCE(slot->head);
			continue;
		}
		void *obj = READ_ONCE(slot->entries[head & slot->mask]);
		if (__atomic_compare_exchange_n(&slot->head, &head, head + 1, false, __ATOMIC_RELEASE,
						__ATOMIC_RELAXED))
			return obj;
	}
	return nullptr;
}

// Takes an object, from this CPU's ring first; null when all are empty.
inline void *objpool_pop(struct objpool_head *pool)
{
	void *obj = nullptr;
	unsigned long flags = arch_local_irq_save();
	unsigned int start = (unsigned int)raw_smp_processor_id();
	for (unsigned int i = 0; i < nr_cpu_ids && !obj; i++) {
		unsigned int cpu = (start + i) % nr_cpu_ids;
		if (pool->cpu_slots[cpu])
			obj = __objpool_try_get_slot(pool, (int)cpu);
	}
	arch_local_irq_restore(flags);
	return obj;
}

inline int __objpool_try_add_slot(void *obj, struct objpool_head *pool, int cpu)
{
	struct objpool_slot *slot = pool->cpu_slots[cpu];
	u32 tail = READ_ONCE(slot->tail);
	u32 head;
	do {
		head = READ_ONCE(slot->head);
		// The ring holds every object of the pool, so it cannot be
		// fuller than that.
		WARN_ON_ONCE(tail - head > (u32)pool->nr_objs);
	} while (!__atomic_compare_exchange_n(&slot->tail, &tail, tail + 1, false, __ATOMIC_ACQUIRE,
					      __ATOMIC_RELAXED));
	WRITE_ONCE(slot->entries[tail & slot->mask], obj);
	__atomic_store_n(&slot->last, tail + 1, __ATOMIC_RELEASE);
	return 0;
}

// Returns an object to this CPU's ring.
inline int objpool_push(void *obj, struct objpool_head *pool)
{
	unsigned long flags = arch_local_irq_save();
	int rc = __objpool_try_add_slot(obj, pool, raw_smp_processor_id());
	arch_local_irq_restore(flags);
	return rc;
}

KERNEL_END
