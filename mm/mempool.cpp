// Memory pools: a reserve of objects for callers that must make progress
// when the underlying allocator fails. Sleeping callers are never refused;
// they wait for an object to come back, retrying the allocator every 5 s.
#include "morva/mempool.h"
#include "morva/panic.h"
#include "morva/errno.h"
#include "morva/sched.h"
#include "morva/slab.h"
#include "morva/spinlock.h"
#include "asm/barrier.h"
#include "slab.h"

// Hands out objects from a caller-supplied allocator and falls back on a stack of spare pointers
// when that allocator fails. Once the pool is shared, its lock covers curr_nr, min_nr and the
// array, whose slots below curr_nr hold the spares. Allocation tries the callback first and the
// stack second; freeing tops up the stack first and wakes waiters for what it put back. The
// callbacks run with the lock dropped, so the counts have to be tested again once it is retaken.
KERNEL_BEGIN

static void add_element(mempool_t *pool, void *element) __must_hold(pool->lock)
{
	// Callers test for room under the lock first. Storing into a full reserve could write past the
	// array.
	if (pool->curr_nr >= pool->min_nr)
		panic("mempool: reserve overflow\n");
	pool->elements[pool->curr_nr++] = element;
}

static void *remove_element(mempool_t *pool) __must_hold(pool->lock)
{
	if (pool->curr_nr <= 0)
		panic("mempool: reserve underflow\n");
	return pool->elements[--pool->curr_nr];
}

// The pool is no longer shared: no lock.
void mempool_exit(mempool_t *pool) __no_thread_safety_analysis
{
	while (pool->curr_nr)
		pool->free(remove_element(pool), pool->pool_data);
	kfree(pool->elements);
	pool->elements = nullptr;
}

void mempool_destroy(mempool_t *pool)
{
	if (!pool)
		return;
	mempool_exit(pool);
	kfree(pool);
}

// The pool is not shared yet: no lock.
int mempool_init_node(mempool_t *pool, int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn,
		      void *pool_data, gfp_t gfp_mask, int node_id) __no_thread_safety_analysis
{
	// curr_nr is not set here, so the pool has to arrive with it zero; mempool_create_node_noprof
	// gets that from __GFP_ZERO.
	spin_lock_init(&pool->lock);
	init_waitqueue_head(&pool->wait);
	pool->min_nr = min_nr;
	pool->pool_data = pool_data;
	pool->alloc = alloc_fn;
	pool->free = free_fn;
	// The unsigned cast turns a negative count into a huge one, so -1 is refused just like 2^30.
	if ((unsigned int)min_nr >= (1u << 30))
		return -ENOMEM;
	pool->elements = static_cast<void **>(kmalloc_array((size_t)min_nr, sizeof(void *), gfp_mask));
	if (!pool->elements && min_nr)
		return -ENOMEM;
	while (pool->curr_nr < pool->min_nr) {
		void *element = pool->alloc(gfp_mask, pool->pool_data);
		if (!element) {
			// Gives back the elements gathered so far and the array; the pool structure stays with
			// the caller.
			mempool_exit(pool);
			return -ENOMEM;
		}
		add_element(pool, element);
	}
	return 0;
}

int mempool_init_noprof(mempool_t *pool, int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn,
			void *pool_data)
{
	return mempool_init_node(pool, min_nr, alloc_fn, free_fn, pool_data, GFP_KERNEL, -1);
}

mempool_t *mempool_create_node_noprof(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn,
				      void *pool_data, gfp_t gfp_mask, int node_id)
{
	mempool_t *pool = static_cast<mempool_t *>(kmalloc_node(sizeof(*pool), gfp_mask | __GFP_ZERO, node_id));
	if (!pool)
		return nullptr;
	if (mempool_init_node(pool, min_nr, alloc_fn, free_fn, pool_data, gfp_mask, node_id)) {
		kfree(pool);
		return nullptr;
	}
	return pool;
}

// Gives elements back until at most new_min_nr are kept (the lock dropped
// around each free) and takes new_min_nr as the minimum; false when
// new_min_nr would grow the pool instead.
static bool mempool_shrink(mempool_t *pool, int new_min_nr)
{
	for (;;) {
		void *element;
		{
			// min_nr keeps its old value until the surplus is gone, so a concurrent free may add
			// an element that the loop then removes too. Going from 8 to 5 with 7 held frees two
			// elements, then sets min_nr to 5.
			spin_guard_irqsave g(&pool->lock);
			if (new_min_nr > pool->min_nr)
				return false;
			if (pool->curr_nr <= new_min_nr) {
				pool->min_nr = new_min_nr;
				return true;
			}
			element = remove_element(pool);
		}
		pool->free(element, pool->pool_data);
	}
}

