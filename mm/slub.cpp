// The slab allocator: caches of fixed-size objects carved out of page runs.
// Each CPU hands out objects of its active slab without locks; the slab's
// own free list and counters change under a per-slab bit lock, because the
// processor has no double-word compare-and-swap.
#include "morva/percpu.h"
#include "morva/slab.h"
#include "morva/atomic.h"
#include "morva/bitops.h"
#include "morva/bug.h"
#include "morva/compiler.h"
#include "morva/errno.h"
#include "morva/panic.h"
#include "morva/printk.h"
#include "morva/spinlock.h"
#include "morva/string.h"
#include "asm/irqflags.h"
#include "morva/mmzone.h"
#include "morva/page-flags.h"
#include "slab.h"

// Hands out and takes back fixed-size objects from slabs, page runs that carry a chain of free
// objects. Allocation pops this CPU's free list; when that is empty, ___slab_alloc refills it from
// the active slab, the CPU's partial slabs, the node's partial list and at last new pages. A free
// goes to the CPU's list if the slab is active there, else to the slab itself, which may then
// change lists or give its pages back. Objects on a CPU's list count as in use. kmem_cache_init
// has to run first, since cache and node records come from caches too.
static_assert(SLAB_MAX_OBJECT_SIZE == PAGE_SIZE << MAX_PAGE_ORDER);

KERNEL_BEGIN


constinit unsigned int zozu_min_order = 0;
// The largest order calc_slab_order searches; an object too big for it gets a slab of its own
// order.
constinit unsigned int zozu_max_order = 3;
// 0 means that calc_slab_order derives the number from the CPU count.
constinit unsigned int zozu_min_objects = 0;
constinit bool zozu_debug_enabled = false;
constinit unsigned long slab_nodes = 1;
// Source of the node records, its own included: the first record lives in this cache's first slab.
constinit struct kmem_cache *kmem_cache_node = nullptr;
constinit unsigned int zozu_nr_cpus = NR_CPUS;
constinit DEFINE_SPINLOCK(flush_lock);

#ifdef MORVA_HOSTED
using run_on_cpu_fn = void (*)(int cpu, void (*fn)(void *), void *arg);
constinit run_on_cpu_fn slab_run_on_cpu = nullptr;
#endif

CXX_BEGIN
namespace {

inline struct kmem_cache_cpu *this_cpu_rec(struct kmem_cache *s) { return per_cpu_ptr(s->cpu_slab, slab_cpu()); }
inline struct kmem_cache_node *get_node(struct kmem_cache *s) { return s->node[0]; }

inline void *get_freepointer(struct kmem_cache *s, void *object)
{
	return *reinterpret_cast<void *volatile *>(static_cast<char *>(object) + s->freepointer_offset);
}
inline void set_freepointer(struct kmem_cache *s, void *object, void *fp)
{
	*reinterpret_cast<void *volatile *>(static_cast<char *>(object) + s->freepointer_offset) = fp;
}

// The slab's flags word: PG_locked is the bit lock of its free list and
// counters, PG_workingset says it sits on its node's partial list. Remote
// frees take the bit lock without the list lock, so every change to the word
// is atomic.
inline void *slab_address(const struct slab *slab) { return slab_page_address(reinterpret_cast<const struct page *>(slab)); }
inline unsigned int slab_order(const struct slab *slab) { return slab_folio_order(reinterpret_cast<const struct folio *>(slab)); }

// Stores the new pair only if both words still hold what the caller read. On false nothing has
// changed, and the caller must read both again and recompute.
bool slab_try_update(struct slab *slab, void *old_fl, u32 old_c, void *new_fl, u32 new_c)
{
	for (;;) {
		// Waits with plain reads and tries the atomic operation when the bit looks free, so
		// waiting CPUs do not keep pulling the cache line from each other.
		while (test_bit(PG_locked, &slab->flags))
			barrier();
		if (!test_and_set_bit_lock(PG_locked, &slab->flags))
			break;
	}
	bool ok = false;
	if (slab->freelist == old_fl && slab->counters == old_c) {
		slab->freelist = new_fl;
		slab->counters = new_c;
		ok = true;
	}
	clear_bit_unlock(PG_locked, &slab->flags);
	return ok;
}

bool slab_try_update_irq(struct slab *slab, void *old_fl, u32 old_c, void *new_fl, u32 new_c)
{
	// An interrupt that freed into the same slab would spin forever on the bit held by the code it
	// interrupted. slab_try_update is called directly only where interrupts are already off.
	irq_guard g;
	return slab_try_update(slab, old_fl, old_c, new_fl, new_c);
}

void node_add_partial(struct kmem_cache_node *n, struct slab *slab, bool tail) __must_hold(n->list_lock)
{
	n->nr_partial++;
	if (tail)
		list_add_tail(&slab->slab_list, &n->partial);
	else
		list_add(&slab->slab_list, &n->partial);
	// Set and cleared together with list membership, so that __slab_free can tell whether an
	// emptied slab is there to be unlinked.
	set_bit(PG_workingset, &slab->flags);
}

void node_remove_partial(struct kmem_cache_node *n, struct slab *slab) __must_hold(n->list_lock)
{
	list_del(&slab->slab_list);
	clear_bit(PG_workingset, &slab->flags);
	n->nr_partial--;
}

inline bool slab_on_node_partial(const struct slab *slab) { return test_bit(PG_workingset, &slab->flags); }

void node_slabs_inc(struct kmem_cache *s, long objects)
{
	// Atomic counters, because slabs are counted in and out without list_lock.
	struct kmem_cache_node *n = get_node(s);
	atomic_long_inc(&n->nr_slabs);
	atomic_long_add(objects, &n->total_objects);
}

void node_slabs_dec(struct kmem_cache *s, long objects)
{
	struct kmem_cache_node *n = get_node(s);
	atomic_long_dec(&n->nr_slabs);
	atomic_long_sub(objects, &n->total_objects);
}

// Bytes in a slab of the given order.
constexpr unsigned long slab_bytes(unsigned int order) { return PAGE_SIZE << order; }

} // namespace
CXX_END

// ---- slab construction ----------------------------------------------------

