// What tests can control and observe of the fake slab caches.
#pragma once
namespace kernel {
struct kmem_cache;
}
namespace fakes {
// After n more successful cache allocations every one fails; negative: never.
void kmem_cache_fail_after(long n);
// Objects of the cache currently allocated.
long kmem_cache_live(const kernel::kmem_cache *cache);
} // namespace fakes
