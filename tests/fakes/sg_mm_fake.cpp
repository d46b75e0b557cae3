// See sg_mm_fake.h. Pages come from the fake page map: a first-fit search
// for a naturally aligned free run of the order.
#include "fakes/sg_mm_fake.h"
#include "fakes/mm_pages.h"
#include <cstdlib>
#include <map>
#include <vector>

#include "board/board.h"
#include "morva/scatterlist.h"
#include "morva/mm_types_min.h"
#include "morva/slab.h"

namespace kernel {
// No reserve of elements is kept: the pool only forwards to its callbacks and counts in live what
// is handed out.
struct mempool_s {
	void *(*alloc)(gfp_t, void *);
	void (*free)(void *, void *);
	void *data;
	long live;
};
} // namespace kernel

namespace {
// Frame number of map page 0: 16 MiB / 4096 = 4096, so page 3 has frame number 4099.
constexpr unsigned long base_pfn = (16ul << 20) / 4096;
std::map<unsigned, unsigned> allocated; // first page -> order
std::vector<kernel::mempool_s *> pools;
int page_fail = -1, pool_fail = -1, flushes;

// Says whether this call must fail. Starting from 2, two calls pass and count down to 0, where the
// counter stays, so the third and all later ones fail. A negative counter never fails and is left
// alone.
bool take(int &n)
{
	if (n < 0)
		return false;
	if (n == 0)
		return true;
	n--;
	return false;
}

// Two half-open ranges overlap when each starts before the other ends. An order 2 block at page 4
// covers 4 to 7, so a request for 2 pages at 6 is busy and one at 8 is not.
bool busy(unsigned first, unsigned count)
{
	for (auto &[p, o] : allocated)
		if (p < first + count && first < p + (1u << o))
			return true;
	return false;
}
} // namespace

namespace fakes {
void page_alloc_fail_after(int n) { page_fail = n; }
int live_page_allocs() { return (int)allocated.size(); }
int dcache_flushes() { return flushes; }
int mempool_count() { return (int)pools.size(); }
// The index is a position in the current list, so destroying a pool shifts the later ones down.
// at() throws when it is out of range.
long mempool_live(int index) { return pools.at(index)->live; }
void mempool_create_fail_after(int n) { pool_fail = n; }
void mempool_reset()
{
	pools.clear();
	allocated.clear();
	// -1 disarms both failure counters.
	page_fail = pool_fail = -1;
	flushes = 0;
}
} // namespace fakes

namespace kernel {
struct page *__alloc_pages_noprof(gfp_t, unsigned int order, int, void *)
{
	if (take(page_fail))
		return nullptr;
	unsigned count = 1u << order;
	// Stepping by the block size gives natural alignment: order 2 tries pages 0, 4, 8 and so on.
	// The lowest free run wins, so freed pages are reused first.
	for (unsigned first = 0;; first += count) {
		// page_nr aborts past the map: tests size the map for their needs.
		fakes::page_nr(first + count - 1);
		if (!busy(first, count)) {
			allocated[first] = order;
			return fakes::page_nr(first);
		}
	}
}

void __free_pages(struct page *page, unsigned int order)
{
	auto it = allocated.find(fakes::page_index(page));
	// The page must be the first of its block; one from the middle is not a key in the map and
	// aborts too.
	if (it == allocated.end() || it->second != order)
		std::abort(); // freeing what was not allocated, or with another order
	allocated.erase(it);
}

// Goes through the page allocator above, so these calls also use up page_alloc_fail_after and
// count as live. 0 means failure.
unsigned long get_free_pages_noprof(gfp_t gfp, unsigned int order)
{
	struct page *p = __alloc_pages_noprof(gfp, order, -1, nullptr);
	return p ? (unsigned long)page_address(p) : 0;
}

void free_pages(unsigned long addr, unsigned int order)
{
	if (addr)
		__free_pages(virt_to_page((void *)addr), order);
}

unsigned long page_to_pfn(const struct page *page) { return base_pfn + fakes::page_index(page); }
void *page_address(const struct page *page) { return fakes::page_bytes(fakes::page_index(page)); }
void flush_dcache_page(struct page *) { flushes++; }

// The minimum element count, flags and node are ignored, and nothing is allocated up front, so
// alloc is first called by mempool_alloc_noprof.
mempool_s *mempool_create_node_noprof(int, void *(*alloc)(gfp_t, void *), void (*free)(void *, void *), void *data,
				      gfp_t, int)
{
	if (take(pool_fail))
		return nullptr;
	auto *p = new mempool_s{ alloc, free, data, 0 };
	pools.push_back(p);
	return p;
}

void mempool_destroy(mempool_s *pool)
{
	if (!pool)
		return;
	for (auto it = pools.begin(); it != pools.end(); ++it)
		if (*it == pool) {
			pools.erase(it);
			break;
		}
	delete pool;
}

void *mempool_alloc_noprof(mempool_s *pool, gfp_t gfp)
{
	// A failure of the callback reaches the caller as null, since there is no reserve to fall back
	// on. Only successes count as live.
	void *p = pool->alloc(gfp, pool->data);
	if (p)
		pool->live++;
	return p;
}

void mempool_free(void *element, mempool_s *pool)
{
	if (!element)
		return;
	pool->live--;
	pool->free(element, pool->data);
}

// This pair fits the pool's callbacks when the pool's data pointer is the slab cache.
void *mempool_alloc_slab(gfp_t gfp, void *cache) { return kmem_cache_alloc((struct kmem_cache *)cache, gfp); }
void mempool_free_slab(void *element, void *cache) { kmem_cache_free((struct kmem_cache *)cache, element); }
} // namespace kernel