static struct slab *allocate_slab(struct kmem_cache *s, gfp_t gfp, int node)
{
	u32 oo = s->order_objects;
	gfp_t flags = (gfp & GFP_RECLAIM_MASK) | s->alloc_gfp;
	gfp_t first = (flags | __GFP_NOWARN | __GFP_NORETRY) & ~__GFP_NOFAIL;
	// The preferred order is optional when a smaller one would do, so this attempt neither
	// reclaims memory nor touches reserves.
	if ((first & __GFP_DIRECT_RECLAIM) && oo_order(oo) > oo_order(s->min_order_objects))
		first = (first | __GFP_NOMEMALLOC) & ~(__GFP_DIRECT_RECLAIM | __GFP_KSWAPD_RECLAIM);
	struct page *page = slab_alloc_pages(first, oo_order(oo));
	if (!page) {
		// Falls back to the smallest order that holds an object, with the caller's own flags.
		// Slabs of one cache may therefore hold different numbers of objects, so the count must be
		// read from the slab's counters, not from the cache.
		oo = s->min_order_objects;
		page = slab_alloc_pages(flags, oo_order(oo));
		if (!page)
			return nullptr;
	}
	struct slab *slab = reinterpret_cast<struct slab *>(page);
	slab->page_type = PAGE_TYPE_SLAB;
	smp_wmb();
	slab->counters = slab_counters(0, oo_objects(oo), false);
	slab->obj_exts = 0;
	slab->slab_cache = s;
	clear_bit(PG_workingset, &slab->flags);

	// Objects of red-zoned caches start after their left red zone.
	char *start = static_cast<char *>(slab_address(slab)) + ((s->flags & SLAB_RED_ZONE) ? s->left_redzone : 0);
	unsigned int nr = oo_objects(oo);
	// Constructors run once for a new slab, not at each allocation. calculate_sizes puts the free
	// pointer of such caches behind the object, so the links written below leave the constructed
	// contents alone.
	for (unsigned int i = 0; i < nr; i++) {
		char *obj = start + (size_t)i * s->size;
		if (s->ctor)
			s->ctor(obj);
	}
	for (unsigned int i = 0; i < nr; i++) {
		char *obj = start + (size_t)i * s->size;
		// Chains the objects in address order; null ends the chain.
		set_freepointer(s, obj, i + 1 < nr ? obj + s->size : nullptr);
	}
	slab->freelist = start;
	return slab;
}

struct slab *new_slab(struct kmem_cache *s, gfp_t gfp, int node)
{
	if (gfp & GFP_SLAB_BUG_MASK)
		gfp = kmalloc_fix_flags(gfp);
	if (s->ctor && (gfp & __GFP_ZERO))
		slab_warn_once(1, "%s: constructor with __GFP_ZERO\n", s->name);
	return allocate_slab(s, gfp, node);
}

static void __free_slab(struct kmem_cache *s, struct slab *slab)
{
	unsigned int order = slab_order(slab);
	clear_bit(PG_workingset, &slab->flags);
	smp_wmb();
	slab->page_type = PAGE_TYPE_NONE;
	if (slab->obj_exts) {
		// The word holds flag bits beside the pointer, and kfree needs the bare address.
		kfree(reinterpret_cast<void *>(slab->obj_exts & ~OBJEXTS_FLAGS_MASK));
		slab->obj_exts = 0;
	}
	slab->slab_cache = nullptr;
	slab->slab_list.next = slab->slab_list.prev = nullptr; // the mapping word
	slab->freelist = nullptr;
	slab->counters = 0;
	slab_free_pages(reinterpret_cast<struct page *>(slab), order);
}

void free_slab(struct kmem_cache *s, struct slab *slab)
{
	// No grace periods exist yet: a type-safe cache keeps its objects valid
	// for a reader only while the slab lives, so these slabs are freed when
	// the cache is destroyed at the earliest (kept on the node lists).
	__free_slab(s, slab);
}

void discard_slab(struct kmem_cache *s, struct slab *slab)
{
	// Has to come first, because freeing the slab clears the counters that hold its object count.
	node_slabs_dec(s, slab_objects(slab->counters));
	free_slab(s, slab);
}

// ---- freeing ----------------------------------------------------------------

void __put_partials(struct kmem_cache *s, struct slab *partial)
{
	struct kmem_cache_node *n = get_node(s);
	struct slab *discard = nullptr;
	spin_guard_irqsave g(&n->list_lock);
	while (partial) {
		struct slab *slab = partial;
		// Read before the slab is relinked, since both branches overwrite its links.
		partial = slab->next;
		// Empty slabs are kept until the node has min_partial slabs, so that a cache whose use
		// hovers around a slab boundary does not give back and request pages over and over.
		if (!slab_inuse(slab->counters) && n->nr_partial >= s->min_partial) {
			slab->next = discard;
			discard = slab;
		} else {
			node_add_partial(n, slab, true);
		}
	}
	// The pages are given back without list_lock held, which keeps the time with interrupts off
	// short.
	g.unlock();
	while (discard) {
		struct slab *slab = discard;
		discard = slab->next;
		discard_slab(s, slab);
	}
}

void put_cpu_partial(struct kmem_cache *s, struct slab *slab, int drain)
{
	struct slab *to_drain = nullptr;
	{
		irq_guard g;
		struct kmem_cache_cpu *c = this_cpu_rec(s);
		struct slab *old = c->partial;
		// The slabs field of the head is the length of the whole list. At the limit the old list
		// goes to the node in one batch, and the new slab starts a list of length 1.
		if (old && drain && (unsigned int)old->slabs >= s->cpu_partial_slabs) {
			to_drain = old;
			old = nullptr;
		}
		slab->slabs = old ? old->slabs + 1 : 1;
		slab->next = old;
		c->partial = slab;
	}
	if (to_drain)
		__put_partials(s, to_drain);
}

void deactivate_slab(struct kmem_cache *s, struct slab *slab, void *freelist)
{
	struct kmem_cache_node *n = get_node(s);
	// Non-null when objects were freed to the slab itself while it was active. Such a slab is
	// queued at the tail, so others are picked before it.
	bool tail = READ_ONCE(slab->freelist) != nullptr;
	unsigned int count = 0;
	void *last = nullptr;
	for (void *p = freelist; p; p = get_freepointer(s, p)) {
		last = p;
		count++;
	}
	void *old_fl, *new_fl;
	u32 old_c, new_c;
	do {
		old_fl = READ_ONCE(slab->freelist);
		old_c = READ_ONCE(slab->counters);
		// The leftover objects were counted as in use when the CPU took them, and are given back
		// here: 32 in use with 10 left over becomes 22. The same update clears the frozen bit, so
		// list handling applies to the slab again.
		new_c = slab_counters(slab_inuse(old_c) - count, slab_objects(old_c), false);
		if (count) {
			// Leftovers go in front of the slab's own list. The link is rewritten on each retry,
			// because old_fl may have changed.
			set_freepointer(s, last, old_fl);
			new_fl = freelist;
		} else {
			new_fl = old_fl;
		}
	} while (!slab_try_update_irq(slab, old_fl, old_c, new_fl, new_c));

	// A slab without free objects goes on no list. The next free into it finds a null free list
	// and puts it on that CPU's partial list.
	if (!slab_inuse(new_c) && nr_partial_racy(n) >= s->min_partial) {
		discard_slab(s, slab);
	} else if (new_fl) {
		spin_guard_irqsave g(&n->list_lock);
		node_add_partial(n, slab, tail);
	}
}

