// General-purpose kernel allocator interface.
#pragma once
#include "morva/numa.h"
#include "morva/types.h"
#include "morva/gfp.h"

// Declares three layers of allocation: object caches created with a name, size and flag word,
// size-based kmalloc calls, and kv forms whose memory goes back through kvfree(). The inline
// wrappers near the end hold no allocation logic; they adjust the flags, node or byte count and
// forward to the _noprof entry points. Array forms check the multiplication before any allocator
// call is made. The cache flag word is split in two: bits 0-15 can be requested at creation, and
// higher bits fall outside SLAB_CREATE_MASK.
#define ZERO_SIZE_PTR ((void *)16)
// One unsigned compare covers both NULL (0) and ZERO_SIZE_PTR (16). Values 1 to 15 test true as
// well, so a true result means there is no object to dereference.
#define ZERO_OR_NULL_PTR(x) ((unsigned long)(x) <= (unsigned long)ZERO_SIZE_PTR)

// Cache flag word. Bits 0-15 may be asked for at creation.
#define SLAB_SANITY_CHECKS 0x00000001u
#define SLAB_RED_ZONE 0x00000002u
#define SLAB_POISON 0x00000004u
#define SLAB_KMALLOC 0x00000008u
#define SLAB_HWCACHE_ALIGN 0x00000010u
#define SLAB_CACHE_DMA 0x00000020u
#define SLAB_CACHE_DMA32 0x00000040u
#define SLAB_STORE_USER 0x00000080u
#define SLAB_PANIC 0x00000100u
#define SLAB_DESTROY_BY_RCU 0x00000200u
// Both names are the same bit, so a test or mask using either one sees caches created with the
// other.
#define SLAB_TYPESAFE_BY_RCU SLAB_DESTROY_BY_RCU
#define SLAB_TRACE 0x00000400u
#define SLAB_NOLEAKTRACE 0x00000800u
#define SLAB_NO_MERGE 0x00001000u
#define SLAB_ACCOUNT 0x00002000u
#define SLAB_NO_USER_FLAGS 0x00004000u
#define SLAB_RECLAIM_ACCOUNT 0x00008000u
// Bit 16 lies just above SLAB_CREATE_MASK (0xffff), as does bit 18 below, so masking a creation
// request with it drops both.
#define SLAB_OBJECT_POISON 0x00010000u
#define SLAB_NO_OBJ_EXT 0x00040000u

// What creation may ask for: bits 0-15.
#define SLAB_CREATE_MASK ((1u << 16) - 1)
// SLAB_SANITY_CHECKS is the one debug flag here that is absent from SLAB_NEVER_MERGE; the other
// four also rule out merging.
#define SLAB_DEBUG_FLAGS (SLAB_SANITY_CHECKS | SLAB_RED_ZONE | SLAB_POISON | SLAB_STORE_USER | SLAB_TRACE)
// Flags that keep a cache from being merged with another, and those two
// merged caches must agree on.
#define SLAB_NEVER_MERGE                                                                                   \
	(SLAB_RED_ZONE | SLAB_POISON | SLAB_STORE_USER | SLAB_DESTROY_BY_RCU | SLAB_TRACE | SLAB_NOLEAKTRACE | \
	 SLAB_NO_MERGE)
#define SLAB_MERGE_SAME (SLAB_CACHE_DMA | SLAB_CACHE_DMA32 | SLAB_ACCOUNT | SLAB_RECLAIM_ACCOUNT)
// These pin the combined values, so renumbering a flag fails the build until the sums are redone:
// 0x1 + 0x2 + 0x4 + 0x80 + 0x400 = 0x487.
static_assert(SLAB_CREATE_MASK == 0xffffu && SLAB_DEBUG_FLAGS == 0x487u);
static_assert(SLAB_NEVER_MERGE == 0x1e86u && SLAB_MERGE_SAME == 0xa060u);

// A gfp bit of the slab layer: the allocation must not get an object
// extension vector (it would recurse).
#ifndef __GFP_NO_OBJ_EXT
#define __GFP_NO_OBJ_EXT 0x01000000u
#endif


KERNEL_BEGIN

struct kmem_cache;
struct list_lru;
struct list_head;

struct kmem_cache_args {
	unsigned int align;
	unsigned int useroffset;
	unsigned int usersize;
	unsigned int freeptr_offset;
	// Offset 0 can be a real position in the object, so freeptr_offset alone could not express
	// "not given"; this flag carries that choice, and zero-filled arguments leave it off.
	bool use_freeptr_offset;
	void (*ctor)(void *);
};

// The values rise with each stage, so a comparison such as state >= UP also covers FULL. Keep the
// order when adding a state.
enum slab_state_t { DOWN = 0, PARTIAL = 1, UP = 2, FULL = 3 };


