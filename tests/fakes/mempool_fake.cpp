// Memory pools until the real ones land: no reserve, the element functions
// are called directly. Only built when the kernel has no mempool of its own.
#include <cstdlib>
#include "morva/btree.h"
#if !__has_include("morva/mempool.h")

namespace kernel {
struct mempool_s {
	mempool_alloc_t *alloc;
	mempool_free_t *free;
	void *pool_data;
};

mempool_t *mempool_create_node_noprof(int, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn,
				      void *pool_data, gfp_t, int)
{
	auto *p = static_cast<mempool_t *>(std::calloc(1, sizeof(mempool_t)));
	if (!p)
		return nullptr;
	p->alloc = alloc_fn;
	p->free = free_fn;
	p->pool_data = pool_data;
	return p;
}

void mempool_destroy(mempool_t *pool) { std::free(pool); }

void *mempool_alloc_noprof(mempool_t *pool, gfp_t gfp) { return pool->alloc(gfp, pool->pool_data); }

void mempool_free(void *element, mempool_t *pool)
{
	if (element)
		pool->free(element, pool->pool_data);
}
} // namespace kernel
#endif