static void __slab_free(struct kmem_cache *s, struct slab *slab, void *head, void *tail, int cnt)
{
	for (;;) {
		void *prior = READ_ONCE(slab->freelist);
		u32 counters = READ_ONCE(slab->counters);
		// Must be in place before the update makes head visible, and is redone on each retry with
		// the new prior.
		set_freepointer(s, tail, prior);
		bool was_frozen = slab_frozen(counters);
		u32 new_c = slab_counters(slab_inuse(counters) - cnt, slab_objects(counters), was_frozen);
		// None of these cases needs the list lock. A slab with a single object goes from full to
		// empty at once; as prior is null it takes this branch and joins the CPU's partial list.
		if (was_frozen || !prior || slab_inuse(new_c)) {
			// Only the slab's own words change; a full slab that gets
			// its first free object joins this CPU's partial list.
			if (!slab_try_update_irq(slab, prior, counters, head, new_c))
				continue;
			if (!was_frozen && !prior)
				put_cpu_partial(s, slab, 1);
			return;
		}
		// The slab empties: whether it leaves its node is decided under
		// the list lock.
		struct kmem_cache_node *n = get_node(s);
		spin_guard_irqsave g(&n->list_lock);
		// List membership cannot change while list_lock is held. An empty slab that is not on the
		// node list sits on a CPU's partial list or is on its way between lists, so its pages must
		// not be freed from here.
		bool on_node_partial = slab_on_node_partial(slab);
		// After a lost race the guard releases the lock and everything is decided afresh, since
		// the slab may no longer become empty.
		if (!slab_try_update_irq(slab, prior, counters, head, new_c))
			continue;
		if (!on_node_partial || n->nr_partial < s->min_partial)
			return;
		node_remove_partial(n, slab);
		g.unlock();
		discard_slab(s, slab);
		return;
	}
}

// The fast path: onto this CPU's free list when the objects belong to its
// active slab, else the slab's own list.
static __always_inline void do_slab_free(struct kmem_cache *s, struct slab *slab, void *head, void *tail, int cnt)
{
	for (;;) {
		struct kmem_cache_cpu *c = this_cpu_rec(s);
		// The tid moves on with each change to the record. Read before the list, it exposes an
		// interrupt that changed the list and put the same head back: the pointer would match, the
		// tid would not.
		unsigned long tid = READ_ONCE(c->tid);
		barrier();
		if (slab != READ_ONCE(c->slab)) {
			__slab_free(s, slab, head, tail, cnt);
			return;
		}
		void *fl = READ_ONCE(c->freelist);
		set_freepointer(s, tail, fl);
		unsigned long f = arch_local_irq_save();
		if (c->freelist == fl && c->tid == tid && c->slab == slab) {
			// The slab's counters stay as they are; deactivate_slab later counts what is left on
			// this list.
			c->freelist = head;
			c->tid = tid + 1;
			arch_local_irq_restore(f);
			return;
		}
		arch_local_irq_restore(f);
	}
}

// ---- allocation ---------------------------------------------------------------

static void *take_slab_freelist(struct slab *slab, bool *nonempty)
{
	void *fl;
	u32 c;
	// Takes the slab's whole list and counts all its objects as in use. If the list was empty, the
	// same update unfreezes the slab, so the next free into it sees a full, unfrozen slab and
	// queues it. Interrupts must be off.
	do {
		fl = READ_ONCE(slab->freelist);
		c = READ_ONCE(slab->counters);
	} while (!slab_try_update(slab, fl, c, nullptr, slab_counters(slab_objects(c), slab_objects(c), fl != nullptr)));
	*nonempty = fl != nullptr;
	return fl;
}

static struct slab *get_partial_node(struct kmem_cache *s, gfp_t gfp)
{
	struct kmem_cache_node *n = get_node(s);
	// An unlocked look that avoids the lock when there is probably nothing to take; the loop
	// checks again under the lock.
	if (!n || !nr_partial_racy(n))
		return nullptr;
	struct slab *found = nullptr;
	unsigned int moved = 0;
	spin_guard_irqsave g(&n->list_lock);
	while (!list_empty(&n->partial)) {
		struct slab *slab = list_first_entry(&n->partial, struct slab, slab_list);
		node_remove_partial(n, slab);
		if (!found) {
			// The first slab is for the caller, who still has to freeze it. A free that empties it
			// in the meantime leaves it alone, because it is no longer marked as on the node list.
			found = slab;
			if (!s->cpu_partial_slabs)
				break;
			continue;
		}
		// put_cpu_partial without draining; interrupts are already off.
		struct kmem_cache_cpu *c = this_cpu_rec(s);
		struct slab *old = c->partial;
		slab->slabs = old ? old->slabs + 1 : 1;
		slab->next = old;
		c->partial = slab;
		// Stops once more than half the CPU's limit has moved: with cpu_partial_slabs at 7, after
		// 4 extra slabs.
		if (++moved > s->cpu_partial_slabs / 2)
			break;
	}
	return found;
}

