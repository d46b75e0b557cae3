// Records of the slab allocator, shared by its files and its tests: the cache,
// its per-CPU and per-node state, and the slab descriptor that overlays the
// page descriptor of a slab's first page.
#pragma once
#include "morva/types.h"
#include "morva/nr_cpus.h"
#include "morva/gfp.h"
#include "morva/list.h"
#include "morva/spinlock_types.h"
#include "morva/atomic.h"
#include "morva/slab.h"
#include "morva/mm_types.h"
#include "morva/mm.h"
#include "morva/compiler.h"

#define MAX_NUMNODES 1


KERNEL_BEGIN

struct page;
struct folio;
struct kmem_cache;

struct kmem_cache_cpu {
	void *freelist;
	unsigned long tid;
	struct slab *slab;
	struct slab *partial;
};

struct kmem_cache_node {
	spinlock_t list_lock;
	unsigned long nr_partial __guarded_by(list_lock);
	struct list_head partial __guarded_by(list_lock);
	atomic_long_t nr_slabs;
	atomic_long_t total_objects;
	struct list_head full __guarded_by(list_lock);
};

// A deliberate unlocked read of the partial count (a hint: it may change at once).
inline unsigned long nr_partial_racy(const struct kmem_cache_node *n) __no_thread_safety_analysis
{
	return READ_ONCE(n->nr_partial);
}

// counters word: inuse (bits 0-15), objects (16-30), frozen (31).
constexpr u32 SLAB_INUSE_BITS = 16;
constexpr u32 SLAB_OBJECTS_SHIFT = SLAB_INUSE_BITS;
constexpr u32 SLAB_OBJECTS_BITS = 15;
constexpr u32 SLAB_FROZEN_BIT = SLAB_OBJECTS_SHIFT + SLAB_OBJECTS_BITS;
constexpr u32 SLAB_INUSE_MASK = (1u << SLAB_INUSE_BITS) - 1;
constexpr u32 SLAB_OBJECTS_MASK = (1u << SLAB_OBJECTS_BITS) - 1;
constexpr u32 SLAB_FROZEN = 1u << SLAB_FROZEN_BIT;
constexpr u32 SLAB_MAX_OBJECTS = SLAB_OBJECTS_MASK;
static_assert(SLAB_INUSE_MASK == 0xffffu && SLAB_OBJECTS_MASK == 0x7fffu && SLAB_FROZEN == 0x80000000u);
static_assert(SLAB_MAX_OBJECTS == 32767);

// The page type of a slab's head page, and of a page with no type.
constexpr u32 PAGE_TYPE_SHIFT = 24;
constexpr u32 PAGE_TYPE_SLAB = (u32)PGTY_slab << PAGE_TYPE_SHIFT;
constexpr u32 PAGE_TYPE_NONE = ~0u;
static_assert(PAGE_TYPE_SLAB == 0xf5000000u);

// The low bits of a slab's object-extension word are flags.
constexpr unsigned long OBJEXTS_FLAGS_MASK = (1ul << 3) - 1;
static_assert(OBJEXTS_FLAGS_MASK == 7);

struct slab {
	unsigned long flags;
	struct kmem_cache *slab_cache;
	union {
		struct list_head slab_list;
		struct {
			struct slab *next;
			int slabs;
		};
	};
	void *freelist;
	u32 counters;
	u32 page_type;
	u32 refcount;
	unsigned long obj_exts;
};
static_assert(sizeof(struct slab) == 36, "the slab descriptor overlays a nine-word page descriptor");
static_assert(__builtin_offsetof(struct slab, page_type) == 24);

constexpr inline unsigned int slab_inuse(u32 c) { return c & SLAB_INUSE_MASK; }
constexpr inline unsigned int slab_objects(u32 c) { return (c >> SLAB_OBJECTS_SHIFT) & SLAB_OBJECTS_MASK; }
constexpr inline bool slab_frozen(u32 c) { return c & SLAB_FROZEN; }
constexpr inline u32 slab_counters(unsigned int inuse, unsigned int objects, bool frozen)
{
	return (inuse & SLAB_INUSE_MASK) | ((objects & SLAB_OBJECTS_MASK) << SLAB_OBJECTS_SHIFT) |
	       (frozen ? SLAB_FROZEN : 0);
}

struct reciprocal_value_slab {
	u32 m;
	u8 sh1, sh2;
};

struct kmem_cache {
	struct kmem_cache_cpu __percpu *cpu_slab;
	unsigned int flags;
	unsigned long min_partial;
	unsigned int size;
	unsigned int object_size;
	struct reciprocal_value_slab reciprocal_size;
	unsigned int freepointer_offset;
	unsigned int cpu_partial;
	unsigned int cpu_partial_slabs;
	u32 order_objects;
	u32 min_order_objects;
	gfp_t alloc_gfp;
	int refcount;
	void (*ctor)(void *);
	unsigned int inuse;
	unsigned int align;
	unsigned int left_redzone;
	const char *name;
	struct list_head list;
	void *kobj;
	struct kmem_cache_node *node[MAX_NUMNODES];
};

// An order-objects word: the slab order above OO_SHIFT, objects below.
constexpr u32 OO_SHIFT = 16;
constexpr u32 OO_MASK = (1u << OO_SHIFT) - 1;
static_assert(OO_MASK == 0xffffu);
constexpr inline unsigned int oo_order(u32 oo) { return oo >> OO_SHIFT; }
constexpr inline unsigned int oo_objects(u32 oo) { return oo & OO_MASK; }
constexpr inline u32 oo_make(unsigned int order, unsigned long objects) { return (order << OO_SHIFT) | (u32)objects; }

static_assert(sizeof(struct slab) == sizeof(struct page));
static_assert(__builtin_offsetof(struct slab, flags) == __builtin_offsetof(struct page, flags));
static_assert(__builtin_offsetof(struct slab, slab_cache) == __builtin_offsetof(struct page, compound_head),
	      "the cache pointer of a head page keeps bit 0 clear");
static_assert(__builtin_offsetof(struct slab, page_type) == __builtin_offsetof(struct page, page_type));
static_assert(__builtin_offsetof(struct slab, refcount) == __builtin_offsetof(struct page, _refcount));
static_assert(__builtin_offsetof(struct slab, obj_exts) == __builtin_offsetof(struct page, memcg_data));


// The page services of the slab layer: the page allocator's. The hosted
// build has them out of line (mm/slab_pages.hosted.cpp), where a test program
// whose tests each boot a page allocator of their own links a page source of
// the test tree in their place (tests/fakes/page_alloc_fake.cpp).
#ifdef MORVA_HOSTED
struct page *slab_alloc_pages(gfp_t gfp, unsigned int order);
void slab_free_pages(struct page *page, unsigned int order);
void *slab_page_address(const struct page *page);
struct folio *slab_virt_to_folio(const void *addr);
unsigned int slab_folio_order(const struct folio *folio);
#else
inline struct page *slab_alloc_pages(gfp_t gfp, unsigned int order) { return alloc_pages(gfp, order); }
inline void slab_free_pages(struct page *page, unsigned int order) { __free_pages(page, order); }
inline void *slab_page_address(const struct page *page) { return page_address(page); }
// Objects live in the linear map: no vmalloc lookup.
inline struct folio *slab_virt_to_folio(const void *addr)
{
	return page_folio_inline(pfn_to_page(virt_to_pfn(addr)));
}
inline unsigned int slab_folio_order(const struct folio *folio) { return folio_order(folio); }
#endif

KERNEL_END
