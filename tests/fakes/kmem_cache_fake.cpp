// Test stand-in for slab caches until the slab allocator lands: objects come
// from the host heap with the cache's alignment (so ASan sees every leak and
// use after free), allocation can be made to fail, and live objects are
// counted per cache.
// Include this file once into a test program.
#pragma once
#include <cstdlib>
#include <cstring>
#include <atomic>
#include "morva/maple_tree.h"

namespace kernel {
struct kmem_cache {
	const char *name;
	unsigned int size;
	unsigned int align;
	std::atomic<long> live;
};
}

namespace fake_kmem {
// Allocations left before they start failing; negative: never fail.
inline std::atomic<long> fail_after{ -1 };
inline std::atomic<long> allocs{ 0 };
inline kernel::kmem_cache *caches[16];
inline std::atomic<int> ncaches{ 0 };

inline bool should_fail()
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
inline long live(const kernel::kmem_cache *c) { return c ? c->live.load() : 0; }
}

namespace kernel {
struct kmem_cache *kmem_cache_create(const char *name, unsigned int size, unsigned int align, unsigned int flags,
				     void (*ctor)(void *))
{
	auto *c = new kmem_cache{ name, size, align ? align : 8, { 0 } };
	int i = fake_kmem::ncaches.fetch_add(1);
	if (i < 16)
		fake_kmem::caches[i] = c;
	return c;
}

void *kmem_cache_alloc(struct kmem_cache *c, gfp_t flags)
{
	if (fake_kmem::should_fail())
		return nullptr;
	void *p = std::aligned_alloc(c->align, (c->size + c->align - 1) / c->align * c->align);
	if (!p)
		return nullptr;
	std::memset(p, 0xA5, c->size); // callers must not rely on zeroed objects
	c->live++;
	fake_kmem::allocs++;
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
}
