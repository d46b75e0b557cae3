// The slab allocator's entry points as the test programs link them: each
// wrapper asks the registered hooks whether the allocation fails, calls the
// allocator, and reports what it handed out or got back (slab_hooks.h).
#include "support/slab_hooks.h"
#include "morva/slab.h"
#include "morva/slab_types.h"
#include "../../mm/slab.h"

namespace k = kernel;

namespace morva_test {

namespace {

// Slots fill from index 0 and are never emptied. constinit rules out a dynamic initializer, which
// could run after another file's static constructor had registered and wipe its entry. Only the
// pointer is kept, so a registered set must outlive every later slab call.
constinit const slab_hooks *table[4] = {};

// The boot caches of cache and node records are the allocator's own.
bool tracked(struct k::kmem_cache *s) { return !s || (s != k::kmem_cache && s != k::kmem_cache_node); }

// Slot 0 is the first to be filled, so it alone tells whether there are hooks at all.
bool hooked() { return __builtin_expect(table[0] != nullptr, 0); }

// Hooks are asked in slot order and the first refusal ends the search, so later ones do not see
// that request. A null s stands for a large kmalloc block and is put to the hooks too.
bool should_fail(struct k::kmem_cache *s, size_t size)
{
	if (!hooked() || !tracked(s))
		return false;
	for (auto h : table)
		if (h && h->should_fail && h->should_fail(s, size))
			return true;
	return false;
}

// The cache an object came from; none for a large kmalloc block.
struct k::kmem_cache *cache_of(const void *obj)
{
	struct k::slab *slab = k::virt_to_slab(obj);
	return slab ? slab->slab_cache : nullptr;
}

// Takes the cache from the object rather than from the caller, so kfree and the cache calls report
// alike. Null and the zero-size pointer have no slab to look up and are dropped first, which also
// keeps failed allocations out of the reports.
void note(const void *obj, bool alloc)
{
	if (!hooked() || ZERO_OR_NULL_PTR(obj))
		return;
	struct k::kmem_cache *s = cache_of(obj);
	if (!tracked(s))
		return;
	for (auto h : table)
		if (h && (alloc ? h->allocated : h->freed))
			(alloc ? h->allocated : h->freed)(s, obj);
}

// Hands obj back unchanged, null included, so that a wrapper can report and return in one
// expression.
void *allocated(void *obj)
{
	note(obj, true);
	return obj;
}

// The cache a kmalloc of size bytes takes its object from; none above the
// size classes.
struct k::kmem_cache *kmalloc_cache(size_t size, k::gfp_t flags)
{
	return size <= KMALLOC_MAX_CACHE_SIZE ? k::kmalloc_slab(size, flags) : nullptr;
}

bool kmalloc_should_fail(size_t size, k::gfp_t flags)
{
	// The order matters: a zero size is never refused, and without hooks the size-class lookup is
	// skipped.
	return size && hooked() && should_fail(kmalloc_cache(size, flags), size);
}

} // namespace

void register_slab_hooks(const slab_hooks *hooks)
{
	// Registering the same set again finds its own slot, so its hooks do not run twice: A, B, A
	// leaves A in slot 0 and B in slot 1. With four other sets present the table stays as it is.
	for (auto &h : table)
		if (!h || h == hooks) {
			h = hooks;
			return;
		}
}

} // namespace morva_test

using morva_test::allocated;
using morva_test::kmalloc_should_fail;
using morva_test::note;
using morva_test::should_fail;

// NAME is the entry point's own name, MANGLED its symbol (slab_hooks.syms).
#define SLAB_ENTRY(ret, name, mangled, params)              \
	ret real_##name params asm("__real_" mangled); \
	ret wrap_##name params asm("__wrap_" mangled)

// The linker's --wrap option sends undefined references to a symbol to __wrap_ plus its name, and
// __real_ plus the name to the allocator. The mangled string encodes the parameter types (j is
// unsigned int, here for gfp_t and size_t), so a changed signature needs a changed string.
SLAB_ENTRY(void *, kmem_cache_alloc, "_ZN6kernel16kmem_cache_allocEPNS_10kmem_cacheEj", (struct k::kmem_cache *, k::gfp_t));
SLAB_ENTRY(void *, kmem_cache_alloc_noprof, "_ZN6kernel23kmem_cache_alloc_noprofEPNS_10kmem_cacheEj",
	   (struct k::kmem_cache *, k::gfp_t));
