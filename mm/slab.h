// Internals shared by the slab allocator's files.
#pragma once
#include "morva/slab_types.h"
#include "morva/smp.h"

KERNEL_BEGIN

// The running CPU. Until start-up keeps a CPU number per task, the image
// reads the core number from the multiprocessor affinity register.
#ifdef MORVA_HOSTED
inline int slab_cpu() { return raw_smp_processor_id(); }
#else
inline int slab_cpu()
{
	unsigned long mpidr;
	asm volatile("mrc p15, 0, %0, c0, c0, 5" : "=r"(mpidr));
	return (int)(mpidr & 3);
}
#endif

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
struct slab *virt_to_slab(const void *obj);
void slab_free(struct kmem_cache *s, struct slab *slab, void *object);
void *slab_alloc_for(struct kmem_cache *s, gfp_t gfp, int node, size_t orig_size);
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
unsigned int calculate_alignment(unsigned int flags, unsigned int align, unsigned int size);
bool slab_unmergeable(struct kmem_cache *s);

#ifdef MORVA_HOSTED
bool slab_hosted_should_fail(struct kmem_cache *s, size_t size);
void slab_hosted_note(struct kmem_cache *s, const void *obj, bool alloc);
// Test controls: a call between the fast path's read and its commit (where
// an interrupt could come), and a way to run a flush on another CPU.
extern void (*slab_fastpath_window)(struct kmem_cache *cache);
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
