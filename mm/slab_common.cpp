// The cache registry (creation with merging, destruction) and the kmalloc
// size classes with their helpers.
#include "morva/slab.h"
#include "morva/errno.h"
#include "morva/err.h"
#include "morva/mutex.h"
#include "morva/panic.h"
#include "morva/printk.h"
#include "morva/string.h"
#include "morva/bitops.h"
#include "morva/vmalloc.h"
#include "asm/page.h"
#include "asm/irqflags.h"
#include "slab.h"

// Keeps the registry of slab caches and maps kmalloc requests onto caches. A create request runs
// under slab_mutex: it first looks for an existing cache with the same slot size to share, and
// otherwise fills a new record and lists it. Destroying drops one reference and tears the cache
// down when none is left. At start-up the table of size classes is built once, after which
// slab_state becomes UP. Requests too big for a class go straight to the page allocator, so
// __ksize first has to find out which kind of block a pointer belongs to.
extern "C" char __start_rodata[], __end_rodata[];

KERNEL_BEGIN

constinit LIST_HEAD(slab_caches);
// Guards slab_caches and the reference counts during create and destroy. The start-up code adds to
// the list without it.
constinit DEFINE_MUTEX(slab_mutex);
constinit bool slab_nomerge = false;
// Goes from DOWN to PARTIAL once node records can be allocated, and to UP once the kmalloc caches
// exist. While it is DOWN, do_kmem_cache_create carves the node record by hand.
constinit enum slab_state_t slab_state = DOWN;
constinit struct kmem_cache *kmem_cache = nullptr;
constinit struct kmem_cache *kmalloc_caches[NR_KMALLOC_TYPES][KMALLOC_SHIFT_HIGH + 1] = {};
constinit long nr_slab_unreclaimable_bytes = 0; // until the node statistics exist

// Indexed by (size - 1) / 8 for sizes up to 192; the value is a row of kmalloc_info. A request for
// 100 bytes reads entry 12, which is 7, the 128-byte row. Size 0 must not get here, as size - 1
// would wrap.
constinit u8 kmalloc_size_index[24] = { 3, 4, 5, 5, 6, 6, 6, 6, 1, 1, 1, 1, 7, 7, 7, 7, 2, 2, 2, 2, 2, 2, 2, 2 };

struct kmalloc_info_struct {
	// Indexed by cache type, so the strings in KMI have to follow the order of enum
	// kmalloc_cache_type.
	const char *name[NR_KMALLOC_TYPES];
	unsigned int size;
};

#define KMI(sz, txt) { { "kmalloc-" txt, "kmalloc-rcl-" txt, "dma-kmalloc-" txt, "kmalloc-cg-" txt, "kmalloc-" txt }, sz }
// From row 3 on, row n holds 2 to the power n bytes, which lets kmalloc_index use fls() directly:
// 200 bytes gives fls(199) = 8, the 256-byte row.
static constexpr kmalloc_info_struct kmalloc_info[22] = {
	KMI(0, "0"),	    KMI(96, "96"),	  KMI(192, "192"),	KMI(8, "8"),	     KMI(16, "16"),
	KMI(32, "32"),	    KMI(64, "64"),	  KMI(128, "128"),	KMI(256, "256"),     KMI(512, "512"),
	KMI(1024, "1k"),    KMI(2048, "2k"),	  KMI(4096, "4k"),	KMI(8192, "8k"),     KMI(16384, "16k"),
	KMI(32768, "32k"),  KMI(65536, "64k"),	  KMI(131072, "128k"),	KMI(262144, "256k"), KMI(524288, "512k"),
	KMI(1048576, "1M"), KMI(2097152, "2M"),
};
#undef KMI

bool slab_is_available(void) { return slab_state >= UP; }

// ---- the registry ------------------------------------------------------------

unsigned int calculate_alignment(unsigned int flags, unsigned int align, unsigned int size)
{
	// Starts at 64 and halves while the object still fits in half of that: size 20 ends at 32. A
	// size of 0 would never leave the loop, so it has to be ruled out beforehand.
	if (flags & SLAB_HWCACHE_ALIGN) {
		unsigned int ralign = 64;
		while (size <= ralign / 2)
			ralign /= 2;
		if (ralign > align)
			align = ralign;
	}
	if (align < 8)
		align = 8;
	return (align + 3) & ~3u;
}

bool slab_unmergeable(struct kmem_cache *s)
{
	// A negative count marks a boot cache that has not been given a normal count.
	return slab_nomerge || (s->flags & SLAB_NEVER_MERGE) || s->ctor || s->refcount < 0;
}

