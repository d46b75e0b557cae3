// Internals shared by the slab allocator's files.
#pragma once
#include "morva/slab.h"
#include "morva/slab_types.h"
#include "morva/smp.h"
#include "morva/bitops.h"

KERNEL_BEGIN

// The running CPU (morva/smp.h).
inline int slab_cpu() { return raw_smp_processor_id(); }

extern unsigned int zozu_min_order, zozu_max_order, zozu_min_objects, zozu_nr_cpus;
extern bool zozu_debug_enabled;
extern long nr_slab_unreclaimable_bytes;
extern struct kmem_cache *kmem_cache_node;
extern struct mutex slab_mutex;

int do_kmem_cache_create(struct kmem_cache *s, const char *name, unsigned int size,
			 struct kmem_cache_args *args, unsigned int flags);
int __kmem_cache_shutdown(struct kmem_cache *s);
int __kmem_cache_shrink(struct kmem_cache *s);
void __kmem_cache_release(struct kmem_cache *s);
bool __kmem_cache_empty(struct kmem_cache *s);
void flush_all_cpus_locked(struct kmem_cache *s);
// The slab of an object, or none when its page is not a slab page.
inline struct slab *virt_to_slab(const void *obj)
{
	struct slab *slab = reinterpret_cast<struct slab *>(slab_virt_to_folio(obj));
	return slab->page_type == PAGE_TYPE_SLAB ? slab : nullptr;
}
void setup_kmalloc_cache_index_table(void);
void create_kmalloc_caches(void);
void create_boot_cache(struct kmem_cache *s, const char *name, unsigned int size, unsigned int flags,
		       unsigned int useroffset, unsigned int usersize);
unsigned int object_index(struct kmem_cache *s, struct slab *slab, const void *obj);
unsigned int metadata_offset(struct kmem_cache *s);
bool pointer_in_slab(struct kmem_cache *s, struct slab *slab, const void *p);
int calc_slab_order(unsigned int size);
unsigned long count_partial_free_approx(struct kmem_cache_node *n);
void get_slabinfo_counts(struct kmem_cache *s, unsigned long *active_objs, unsigned long *num_objs,
			 unsigned long *num_slabs);
void free_large_kmalloc(struct folio *folio, void *object);
void *___kmalloc_large_node(size_t size, gfp_t flags, int node);

// The kmalloc size classes: the cache of the class that holds size bytes
// (at most KMALLOC_MAX_CACHE_SIZE), of the type the flags ask for.
extern u8 kmalloc_size_index[24];
inline unsigned int kmalloc_index(size_t size)
{
	if (size <= 192)
		return kmalloc_size_index[(size - 1) / 8];
	return (unsigned int)fls((unsigned int)(size - 1));
}
inline enum kmalloc_cache_type kmalloc_type(gfp_t flags)
{
	enum kmalloc_cache_type t = KMALLOC_NORMAL;
	if (flags & (__GFP_DMA | __GFP_RECLAIMABLE | __GFP_ACCOUNT))
		t = (flags & __GFP_DMA) ? KMALLOC_DMA : (flags & __GFP_RECLAIMABLE) ? KMALLOC_RECLAIM : KMALLOC_CGROUP;
	if (flags & __GFP_NO_OBJ_EXT)
		t = KMALLOC_NO_OBJEXT;
	return t;
}
inline struct kmem_cache *kmalloc_cache_for(size_t size, gfp_t flags)
{
	return kmalloc_caches[kmalloc_type(flags)][kmalloc_index(size)];
}
unsigned int calculate_alignment(unsigned int flags, unsigned int align, unsigned int size);
bool slab_unmergeable(struct kmem_cache *s);

#ifdef MORVA_HOSTED
// A test control: a way to run a flush on another CPU.
extern void (*slab_run_on_cpu)(int cpu, void (*fn)(void *), void *arg);
#endif

// Warnings of the slab layer. Plain log lines for now: the allocator is
// linked into the image before anything allocates there, and bug-table
// records would keep it alive without its page allocator.
#define slab_warn(cond, ...)                                        \
	({                                                          \
		bool __c = !!(cond);                                \
		if (__c)                                            \
			printk(KERN_WARNING "WARNING: " __VA_ARGS__); \
		__c;                                                \
	})
#define slab_warn_once(cond, ...)                                   \
	({                                                          \
		static bool __done;                                 \
		bool __c = !!(cond);                                \
		if (__c && !__done) {                               \
			__done = true;                              \
			printk(KERN_WARNING "WARNING: " __VA_ARGS__); \
		}                                                   \
		__c;                                                \
	})

KERNEL_END