#define KMALLOC_MIN_SIZE 64
// 1 << 13 is 8192, so this has to change together with KMALLOC_MAX_CACHE_SIZE; it also sets the
// row length of kmalloc_caches.
#define KMALLOC_SHIFT_HIGH 13
#define KMALLOC_MAX_CACHE_SIZE 8192u
#define KMALLOC_MAX_SIZE 4194304u
// The largest object a slab cache can hold: one block of the page
// allocator's largest order.
#define SLAB_MAX_OBJECT_SIZE KMALLOC_MAX_SIZE
// Equal to KMALLOC_MIN_SIZE: 64-byte objects packed from a 64-byte boundary all stay aligned.
#define ARCH_KMALLOC_MINALIGN 64

enum kmalloc_cache_type {
	KMALLOC_NORMAL = 0,
	KMALLOC_RECLAIM = 1,
	KMALLOC_DMA = 2,
	KMALLOC_CGROUP = 3,
	KMALLOC_NO_OBJEXT = 4,
	// Sizes the first dimension of kmalloc_caches, so a new type goes before it and raises it by
	// one.
	NR_KMALLOC_TYPES = 5,
};

// The extra column makes index KMALLOC_SHIFT_HIGH itself valid: columns run from 0 to 13.
extern struct kmem_cache *kmalloc_caches[NR_KMALLOC_TYPES][KMALLOC_SHIFT_HIGH + 1];
extern struct list_head slab_caches;
extern enum slab_state_t slab_state;
extern bool slab_nomerge;
extern struct kmem_cache *kmem_cache;

void kmem_cache_init(void);
void kmem_cache_init_late(void);
bool slab_is_available(void);

// Object caches.
struct kmem_cache *__kmem_cache_create_args(const char *name, unsigned int object_size,
					    struct kmem_cache_args *args, unsigned int flags);
struct kmem_cache *kmem_cache_create(const char *name, unsigned int size, unsigned int align,
				     unsigned int flags, void (*ctor)(void *));
void kmem_cache_destroy(struct kmem_cache *cache);
int kmem_cache_shrink(struct kmem_cache *cache);
unsigned int kmem_cache_size(struct kmem_cache *cache);
void *kmem_cache_alloc_noprof(struct kmem_cache *cache, gfp_t flags);
void *kmem_cache_alloc_lru_noprof(struct kmem_cache *cache, struct list_lru *lru, gfp_t flags);
void *kmem_cache_alloc_node_noprof(struct kmem_cache *cache, gfp_t flags, int node);
int kmem_cache_alloc_bulk_noprof(struct kmem_cache *cache, gfp_t flags, size_t nr, void **p);
void *__kmalloc_cache_noprof(struct kmem_cache *cache, gfp_t flags, size_t size);
void *__kmalloc_cache_node_noprof(struct kmem_cache *cache, gfp_t flags, int node, size_t size);
void *__kmalloc_large_node_noprof(size_t size, gfp_t flags, int node);
bool kmem_cache_charge(void *object, gfp_t gfp);
struct kmem_cache *kmalloc_slab(size_t size, gfp_t flags);
size_t kmalloc_size_roundup(size_t size);
size_t __ksize(const void *object);
void kfree_sensitive(const void *p);
gfp_t kmalloc_fix_flags(gfp_t flags);
void *kmem_buckets_create(const char *name, unsigned int flags, unsigned int useroffset,
			  unsigned int usersize, void (*ctor)(void *));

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
// Whether addr lies in the vmalloc area.
bool is_vmalloc_addr(const void *addr);

inline void *kmalloc(size_t size, gfp_t flags) { return __kmalloc_noprof(size, flags); }
// Zeroing is requested by a flag bit ORed into the caller's flags, so the size and the other flags
// reach the allocator exactly as they do from kmalloc().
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
	// The check works in size_t. With a 32-bit size_t, 65536 * 65537 would wrap to 65536, and the
	// caller would get a block far smaller than the array it is about to fill.
	if (__builtin_mul_overflow(n, size, &bytes))
		return nullptr;
	return __kmalloc_noprof(bytes, flags);
}
// Inherits the overflow check: kcalloc(3, 40, flags) asks for 120 zeroed bytes, while a product
// that does not fit gives NULL.
inline void *kcalloc(size_t n, size_t size, gfp_t flags) { return kmalloc_array(n, size, flags | __GFP_ZERO); }
inline void *krealloc_array(void *p, size_t n, size_t size, gfp_t flags)
{
	size_t bytes;
	// An overflow returns before krealloc_noprof() is reached, so p is untouched and still belongs
	// to the caller. Assigning the result straight over the only copy of p would lose that block.
	if (__builtin_mul_overflow(n, size, &bytes))
		return nullptr;
	return krealloc_noprof(p, bytes, flags);
}

KERNEL_END