int mempool_resize(mempool_t *pool, int new_min_nr)
{
	if (new_min_nr <= 0)
		panic("mempool: resize to %d\n", new_min_nr);
	if (mempool_shrink(pool, new_min_nr))
		return 0;

	// Allocated before the lock is taken, because GFP_KERNEL may sleep.
	void **new_elements = static_cast<void **>(kmalloc_array((size_t)new_min_nr, sizeof(void *), GFP_KERNEL));
	if (!new_elements)
		return -ENOMEM;
	{
		spin_guard_irqsave g(&pool->lock);
		// Another resize may have run while the lock was free; if it already reached this size,
		// the new array is not needed.
		if (new_min_nr <= pool->min_nr) {
			g.unlock();
			kfree(new_elements);
			return 0;
		}
		for (int i = 0; i < pool->curr_nr; i++)
			new_elements[i] = pool->elements[i];
		kfree(pool->elements);
		pool->elements = new_elements;
		pool->min_nr = new_min_nr;
	}

	// Fill the larger reserve; allocation failure leaves it short.
	for (;;) {
		{
			spin_guard_irqsave g(&pool->lock);
			if (pool->curr_nr >= pool->min_nr)
				return 0;
		}
		void *element = pool->alloc(GFP_KERNEL, pool->pool_data);
		if (!element)
			return 0;
		spin_guard_irqsave g(&pool->lock);
		// Concurrent frees may have filled the reserve during the allocation, so the extra element
		// goes back instead of tripping the panic in add_element.
		if (pool->curr_nr >= pool->min_nr) {
			g.unlock();
			pool->free(element, pool->pool_data);
			return 0;
		}
		add_element(pool, element);
	}
}

// An element of the reserve, or none when it is empty.
static void *mempool_take_reserved(mempool_t *pool)
{
	void *element = nullptr;
	{
		spin_guard_irqsave g(&pool->lock);
		if (pool->curr_nr)
			element = remove_element(pool);
	}
	if (element)
		smp_wmb(); // pairs with the read barrier of mempool_free
	return element;
}

void *mempool_alloc_noprof(mempool_t *pool, gfp_t gfp_mask)
{
	// The reserve is the fallback, so the allocator should neither dip into emergency memory nor
	// try hard nor warn. The first pass also drops direct reclaim and I/O, so that the reserve is
	// tried before sleeping.
	gfp_mask |= __GFP_NOMEMALLOC | __GFP_NORETRY | __GFP_NOWARN;
	gfp_t gfp_temp = gfp_mask & ~(__GFP_DIRECT_RECLAIM | __GFP_IO);
	for (;;) {
		void *element = pool->alloc(gfp_temp, pool->pool_data);
		if (element)
			return element;
		spin_guard_irqsave g(&pool->lock);
		if (pool->curr_nr) {
			element = remove_element(pool);
			g.unlock();
			smp_wmb(); // pairs with the read barrier of mempool_free
			return element;
		}
		// Neither source had anything on the cheap pass: repeat with the caller's full flags. If
		// the caller gave neither masked flag, the two masks are equal and this step is skipped.
		if (gfp_temp != gfp_mask) {
			gfp_temp = gfp_mask;
			continue;
		}
		if (!(gfp_mask & __GFP_DIRECT_RECLAIM))
			return nullptr;
		DEFINE_WAIT(wait);
		// Queued while the lock is still held: a free needs the lock to refill the reserve, so its
		// wake_up finds this task waiting.
		prepare_to_wait(&pool->wait, &wait, TASK_UNINTERRUPTIBLE);
		g.unlock();
		io_schedule_timeout(500); // 5 seconds
		finish_wait(&pool->wait, &wait);
	}
}

void *mempool_alloc_preallocated(mempool_t *pool) { return mempool_take_reserved(pool); }

void mempool_free(void *element, mempool_t *pool)
{
	if (!element)
		return;
	smp_rmb();
	// The unlocked test avoids the lock when the reserve is full. A stale count is harmless for
	// the array, since the test is repeated under the lock.
	if (mempool_curr_nr_racy(pool) < pool->min_nr) {
		spin_guard_irqsave g(&pool->lock);
		if (pool->curr_nr < pool->min_nr) {
			add_element(pool, element);
			g.unlock();
			wake_up(&pool->wait);
			return;
		}
	}
	pool->free(element, pool->pool_data);
}

void *mempool_alloc_slab(gfp_t gfp_mask, void *pool_data)
{
	return kmem_cache_alloc(static_cast<struct kmem_cache *>(pool_data), gfp_mask);
}
void mempool_free_slab(void *element, void *pool_data)
{
	kmem_cache_free(static_cast<struct kmem_cache *>(pool_data), element);
}
// pool_data holds the byte count itself, not a pointer; the page callbacks below carry the order
// the same way.
void *mempool_kmalloc(gfp_t gfp_mask, void *pool_data) { return kmalloc((size_t)pool_data, gfp_mask); }
void mempool_kfree(void *element, void *) { kfree(element); }
void *mempool_kvmalloc(gfp_t gfp_mask, void *pool_data) { return kvmalloc((size_t)pool_data, gfp_mask); }
void mempool_kvfree(void *element, void *) { kvfree(element); }
void *mempool_alloc_pages(gfp_t gfp_mask, void *pool_data)
{
	return alloc_pages(gfp_mask, (unsigned int)(unsigned long)pool_data);
}
void mempool_free_pages(void *element, void *pool_data)
{
	__free_pages(static_cast<struct page *>(element), (unsigned int)(unsigned long)pool_data);
}

KERNEL_END