static struct kmem_cache *find_mergeable(unsigned int size, unsigned int align, unsigned int flags)
{
	// Lays the request out first, so that slot sizes are compared: 20 bytes with alignment 8
	// become 24.
	size = (size + 3) & ~3u;
	align = calculate_alignment(flags, align, size);
	size = (size + align - 1) / align * align;
	struct kmem_cache *s;
	// New caches are added at the head, so the reverse walk finds the oldest match first.
	list_for_each_entry_reverse(s, &slab_caches, list) {
		if (slab_unmergeable(s) || s->size < size)
			continue;
		if ((s->flags & SLAB_MERGE_SAME) != (flags & SLAB_MERGE_SAME))
			continue;
		// Both sizes are multiples of align here, and align is at least 8, so a difference below 4
		// means the slot sizes are equal.
		if (s->size % align || s->size - size >= 4)
			continue;
		return s;
	}
	return nullptr;
}

// A new cache named cache_name, which it takes over when it succeeds.
static struct kmem_cache *create_cache(const char *cache_name, unsigned int object_size,
				       struct kmem_cache_args *args, unsigned int flags) __must_hold(slab_mutex)
{
	args->align = calculate_alignment(flags, args->align, object_size);
	// A free pointer offset chosen by the caller must start inside the object on a 4-byte
	// boundary, and is accepted for SLAB_DESTROY_BY_RCU caches alone.
	if (args->use_freeptr_offset &&
	    (args->freeptr_offset >= object_size || (args->freeptr_offset & 3) || !(flags & SLAB_DESTROY_BY_RCU)))
		return ERR_PTR(-EINVAL);
	// Zeroed, because a failed set-up calls __kmem_cache_release, which looks at node[0] to see
	// what there is to undo.
	struct kmem_cache *s = static_cast<struct kmem_cache *>(kmem_cache_alloc(kmem_cache, GFP_KERNEL | __GFP_ZERO));
	if (!s)
		return ERR_PTR(-ENOMEM);
	int err = do_kmem_cache_create(s, cache_name, object_size, args, flags);
	if (err) {
		kmem_cache_free(kmem_cache, s);
		return ERR_PTR(err);
	}
	s->refcount = 1;
	list_add(&s->list, &slab_caches);
	return s;
}

// An existing cache the request merges into, or a new one.
static struct kmem_cache *find_or_create_cache(const char *name, unsigned int object_size,
					       struct kmem_cache_args *args, unsigned int flags) __must_hold(slab_mutex)
{
	if (flags & ~SLAB_CREATE_MASK)
		return ERR_PTR(-EINVAL);
	// Sizes and alignments no slab can hold would wrap the layout sums.
	if (!object_size || object_size > SLAB_MAX_OBJECT_SIZE || args->align > SLAB_MAX_OBJECT_SIZE)
		return ERR_PTR(-EINVAL);
	args->useroffset = args->usersize = 0;
	if (!slab_nomerge && !args->ctor && !(flags & SLAB_NEVER_MERGE)) {
		struct kmem_cache *s = find_mergeable(object_size, args->align, flags);
		if (s) {
			// The shared cache keeps its first name. This reference is the one kmem_cache_destroy
			// takes back.
			s->refcount++;
			// Zeroing allocations clear object_size bytes, so it must cover the largest user, or
			// that user would see stale bytes at the end of its object.
			if (s->object_size < object_size)
				s->object_size = object_size;
			if (s->inuse < ((object_size + 3) & ~3u))
				s->inuse = (object_size + 3) & ~3u;
			return s;
		}
	}
	// The record keeps pointing at this name, so the caller's string must not be relied on to live
	// as long. On failure the copy is released below.
	const char *cache_name = kstrdup_const(name, GFP_KERNEL);
	if (!cache_name)
		return ERR_PTR(-ENOMEM);
	struct kmem_cache *s = create_cache(cache_name, object_size, args, flags);
	if (IS_ERR(s))
		kfree_const(cache_name);
	return s;
}

struct kmem_cache *__kmem_cache_create_args(const char *name, unsigned int object_size,
					    struct kmem_cache_args *args, unsigned int flags)
{
	struct kmem_cache *s;
	{
		// The lock covers the search and the creation together, so two equal requests cannot both
		// miss each other. It is dropped before a failure is reported.
		mutex_guard g(&slab_mutex);
		s = find_or_create_cache(name, object_size, args, flags);
	}
	if (!IS_ERR(s))
		return s;
	int err = (int)PTR_ERR(s);
	if (flags & SLAB_PANIC)
		panic("%s: Failed to create slab '%s'. Error %d\n", "__kmem_cache_create_args", name, err);
	slab_warn(1, "%s(%s) failed with error %d\n", "__kmem_cache_create_args", name, err);
	return nullptr;
}

