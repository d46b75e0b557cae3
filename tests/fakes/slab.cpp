// Failure injection and live-block counting for kmalloc, on top of the slab
// hooks of the test programs (support/slab_hooks.h). Counts cover the
// kmalloc family only (the size classes and large blocks), not object caches.
#include <atomic>
#include "fakes/fakes.h"
#include "morva/slab_types.h"
#include "support/slab_hooks.h"

namespace {
std::atomic<bool> failing;
std::atomic<int> succeed_left; // allocations that still succeed while failing is armed
std::atomic<int> live;

bool is_kmalloc(struct kernel::kmem_cache *c) { return !c || (c->flags & SLAB_KMALLOC); }

bool should_fail(struct kernel::kmem_cache *c, size_t)
{
	if (!is_kmalloc(c) || !failing.load())
		return false;
	int v = succeed_left.load();
	while (v > 0)
		if (succeed_left.compare_exchange_weak(v, v - 1))
			return false;
	return true;
}
void allocated(struct kernel::kmem_cache *c, const void *)
{
	if (is_kmalloc(c))
		live++;
}
void freed(struct kernel::kmem_cache *c, const void *)
{
	if (is_kmalloc(c))
		live--;
}

constexpr morva_test::slab_hooks hooks = { should_fail, allocated, freed };
struct registrar {
	registrar() { morva_test::register_slab_hooks(&hooks); }
} reg;
} // namespace

namespace fakes {
void fail_allocations_after(int n)
{
	succeed_left = n;
	failing = n >= 0;
}
int live_allocations() { return live; }
} // namespace fakes