SLAB_ENTRY(void *, kmem_cache_alloc_lru_noprof, "_ZN6kernel27kmem_cache_alloc_lru_noprofEPNS_10kmem_cacheEPNS_8list_lruEj",
	   (struct k::kmem_cache *, k::list_lru *, k::gfp_t));
SLAB_ENTRY(void *, kmem_cache_alloc_node_noprof, "_ZN6kernel28kmem_cache_alloc_node_noprofEPNS_10kmem_cacheEji",
	   (struct k::kmem_cache *, k::gfp_t, int));
SLAB_ENTRY(int, kmem_cache_alloc_bulk, "_ZN6kernel21kmem_cache_alloc_bulkEPNS_10kmem_cacheEjjPPv",
	   (struct k::kmem_cache *, k::gfp_t, size_t, void **));
SLAB_ENTRY(int, kmem_cache_alloc_bulk_noprof, "_ZN6kernel28kmem_cache_alloc_bulk_noprofEPNS_10kmem_cacheEjjPPv",
	   (struct k::kmem_cache *, k::gfp_t, size_t, void **));
SLAB_ENTRY(void *, __kmalloc_cache_noprof, "_ZN6kernel22__kmalloc_cache_noprofEPNS_10kmem_cacheEjj",
	   (struct k::kmem_cache *, k::gfp_t, size_t));
SLAB_ENTRY(void *, __kmalloc_cache_node_noprof, "_ZN6kernel27__kmalloc_cache_node_noprofEPNS_10kmem_cacheEjij",
	   (struct k::kmem_cache *, k::gfp_t, int, size_t));
SLAB_ENTRY(void *, __kmalloc_noprof, "_ZN6kernel16__kmalloc_noprofEjj", (size_t, k::gfp_t));
SLAB_ENTRY(void *, __kmalloc_node_noprof, "_ZN6kernel21__kmalloc_node_noprofEjji", (size_t, k::gfp_t, int));
SLAB_ENTRY(void *, __kmalloc_node_track_caller_noprof, "_ZN6kernel34__kmalloc_node_track_caller_noprofEjjim",
	   (size_t, k::gfp_t, int, unsigned long));
SLAB_ENTRY(void *, __kmalloc_large_noprof, "_ZN6kernel22__kmalloc_large_noprofEjj", (size_t, k::gfp_t));
SLAB_ENTRY(void *, __kmalloc_large_node_noprof, "_ZN6kernel27__kmalloc_large_node_noprofEjji", (size_t, k::gfp_t, int));
SLAB_ENTRY(void, kmem_cache_free, "_ZN6kernel15kmem_cache_freeEPNS_10kmem_cacheEPv", (struct k::kmem_cache *, void *));
SLAB_ENTRY(void, kmem_cache_free_bulk, "_ZN6kernel20kmem_cache_free_bulkEPNS_10kmem_cacheEjPPv",
	   (struct k::kmem_cache *, size_t, void **));
SLAB_ENTRY(void, kfree, "_ZN6kernel5kfreeEPKv", (const void *));

// ---- object caches ----------------------------------------------------------

