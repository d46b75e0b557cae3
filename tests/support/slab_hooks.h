// Failure injection and object tracking for the slab allocator in test
// programs. The test programs are linked with the allocator's entry points
// wrapped (the linker's --wrap, names in slab_hooks.syms): every call from
// outside the allocator passes through slab_hooks.cpp first, so the kernel's
// own paths carry no hooks and the benchmarks, linked without the wrapping,
// time the allocator alone. The boot caches of cache and node records are
// never reported.
#pragma once
#include <cstddef>

namespace kernel {
struct kmem_cache;
}

namespace morva_test {

struct slab_hooks {
	// true: the allocation fails. cache none: a large kmalloc block.
	bool (*should_fail)(struct kernel::kmem_cache *cache, size_t size);
	void (*allocated)(struct kernel::kmem_cache *cache, const void *obj);
	void (*freed)(struct kernel::kmem_cache *cache, const void *obj);
};

// Up to four tables at once; registering one twice keeps one entry.
void register_slab_hooks(const slab_hooks *hooks);

} // namespace morva_test
