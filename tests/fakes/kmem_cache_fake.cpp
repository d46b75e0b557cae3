// Fake slab caches on the host heap until the slab allocator lands: objects
// keep the cache's alignment, are filled with garbage (callers must not rely
// on zeroed objects), can be made to fail, and are counted per cache.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include "fakes/kmem_cache_fake.h"
#include "morva/slab.h"

namespace kernel {
struct kmem_cache {
	const char *name;
	unsigned int size;
	unsigned int align;
	std::atomic<long> live;
	void (*ctor)(void *);
};
} // namespace kernel

namespace {
std::atomic<long> fail_after{ -1 };

bool should_fail()
{
	long v = fail_after.load();
	while (v >= 0) {
		if (v == 0)
			return true;
		if (fail_after.compare_exchange_weak(v, v - 1))
			return false;
	}
	return false;
}
} // namespace

namespace fakes {
void kmem_cache_fail_after(long n) { fail_after.store(n); }
long kmem_cache_live(const kernel::kmem_cache *c) { return c ? c->live.load() : 0; }
} // namespace fakes

namespace kernel {
struct kmem_cache *kmem_cache_create(const char *name, unsigned int size, unsigned int align, unsigned int flags,
				     void (*ctor)(void *))
{
	return new kmem_cache{ name, size, align ? align : 8, { 0 }, ctor };
}

void *kmem_cache_alloc(struct kmem_cache *c, gfp_t flags)
{
	if (should_fail())
		return nullptr;
	void *p = std::aligned_alloc(c->align, (c->size + c->align - 1) / c->align * c->align);
	if (!p)
		return nullptr;
	if (flags & __GFP_ZERO)
		std::memset(p, 0, c->size);
	else
		std::memset(p, 0xa5, c->size);
	// A real cache constructs objects once and gets them back in that
	// state; constructing on every allocation is the same to a caller.
	if (c->ctor)
		c->ctor(p);
	c->live++;
	return p;
}

int kmem_cache_alloc_bulk(struct kmem_cache *c, gfp_t flags, size_t nr, void **p)
{
	for (size_t i = 0; i < nr; i++) {
		p[i] = kmem_cache_alloc(c, flags);
		if (!p[i]) {
			for (size_t j = 0; j < i; j++) {
				std::free(p[j]);
				c->live--;
			}
			return 0;
		}
	}
	return (int)nr;
}

void kmem_cache_free(struct kmem_cache *c, void *obj)
{
	if (!obj)
		return;
	c->live--;
	std::free(obj);
}

void kmem_cache_free_bulk(struct kmem_cache *c, size_t nr, void **p)
{
	for (size_t i = 0; i < nr; i++)
		kmem_cache_free(c, p[i]);
}
} // namespace kernel