struct kmem_cache *kmem_cache_create(const char *name, unsigned int size, unsigned int align, unsigned int flags,
				     void (*ctor)(void *))
{
	struct kmem_cache_args args = {};
	args.align = align;
	args.ctor = ctor;
	return __kmem_cache_create_args(name, size, &args, flags);
}

void slab_kmem_cache_release(struct kmem_cache *s)
{
	// The record itself goes last, since the steps before it still read its node, per-CPU and name
	// fields.
	__kmem_cache_release(s);
	kfree_const(s->name);
	kmem_cache_free(kmem_cache, s);
}

void kmem_cache_destroy(struct kmem_cache *s)
{
	if (!s)
		return;
	int busy;
	{
		mutex_guard g(&slab_mutex);
		if (--s->refcount)
			return;
		busy = __kmem_cache_shutdown(s);
		slab_warn(busy, "%s %s: Slab cache still has objects when called from %pS\n", "kmem_cache_destroy",
			  s->name, __builtin_return_address(0));
		list_del(&s->list);
	}
	// A busy cache has left the list, but its record stays allocated: the remaining objects reach
	// it through slab->slab_cache when they are freed.
	if (busy)
		return;
	slab_kmem_cache_release(s);
}

int kmem_cache_shrink(struct kmem_cache *s) { return __kmem_cache_shrink(s); }
unsigned int kmem_cache_size(struct kmem_cache *s) { return s->object_size; }

void *kmem_buckets_create(const char *, unsigned int, unsigned int, unsigned int, void (*)(void *))
{
	// No bucket set is built; the caller gets the marker that kfree ignores.
	return ZERO_SIZE_PTR;
}

// ---- kmalloc size classes ----------------------------------------------------

void setup_kmalloc_cache_index_table(void)
{
	// Sizes up to 56 move to the 64-byte class, and 65 to 96 to the 128-byte class, because
	// create_kmalloc_caches builds just index 2 (192 bytes) and the indexes from 6 up. Entry 7
	// already says 6.
	for (int i = 0; i <= 6; i++)
		kmalloc_size_index[i] = 6;
	for (int i = 8; i <= 11; i++)
		kmalloc_size_index[i] = 7;
}

void create_boot_cache(struct kmem_cache *s, const char *name, unsigned int size, unsigned int flags,
		       unsigned int, unsigned int)
{
	unsigned int align = 64;
	if (flags & SLAB_KMALLOC) {
		// The lowest set bit of the size: the 256-byte class is aligned to 256, while 192 has
		// lowest bit 64 and stays at 64.
		unsigned int low = size & -size;
		if (low > align)
			align = low;
	}
	struct kmem_cache_args args = {};
	args.align = (align + 3) & ~3u;
	int err = do_kmem_cache_create(s, name, size, &args, flags);
	if (err)
		panic("Creation of kmalloc slab %s size=%u failed. Reason %d\n", name, size, err);
	// Keeps find_mergeable away from the cache; new_kmalloc_cache replaces it with 1 for the size
	// classes.
	s->refcount = -1;
}

static void new_kmalloc_cache(int idx, enum kmalloc_cache_type type)
{
	unsigned int flags = 0;
	switch (type) {
	case KMALLOC_RECLAIM:
		flags = SLAB_RECLAIM_ACCOUNT;
		break;
	case KMALLOC_CGROUP:
		// Memory cgroups do not exist: accounted requests share the
		// normal caches.
		kmalloc_caches[type][idx] = kmalloc_caches[KMALLOC_NORMAL][idx];
		return;
	case KMALLOC_DMA:
		flags = SLAB_CACHE_DMA;
		break;
	case KMALLOC_NO_OBJEXT:
		// An alias of the normal cache, so the KMALLOC_NORMAL entries must be filled first, as the
		// loop in create_kmalloc_caches does.
		kmalloc_caches[type][idx] = kmalloc_caches[KMALLOC_NORMAL][idx];
		return;
	default:
		flags = SLAB_NO_MERGE;
		break;
	}
	if (kmalloc_caches[type][idx])
		return;
	struct kmem_cache *s = static_cast<struct kmem_cache *>(kmem_cache_alloc(kmem_cache, GFP_NOWAIT | __GFP_ZERO));
	if (!s)
		panic("Out of memory when creating slab %s\n", kmalloc_info[idx].name[type]);
	create_boot_cache(s, kmalloc_info[idx].name[type], kmalloc_info[idx].size, flags | SLAB_KMALLOC, 0, 0);
	list_add(&s->list, &slab_caches);
	s->refcount = 1;
	kmalloc_caches[type][idx] = s;
}

