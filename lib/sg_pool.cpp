// Scatter-gather entry arrays from five memory pools, for the storage paths
// that must make progress under memory pressure.
#include "morva/scatterlist.h"
#include "morva/slab.h"
#include "morva/mempool.h"
#include "morva/printk.h"
#include "morva/log2.h"
#include "morva/bug.h"
#include "morva/errno.h"

KERNEL_BEGIN

#define SG_MEMPOOL_SIZE 2

struct sg_pool {
	size_t size;
	const char *name;
	struct kmem_cache *slab;
	mempool_t *pool;
};

constinit static struct sg_pool sg_pools[] = {
	{8, "sgpool-8", nullptr, nullptr},     {16, "sgpool-16", nullptr, nullptr},
	{32, "sgpool-32", nullptr, nullptr},   {64, "sgpool-64", nullptr, nullptr},
	{128, "sgpool-128", nullptr, nullptr},
};
#define SG_MEMPOOL_NR (sizeof(sg_pools) / sizeof(sg_pools[0]))

// BUG sites live out of line: a bug-table record keeps its whole function
// (and everything that calls) in the image.
[[noreturn]] __attribute__((noinline)) static void sg_pool_bug(void)
{
	BUG();
}

// The full count is checked before any narrowing: a 16-bit view of 65537
// would pick the smallest pool for a huge request.
static unsigned int sg_pool_index(unsigned int nents)
{
	if (unlikely(nents > SG_POOL_CHUNK))
		sg_pool_bug();
	if (nents <= 8)
		return 0;
	return (unsigned int)order_base_2(nents) - 3;
}

static void sg_pool_free(struct scatterlist *sgl, unsigned int nents)
{
	mempool_free(sgl, sg_pools[sg_pool_index(nents)].pool);
}

static struct scatterlist *sg_pool_alloc(unsigned int nents, gfp_t gfp)
{
	return (struct scatterlist *)mempool_alloc_noprof(sg_pools[sg_pool_index(nents)].pool, gfp);
}

void sg_free_table_chained(struct sg_table *table, unsigned int nents_first_chunk)
{
	if (table->alloc_nents <= nents_first_chunk)
		return;
	if (nents_first_chunk == 1)
		nents_first_chunk = 0;
	__sg_free_table(table, SG_POOL_CHUNK, nents_first_chunk, sg_pool_free, table->alloc_nents);
}

int sg_alloc_table_chained(struct sg_table *table, int nents, struct scatterlist *first_chunk,
			   unsigned int nents_first_chunk)
{
	if (unlikely(nents <= 0))
		sg_pool_bug();
	if (first_chunk && nents_first_chunk) {
		if ((unsigned int)nents <= nents_first_chunk) {
			table->nents = table->alloc_nents = (unsigned int)nents;
			sg_init_table(table->sgl, (unsigned int)nents);
			return 0;
		}
	}
	// A one-entry chunk would hold nothing but the link.
	if (nents_first_chunk <= 1) {
		first_chunk = nullptr;
		nents_first_chunk = 0;
	}
	int ret = __sg_alloc_table(table, (unsigned int)nents, SG_POOL_CHUNK, first_chunk, nents_first_chunk,
				   GFP_ATOMIC, sg_pool_alloc);
	if (unlikely(ret) && table->alloc_nents > nents_first_chunk)
		__sg_free_table(table, SG_POOL_CHUNK, nents_first_chunk, sg_pool_free, table->alloc_nents);
	return ret;
}

static void sg_pool_destroy_all(void)
{
	for (unsigned int i = 0; i < SG_MEMPOOL_NR; i++) {
		struct sg_pool *sgp = &sg_pools[i];
		if (sgp->pool)
			mempool_destroy(sgp->pool);
		if (sgp->slab)
			kmem_cache_destroy(sgp->slab);
		sgp->pool = nullptr;
		sgp->slab = nullptr;
	}
}

int sg_pool_init(void)
{
	for (unsigned int i = 0; i < SG_MEMPOOL_NR; i++) {
		struct sg_pool *sgp = &sg_pools[i];
		unsigned int size = (unsigned int)(sgp->size * sizeof(struct scatterlist));
		struct kmem_cache_args args = {};
		sgp->slab = __kmem_cache_create_args(sgp->name, size, &args, SLAB_HWCACHE_ALIGN);
		if (!sgp->slab) {
			pr_err("SG_POOL: can't init sg slab %s\n", sgp->name);
			sg_pool_destroy_all();
			return -ENOMEM;
		}
		sgp->pool = mempool_create_node_noprof(SG_MEMPOOL_SIZE, mempool_alloc_slab, mempool_free_slab,
						       sgp->slab, GFP_KERNEL, NUMA_NO_NODE);
		if (!sgp->pool) {
			pr_err("SG_POOL: can't init sg mempool %s\n", sgp->name);
			sg_pool_destroy_all();
			return -ENOMEM;
		}
	}
	return 0;
}
// sg_pool_init joins the "subsys" initcall level once the scheduler and
// timer services the allocators sleep on are part of the image.

KERNEL_END
