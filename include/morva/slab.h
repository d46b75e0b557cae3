// General-purpose kernel allocator interface.
#pragma once
#include "morva/types.h"
#include "morva/gfp.h"

#define ZERO_SIZE_PTR ((void *)16)
#define ZERO_OR_NULL_PTR(x) ((unsigned long)(x) <= (unsigned long)ZERO_SIZE_PTR)
#define NUMA_NO_NODE (-1)

KERNEL_BEGIN

struct kmem_cache;

#define SLAB_HWCACHE_ALIGN 0x00002000u
#define SLAB_PANIC 0x00040000u
#define SLAB_ACCOUNT 0x04000000u

// Object caches.
struct kmem_cache *kmem_cache_create(const char *name, unsigned int size, unsigned int align,
				     unsigned int flags, void (*ctor)(void *));
void *kmem_cache_alloc(struct kmem_cache *cache, gfp_t flags);
// All nr objects or none: returns nr, or 0 with nothing allocated.
int kmem_cache_alloc_bulk(struct kmem_cache *cache, gfp_t flags, size_t nr, void **p);
void kmem_cache_free(struct kmem_cache *cache, void *obj);
void kmem_cache_free_bulk(struct kmem_cache *cache, size_t nr, void **p);

void *__kmalloc_noprof(size_t size, gfp_t flags);
void *__kmalloc_node_noprof(size_t size, gfp_t flags, int node);
void *__kmalloc_node_track_caller_noprof(size_t size, gfp_t flags, int node, unsigned long caller);
void *__kmalloc_large_noprof(size_t size, gfp_t flags);
void *krealloc_noprof(const void *p, size_t new_size, gfp_t flags);
void kfree(const void *block);
size_t ksize(const void *block);

void *kmemdup_noprof(const void *src, size_t len, gfp_t flags);
char *kmemdup_nul(const char *s, size_t len, gfp_t flags);
char *kstrdup(const char *s, gfp_t flags);
char *kstrndup(const char *s, size_t max, gfp_t flags);
const char *kstrdup_const(const char *s, gfp_t flags);
void kfree_const(const void *s);

void *__kvmalloc_node_noprof(size_t size, gfp_t flags, int node);
void kvfree(const void *block);

inline void *kmalloc(size_t size, gfp_t flags) { return __kmalloc_noprof(size, flags); }
inline void *kzalloc(size_t size, gfp_t flags) { return __kmalloc_noprof(size, flags | __GFP_ZERO); }
inline void *kmalloc_node(size_t size, gfp_t flags, int node) { return __kmalloc_node_noprof(size, flags, node); }
inline void *krealloc(const void *p, size_t new_size, gfp_t flags) { return krealloc_noprof(p, new_size, flags); }
inline void *kmemdup(const void *src, size_t len, gfp_t flags) { return kmemdup_noprof(src, len, flags); }
inline void *kvmalloc(size_t size, gfp_t flags) { return __kvmalloc_node_noprof(size, flags, NUMA_NO_NODE); }
inline void *kvzalloc(size_t size, gfp_t flags) { return __kvmalloc_node_noprof(size, flags | __GFP_ZERO, NUMA_NO_NODE); }

// Array forms fail (NULL) when n * size overflows.
inline void *kmalloc_array(size_t n, size_t size, gfp_t flags)
{
	size_t bytes;
	if (__builtin_mul_overflow(n, size, &bytes))
		return nullptr;
	return __kmalloc_noprof(bytes, flags);
}
inline void *kcalloc(size_t n, size_t size, gfp_t flags) { return kmalloc_array(n, size, flags | __GFP_ZERO); }
inline void *krealloc_array(void *p, size_t n, size_t size, gfp_t flags)
{
	size_t bytes;
	if (__builtin_mul_overflow(n, size, &bytes))
		return nullptr;
	return krealloc_noprof(p, bytes, flags);
}

KERNEL_END