void create_kmalloc_caches(void)
{
	for (int type = KMALLOC_NORMAL; type < NR_KMALLOC_TYPES; type++) {
		new_kmalloc_cache(2, (enum kmalloc_cache_type)type);
		for (int i = 6; i <= KMALLOC_SHIFT_HIGH; i++)
			new_kmalloc_cache(i, (enum kmalloc_cache_type)type);
	}
	slab_state = UP;
}

struct kmem_cache *kmalloc_slab(size_t size, gfp_t flags) { return kmalloc_cache_for(size, flags); }

gfp_t kmalloc_fix_flags(gfp_t flags)
{
	gfp_t invalid = flags & GFP_SLAB_BUG_MASK;
	flags &= ~invalid;
	pr_warn("Unexpected gfp: %#x. Fixing up to gfp: %#x. Fix your code!\n", invalid, flags);
	return flags;
}

void *___kmalloc_large_node(size_t size, gfp_t flags, int node)
{
	if (size > KMALLOC_MAX_SIZE)
		return nullptr;
	unsigned int order = get_order(size);
	if (flags & GFP_SLAB_BUG_MASK)
		flags = kmalloc_fix_flags(flags);
	// The compound flag lets the free path read the order back from the folio; the size is not
	// stored elsewhere.
	struct page *page = slab_alloc_pages(flags | __GFP_COMP, order);
	if (!page)
		return nullptr;
	{
		unsigned long f = arch_local_irq_save();
		nr_slab_unreclaimable_bytes += long(PAGE_SIZE) << order;
		arch_local_irq_restore(f);
	}
	void *p = slab_page_address(page);
	return p;
}

void *__kmalloc_large_noprof(size_t size, gfp_t flags) { return ___kmalloc_large_node(size, flags, -1); }
void *__kmalloc_large_node_noprof(size_t size, gfp_t flags, int node) { return ___kmalloc_large_node(size, flags, node); }

void free_large_kmalloc(struct folio *folio, void *object)
{
	unsigned int order = slab_folio_order(folio);
	// Reports the pointer once but still goes on to free the page.
	if (slab_warn_once(order == 0, "kfree of a single-page block\n"))
		pr_warn_once("object pointer: 0x%p\n", object);
	{
		unsigned long f = arch_local_irq_save();
		nr_slab_unreclaimable_bytes -= long(PAGE_SIZE) << order;
		arch_local_irq_restore(f);
	}
	slab_free_pages(reinterpret_cast<struct page *>(folio), order);
}

size_t __ksize(const void *object)
{
	if (object == ZERO_SIZE_PTR)
		return 0;
	struct slab *slab = virt_to_slab(object);
	if (slab) {
		struct kmem_cache *s = slab->slab_cache;
		// The usable length depends on what follows the object: object_size with red zones or
		// poison, inuse where tracking data or an outside free pointer may follow, and otherwise
		// the whole slot.
		if (s->flags & (SLAB_RED_ZONE | SLAB_POISON))
			return s->object_size;
		if (s->flags & (SLAB_DESTROY_BY_RCU | SLAB_STORE_USER))
			return s->inuse;
		return s->size;
	}
	struct folio *folio = slab_virt_to_folio(object);
	unsigned int order = slab_folio_order(folio);
	if (slab_warn(!order || (PAGE_SIZE << order) <= KMALLOC_MAX_CACHE_SIZE ||
			      slab_page_address(reinterpret_cast<struct page *>(folio)) != object,
		      "__ksize of %p: not a kmalloc block\n", object))
		return 0;
	return PAGE_SIZE << order;
}

size_t ksize(const void *object) { return ZERO_OR_NULL_PTR(object) ? 0 : __ksize(object); }

size_t kmalloc_size_roundup(size_t size)
{
	// 100 becomes 128 through the class table, and larger requests round up to a power-of-two run
	// of pages. 0 and sizes above KMALLOC_MAX_SIZE come back unchanged.
	if (size && size <= KMALLOC_MAX_CACHE_SIZE) {
		struct kmem_cache *s = kmalloc_slab(size, GFP_KERNEL);
		return s ? s->object_size : 0;
	}
	if (size && size <= KMALLOC_MAX_SIZE)
		return PAGE_SIZE << get_order(size);
	return size;
}

