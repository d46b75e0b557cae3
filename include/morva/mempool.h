// Memory pools: a reserve of objects handed out when the allocator fails.
#pragma once
#include "morva/types.h"
#include "morva/gfp.h"
#include "morva/spinlock_types.h"
#include "morva/wait.h"
#include "morva/compiler.h"

// Ties a reserve of elements to an allocate/free callback pair and one opaque pool_data word that
// both callbacks receive. The inline constructors choose the pair and what the word carries: a
// byte count for kmalloc pools, a cache pointer for slab pools, an order for page pools. They all
// go through mempool_create, while mempool_init sets up a pool in storage the caller provides. The
// fill count and the element array change together under the pool's lock.
KERNEL_BEGIN

struct kmem_cache;
struct page;

typedef void *(mempool_alloc_t)(gfp_t gfp_mask, void *pool_data);
typedef void(mempool_free_t)(void *element, void *pool_data);

typedef struct mempool_s {
	spinlock_t lock;
	int min_nr;
	int curr_nr __guarded_by(lock);
	void **elements __guarded_by(lock);
	void *pool_data;
	mempool_alloc_t *alloc;
	mempool_free_t *free;
	struct wait_queue_head wait;
} mempool_t;

// A deliberate unlocked read of the reserve's fill (a hint: it may change at once).
inline int mempool_curr_nr_racy(const mempool_t *pool) __no_thread_safety_analysis
{
	// READ_ONCE makes this a single load, so the caller gets one value that was current at some
	// moment; code that acts on the count must hold the lock.
	return READ_ONCE(pool->curr_nr);
}

int mempool_init_node(mempool_t *pool, int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn,
		      void *pool_data, gfp_t gfp_mask, int node_id);
int mempool_init_noprof(mempool_t *pool, int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn,
			void *pool_data);
mempool_t *mempool_create_node_noprof(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn,
				      void *pool_data, gfp_t gfp_mask, int node_id);
void mempool_exit(mempool_t *pool);
void mempool_destroy(mempool_t *pool);
int mempool_resize(mempool_t *pool, int new_min_nr);
void *mempool_alloc_noprof(mempool_t *pool, gfp_t gfp_mask);
void *mempool_alloc_preallocated(mempool_t *pool);
void mempool_free(void *element, mempool_t *pool);

void *mempool_alloc_slab(gfp_t gfp_mask, void *pool_data);
void mempool_free_slab(void *element, void *pool_data);
void *mempool_kmalloc(gfp_t gfp_mask, void *pool_data);
void mempool_kfree(void *element, void *pool_data);
void *mempool_kvmalloc(gfp_t gfp_mask, void *pool_data);
void mempool_kvfree(void *element, void *pool_data);
void *mempool_alloc_pages(gfp_t gfp_mask, void *pool_data);
void mempool_free_pages(void *element, void *pool_data);

inline int mempool_init(mempool_t *pool, int min_nr, mempool_alloc_t *a, mempool_free_t *f, void *data)
{
	return mempool_init_noprof(pool, min_nr, a, f, data);
}
inline mempool_t *mempool_create(int min_nr, mempool_alloc_t *a, mempool_free_t *f, void *data)
{
	// GFP_KERNEL may sleep, so pools are created from process context; node -1 states no
	// preference.
	return mempool_create_node_noprof(min_nr, a, f, data, GFP_KERNEL, -1);
}
inline void *mempool_alloc(mempool_t *pool, gfp_t gfp) { return mempool_alloc_noprof(pool, gfp); }
inline mempool_t *mempool_create_kmalloc_pool(int min_nr, size_t size)
{
	// The size travels by value inside the pointer, so there is nothing to keep alive or free: 256
	// arrives as (void *)256.
	return mempool_create(min_nr, mempool_kmalloc, mempool_kfree, (void *)size);
}
inline mempool_t *mempool_create_slab_pool(int min_nr, struct kmem_cache *cache)
{
	return mempool_create(min_nr, mempool_alloc_slab, mempool_free_slab, cache);
}
inline mempool_t *mempool_create_page_pool(int min_nr, int order)
{
	return mempool_create(min_nr, mempool_alloc_pages, mempool_free_pages, (void *)(long)order);
}

KERNEL_END