void *wrap_kmem_cache_alloc(struct k::kmem_cache *s, k::gfp_t gfp)
{
	// A refusal returns null without entering the allocator. The test of s comes first because
	// object_size is read through it; a null s goes straight to the real function.
	return s && should_fail(s, s->object_size) ? nullptr : allocated(real_kmem_cache_alloc(s, gfp));
}
void *wrap_kmem_cache_alloc_noprof(struct k::kmem_cache *s, k::gfp_t gfp)
{
	return s && should_fail(s, s->object_size) ? nullptr : allocated(real_kmem_cache_alloc_noprof(s, gfp));
}
void *wrap_kmem_cache_alloc_lru_noprof(struct k::kmem_cache *s, k::list_lru *lru, k::gfp_t gfp)
{
	return s && should_fail(s, s->object_size) ? nullptr : allocated(real_kmem_cache_alloc_lru_noprof(s, lru, gfp));
}
void *wrap_kmem_cache_alloc_node_noprof(struct k::kmem_cache *s, k::gfp_t gfp, int node)
{
	return s && should_fail(s, s->object_size) ? nullptr : allocated(real_kmem_cache_alloc_node_noprof(s, gfp, node));
}
void *wrap___kmalloc_cache_noprof(struct k::kmem_cache *s, k::gfp_t gfp, size_t size)
{
	// The hooks get the size asked for here, not the cache's object size.
	return s && should_fail(s, size) ? nullptr : allocated(real___kmalloc_cache_noprof(s, gfp, size));
}
void *wrap___kmalloc_cache_node_noprof(struct k::kmem_cache *s, k::gfp_t gfp, int node, size_t size)
{
	return s && should_fail(s, size) ? nullptr : allocated(real___kmalloc_cache_node_noprof(s, gfp, node, size));
}

// All or nothing, as the allocator: the first refused object fails the lot.
template <typename Real> int bulk_alloc(Real real, struct k::kmem_cache *s, k::gfp_t gfp, size_t nr, void **p)
{
	// The hooks are asked once per object before anything is allocated, so a refusal leaves
	// nothing to undo: with nr 4 and a hook refusing its third request, the result is 0 and p is
	// untouched.
	if (s)
		for (size_t i = 0; i < nr; i++)
			if (should_fail(s, s->object_size))
				return 0;
	int got = real(s, gfp, nr, p);
	for (int i = 0; i < got; i++)
		note(p[i], true);
	return got;
}
int wrap_kmem_cache_alloc_bulk(struct k::kmem_cache *s, k::gfp_t gfp, size_t nr, void **p)
{
	return bulk_alloc(real_kmem_cache_alloc_bulk, s, gfp, nr, p);
}
int wrap_kmem_cache_alloc_bulk_noprof(struct k::kmem_cache *s, k::gfp_t gfp, size_t nr, void **p)
{
	return bulk_alloc(real_kmem_cache_alloc_bulk_noprof, s, gfp, nr, p);
}

void wrap_kmem_cache_free(struct k::kmem_cache *s, void *obj)
{
	// Reported before the free: afterwards the slab may be gone, or the object handed out again
	// and its new allocation reported ahead of this free.
	note(obj, false);
	real_kmem_cache_free(s, obj);
}
void wrap_kmem_cache_free_bulk(struct k::kmem_cache *s, size_t nr, void **p)
{
	// Each object is looked up by itself, so null entries are skipped.
	for (size_t i = 0; i < nr; i++)
		note(p[i], false);
	real_kmem_cache_free_bulk(s, nr, p);
}

// ---- kmalloc ----------------------------------------------------------------

void *wrap___kmalloc_noprof(size_t size, k::gfp_t flags)
{
	return kmalloc_should_fail(size, flags) ? nullptr : allocated(real___kmalloc_noprof(size, flags));
}
void *wrap___kmalloc_node_noprof(size_t size, k::gfp_t flags, int node)
{
	return kmalloc_should_fail(size, flags) ? nullptr : allocated(real___kmalloc_node_noprof(size, flags, node));
}
void *wrap___kmalloc_node_track_caller_noprof(size_t size, k::gfp_t flags, int node, unsigned long caller)
{
	return kmalloc_should_fail(size, flags) ? nullptr
						: allocated(real___kmalloc_node_track_caller_noprof(size, flags, node, caller));
}
void *wrap___kmalloc_large_noprof(size_t size, k::gfp_t flags)
{
	// A null cache marks the block as large, whatever its size.
	return should_fail(nullptr, size) ? nullptr : allocated(real___kmalloc_large_noprof(size, flags));
}
void *wrap___kmalloc_large_node_noprof(size_t size, k::gfp_t flags, int node)
{
	return should_fail(nullptr, size) ? nullptr : allocated(real___kmalloc_large_node_noprof(size, flags, node));
}
void wrap_kfree(const void *obj)
{
	// Null and zero-size pointers go unreported but still reach the real kfree.
	note(obj, false);
	real_kfree(obj);
}