void *___slab_alloc(struct kmem_cache *s, gfp_t gfp, int node)
{
	struct kmem_cache_cpu *c;
	struct slab *slab;
	void *freelist;
	unsigned long flags;
	bool nonempty;

// The search starts over when an interrupt changed the active slab between the unlocked look and
// the point where interrupts went off.
reread:
	c = this_cpu_rec(s);
	slab = READ_ONCE(c->slab);
	if (slab) {
		flags = arch_local_irq_save();
		if (c->slab != slab) {
			arch_local_irq_restore(flags);
			goto reread;
		}
		freelist = c->freelist;
		if (freelist)
			goto load_freelist;
		// The CPU's list is used up, but objects may have been freed to the slab itself since it
		// was taken.
		freelist = take_slab_freelist(slab, &nonempty);
		if (!nonempty) {
			// Nothing was there. The slab is now unfrozen and full, so the CPU lets go of it
			// without putting it on a list.
			c->slab = nullptr;
			c->tid++;
			arch_local_irq_restore(flags);
		} else {
			goto load_freelist;
		}
	}

	while (READ_ONCE(c->partial)) {
		flags = arch_local_irq_save();
		if (c->slab) {
			arch_local_irq_restore(flags);
			goto reread;
		}
		if (!c->partial) {
			arch_local_irq_restore(flags);
			break;
		}
		// A slab gets on this list with at least one free object, and nothing allocates from it
		// there, so the result needs no test for null.
		slab = c->partial;
		c->partial = slab->next;
		c->slab = slab;
		freelist = take_slab_freelist(slab, &nonempty);
		goto load_freelist;
	}

	slab = get_partial_node(s, gfp);
	if (slab) {
		void *fl;
		u32 old_c;
		// The slab is off the node list but not yet frozen, and other CPUs may still free into it,
		// so its list has to be taken with a compare and retry.
		do {
			fl = READ_ONCE(slab->freelist);
			old_c = READ_ONCE(slab->counters);
		} while (!slab_try_update_irq(slab, fl, old_c, nullptr,
					      slab_counters(slab_objects(old_c), slab_objects(old_c), true)));
		freelist = fl;
		goto retry_load;
	}

	slab = new_slab(s, gfp, node);
	if (!slab) {
		if (!(gfp & __GFP_NOWARN))
			pr_warn("ZOZU: Unable to allocate memory on CPU %u (of node %d) on node %d, gfp=%#x\n",
				(unsigned)slab_cpu(), 0, node, gfp);
		return nullptr;
	}
	// No object of the new slab has been handed out, so no other CPU can free into it and plain
	// stores are enough.
	freelist = slab->freelist;
	slab->freelist = nullptr;
	slab->counters = slab_counters(slab_objects(slab->counters), slab_objects(slab->counters), true);
	node_slabs_inc(s, slab_objects(slab->counters));

// Interrupts were on during the search, so an interrupt may have installed an active slab of its
// own. That one is detached, deactivated with interrupts back on, and the check is repeated before
// the new slab goes in.
retry_load:
	for (;;) {
		flags = arch_local_irq_save();
		c = this_cpu_rec(s);
		if (!c->slab)
			break;
		struct slab *old = c->slab;
		void *old_fl = c->freelist;
		c->slab = nullptr;
		c->freelist = nullptr;
		c->tid++;
		arch_local_irq_restore(flags);
		deactivate_slab(s, old, old_fl);
	}
	c->slab = slab;

// Each path arrives with c->slab set and a non-null freelist. Its first object goes to the caller
// and the rest becomes the CPU's list.
load_freelist:
	// Interrupts are off here.
	c->freelist = get_freepointer(s, freelist);
	c->tid++;
	arch_local_irq_restore(flags);
	return freelist;
}

static __always_inline void *slab_alloc_node(struct kmem_cache *s, gfp_t gfp, int node, size_t orig_size)
{
	if (!s)
		return nullptr;
	void *object;
	for (;;) {
		struct kmem_cache_cpu *c = this_cpu_rec(s);
		unsigned long tid = READ_ONCE(c->tid);
		barrier();
		object = READ_ONCE(c->freelist);
		struct slab *slab = READ_ONCE(c->slab);
		if (!object || !slab) {
			object = ___slab_alloc(s, gfp, node);
			break;
		}
		// An interrupt may already have handed this object out, in which case the value read is
		// not a link; the tid check below then rejects it.
		void *next = get_freepointer(s, object);
		unsigned long f = arch_local_irq_save();
		if (c->freelist == object && c->tid == tid) {
			c->freelist = next;
			c->tid = tid + 1;
			arch_local_irq_restore(f);
			break;
		}
		arch_local_irq_restore(f);
	}
	if (!object)
		return nullptr;
	// Clears object_size bytes, whatever smaller size was requested, so krealloc can later grow a
	// zeroed block in place.
	if (gfp & __GFP_ZERO)
		memset(object, 0, s->object_size);
	return object;
}

void *kmem_cache_alloc_noprof(struct kmem_cache *s, gfp_t gfp) { return slab_alloc_node(s, gfp, -1, s ? s->object_size : 0); }
void *kmem_cache_alloc(struct kmem_cache *s, gfp_t gfp) { return kmem_cache_alloc_noprof(s, gfp); }
void *kmem_cache_alloc_lru_noprof(struct kmem_cache *s, struct list_lru *, gfp_t gfp)
{
	return kmem_cache_alloc_noprof(s, gfp);
}
void *kmem_cache_alloc_node_noprof(struct kmem_cache *s, gfp_t gfp, int node)
{
	return slab_alloc_node(s, gfp, node, s ? s->object_size : 0);
}
void *__kmalloc_cache_noprof(struct kmem_cache *s, gfp_t gfp, size_t size) { return slab_alloc_node(s, gfp, -1, size); }
void *__kmalloc_cache_node_noprof(struct kmem_cache *s, gfp_t gfp, int node, size_t size)
{
	return slab_alloc_node(s, gfp, node, size);
}

static __always_inline void slab_free(struct kmem_cache *s, struct slab *slab, void *object)
{
	do_slab_free(s, slab, object, object, 1);
}

void kmem_cache_free(struct kmem_cache *s, void *object)
{
	if (!s || !object)
		return;
	struct slab *slab = virt_to_slab(object);
	if (!slab) {
		pr_warn_once("%s: Object is not a Slab page!\n", "virt_to_cache");
		return;
	}
	if (slab->slab_cache != s) {
		pr_warn("%s: Wrong slab cache. %s but object is from %s\n", "cache_from_obj", s->name,
			slab->slab_cache->name);
		// The object goes back to the cache that owns its slab, as the position of the free
		// pointer is that cache's.
		s = slab->slab_cache;
	}
	slab_free(s, slab, object);
}

