// Failure injection and per-cache live counts for object caches (not the
// kmalloc size classes), on top of the slab hooks of the test programs
// (support/slab_hooks.h).
#include <atomic>
#include <map>
#include <mutex>
#include "fakes/kmem_cache_fake.h"
#include "morva/slab_types.h"
#include "support/slab_hooks.h"

namespace {
// The slab hooks consult this countdown before an allocation and keep live_map up to date after
// allocations and frees. Negative means no injection; at 0 every object cache allocation fails
// until kmem_cache_fail_after stores another value.
std::atomic<long> fail_after{ -1 };
std::mutex lock;
// Created by the first count and never deleted, so a free during program exit still finds it.
std::map<const struct kernel::kmem_cache *, long> *live_map;

bool is_object_cache(struct kernel::kmem_cache *c) { return c && !(c->flags & SLAB_KMALLOC); }

bool should_fail(struct kernel::kmem_cache *c, size_t)
{
	if (!is_object_cache(c))
		return false;
	long v = fail_after.load();
	// With 2 stored, two allocations succeed and the third fails. A failed exchange reloads v and
	// tests it again, so racing callers cannot take the count below 0.
	while (v >= 0) {
		if (v == 0)
			return true;
		if (fail_after.compare_exchange_weak(v, v - 1))
			return false;
	}
	return false;
}
void count(struct kernel::kmem_cache *c, long d)
{
	if (!is_object_cache(c))
		return;
	std::lock_guard<std::mutex> g(lock);
	if (!live_map)
		live_map = new std::map<const struct kernel::kmem_cache *, long>;
	(*live_map)[c] += d;
}
void allocated(struct kernel::kmem_cache *c, const void *) { count(c, 1); }
void freed(struct kernel::kmem_cache *c, const void *) { count(c, -1); }

constexpr morva_test::slab_hooks hooks = { should_fail, allocated, freed };
struct registrar {
	registrar() { morva_test::register_slab_hooks(&hooks); }
} reg;
} // namespace

namespace fakes {
void kmem_cache_fail_after(long n) { fail_after.store(n); }
long kmem_cache_live(const struct kernel::kmem_cache *c)
{
	std::lock_guard<std::mutex> g(lock);
	if (!c || !live_map)
		return 0;
	auto it = live_map->find(c);
	return it == live_map->end() ? 0 : it->second;
}
} // namespace fakes