void *krealloc_noprof(const void *p, size_t new_size, gfp_t flags)
{
	if (!new_size) {
		kfree(p);
		return ZERO_SIZE_PTR;
	}
	size_t ks = ZERO_OR_NULL_PTR(p) ? 0 : __ksize(p);
	// Growing inside the block clears nothing between the old requested size and new_size. Those
	// bytes are zero only if the block was obtained, and resized each time, with __GFP_ZERO.
	if (new_size <= ks) {
		if (flags & __GFP_ZERO)
			memset(static_cast<char *>(const_cast<void *>(p)) + new_size, 0, ks - new_size);
		return const_cast<void *>(p);
	}
	void *n = __kmalloc_node_noprof(new_size, flags, -1);
	// On failure the old block is untouched and still belongs to the caller. ks is below new_size
	// here, so the copy fits.
	if (n && !ZERO_OR_NULL_PTR(p)) {
		memcpy(n, p, ks);
		kfree(p);
	}
	return n;
}

void kfree_sensitive(const void *p)
{
	if (!ZERO_OR_NULL_PTR(p)) {
		size_t ks = __ksize(p);
		// Volatile stores, so the compiler cannot drop writes to memory that is about to be freed.
		// The whole usable length is wiped, not just what was requested.
		volatile char *q = static_cast<volatile char *>(const_cast<void *>(p));
		for (size_t i = 0; i < ks; i++)
			q[i] = 0;
	}
	kfree(p);
}

bool kmem_cache_charge(void *, gfp_t) { return true; }

// ---- string and vector helpers ------------------------------------------------

void *kmemdup_noprof(const void *src, size_t len, gfp_t flags)
{
	void *p = __kmalloc_noprof(len, flags);
	// With len 0 the result is ZERO_SIZE_PTR, which must not be written to.
	if (p && len)
		memcpy(p, src, len);
	return p;
}

char *kmemdup_nul(const char *s, size_t len, gfp_t flags)
{
	if (!s)
		return nullptr;
	char *p = static_cast<char *>(__kmalloc_noprof(len + 1, flags));
	if (p) {
		memcpy(p, s, len);
		p[len] = '\0';
	}
	return p;
}

char *kstrdup(const char *s, gfp_t flags) { return s ? kmemdup_nul(s, strlen(s), flags) : nullptr; }
char *kstrndup(const char *s, size_t max, gfp_t flags) { return s ? kmemdup_nul(s, strnlen(s, max), flags) : nullptr; }

static bool is_kernel_rodata(const void *p)
{
#ifdef MORVA_HOSTED
	(void)p;
	return false;
#else
	return p >= static_cast<const void *>(__start_rodata) && p < static_cast<const void *>(__end_rodata);
#endif
}

const char *kstrdup_const(const char *s, gfp_t flags) { return is_kernel_rodata(s) ? s : kstrdup(s, flags); }
void kfree_const(const void *s)
{
	// Has to be the same test as in kstrdup_const: a string in read-only data was passed through
	// uncopied and was never allocated.
	if (!is_kernel_rodata(s))
		kfree(s);
}

// Physically contiguous when it is cheap, virtually contiguous otherwise;
// vmalloc may sleep, so callers that cannot get no fallback.
void *__kvmalloc_node_noprof(size_t size, gfp_t flags, int node)
{
	// vmalloc works in whole pages, so for a page or less it would be no help as a fallback.
	if (size <= PAGE_SIZE)
		return __kmalloc_node_noprof(size, flags, node);
	// The first attempt may fail quietly because vmalloc can take over, so the no-fail demand is
	// removed, and retries are limited unless the caller asked for them.
	gfp_t kflags = (flags | __GFP_NOWARN) & ~__GFP_NOFAIL;
	if (!(flags & __GFP_RETRY_MAYFAIL))
		kflags |= __GFP_NORETRY;
	void *p = size <= KMALLOC_MAX_SIZE ? __kmalloc_node_noprof(size, kflags, node) : nullptr;
	if (p || !(flags & __GFP_DIRECT_RECLAIM))
		return p;
	if (unlikely(size > 0x7fffffffu)) { // above INT_MAX
		WARN_ON_ONCE(!(flags & __GFP_NOWARN));
		return nullptr;
	}
	return __vmalloc_node_range_noprof(size, 1, VMALLOC_START, VMALLOC_END, flags, PAGE_KERNEL, VM_ALLOW_HUGE_VMAP,
					   node, __builtin_return_address(0));
}

void kvfree(const void *p)
{
	if (is_vmalloc_addr(p))
		vfree(p);
	else
		kfree(p);
}

KERNEL_END