// The size-taking kmalloc entry points.
static __always_inline void *kmalloc_node_inline(size_t size, gfp_t flags, int node)
{
	if (!size)
		return ZERO_SIZE_PTR;
	// Larger blocks bypass the slabs; kfree recognises them later by their page not being a slab
	// page.
	if (size > KMALLOC_MAX_CACHE_SIZE)
		return ___kmalloc_large_node(size, flags, node);
	struct kmem_cache *s = kmalloc_cache_for(size, flags);
	return s ? slab_alloc_node(s, flags, node, size) : nullptr;
}
void *__kmalloc_node_noprof(size_t size, gfp_t flags, int node) { return kmalloc_node_inline(size, flags, node); }
void *__kmalloc_noprof(size_t size, gfp_t flags) { return kmalloc_node_inline(size, flags, -1); }
void *__kmalloc_node_track_caller_noprof(size_t size, gfp_t flags, int node, unsigned long)
{
	return kmalloc_node_inline(size, flags, node);
}

void kfree(const void *object)
{
	if (ZERO_OR_NULL_PTR(object))
		return;
	void *x = const_cast<void *>(object);
	struct slab *slab = virt_to_slab(x);
	if (!slab) {
		free_large_kmalloc(slab_virt_to_folio(x), x);
		return;
	}
	slab_free(slab->slab_cache, slab, x);
}


int kmem_cache_alloc_bulk_noprof(struct kmem_cache *s, gfp_t gfp, size_t nr, void **p)
{
	if (!nr || !s)
		return 0;
	// All or nothing: a failure frees the objects obtained so far and returns 0. Zeroing waits
	// until every object is there, so no clearing is wasted on a failed batch.
	for (size_t i = 0; i < nr; i++) {
		p[i] = slab_alloc_node(s, gfp & ~__GFP_ZERO, -1, s->object_size);
		if (!p[i]) {
			kmem_cache_free_bulk(s, i, p);
			return 0;
		}
	}
	if (gfp & __GFP_ZERO)
		for (size_t i = 0; i < nr; i++)
			memset(p[i], 0, s->object_size);
	return (int)nr;
}
int kmem_cache_alloc_bulk(struct kmem_cache *s, gfp_t gfp, size_t nr, void **p)
{
	return kmem_cache_alloc_bulk_noprof(s, gfp, nr, p);
}

void free_large_kmalloc(struct folio *folio, void *object);

void kmem_cache_free_bulk(struct kmem_cache *s, size_t nr, void **p)
{
	while (nr) {
		// Works from the end of the array and reorders it on the way, so the caller must not use
		// its contents afterwards.
		void *object = p[--nr];
		if (!object)
			continue;
		struct slab *slab = virt_to_slab(object);
		// With a null s the objects may come from different caches or be large kmalloc blocks.
		struct kmem_cache *cache = s;
		if (!slab) {
			if (!s)
				free_large_kmalloc(slab_virt_to_folio(object), object);
			else
				pr_warn_once("%s: Object is not a Slab page!\n", "virt_to_cache");
			continue;
		}
		if (!cache || cache != slab->slab_cache)
			cache = slab->slab_cache;
		// Gather the objects of the same slab into one detached list.
		set_freepointer(cache, object, nullptr);
		void *head = object, *tail = object;
		int cnt = 1, lookahead = 3;
		// A match is linked in front, and the last remaining entry fills its place. With p = {A1,
		// B1, A2} and A1, A2 in one slab: A2 is taken, B1 is passed over, A1 is linked, B1 moves
		// to p[0] and one entry remains. The third entry that does not match ends the search,
		// which bounds the work per slab.
		for (size_t i = nr; i-- > 0;) {
			void *o = p[i];
			if (o && virt_to_slab(o) == slab) {
				set_freepointer(cache, o, head);
				head = o;
				cnt++;
				p[i] = p[--nr];
				p[nr] = nullptr;
			} else if (!--lookahead) {
				break;
			}
		}
		do_slab_free(cache, slab, head, tail, cnt);
	}
}

// ---- flushing, shrinking and shutdown --------------------------------------

static void flush_cpu_slab_rec(struct kmem_cache *s, struct kmem_cache_cpu *c)
{
	struct slab *slab, *partial;
	void *fl;
	{
		// Slab, list and tid change together with interrupts off, so an allocation from an
		// interrupt sees the old state or an empty record. The longer work is then done on the
		// detached slab.
		irq_guard g;
		slab = c->slab;
		fl = c->freelist;
		c->slab = nullptr;
		c->freelist = nullptr;
		c->tid++;
	}
	if (slab)
		deactivate_slab(s, slab, fl);
	{
		irq_guard g;
		partial = c->partial;
		c->partial = nullptr;
	}
	if (partial)
		__put_partials(s, partial);
}

#ifdef MORVA_HOSTED
static void flush_cpu_slab(void *arg)
{
	struct kmem_cache *s = static_cast<struct kmem_cache *>(arg);
	flush_cpu_slab_rec(s, this_cpu_rec(s));
}
#endif

void flush_all_cpus_locked(struct kmem_cache *s)
{
	// Waits out a flush in progress.
	{
		spin_guard_irqsave g(&flush_lock);
	}
	// There is no flush workqueue yet: every CPU's record is flushed from
	// here, each on its own CPU where the platform lets us run there.
	for (unsigned int cpu = 0; cpu < zozu_nr_cpus; cpu++) {
		if (!cpumask_test_cpu(cpu, cpu_possible_mask))
			continue;
		struct kmem_cache_cpu *c = per_cpu_ptr(s->cpu_slab, cpu);
		// A record with neither an active nor a partial slab has nothing to give back.
		if (!READ_ONCE(c->slab) && !READ_ONCE(c->partial))
			continue;
#ifdef MORVA_HOSTED
		if (slab_run_on_cpu && (int)cpu != slab_cpu()) {
			// The callback looks up its record with this_cpu_rec, so it has to run on the CPU
			// being flushed.
			slab_run_on_cpu(cpu, flush_cpu_slab, s);
			continue;
		}
#endif
		flush_cpu_slab_rec(s, c);
	}
}

int __kmem_cache_do_shrink(struct kmem_cache *s)
{
	struct kmem_cache_node *n = get_node(s);
	struct list_head discard, promote[32];
	INIT_LIST_HEAD(&discard);
	for (auto &l : promote)
		INIT_LIST_HEAD(&l);
	{
		spin_guard_irqsave g(&n->list_lock);
		struct slab *slab, *t;
		list_for_each_entry_safe(slab, t, &n->partial, slab_list) {
			int free = (int)slab_objects(slab->counters) - (int)slab_inuse(slab->counters);
			// A slab must leave the partial list before its last object is taken, so finding a
			// full one means the list is corrupt.
			if (free <= 0)
				panic("ZOZU %s: full slab on the partial list\n", s->name);
			if (free == (int)slab_objects(slab->counters)) {
				list_move(&slab->slab_list, &discard);
				clear_bit(PG_workingset, &slab->flags);
				n->nr_partial--;
				// Counted out here already, so the loop after the lock calls free_slab;
				// discard_slab would subtract the slab twice.
				node_slabs_dec(s, slab_objects(slab->counters));
			} else if (free <= 32) {
				list_move(&slab->slab_list, &promote[free - 1]);
			}
		}
		// Each group is put at the head, from most to fewest free objects. Slabs with 1 free
		// object end up first and get_partial_node fills them first, while slabs with more than 32
		// free stay behind the sorted ones.
		for (int i = 31; i >= 0; i--)
			list_splice(&promote[i], &n->partial);
	}
	struct slab *slab, *t;
	list_for_each_entry_safe(slab, t, &discard, slab_list) free_slab(s, slab);
	return atomic_long_read(&n->nr_slabs) ? 1 : 0;
}

int __kmem_cache_shrink(struct kmem_cache *s)
{
	flush_all_cpus_locked(s);
	return __kmem_cache_do_shrink(s);
}

int __kmem_cache_shutdown(struct kmem_cache *s)
{
	// Slabs held by CPUs must reach the node list first; otherwise empty ones among them would be
	// counted below as still in use.
	flush_all_cpus_locked(s);
	struct kmem_cache_node *n = get_node(s);
	struct list_head discard;
	INIT_LIST_HEAD(&discard);
	{
		spin_guard_irqsave g(&n->list_lock);
		struct slab *slab, *t;
		list_for_each_entry_safe(slab, t, &n->partial, slab_list) {
			if (!slab_inuse(slab->counters)) {
				node_remove_partial(n, slab);
				list_add(&slab->slab_list, &discard);
			} else {
				pr_err("ZOZU %s: Objects remaining on __kmem_cache_shutdown()\n", s->name);
			}
		}
	}
	struct slab *slab, *t;
	list_for_each_entry_safe(slab, t, &discard, slab_list) discard_slab(s, slab);
	// nr_slabs also catches full slabs, which are on no list.
	return (nr_partial_racy(n) || atomic_long_read(&n->nr_slabs)) ? 1 : 0;
}

void __kmem_cache_release(struct kmem_cache *s)
{
	// Also undoes a half-built cache for do_kmem_cache_create, so the node record may be missing.
	// It goes back to kmem_cache_node, which keeps its own record.
	struct kmem_cache_node *n = s->node[0];
	s->node[0] = nullptr;
	if (n && kmem_cache_node && s != kmem_cache_node)
		kmem_cache_free(kmem_cache_node, n);
	free_percpu(s->cpu_slab);
	s->cpu_slab = nullptr;
}

bool __kmem_cache_empty(struct kmem_cache *s)
{
	struct kmem_cache_node *n = s->node[0];
	return !n || (!nr_partial_racy(n) && !atomic_long_read(&n->nr_slabs));
}

unsigned long count_partial_free_approx(struct kmem_cache_node *n)
{
	unsigned long x = 0;
	spin_guard_irqsave g(&n->list_lock);
	struct slab *slab;
	if (n->nr_partial <= 10000) {
		list_for_each_entry(slab, &n->partial, slab_list)
			x += slab_objects(slab->counters) - slab_inuse(slab->counters);
		return x;
	}
	// Long lists are sampled, 5000 slabs from each end, because shrinking sorts them by free
	// count. With more than 10000 slabs on the list the two samples cannot overlap.
	unsigned long scanned = 0;
	list_for_each_entry(slab, &n->partial, slab_list) {
		x += slab_objects(slab->counters) - slab_inuse(slab->counters);
		if (++scanned == 5000)
			break;
	}
	list_for_each_entry_reverse(slab, &n->partial, slab_list) {
		x += slab_objects(slab->counters) - slab_inuse(slab->counters);
		if (++scanned == 10000)
			break;
	}
	// Scales the sample to the whole list, splitting the quotient to keep the products small. With
	// 25000 free in 10000 sampled slabs and 20000 on the list: 2 * 20000 + 5000 * 20000 / 10000 =
	// 50000. The result is capped at the node's total.
	x = (x / scanned) * n->nr_partial + (x % scanned) * n->nr_partial / scanned;
	unsigned long total = atomic_long_read(&n->total_objects);
	return x < total ? x : total;
}

// ---- cache sizing --------------------------------------------------------------

static struct reciprocal_value_slab reciprocal_value_of(u32 d)
{
	struct reciprocal_value_slab r;
	// Prepares division by d as one multiplication and two shifts. The full multiplier is 2 to the
	// 32nd plus m; the top bit does not fit in m, and object_index makes up for it with its (a -
	// t) term.
	int l = fls(d - 1);
	u64 m = ((1ull << 32) * ((1ull << l) - d)) / d + 1;
	r.m = (u32)m;
	r.sh1 = l > 1 ? 1 : (u8)l;
	r.sh2 = l > 1 ? (u8)(l - 1) : 0;
	return r;
}

unsigned int object_index(struct kmem_cache *s, struct slab *slab, const void *obj)
{
	// Byte offset divided by the slot size. For 24-byte slots m is 1431655766, sh1 is 1 and sh2 is
	// 4: offset 72 gives t = 24, then (24 + 24) >> 4 = 3. A left red zone is part of the slot and
	// does not change the index.
	u32 a = (u32)(static_cast<const char *>(obj) - static_cast<const char *>(slab_address(slab)));
	u32 t = (u32)(((u64)a * s->reciprocal_size.m) >> 32);
	return (t + ((a - t) >> s->reciprocal_size.sh1)) >> s->reciprocal_size.sh2;
}

unsigned int metadata_offset(struct kmem_cache *s)
{
	// Tracking data starts behind the free pointer when that has its own 4 bytes after the object,
	// else right at inuse.
	return s->inuse + (s->freepointer_offset == s->inuse ? 4 : 0);
}

bool pointer_in_slab(struct kmem_cache *s, struct slab *slab, const void *p)
{
	// Null is accepted because it ends a free list.
	if (!p)
		return true;
	const char *base = static_cast<const char *>(slab_address(slab));
	const char *q = static_cast<const char *>(p);
	// Steps back over the left red zone, so that valid object addresses become exact multiples of
	// the slot size from the base.
	if (s->flags & SLAB_RED_ZONE)
		q -= s->left_redzone;
	if (q < base || q >= base + (size_t)slab_objects(slab->counters) * s->size)
		return false;
	return (size_t)(q - base) % s->size == 0;
}

static unsigned int nr_present_cpus()
{
	return zozu_nr_cpus;
}

int calc_slab_order(unsigned int size)
{
	unsigned int min_objects = zozu_min_objects;
	if (!min_objects) {
		unsigned int n = nr_present_cpus();
		// More CPUs ask for more objects per slab, so that they visit the node list less often: 4
		// CPUs give 4 * (3 + 1) = 16.
		min_objects = 4 * (fls(n) + 1);
	}
	unsigned int max_objects = slab_bytes(zozu_max_order) / size;
	if (max_objects < 1)
		max_objects = 1;
	if (min_objects > max_objects)
		min_objects = max_objects;
	// min_objects * size is at most one slab of the largest order.
	unsigned int min_order = get_order((unsigned long)min_objects * size);
	if (min_order < zozu_min_order)
		min_order = zozu_min_order;
	if (slab_bytes(min_order) / size > SLAB_MAX_OBJECTS)
		return get_order((unsigned long)size * SLAB_MAX_OBJECTS) - 1;
	// Accepts at first a waste of 1/16 of the slab, then 1/8, 1/4 and 1/2, trying small orders
	// first in each round. With 4 KiB pages, 1500-byte slots at order 3 leave 32768 % 1500 = 1268
	// bytes, below the 2048 allowed in the first round.
	for (unsigned int fraction = 16; fraction > 1; fraction /= 2)
		for (unsigned int order = min_order; order <= zozu_max_order; order++) {
			unsigned long slab_size = slab_bytes(order);
			if (slab_size % size <= slab_size / fraction)
				return (int)order;
		}
	// Reached by slots larger than a slab of the largest searched order: they get the smallest
	// order that holds one of them.
	int order = get_order(size);
	return order <= MAX_PAGE_ORDER ? order : -EINVAL;
}

static bool calculate_sizes(struct kmem_cache_args *args, struct kmem_cache *s)
{
	// Within these bounds none of the sums below can wrap.
	if (!s->object_size || s->object_size > SLAB_MAX_OBJECT_SIZE || s->align > SLAB_MAX_OBJECT_SIZE)
		return false;
	unsigned int flags = s->flags;
	unsigned int size = (s->object_size + 3) & ~3u;
	if ((flags & SLAB_POISON) && !(flags & SLAB_DESTROY_BY_RCU) && !s->ctor)
		s->flags |= SLAB_OBJECT_POISON;
	else
		s->flags &= ~SLAB_OBJECT_POISON;
	// A size that is a multiple of 4 has no padding to show an overrun, so a word is added;
	// otherwise the padding serves.
	if ((flags & SLAB_RED_ZONE) && size == s->object_size)
		size += 4;
	s->inuse = size;
	bool orig_size_cache = zozu_debug_enabled && (flags & SLAB_KMALLOC) && (flags & SLAB_STORE_USER);
	// In these caches the object's bytes must stay intact while it is free: late readers, the
	// poison pattern or constructed contents depend on them. The free pointer therefore gets 4
	// bytes of its own behind the object.
	if (((flags & SLAB_DESTROY_BY_RCU) && !args->use_freeptr_offset) || (flags & SLAB_POISON) || s->ctor ||
	    ((flags & SLAB_RED_ZONE) && (s->object_size < 4 || orig_size_cache))) {
		s->freepointer_offset = size;
		size += 4;
	} else if ((flags & SLAB_DESTROY_BY_RCU) && args->use_freeptr_offset) {
		s->freepointer_offset = args->freeptr_offset;
	} else {
		// The free pointer lies inside the free object, near its middle and away from its edges,
		// where small overruns land: 100 bytes put it at 48.
		s->freepointer_offset = (s->object_size / 2) & ~3u;
	}
	if (flags & SLAB_STORE_USER) {
		size += 40;
		if (flags & SLAB_KMALLOC)
			size += 4;
	}
	s->left_redzone = 0;
	if (flags & SLAB_RED_ZONE) {
		size += 4;
		// Rounded up to a multiple of align, so the object behind the zone stays aligned: with
		// align 8 the zone is 8 bytes.
		s->left_redzone = (4 + s->align - 1) / s->align * s->align;
		size += s->left_redzone;
	}
	// Division works for alignments that are not powers of two. With align 8, a plain 100-byte
	// object takes 104 bytes; with SLAB_RED_ZONE it is 100 + 4 + 4 + 8 = 116, rounded to 120.
	size = (size + s->align - 1) / s->align * s->align;
	s->size = size;
	s->reciprocal_size = reciprocal_value_of(size);
	int order = calc_slab_order(size);
	if (order < 0)
		return false;
	s->alloc_gfp = __GFP_COMP;
	if (flags & SLAB_CACHE_DMA)
		s->alloc_gfp |= GFP_DMA;
	if (flags & SLAB_CACHE_DMA32)
		s->alloc_gfp |= GFP_DMA32;
	if (flags & SLAB_RECLAIM_ACCOUNT)
		s->alloc_gfp |= __GFP_RECLAIMABLE;
	s->order_objects = oo_make((unsigned int)order, slab_bytes(order) / size);
	unsigned int g = get_order(size);
	// The fallback for allocate_slab. With 4 KiB pages and 1500-byte slots the preferred slab is
	// order 3 with 21 objects and the fallback order 0 with 2.
	s->min_order_objects = oo_make(g, slab_bytes(g) / size);
	// do_kmem_cache_create divides by this count, so it must not be 0.
	return oo_objects(s->order_objects) != 0;
}

// Before the record is published: no lock is needed yet.
static void init_kmem_cache_node(struct kmem_cache_node *n) __no_thread_safety_analysis
{
	spin_lock_init(&n->list_lock);
	n->nr_partial = 0;
	INIT_LIST_HEAD(&n->partial);
	atomic_long_set(&n->nr_slabs, 0);
	atomic_long_set(&n->total_objects, 0);
	INIT_LIST_HEAD(&n->full);
}

// The first node record, carved by hand from the node-record cache itself.
static void early_kmem_cache_node_alloc(struct kmem_cache *s) __no_thread_safety_analysis
{
	if (s->object_size < sizeof(struct kmem_cache_node))
		panic("ZOZU: kmem_cache_node object too small\n");
	struct slab *slab = new_slab(s, GFP_NOWAIT, 0);
	if (!slab || !slab->freelist)
		panic("ZOZU: Unable to allocate a kmem_cache_node\n");
	struct kmem_cache_node *n = static_cast<struct kmem_cache_node *>(slab->freelist);
	// The link is stored inside the very object that becomes the node record, so it has to be read
	// before init_kmem_cache_node writes over it.
	slab->freelist = get_freepointer(s, n);
	slab->counters = slab_counters(1, slab_objects(slab->counters), false);
	// Must be set before node_slabs_inc, which finds the node through the cache.
	s->node[0] = n;
	init_kmem_cache_node(n);
	node_slabs_inc(s, slab_objects(slab->counters));
	node_add_partial(n, slab, false);
}

int do_kmem_cache_create(struct kmem_cache *s, const char *name, unsigned int size,
			 struct kmem_cache_args *args, unsigned int flags)
{
	s->name = name;
	s->size = s->object_size = size;
	s->flags = flags;
	s->align = args->align ? args->align : 8;
	s->ctor = args->ctor;
	if (!calculate_sizes(args, s))
		return -EINVAL;
	unsigned int lg = s->size ? (unsigned int)fls(s->size) - 1 : 0;
	unsigned long mp = lg / 2;
	// Half the base-2 logarithm of the slot size, kept within 5 to 10: 4096 bytes give 12 / 2 = 6,
	// and 256 bytes give 4, raised to 5.
	s->min_partial = mp < 5 ? 5 : mp > 10 ? 10 : mp;
	unsigned int sz = s->size;
	s->cpu_partial = (zozu_debug_enabled && (s->flags & SLAB_DEBUG_FLAGS)) ? 0
			 : sz >= 4096 ? 6 : sz >= 1024 ? 24 : sz >= 256 ? 52 : 120;
	unsigned int objs = oo_objects(s->order_objects);
	// Turns the object target into slabs, taking them as half full and rounding up: 52 objects
	// with 16 per slab give (104 + 15) / 16 = 7.
	s->cpu_partial_slabs = (2 * s->cpu_partial + objs - 1) / objs;
	// Holds for the first cache alone, the one for node records, because kmem_cache_init leaves
	// DOWN right after it.
	if (slab_state == DOWN) {
		early_kmem_cache_node_alloc(s);
	} else {
		struct kmem_cache_node *n =
			static_cast<struct kmem_cache_node *>(kmem_cache_alloc(kmem_cache_node, GFP_KERNEL));
		if (!n) {
			__kmem_cache_release(s);
			return -EINVAL;
		}
		init_kmem_cache_node(n);
		s->node[0] = n;
	}
	s->cpu_slab = (struct kmem_cache_cpu __percpu *)__alloc_percpu(sizeof(struct kmem_cache_cpu),
									2 * sizeof(void *));
	if (!s->cpu_slab) {
		__kmem_cache_release(s);
		return -ENOMEM;
	}
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		per_cpu_ptr(s->cpu_slab, cpu)->tid = cpu;
	return 0;
}

void get_slabinfo_counts(struct kmem_cache *s, unsigned long *active_objs, unsigned long *num_objs,
			 unsigned long *num_slabs)
{
	// Free objects are looked for on the node's partial list alone, so those held by CPUs are
	// reported as active.
	struct kmem_cache_node *n = s->node[0];
	if (!n) {
		*active_objs = *num_objs = *num_slabs = 0;
		return;
	}
	*num_objs = atomic_long_read(&n->total_objects);
	*num_slabs = atomic_long_read(&n->nr_slabs);
	*active_objs = *num_objs - count_partial_free_approx(n);
}

// ---- start-up ----------------------------------------------------------------

static constinit struct kmem_cache boot_kmem_cache = {};
// The first two caches start on static records, as there is no cache yet to allocate records from;
// bootstrap() replaces both.
static constinit struct kmem_cache boot_kmem_cache_node = {};

// Early boot, one CPU: the node lists are walked without their lock.
static struct kmem_cache *bootstrap(struct kmem_cache *static_cache) __no_thread_safety_analysis
{
	struct kmem_cache *s = static_cast<struct kmem_cache *>(kmem_cache_alloc(kmem_cache, GFP_NOWAIT | __GFP_ZERO));
	// The per-CPU records move with the pointer.
	memcpy(s, static_cache, kmem_cache->object_size);
	// The copy shares the per-CPU record, whose active slab is on no list. Flushing moves it to
	// the node list, where the loop below can reach it.
	flush_cpu_slab_rec(s, this_cpu_rec(s));
	struct kmem_cache_node *n = get_node(s);
	struct slab *p;
	// Slabs still name the static record as their owner; frees look the cache up there, so they
	// must point to the copy.
	list_for_each_entry(p, &n->partial, slab_list) p->slab_cache = s;
	list_for_each_entry(p, &n->full, slab_list) p->slab_cache = s;
	list_add(&s->list, &slab_caches);
	return s;
}

void create_boot_cache(struct kmem_cache *s, const char *name, unsigned int size, unsigned int flags,
		       unsigned int useroffset, unsigned int usersize);

void kmem_cache_init(void)
{
	// Makes a repeated call harmless to caches already in use.
	if (slab_state != DOWN)
		return;
	kmem_cache_node = &boot_kmem_cache_node;
	kmem_cache = &boot_kmem_cache;
	slab_nodes = 1;
	create_boot_cache(kmem_cache_node, "kmem_cache_node", sizeof(struct kmem_cache_node),
			  SLAB_HWCACHE_ALIGN | SLAB_NO_OBJ_EXT, 0, 0);
	// From here on, node records are allocated from kmem_cache_node, which the next call already
	// does.
	slab_state = PARTIAL;
	create_boot_cache(kmem_cache, "kmem_cache", sizeof(struct kmem_cache), SLAB_HWCACHE_ALIGN | SLAB_NO_OBJ_EXT,
			  0, 0);
	// The record cache moves first, so that the second record is allocated from its final copy.
	kmem_cache = bootstrap(&boot_kmem_cache);
	kmem_cache_node = bootstrap(&boot_kmem_cache_node);
	// Done before the classes are built, so that the table names just those classes
	// create_kmalloc_caches fills.
	setup_kmalloc_cache_index_table();
	create_kmalloc_caches();
	pr_info("ZOZU: HWalign=%d, Order=%u-%u, MinObjects=%u, CPUs=%u, Nodes=%u\n", 64, zozu_min_order,
		zozu_max_order, zozu_min_objects, zozu_nr_cpus, 1u);
}

void kmem_cache_init_late(void)
{
	// No workqueues yet: flushes run synchronously from the caller.
}

KERNEL_END
