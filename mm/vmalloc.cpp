// Kernel virtual memory: the vmap area allocator (free tree augmented with
// the largest free size below each node, busy and lazy sets), lazy freeing
// with batched purges, vmalloc/vfree/vmap and the kernel page-table walks
// behind them, vm_map_ram blocks and the per-CPU allocator's area sets.
#include "morva/vmalloc.h"
#include "morva/rbtree_augmented.h"
#include "morva/slab.h"
#include "morva/mm.h"
#include "morva/sched.h"
#include "morva/preempt.h"
#include "morva/printk.h"
#include "morva/panic.h"
#include "morva/bug.h"
#include "morva/guard.h"
#include "morva/mutex.h"
#include "morva/percpu.h"
#include "morva/cpumask.h"
#include "morva/workqueue.h"
#include "morva/xarray.h"
#include "morva/rculist.h"
#include "morva/rcupdate.h"
#include "morva/bitmap.h"
#include "morva/bitops.h"
#include "morva/ratelimit.h"
#include "morva/string.h"
#include "morva/log2.h"
#include "morva/math.h"
#include "morva/minmax.h"
#include "morva/err.h"
#include "asm/pgtable.h"
#include "asm/mmu.h"
#include "asm/tlbflush.h"
#include "asm/cacheflush.h"
#include "asm/barrier.h"
#include "internal.h"

// Hands out ranges of kernel virtual address space, maps pages into them and takes them back. A
// range is clipped out of one global free tree, recorded in a node's busy set while in use, and on
// release has its page-table entries cleared and is parked in the lazy set. Parked ranges become
// allocatable again only when a purge has flushed the TLB once for the whole batch and merged them
// into the free tree; an allocation that finds no room runs such a purge and tries again. vmalloc
// and vmap put a vm_struct on top of a range, while vm_map_ram cuts small requests from per-CPU
// blocks. Two locks order the work: vmap_purge_lock serialises purges and is taken before the
// spinlocks, and free_vmap_area_lock covers the free tree. vmalloc_init must run before ranges can
// be allocated; earlier users register on vmlist.
KERNEL_BEGIN

// The reclaim-behaviour bits every record allocation here keeps of the caller's flags.
constexpr gfp_t VMAP_RECLAIM_MASK = GFP_RECLAIM_MASK & ~(__GFP_HARDWALL | __GFP_THISNODE);
// Pins the computed mask, so a change to the allocation flags stops the build here instead of
// quietly altering which caller bits reach the record allocations.
static_assert(VMAP_RECLAIM_MASK == 0xbece0u);

constexpr unsigned long VA_TOP = 0xffffffffUL; // exclusive end of the free space
// Class i holds areas of i + 1 pages, so pool[0] is for single pages and pool[255] for 256 pages,
// which is 1 MiB with 4 KiB pages.
constexpr unsigned int MAX_VA_SIZE_PAGES = 256;  // size classes of the node pools

// False until the end of vmalloc_init. Until then alloc_vmap_area answers -EBUSY, lookups find
// nothing, and the early registration functions are allowed; afterwards those two hit a BUG.
bool vmap_initialized;
static struct kmem_cache *vmap_area_cachep;

// Guards the free tree, its list and the subtree_max_size values together. It is a spinlock, so
// allocations made under it must not sleep.
static DEFINE_SPINLOCK(free_vmap_area_lock);
static struct rb_root free_vmap_area_root __guarded_by(free_vmap_area_lock);
// The same records as the free tree, in address order. It gives the neighbours of an area
// directly, which merging and the backward walk in pvm_determine_end_from_reverse depend on.
static LIST_HEAD(free_vmap_area_list);

// Pages parked in the lazy sets: free_vmap_area_noflush adds an area's pages and purge_vmap_node
// subtracts them. lazy_max_pages is the level at which a purge is asked for.
static atomic_long_t vmap_lazy_nr;
// Held for a whole purge. The purge_list, nr_purged and skip_populate fields of a node have no
// lock of their own and rely on it.
static DEFINE_MUTEX(vmap_purge_lock);
// Counts pages that __vmalloc_area_node allocated. Pages handed over through vmap are not
// included, and vfree leaves them out as well.
static atomic_long_t nr_vmalloc_pages;

// Areas registered before vmalloc_init, sorted by address.
struct vm_struct *vmlist;

// One set of areas kept twice, as a tree for lookup by address and as a list in address order.
// Both change together under lock.
struct rb_list {
	struct rb_root root;
	struct list_head head;
	spinlock_t lock;
};

struct vmap_pool {
	struct list_head head;
	unsigned long len;
};

// Address space bookkeeping for one share of the addresses: areas in use, areas waiting for a
// flush, and size-sorted pools of flushed ones. An area is in one of these sets at a time, since
// it has just one list link.
struct vmap_node {
	struct vmap_pool pool[MAX_VA_SIZE_PAGES];
	spinlock_t pool_lock;
	// Set during a full decay so that purge_vmap_node doesn't refill the pools that were just
	// emptied.
	bool skip_populate;
	struct rb_list busy;
	struct rb_list lazy;
	struct list_head purge_list;
	struct work_struct purge_work;
	unsigned long nr_purged;
};

// One node on this system: every address belongs to it.
static constinit struct vmap_node single = {};
static struct vmap_node *vmap_nodes = &single;
// With one node each modulus by this count is 0, and the pooling branch of purge_vmap_node, which
// asks for more than one, is not taken.
static constexpr unsigned int nr_vmap_nodes = 1;
static constexpr unsigned long vmap_zone_size = 1;

// One spare record per CPU for the split in va_clip, which runs under a spinlock.
// preload_this_cpu_lock fills it beforehand and va_clip takes it out.
static DEFINE_PER_CPU(struct vmap_area *, ne_fit_preload_node);

// The image has no workqueues yet (its link allows no unresolved
// reference): there the work items are not queued, deferred frees wait and
// the lazy areas are purged by the next allocation that runs out of space.
// The hosted build queues them on its system workqueue.
static void queue_system_work(struct work_struct *work)
{
#ifdef MORVA_HOSTED
	schedule_work(work);
#else
	(void)work;
#endif
}


// Stores node + 1 from bit 8 upwards, so node 0 becomes 0x100 and a flags word without an id stays
// distinguishable. The low eight bits remain free for flags such as VMAP_RAM. A bad node is
// reported and encoded as 0, no id.
static unsigned long encode_vn_id(unsigned int node)
{
	if (node < nr_vmap_nodes)
		return (unsigned long)(node + 1) << 8;
	WARN_ONCE(1, "Encode wrong node id (%u)\n", node);
	return 0;
}

static unsigned int decode_vn_id(unsigned long flags)
{
	// Reverses encode_vn_id: 0x100 gives 0. Flags without an id give 0 - 1, which is ~0u; that is
	// an expected case, so it raises no warning and is_vn_id_valid rejects it.
	unsigned int id = (unsigned int)(flags >> 8) - 1;
	WARN_ONCE(id != ~0u && id >= nr_vmap_nodes, "Decode wrong node id (%d)\n", (int)id);
	return id;
}

static bool is_vn_id_valid(unsigned int id) { return id < nr_vmap_nodes; }

static struct vmap_node *addr_to_node(unsigned long addr)
{
	return &vmap_nodes[(addr / vmap_zone_size) % nr_vmap_nodes];
}

// Rounds up, and a must be a power of two: va_align(0x1001, 0x1000) is 0x2000. Near the top of the
// address space the sum wraps to a small value, which is_within_this_va detects by comparing with
// vstart.
constexpr unsigned long va_align(unsigned long x, unsigned long a) { return (x + a - 1) & ~(a - 1); }

static unsigned long va_size(const struct vmap_area *va) { return va->va_end - va->va_start; }

bool is_vmalloc_addr(const void *x)
{
	unsigned long addr = (unsigned long)x;
	return addr >= VMALLOC_START && addr < VMALLOC_END;
}

bool is_vmalloc_or_module_addr(const void *x)
{
	unsigned long addr = (unsigned long)x;
	if (addr >= MODULES_VADDR && addr < MODULES_END)
		return true;
	return is_vmalloc_addr(x);
}

unsigned long vmalloc_nr_pages(void) { return (unsigned long)atomic_long_read(&nr_vmalloc_pages); }

// ---------------------------------------------------------------------------
// The augmented free tree.

static unsigned long get_subtree_max_size(const struct rb_node *node)
{
	return node ? rb_entry(node, struct vmap_area, rb_node)->subtree_max_size : 0;
}

static unsigned long compute_subtree_max_size(const struct vmap_area *va)
{
	// The largest free size among the area itself and everything below it, using the children's
	// stored values. With an own size of 0x3000, 0x8000 on the left and 0x5000 on the right, the
	// result is 0x8000. The children must be up to date first.
	unsigned long m = va_size(va);
	unsigned long l = get_subtree_max_size(va->rb_node.rb_left);
	unsigned long r = get_subtree_max_size(va->rb_node.rb_right);
	if (l > m)
		m = l;
	return r > m ? r : m;
}

static void augment_propagate(struct rb_node *rb, struct rb_node *stop)
{
	// Climbs from rb and rewrites each stored maximum until stop is reached or a value is already
	// right. An ancestor depends on this node only through that value, so nothing further up can
	// change either.
	while (rb != stop) {
		struct vmap_area *va = rb_entry(rb, struct vmap_area, rb_node);
		unsigned long m = compute_subtree_max_size(va);
		if (va->subtree_max_size == m)
			break;
		va->subtree_max_size = m;
		rb = rb_parent(&va->rb_node);
	}
}

static void augment_copy(struct rb_node *rb_old, struct rb_node *rb_new)
{
	// The new node takes over the old one's place and subtree, so the stored maximum carries over
	// as it is.
	rb_entry(rb_new, struct vmap_area, rb_node)->subtree_max_size =
		rb_entry(rb_old, struct vmap_area, rb_node)->subtree_max_size;
}

static void augment_rotate(struct rb_node *rb_old, struct rb_node *rb_new)
{
	struct vmap_area *o = rb_entry(rb_old, struct vmap_area, rb_node);
	struct vmap_area *n = rb_entry(rb_new, struct vmap_area, rb_node);
	// After the rotation the new node heads the same set of areas the old one did, so it inherits
	// the old maximum. The old node is recomputed second, from the children it has now; doing that
	// first would lose the value to inherit.
	n->subtree_max_size = o->subtree_max_size;
	o->subtree_max_size = compute_subtree_max_size(o);
}

static constexpr struct rb_augment_callbacks free_vmap_area_rb_augment_cb = {augment_propagate, augment_copy,
									     augment_rotate};

// Recomputes subtree_max_size from va towards the root, stopping where nothing changes.
static void augment_tree_propagate_from(struct vmap_area *va)
{
	augment_propagate(&va->rb_node, nullptr);
}

// Where va goes in root: the link to fill and its parent; null on overlap
// (reported). from: a node to start the descent at (the free tree's merge
// path restarts there), else the root.
static struct rb_node **find_va_links(struct vmap_area *va, struct rb_root *root, struct rb_node *from,
				      struct rb_node **parent)
{
	struct rb_node **link;
	// A non-null root starts the descent at the top; otherwise from must be a node already in the
	// tree, because the loop reads it at once.
	if (root) {
		link = &root->rb_node;
		// An empty tree has no parent. Callers recognise this by the null and use the list head as
		// position.
		if (!*link) {
			*parent = nullptr;
			return link;
		}
	} else {
		// Points at the local parameter just to enter the loop. The first comparison moves link to
		// a child field of that node, so the address of the local is not what gets returned.
		link = &from;
	}
	struct vmap_area *tmp = nullptr;
	do {
		tmp = rb_entry(*link, struct vmap_area, rb_node);
		// Ends are exclusive, so areas that merely touch don't overlap: one ending at 0x5000 goes
		// to the left of one starting at 0x5000.
		if (va->va_end <= tmp->va_start)
			link = &(*link)->rb_left;
		else if (va->va_start >= tmp->va_end)
			link = &(*link)->rb_right;
		else {
			pr_warn("vmalloc bug: 0x%lx-0x%lx overlaps with 0x%lx-0x%lx\n", va->va_start, va->va_end,
				tmp->va_start, tmp->va_end);
			return nullptr;
		}
	} while (*link);
	*parent = &tmp->rb_node;
	return link;
}

// The list position after which an area linked at (parent, link) goes.
static struct list_head *get_va_next_sibling(struct rb_node *parent, struct rb_node **link)
{
	if (!parent)
		return nullptr; // empty tree: the caller uses the list head
	struct list_head *list = &rb_entry(parent, struct vmap_area, rb_node)->list;
	// A right child comes directly after its parent in address order, so it goes before the
	// parent's successor. A left child comes directly before the parent, so the parent itself is
	// the position.
	return (&parent->rb_right == link) ? list->next : list;
}

static void __link_va(struct vmap_area *va, struct rb_root *root, struct rb_node *parent, struct rb_node **link,
		      struct list_head *head, bool augment)
{
	struct list_head *next = get_va_next_sibling(parent, link);
	if (!next)
		next = head;
	rb_link_node(&va->rb_node, parent, link);
	if (augment) {
		// Zero is no real size, so the augment_tree_propagate_from call that must follow the
		// insertion finds a difference at this node and goes on to correct the ancestors.
		va->subtree_max_size = 0;
		rb_insert_augmented(&va->rb_node, root, &free_vmap_area_rb_augment_cb);
	} else {
		rb_insert_color(&va->rb_node, root);
	}
	list_add_tail(&va->list, next); // before next, that is after the in-order predecessor
}

static void __unlink_va(struct vmap_area *va, struct rb_root *root, bool augment)
{
	// A cleared node means the area is in no tree. Erasing it again would corrupt the tree, so the
	// second removal is reported and ignored.
	if (WARN_ON_ONCE(RB_EMPTY_NODE(&va->rb_node)))
		return;
	if (augment)
		rb_erase_augmented(&va->rb_node, root, &free_vmap_area_rb_augment_cb);
	else
		rb_erase(&va->rb_node, root);
	// Both links are reset so the record can be recognised as detached: free_vmap_area_noflush
	// insists on an empty list link, and the check above on a cleared tree node.
	list_del_init(&va->list);
	RB_CLEAR_NODE(&va->rb_node);
}

// Busy or lazy insertion: overlaps leave the area out (warned).
static void insert_vmap_area(struct vmap_area *va, struct rb_root *root, struct list_head *head)
{
	struct rb_node *parent;
	struct rb_node **link = find_va_links(va, root, nullptr, &parent);
	if (link)
		__link_va(va, root, parent, link, head, false);
}

static void insert_vmap_area_augment(struct vmap_area *va, struct rb_node *from, struct rb_root *root,
				     struct list_head *head)
{
	struct rb_node *parent;
	// Starting at from saves the descent from the root. It holds for the piece va_clip splits off,
	// which lies directly before from in address order and therefore belongs in its left subtree.
	struct rb_node **link = from ? find_va_links(va, nullptr, from, &parent) : find_va_links(va, root, nullptr, &parent);
	if (link) {
		__link_va(va, root, parent, link, head, true);
		augment_tree_propagate_from(va);
	}
}

// Returns va to a free tree, merging with its neighbours; the surviving
// record, or null when va overlapped (and was dropped).
static struct vmap_area *__merge_or_add_vmap_area(struct vmap_area *va, struct rb_root *root,
						  struct list_head *head, bool augment)
{
	struct rb_node *parent;
	// Position is looked up before any merging. An overlap yields null here, and va is then
	// neither linked nor freed.
	struct rb_node **link = find_va_links(va, root, nullptr, &parent);
	if (!link)
		return nullptr;
	struct list_head *next = get_va_next_sibling(parent, link);
	if (!next)
		next = head;
	bool merged = false;
	// The list head is not an area, so there is no following neighbour when next is the head.
	if (next != head) {
		struct vmap_area *sibling = list_entry(next, struct vmap_area, list);
		// Merging forwards lowers the neighbour's start: returning [0x3000, 0x5000) before
		// [0x5000, 0x9000) leaves [0x3000, 0x9000). The neighbour keeps its place in the tree,
		// because nothing lies between its old and new start.
		if (sibling->va_start == va->va_end) {
			sibling->va_start = va->va_start;
			kmem_cache_free(vmap_area_cachep, va);
			va = sibling;
			merged = true;
		}
	}
	// va itself is not on the list yet, so next->prev is the area before it, also when the step
	// above has just merged va into next.
	if (next->prev != head) {
		struct vmap_area *sibling = list_entry(next->prev, struct vmap_area, list);
		if (sibling->va_end == va->va_start) {
			// After a forward merge va is the following neighbour, which is still linked. It has
			// to leave the tree before its record is freed and its range passes to the preceding
			// area.
			if (merged)
				__unlink_va(va, root, augment);
			sibling->va_end = va->va_end;
			kmem_cache_free(vmap_area_cachep, va);
			va = sibling;
			merged = true;
		}
	}
	// parent and link are still correct here, since no merge means the tree has not been touched.
	// With augment set, the caller must then propagate from the returned record.
	if (!merged)
		__link_va(va, root, parent, link, head, augment);
	return va;
}

static struct vmap_area *merge_or_add_vmap_area_augment(struct vmap_area *va, struct rb_root *root,
							struct list_head *head)
{
	// From here on only the returned pointer may be used: after a merge the record passed in has
	// been freed. Propagation starts at the survivor, whose size has grown.
	va = __merge_or_add_vmap_area(va, root, head, true);
	if (va)
		augment_tree_propagate_from(va);
	return va;
}

// Whether an allocation of size at align fits in va above vstart.
static bool is_within_this_va(const struct vmap_area *va, unsigned long size, unsigned long align,
			      unsigned long vstart)
{
	unsigned long nva_start;
	if (va->va_start > vstart)
		nva_start = va_align(va->va_start, align);
	else
		nva_start = va_align(vstart, align);
	// Catches wrapping twice over: the end passing the top of the address space, and the rounding
	// in va_align falling back below vstart. The end limit of the request is not looked at here;
	// va_alloc does that.
	if (nva_start + size < nva_start || nva_start < vstart)
		return false;
	return nva_start + size <= va->va_end;
}

// The lowest free area that fits [size, align) at or above vstart.
static struct vmap_area *find_vmap_lowest_match(struct rb_root *root, unsigned long size, unsigned long align,
						unsigned long vstart, bool adjust_search_size)
{
	// With the extra align - 1 an area of this length holds an aligned block wherever it starts:
	// for a size and alignment of 0x4000 the search asks for 0x7fff. Without the adjustment the
	// bare size is the filter, and is_within_this_va decides about the alignment.
	unsigned long length = adjust_search_size ? size + align - 1 : size;
	struct rb_node *node = root->rb_node;
	while (node) {
		struct vmap_area *va = rb_entry(node, struct vmap_area, rb_node);
		// Left comes first because lower addresses are preferred. If vstart is at or beyond this
		// area's start, all areas to the left end at or below vstart and can't hold the request.
		if (get_subtree_max_size(node->rb_left) >= length && vstart < va->va_start) {
			node = node->rb_left;
		} else {
			if (is_within_this_va(va, size, align, vstart))
				return va;
			// The stored maximum tells whether a large enough area exists on the right before
			// going there, so subtrees without one are skipped whole.
			if (get_subtree_max_size(node->rb_right) >= length) {
				node = node->rb_right;
				continue;
			}
			// Climb: the first ancestor reached from its left side that fits or
			// whose right subtree may hold a fit.
			while ((node = rb_parent(node))) {
				va = rb_entry(node, struct vmap_area, rb_node);
				if (is_within_this_va(va, size, align, vstart))
					return va;
				if (get_subtree_max_size(node->rb_right) >= length && vstart <= va->va_start) {
					// Moves the lower bound just past this ancestor's start. Its left side has
					// been searched already, and the raised bound keeps the later climb from
					// entering the same right subtree again.
					vstart = va->va_start + 1;
					node = node->rb_right;
					break;
				}
			}
		}
	}
	return nullptr;
}

// How a request lies in a free area: nothing is not inside it, fl covers it completely, le starts
// where it starts, re ends where it ends, and ne leaves free space on both sides. Only ne turns
// one area into two.
enum class fit_type { nothing, fl, le, re, ne };

static fit_type classify_va_fit_type(const struct vmap_area *va, unsigned long nva_start, unsigned long size)
{
	if (nva_start < va->va_start || nva_start + size > va->va_end)
		return fit_type::nothing;
	// For a free area [0x1000, 0x9000) and a size of 0x2000, a start of 0x1000 is le, 0x7000 is re
	// and 0x3000 is ne. A size of 0x8000 at 0x1000 is fl.
	if (va->va_start == nva_start)
		return va->va_end == nva_start + size ? fit_type::fl : fit_type::le;
	if (va->va_end == nva_start + size)
		return fit_type::re;
	return fit_type::ne;
}

// Clips [nva_start, nva_start + size) out of the free area va: 0, or -1
// when it could not (warned).
static int va_clip(struct rb_root *root, struct list_head *head, struct vmap_area *va, unsigned long nva_start,
		   unsigned long size)
{
	struct vmap_area *lva = nullptr;
	switch (classify_va_fit_type(va, nva_start, size)) {
	case fit_type::nothing:
		WARN_ON_ONCE(1);
		return -1;
	case fit_type::fl:
		// The augmented erase corrects the ancestors itself. The record is then freed, so this
		// case returns instead of reaching the propagation below.
		__unlink_va(va, root, true);
		kmem_cache_free(vmap_area_cachep, va);
		return 0;
	case fit_type::le:
		va->va_start += size;
		break;
	case fit_type::re:
		va->va_end = nva_start;
		break;
	case fit_type::ne:
		// The swap empties this CPU's slot, so the spare can't be used twice. The caller holds
		// free_vmap_area_lock, which keeps the task on this CPU.
		lva = __this_cpu_xchg(ne_fit_preload_node, nullptr);
		if (!lva) {
			// Without a spare the record must come from an allocation that doesn't sleep, as the
			// spinlock is held. pcpu_get_vm_areas doesn't preload, so its splits can end up here.
			lva = static_cast<struct vmap_area *>(kmem_cache_alloc(vmap_area_cachep, GFP_NOWAIT));
			if (WARN_ON_ONCE(!lva))
				return -1;
		}
		// lva becomes the left remainder and va shrinks to the right one. Taking 0x2000 at 0x3000
		// from [0x1000, 0x9000) leaves lva as [0x1000, 0x3000) and va as [0x5000, 0x9000).
		lva->va_start = va->va_start;
		lva->va_end = nva_start;
		va->va_start = nva_start + size;
		break;
	}
	// The shrunk size of va is spread upwards before lva is inserted. The bounds of va must be
	// final by then, or find_va_links would see lva as overlapping it.
	augment_tree_propagate_from(va);
	if (lva)
		insert_vmap_area_augment(lva, &va->rb_node, root, head);
	return 0;
}

// The start of the lowest fit in [vstart, vend), clipped out of the free
// space; vend when there is none.
static unsigned long va_alloc(struct vmap_area *va, struct rb_root *root, struct list_head *head,
			      unsigned long size, unsigned long align, unsigned long vstart, unsigned long vend)
{
	// Repeats the start computed in is_within_this_va, so the block lands where the search found
	// that it fits.
	unsigned long nva_start = va->va_start > vstart ? va_align(va->va_start, align) : va_align(vstart, align);
	// The search ignored vend. As it returns the lowest fit, one that passes vend means no other
	// fits either. vend can serve as the failure value because a valid start of a non-empty block
	// lies below it.
	if (nva_start + size > vend)
		return vend;
	if (va_clip(root, head, va, nva_start, size))
		return vend;
	return nva_start;
}

static unsigned long __alloc_vmap_area(struct rb_root *root, struct list_head *head, unsigned long size,
				       unsigned long align, unsigned long vstart, unsigned long vend)
	__must_hold(free_vmap_area_lock)
{
	// Widening the search is pointless up to page alignment, and it would be harmful when the
	// request fills its whole range: such a block fits exactly or not at all, and asking for align
	// - 1 more would reject the only candidate.
	bool adjust_search_size = !(align <= PAGE_SIZE || size == vend - vstart);
	struct vmap_area *va = find_vmap_lowest_match(root, size, align, vstart, adjust_search_size);
	if (!va)
		return vend;
	return va_alloc(va, root, head, size, align, vstart, vend);
}

static void preload_this_cpu_lock(spinlock_t *lock, gfp_t gfp_mask, int node) __acquires(lock)
{
	struct vmap_area *va = nullptr;
	// The allocation is made before the lock is taken, as gfp_mask may allow sleeping. A failure
	// is tolerated here, since most clips need no extra record and va_clip can still try on its
	// own.
	if (!this_cpu_read(ne_fit_preload_node))
		va = static_cast<struct vmap_area *>(kmem_cache_alloc_node_noprof(vmap_area_cachep, gfp_mask, node));
	spin_lock(lock);
	// The slot may have been filled since it was read, or the task may have moved to another CPU.
	// A non-null result from the exchange means the slot was occupied, and the surplus record is
	// freed.
	if (va && __this_cpu_cmpxchg(ne_fit_preload_node, nullptr, va))
		kmem_cache_free(vmap_area_cachep, va);
}

static void reclaim_and_purge_vmap_areas(void);

struct vmap_area *alloc_vmap_area(unsigned long size, unsigned long align, unsigned long vstart, unsigned long vend,
				  int node, gfp_t gfp_mask, unsigned long va_flags, struct vm_struct *vm)
{
	// Rejects a size that is zero or no multiple of a page, and an alignment that is zero or no
	// power of two: 0x3000 & 0x2fff is 0x2000, so 0x3000 fails. The mask arithmetic in va_align
	// depends on this.
	if (!size || (size & ~PAGE_MASK) || !align || (align & (align - 1)))
		return ERR_PTR(-EINVAL);
	if (unlikely(!vmap_initialized))
		return ERR_PTR(-EBUSY);
	cond_resched();
	gfp_mask &= VMAP_RECLAIM_MASK;
	unsigned long vn_id = encode_vn_id(0);

	// The busy record is allocated ahead of the search, so a lack of memory is known before any
	// address range has been taken.
	struct vmap_area *va = static_cast<struct vmap_area *>(kmem_cache_alloc_node_noprof(vmap_area_cachep, gfp_mask, node));
	if (unlikely(!va))
		return ERR_PTR(-ENOMEM);

	bool purged = false;
	unsigned long addr;
	for (;;) {
		preload_this_cpu_lock(&free_vmap_area_lock, gfp_mask, node);
		addr = __alloc_vmap_area(&free_vmap_area_root, &free_vmap_area_list, size, align, vstart, vend);
		spin_unlock(&free_vmap_area_lock);
		if (addr != vend)
			break;
		// One purge per request. It may turn parked areas into free ones, so the search is
		// repeated; if that fails as well, the range is reported as exhausted.
		if (!purged) {
			reclaim_and_purge_vmap_areas();
			purged = true;
			continue;
		}
		// The purge notifier chain waits for the notifier service; nothing else can free space.
		static DEFINE_RATELIMIT_STATE(rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
		if (!(gfp_mask & __GFP_NOWARN) && __ratelimit(&rs))
			pr_warn("vmalloc_node_range for size %lu failed: Address range restricted to %#lx - %#lx\n", size,
				vstart, vend);
		kmem_cache_free(vmap_area_cachep, va);
		return ERR_PTR(-EBUSY);
	}

	// The range has left the free tree and is in no other set yet, so nobody else can reach it and
	// the fields are filled in without a lock.
	va->va_start = addr;
	va->va_end = addr + size;
	va->vm = nullptr;
	va->flags = va_flags | vn_id;
	if (vm) {
		vm->addr = (void *)addr;
		// This size includes the guard page when __get_vm_area_node added one.
		vm->size = size;
		va->vm = vm;
	}
	struct vmap_node *vn = addr_to_node(addr);
	{
		// From this insertion on the area can be found by address, so the fields above must be
		// complete before it.
		spin_guard g(&vn->busy.lock);
		insert_vmap_area(va, &vn->busy.root, &vn->busy.head);
	}
	BUG_ON(!IS_ALIGNED(va->va_start, align));
	BUG_ON(va->va_start < vstart);
	BUG_ON(va->va_end > vend);
	return va;
}

// ---------------------------------------------------------------------------
// Lookup.

static struct vmap_area *__find_vmap_area(unsigned long addr, struct rb_root *root)
{
	// Matches any address inside an area, not only its start. The end is exclusive, so an address
	// equal to va_end continues to the right.
	struct rb_node *n = root->rb_node;
	while (n) {
		struct vmap_area *va = rb_entry(n, struct vmap_area, rb_node);
		if (addr < va->va_start)
			n = n->rb_left;
		else if (addr >= va->va_end)
			n = n->rb_right;
		else
			return va;
	}
	return nullptr;
}

struct vmap_area *find_vmap_area(unsigned long addr)
{
	// The node's lock and tree are not set up before vmalloc_init, so an early lookup simply finds
	// nothing.
	if (!vmap_initialized)
		return nullptr;
	struct vmap_node *vn = addr_to_node(addr);
	// The lock covers the lookup alone. The returned area stays valid only as long as its owner
	// doesn't release it, which the caller must ensure.
	spin_guard g(&vn->busy.lock);
	return __find_vmap_area(addr, &vn->busy.root);
}

// With vm_owned, only an area that starts at addr and has a vm_struct.
static struct vmap_area *__find_unlink_vmap_area(unsigned long addr, bool vm_owned)
{
	if (!vmap_initialized)
		return nullptr;
	struct vmap_node *vn = addr_to_node(addr);
	// Lookup and removal happen under one hold of the lock, so of two callers releasing the same
	// address just one gets the area and the other gets null.
	spin_guard g(&vn->busy.lock);
	struct vmap_area *va = __find_vmap_area(addr, &vn->busy.root);
	if (va && vm_owned && (va->va_start != addr || !va->vm))
		return nullptr;
	if (va)
		__unlink_va(va, &vn->busy.root, false);
	return va;
}

struct vmap_area *find_unlink_vmap_area(unsigned long addr) { return __find_unlink_vmap_area(addr, false); }

// ---------------------------------------------------------------------------
// Lazy freeing and purging.

static unsigned long lazy_max_pages(void)
{
	// Grows with the logarithm of the CPU count: four CPUs give fls(4) = 3, thus 96 MiB or 24576
	// pages of 4 KiB. A higher limit means fewer TLB flushes but more address space standing idle.
	return (unsigned long)fls((int)num_online_cpus()) * (32UL * 1024 * 1024 / PAGE_SIZE);
}

static void drain_vmap_area_work(struct work_struct *work);
static struct work_struct drain_vmap_work = {{WORK_DATA_INIT}, LIST_HEAD_INIT(drain_vmap_work.entry),
					     drain_vmap_area_work};

static void reclaim_list_global(struct list_head *head)
{
	if (list_empty(head))
		return;
	// The whole batch is returned under one hold of the lock. Callers must have cleared the
	// records' tree nodes, since the old links belong to a tree that no longer exists.
	spin_guard g(&free_vmap_area_lock);
	struct vmap_area *va, *n;
	list_for_each_entry_safe(va, n, head, list) {
		// Each record leaves the batch list first because the free list uses the same link. The
		// safe iteration is needed too, as a merge may free the record.
		list_del_init(&va->list);
		merge_or_add_vmap_area_augment(va, &free_vmap_area_root, &free_vmap_area_list);
	}
}

static void decay_va_pool_node(struct vmap_node *vn, bool full_decay)
{
	LIST_HEAD(decay_list);
	struct rb_root decay_root = {nullptr};
	for (unsigned int i = 0; i < MAX_VA_SIZE_PAGES; i++) {
		LIST_HEAD(tmp_list);
		if (list_empty(&vn->pool[i].head))
			continue;
		unsigned long len;
		{
			spin_guard g(&vn->pool_lock);
			// Takes the complete class off under the lock, so the merging below can run without
			// holding it.
			list_replace_init(&vn->pool[i].head, &tmp_list);
			len = vn->pool[i].len;
			vn->pool[i].len = 0;
		}
		// A normal decay releases a quarter, rounded down: 10 records give up 2 and keep 8, and
		// three or fewer keep all. A full decay releases everything.
		unsigned long n_decay = full_decay ? len : len >> 2;
		len -= n_decay;
		struct vmap_area *va, *nva;
		list_for_each_entry_safe(va, nva, &tmp_list, list) {
			if (!n_decay--)
				break;
			list_del_init(&va->list);
			// Neighbours are joined in a private tree first, which leaves fewer records to insert
			// while the contended free_vmap_area_lock is held. No size search runs on this tree,
			// so it isn't augmented.
			__merge_or_add_vmap_area(va, &decay_root, &decay_list, false);
		}
		if (!list_empty(&tmp_list)) {
			spin_guard g(&vn->pool_lock);
			// Replaces the pool's list rather than adding to it. The pools are filled by
			// purge_vmap_node, which runs under the vmap_purge_lock this caller holds too, so
			// nothing was added in the meantime.
			list_replace_init(&tmp_list, &vn->pool[i].head);
			vn->pool[i].len = len;
		}
	}
	// The private tree's records go to the global one; its links are rebuilt there.
	struct vmap_area *va, *nva;
	list_for_each_entry_safe(va, nva, &decay_list, list)
		RB_CLEAR_NODE(&va->rb_node);
	reclaim_list_global(&decay_list);
}

static void purge_vmap_node(struct work_struct *work)
{
	struct vmap_node *vn = container_of(work, struct vmap_node, purge_work);
	unsigned long nr_purged_pages = 0;
	LIST_HEAD(local_list);
	// Restarted for each purge; __purge_vmap_area_lazy sums it up afterwards to learn whether
	// anything was released.
	vn->nr_purged = 0;
	struct vmap_area *va, *n;
	list_for_each_entry_safe(va, n, &vn->purge_list, list) {
		unsigned long nr = va_size(va) >> PAGE_SHIFT;
		unsigned int vn_id = decode_vn_id(va->flags);
		list_del_init(&va->list);
		nr_purged_pages += nr;
		vn->nr_purged++;
		// Pooled areas stay out of the free tree for reuse at the same size, in class nr - 1. With
		// a single node the last condition is false, and each area goes on to local_list.
		if (is_vn_id_valid(vn_id) && !vn->skip_populate && nr <= MAX_VA_SIZE_PAGES && nr_vmap_nodes > 1) {
			spin_guard g(&vn->pool_lock);
			list_add(&va->list, &vn->pool[nr - 1].head);
			vn->pool[nr - 1].len++;
			continue;
		}
		list_add(&va->list, &local_list);
	}
	atomic_long_sub((long)nr_purged_pages, &vmap_lazy_nr);
	// The lazy tree was dropped by resetting its root, so these nodes still carry old links.
	// Clearing them makes the records fit for insertion into another tree.
	list_for_each_entry(va, &local_list, list)
		RB_CLEAR_NODE(&va->rb_node);
	reclaim_list_global(&local_list);
}

// One TLB flush for everything parked; caller holds vmap_purge_lock.
static bool __purge_vmap_area_lazy(unsigned long start, unsigned long end, bool full_pool_decay)
	__must_hold(vmap_purge_lock)
{
	unsigned long nr_purged_areas = 0;
	bool any = false;
	bool marked[nr_vmap_nodes] = {};
	for (unsigned int i = 0; i < nr_vmap_nodes; i++) {
		struct vmap_node *vn = &vmap_nodes[i];
		INIT_LIST_HEAD(&vn->purge_list);
		// Set before the pools are decayed, and read again when this pass reaches purge_vmap_node.
		vn->skip_populate = full_pool_decay;
		decay_va_pool_node(vn, full_pool_decay);
		if (RB_EMPTY_ROOT(&vn->lazy.root))
			continue;
		{
			spin_guard g(&vn->lazy.lock);
			// The whole lazy set is detached at once: the tree by emptying its root, the list by
			// moving its head. Areas freed from now on collect in an empty set and wait for the
			// next purge.
			WRITE_ONCE(vn->lazy.root.rb_node, nullptr);
			list_replace_init(&vn->lazy.head, &vn->purge_list);
		}
		// The list is in address order, so its first start and last end bound all parked areas.
		// They widen the caller's range; a caller without one passes ~0UL and 0, which any real
		// area replaces.
		unsigned long s = list_first_entry(&vn->purge_list, struct vmap_area, list)->va_start;
		unsigned long e = list_last_entry(&vn->purge_list, struct vmap_area, list)->va_end;
		if (s < start)
			start = s;
		if (e > end)
			end = e;
		marked[i] = true;
		any = true;
	}
	// No flush has been done in this case, and the false result tells _vm_unmap_aliases that it
	// may have to flush its own range.
	if (!any)
		return false;
	// Must come before the areas reach the free tree. Otherwise a new mapping could be placed at
	// an address for which a CPU still holds the old translation.
	flush_tlb_kernel_range(start, end);

	// Extra workers would take one node each beyond the first as the
	// backlog grows; with the single node here every purge runs inline.
	for (unsigned int i = 0; i < nr_vmap_nodes; i++) {
		if (!marked[i])
			continue;
		struct vmap_node *vn = &vmap_nodes[i];
		// The node is reached through its embedded work item, which is passed directly and not
		// queued, so it needs no function.
		vn->purge_work.func = nullptr;
		purge_vmap_node(&vn->purge_work);
		nr_purged_areas += vn->nr_purged;
	}
	return nr_purged_areas > 0;
}

static void drain_vmap_area_work(struct work_struct *)
{
	mutex_guard g(&vmap_purge_lock);
	// The range starts out empty, with start at the top and end at 0, so just the parked areas
	// determine what is flushed.
	__purge_vmap_area_lazy(~0UL, 0, false);
}

void free_vmap_area_noflush(struct vmap_area *va)
{
	unsigned long nr_lazy_max = lazy_max_pages();
	// The area must already be out of the busy set, because lazy insertion reuses the same links.
	// A linked one is reported and left where it is.
	if (WARN_ON_ONCE(!list_empty(&va->list)))
		return;
	// The new total is returned by the atomic addition, so concurrent callers each see a distinct
	// value and the one crossing the limit notices it.
	unsigned long nr_lazy =
		(unsigned long)atomic_long_add_return((long)(va_size(va) >> PAGE_SHIFT), &vmap_lazy_nr);
	unsigned int vn_id = decode_vn_id(va->flags);
	// The area returns to the node that allocated it. Areas registered at boot carry no node id
	// and are assigned by address.
	struct vmap_node *vn = is_vn_id_valid(vn_id) ? &vmap_nodes[vn_id] : addr_to_node(va->va_start);
	{
		spin_guard g(&vn->lazy.lock);
		insert_vmap_area(va, &vn->lazy.root, &vn->lazy.head);
	}
	if (unlikely(nr_lazy > nr_lazy_max))
		queue_system_work(&drain_vmap_work);
}

// Frees and unmaps the area; the TLB flush is left to the next purge.
static void free_unmap_vmap_area(struct vmap_area *va)
{
	// The cache is flushed while the translations still exist, then the entries are cleared, and
	// only then is the area parked. Parked earlier, it could be purged and reused while its old
	// entries were still being removed.
	flush_cache_vunmap(va->va_start, va->va_end);
	vunmap_range_noflush(va->va_start, va->va_end);
	free_vmap_area_noflush(va);
}

// ---------------------------------------------------------------------------
// Kernel page tables.

// A descriptor inside the memory map. Pages handed to a mapping come from
// the page allocator or the memory map, so the boot regions' map flags
// (pfn_valid's other half) add nothing here.
static bool page_frame_valid(struct page *page)
{
	// mem_map is null until the memory map exists, and then no page counts as valid. The upper
	// frame number is exclusive.
	unsigned long pfn = page_to_pfn(page);
	return mem_map && pfn >= memmap_start_pfn && pfn < memmap_end_pfn;
}

static pte_t *kernel_pte(unsigned long addr, bool alloc)
{
	pmd_t *pmd = pmd_off_k(addr);
	// A missing second-level entry gets a table only if alloc is set. Null therefore means no
	// table or no memory for one, and mapping callers turn it into -ENOMEM.
	if (pmd_none(entry_read(pmd))) {
		if (!alloc || __pte_alloc_kernel(pmd))
			return nullptr;
	}
	// An entry that is not a table, such as a section mapping, has no page entries below it, so
	// there is nothing to return.
	if (!pmd_table(entry_read(pmd)))
		return nullptr;
	return pte_offset_kernel(pmd, addr);
}

static int vmap_small_pages_range_noflush(unsigned long addr, unsigned long end, pgprot_t prot, struct page **pages)
{
	// An empty or reversed range is a caller's error and stops the kernel.
	BUG_ON(addr >= end);
	unsigned int nr = 0;
	while (addr < end) {
		// Works through one page table at a time, since incrementing pte is valid only within the
		// table it came from.
		unsigned long next = pmd_addr_end(addr, end);
		pte_t *pte = kernel_pte(addr, true);
		if (!pte)
			return -ENOMEM;
		for (; addr < next; addr += PAGE_SIZE, pte++) {
			struct page *page = pages[nr];
			// A present entry means the range is already in use, and it is not overwritten.
			// Entries written before the failing page stay in place, so a caller receiving an
			// error must unmap the range.
			if (WARN_ON(entry_read(pte)))
				return -ENOMEM;
			if (WARN_ON(!page))
				return -ENOMEM;
			if (WARN_ON(!page_frame_valid(page)))
				return -ENOMEM;
			set_pte_ext(pte, pfn_pte(page_to_pfn(page), prot), 0);
			nr++;
		}
	}
	return 0;
}

int __vmap_pages_range_noflush(unsigned long addr, unsigned long end, pgprot_t prot, struct page **pages,
			       unsigned int page_shift)
{
	// page_shift is checked but doesn't select larger mappings: each page gets its own entry.
	WARN_ON_ONCE(page_shift < PAGE_SHIFT);
	return vmap_small_pages_range_noflush(addr, end, prot, pages);
}

int vmap_pages_range_noflush(unsigned long addr, unsigned long end, pgprot_t prot, struct page **pages,
			     unsigned int page_shift)
{
	return __vmap_pages_range_noflush(addr, end, prot, pages, page_shift);
}

static int vmap_pages_range(unsigned long addr, unsigned long end, pgprot_t prot, struct page **pages,
			    unsigned int page_shift)
{
	int err = vmap_pages_range_noflush(addr, end, prot, pages, page_shift);
	// Done on failure as well, because part of the range may have been mapped before the error.
	flush_cache_vmap(addr, end);
	return err;
}

static int vmap_range_noflush(unsigned long addr, unsigned long end, phys_addr_t phys_addr, pgprot_t prot)
{
	BUG_ON(addr >= end);
	cond_resched();
	// Frame numbers are 64-bit physical addresses shifted: widen before shifting back.
	u64 pfn = phys_addr >> PAGE_SHIFT;
	while (addr < end) {
		unsigned long next = pmd_addr_end(addr, end);
		pte_t *pte = kernel_pte(addr, true);
		if (!pte)
			return -ENOMEM;
		for (; addr < next; addr += PAGE_SIZE, pte++, pfn++) {
			// Device and physical ranges must go to empty entries. Finding one in use means two
			// owners of the same address, which is treated as fatal instead of returning an error.
			pteval_t old = entry_read(pte);
			if (old) {
				if (pfn_valid(pte_pfn(old)))
					dump_page(pfn_to_page(pte_pfn(old)), "remapping already mapped page");
				BUG();
			}
			set_pte_ext(pte, (pfn << PAGE_SHIFT) | prot, 0);
		}
	}
	return 0;
}

int vmap_page_range(unsigned long addr, unsigned long end, phys_addr_t phys_addr, pgprot_t prot)
{
	int err = vmap_range_noflush(addr, end, phys_addr, prot);
	flush_cache_vmap(addr, end);
	return err;
}

int ioremap_page_range(unsigned long addr, unsigned long end, phys_addr_t phys_addr, pgprot_t prot)
{
	struct vm_struct *area = find_vm_area((void *)addr);
	if (!area || !(area->flags & VM_IOREMAP)) {
		WARN_ONCE(1, "vm_area at addr %lx is not marked as VM_IOREMAP\n", addr);
		return -EINVAL;
	}
	// The request has to cover the area's usable range exactly. A part of it, or a range reaching
	// beyond it, is refused with -ERANGE before any entry is written.
	unsigned long start = (unsigned long)area->addr, usable_end = start + get_vm_area_size(area);
	if (addr != start || end != usable_end) {
		WARN_ONCE(1, "ioremap request [%lx,%lx) doesn't match vm_area [%lx, %lx)\n", addr, end, start,
			  usable_end);
		return -ERANGE;
	}
	return vmap_page_range(addr, end, phys_addr, prot);
}

void vunmap_range_noflush(unsigned long addr, unsigned long end)
{
	// Clears entries only. The caller flushes the cache beforehand and sees to the TLB flush
	// afterwards, either at once as vunmap_range does or by a later purge.
	BUG_ON(addr >= end);
	while (addr < end) {
		unsigned long next = pmd_addr_end(addr, end);
		pmd_t *pmd = pmd_off_k(addr);
		pmdval_t v = entry_read(pmd);
		// No table here means nothing is mapped, so the walk skips to the next second-level entry.
		// This makes partly populated ranges cheap to clear.
		if (pmd_none(v)) {
			addr = next;
			continue;
		}
		if (!pmd_table(v)) {
			pr_err("vmalloc: bad pmd %016llx at %08lx\n", (unsigned long long)v, addr);
			pmd_clear(pmd);
			addr = next;
			continue;
		}
		pte_t *pte = pte_offset_kernel(pmd, addr);
		for (; addr < next; addr += PAGE_SIZE, pte++) {
			pteval_t old = entry_read(pte);
			if (!old)
				continue;
			set_pte_ext(pte, 0, 0);
			// The entry is cleared either way. The warning is for one that was non-empty yet
			// neither valid nor marked L_PTE_NONE.
			WARN_ON(!pte_valid(old) && !(old & L_PTE_NONE));
		}
		cond_resched();
	}
}

void vunmap_range(unsigned long addr, unsigned long end)
{
	// The cache flush needs the translations, so it precedes the clearing. The TLB flush has to
	// follow it, or a CPU could load the old entry again.
	flush_cache_vunmap(addr, end);
	vunmap_range_noflush(addr, end);
	flush_tlb_kernel_range(addr, end);
}

struct page *vmalloc_to_page(const void *vmalloc_addr)
{
	unsigned long addr = (unsigned long)vmalloc_addr;
	// Walks the kernel's own page tables from the top without a lock, so the caller must keep the
	// mapping in place for as long as it uses the page.
	pgd_t *pgd = swapper_pg_dir + pgd_index(addr);
	pgdval_t g = entry_read(pgd);
	if (!g)
		return nullptr;
	if (WARN_ON_ONCE(!pmd_table(g)))
		return nullptr;
	pmd_t *pmd = pmd_offset(pgd, addr);
	pmdval_t m = entry_read(pmd);
	if (pmd_none(m))
		return nullptr;
	// A section maps a contiguous run of frames with one entry, so the page is its first frame
	// plus the address's page index within the section.
	if (pmd_sect(m))
		return pfn_to_page(pte_pfn(m) + ((addr >> PAGE_SHIFT) & (PTRS_PER_PTE - 1)));
	if (WARN_ON_ONCE(!pmd_table(m)))
		return nullptr;
	pteval_t p = entry_read(pte_offset_kernel(pmd, addr));
	if (!pte_valid(p))
		return nullptr;
	return pfn_to_page(pte_pfn(p));
}

// Meant for mapped addresses only, as vmalloc_to_page gives null for others and null has no frame
// number.
unsigned long vmalloc_to_pfn(const void *addr) { return page_to_pfn(vmalloc_to_page(addr)); }

// ---------------------------------------------------------------------------
// Areas with a vm_struct.

struct vm_struct *__get_vm_area_node(unsigned long size, unsigned long align, unsigned long flags,
				     unsigned long start, unsigned long end, int node, gfp_t gfp_mask,
				     const void *caller)
{
	BUG_ON(in_interrupt() || in_nmi());
	unsigned long requested_size = size;
	// Rounding up gives 0 for a size of 0 and also for one within the last page of the number
	// range, where it wraps. Both end in a null result.
	size = PAGE_ALIGN(size);
	if (unlikely(!size))
		return nullptr;
	if (flags & VM_IOREMAP) {
		// Replaces the caller's alignment by the next power of two that holds the size, up to 1 <<
		// 19 or 512 KiB. For 0x5000, fls(0x4fff) is 15 and the alignment is 0x8000.
		int shift = fls((int)(size - 1));
		align = 1UL << (shift < 19 ? shift : 19);
	}
	struct vm_struct *area = static_cast<struct vm_struct *>(
		kmalloc_node(sizeof(*area), (gfp_mask & VMAP_RECLAIM_MASK) | __GFP_ZERO, node));
	if (unlikely(!area))
		return nullptr;
	area->flags = flags;
	area->caller = caller;
	// Keeps the size before rounding, which vrealloc needs to know how many bytes are really in
	// use.
	area->requested_size = requested_size;
	// The extra page is reserved but never mapped, so running past the end of the area faults
	// instead of reaching the next one.
	if (!(flags & VM_NO_GUARD))
		size += PAGE_SIZE;
	struct vmap_area *va = alloc_vmap_area(size, align, start, end, node, gfp_mask, 0, area);
	// The error code is dropped here: callers see null whether the address range was exhausted or
	// memory ran out.
	if (IS_ERR(va)) {
		kfree(area);
		return nullptr;
	}
	return area;
}

struct vm_struct *__get_vm_area_caller(unsigned long size, unsigned long flags, unsigned long start,
				       unsigned long end, const void *caller)
{
	return __get_vm_area_node(size, 1, flags, start, end, NUMA_NO_NODE, GFP_KERNEL, caller);
}

struct vm_struct *get_vm_area(unsigned long size, unsigned long flags)
{
	return __get_vm_area_node(size, 1, flags, VMALLOC_START, VMALLOC_END, NUMA_NO_NODE, GFP_KERNEL,
				  __builtin_return_address(0));
}

struct vm_struct *get_vm_area_caller(unsigned long size, unsigned long flags, const void *caller)
{
	return __get_vm_area_node(size, 1, flags, VMALLOC_START, VMALLOC_END, NUMA_NO_NODE, GFP_KERNEL, caller);
}

struct vm_struct *find_vm_area(const void *addr)
{
	struct vmap_area *va = find_vmap_area((unsigned long)addr);
	// vm_map_ram areas are in the busy set without a vm_struct, so they give null just like an
	// unknown address.
	return va ? va->vm : nullptr;
}

struct vm_struct *remove_vm_area(const void *addr)
{
	cond_resched();
	if (WARN_ONCE(!IS_ALIGNED((unsigned long)addr, PAGE_SIZE), "Trying to vfree() bad address (%p)\n", addr))
		return nullptr;
	// Only the area's own start releases it, and only an area with a
	// vm_struct: an inner address or a vm_map_ram area stays as it is.
	struct vmap_area *va = __find_unlink_vmap_area((unsigned long)addr, true);
	if (!va)
		return nullptr;
	// Read before the area is parked, because from then on a purge may free the vmap_area. The
	// vm_struct passes to the caller, who has to free it and whatever pages it describes.
	struct vm_struct *vm = va->vm;
	free_unmap_vmap_area(va);
	return vm;
}

void free_vm_area(struct vm_struct *area)
{
	struct vm_struct *ret = remove_vm_area(area->addr);
	// The descriptor found by address must be the one passed in; anything else means the
	// bookkeeping is corrupt.
	BUG_ON(ret != area);
	kfree(area);
}

// ---------------------------------------------------------------------------
// vmalloc and vfree.

struct vfree_deferred {
	// The areas waiting to be freed are linked through their own first bytes, so deferring a free
	// needs no memory.
	struct llist_head list;
	struct work_struct wq;
};
static DEFINE_PER_CPU(struct vfree_deferred, vfree_deferred);

static void delayed_vfree_work(struct work_struct *w)
{
	struct vfree_deferred *p = container_of(w, struct vfree_deferred, wq);
	// Takes the entire list in one atomic step. Frees deferred after this start a new list and
	// queue the work again.
	struct llist_node *t = llist_del_all(&p->list);
	while (t) {
		// The link lies inside the memory being freed, so it must be read before vfree unmaps it.
		struct llist_node *next = t->next;
		vfree(t);
		t = next;
	}
}

void vfree_atomic(const void *addr)
{
	// It doesn't matter if the task moves to another CPU after this, as the list can be added to
	// from any of them without a lock.
	struct vfree_deferred *p = raw_cpu_ptr(&vfree_deferred);
	BUG_ON(in_nmi());
	if (!addr)
		return;
	// The start of the area is overwritten with the list link, so its contents are lost from here
	// on. llist_add returns true only if the list was empty, so one queued work item serves a
	// whole series of frees.
	if (llist_add((struct llist_node *)const_cast<void *>(addr), &p->list))
		queue_system_work(&p->wq);
}

void vfree(const void *addr)
{
	// Releasing an area may sleep, which an interrupt can't, so the work is postponed.
	if (unlikely(in_interrupt())) {
		vfree_atomic(addr);
		return;
	}
	BUG_ON(in_nmi());
	cond_resched();
	if (!addr)
		return;
	// Unmaps first and frees pages afterwards, so that a page isn't handed to a new owner while
	// its entry here is still in place.
	struct vm_struct *vm = remove_vm_area(addr);
	if (unlikely(!vm)) {
		WARN(1, KERN_ERR "Trying to vfree() nonexistent vm area (%p)\n", addr);
		return;
	}
	if (unlikely(vm->flags & VM_FLUSH_RESET_PERMS)) {
		// Collects the range of the pages' own kernel addresses, starting from an empty one.
		// Highmem pages have no permanent address there and are skipped.
		unsigned long start = ~0UL, end = 0;
		bool flush = false;
		for (unsigned int i = 0; i < vm->nr_pages; i++) {
			struct page *page = vm->pages[i];
			if (!page || PageHighMem(page))
				continue;
			unsigned long a = (unsigned long)page_address(page);
			if (a < start)
				start = a;
			if (a + PAGE_SIZE > end)
				end = a + PAGE_SIZE;
			flush = true;
		}
		// Flushes that range together with the parked areas. It has to happen before the pages are
		// freed below, since stale translations could otherwise reach them under a new owner.
		_vm_unmap_aliases(start, end, flush);
	}
	for (unsigned int i = 0; i < vm->nr_pages; i++) {
		struct page *page = vm->pages[i];
		// nr_pages counts just the pages actually obtained, also after a short allocation, so each
		// slot up to it must be filled.
		BUG_ON(!page);
		__free_pages(page, 0);
		cond_resched();
	}
	// Pages given over through vmap were never added to the counter, so they must not be
	// subtracted from it.
	if (!(vm->flags & VM_MAP_PUT_PAGES))
		atomic_long_sub((long)vm->nr_pages, &nr_vmalloc_pages);
	// The page array comes from kmalloc or, when large, from vmalloc itself; kvfree handles both.
	kvfree(vm->pages);
	kfree(vm);
}

void vunmap(const void *addr)
{
	BUG_ON(in_interrupt());
	cond_resched();
	if (!addr)
		return;
	struct vm_struct *vm = remove_vm_area(addr);
	if (unlikely(!vm)) {
		WARN(1, KERN_ERR "Trying to vunmap() nonexistent vm area (%p)\n", addr);
		return;
	}
	// Only the descriptor is freed. The pages still belong to whoever passed them to vmap.
	kfree(vm);
}

void *vmap(struct page **pages, unsigned int count, unsigned long flags, pgprot_t prot)
{
	cond_resched();
	if (WARN_ON_ONCE(flags & VM_FLUSH_RESET_PERMS))
		return nullptr;
	// The guard page is not optional for vmap; the flag is removed with a warning and the mapping
	// goes ahead.
	if (WARN_ON_ONCE(flags & VM_NO_GUARD))
		flags &= ~VM_NO_GUARD;
	if (count > totalram_pages())
		return nullptr;
	unsigned long size = (unsigned long)count << PAGE_SHIFT;
	struct vm_struct *area = get_vm_area_caller(size, flags, __builtin_return_address(0));
	if (!area)
		return nullptr;
	unsigned long addr = (unsigned long)area->addr;
	if (vmap_pages_range(addr, addr + size, prot, pages, PAGE_SHIFT) < 0) {
		// Also removes the entries written before the failure.
		vunmap(area->addr);
		return nullptr;
	}
	// Hands the page references and the array itself to the area, so a later vfree releases them.
	// This is done only after the mapping has succeeded; on failure they remain the caller's.
	if (flags & VM_MAP_PUT_PAGES) {
		area->pages = pages;
		area->nr_pages = count;
	}
	return area->addr;
}

// Pages for an area: in bulk first, then one at a time; how many were had.
static unsigned int vm_area_alloc_pages(gfp_t gfp, int nid, unsigned int nr_pages, struct page **pages)
{
	unsigned int nr_allocated = 0;
	if (nid == NUMA_NO_NODE)
		nid = 0;
	while (nr_allocated < nr_pages) {
		unsigned int nr_request = nr_pages - nr_allocated;
		// Requests are limited to 100 pages so the task can be rescheduled in between: 250 pages
		// are fetched as 100, 100 and 50.
		if (nr_request > 100)
			nr_request = 100;
		unsigned int nr = (unsigned int)alloc_pages_bulk_noprof(gfp, nid, nullptr, (int)nr_request, nullptr,
									pages + nr_allocated);
		nr_allocated += nr;
		cond_resched();
		// A short batch means the bulk path has run dry. The loop below continues from the same
		// count, one page at a time.
		if (nr != nr_request)
			break;
	}
	while (nr_allocated < nr_pages) {
		// A task that is being killed stops collecting pages, unless the caller can't accept a
		// failure. The short count tells the caller.
		if (!(gfp & __GFP_NOFAIL) && fatal_signal_pending(get_current()))
			break;
		struct page *page = alloc_pages_node(nid, gfp, 0);
		if (unlikely(!page))
			break;
		pages[nr_allocated++] = page;
		cond_resched();
	}
	return nr_allocated;
}

static void *__vmalloc_area_node(struct vm_struct *area, gfp_t gfp_mask, pgprot_t prot, int node)
{
	const gfp_t nested_gfp = (gfp_mask & VMAP_RECLAIM_MASK) | __GFP_ZERO;
	unsigned long addr = (unsigned long)area->addr;
	unsigned long size = get_vm_area_size(area);
	unsigned int nr_small_pages = (unsigned int)(size >> PAGE_SHIFT);
	unsigned long array_size = (unsigned long)nr_small_pages * sizeof(struct page *);

	// An array larger than a page is itself allocated by vmalloc. The recursion ends quickly,
	// because each level needs far less: with 4-byte pointers one page describes 1024 pages, so
	// areas up to 4 MiB use kmalloc.
	if (array_size > PAGE_SIZE)
		area->pages = static_cast<struct page **>(
			__vmalloc_node_noprof(array_size, 1, nested_gfp, node, area->caller));
	else
		area->pages = static_cast<struct page **>(kmalloc_node(array_size, nested_gfp, node));
	if (!area->pages) {
		warn_alloc(gfp_mask, nullptr, "vmalloc error: size %lu, failed to allocated page array size %lu",
			   (unsigned long)nr_small_pages * PAGE_SIZE, array_size);
		// No pages are attached yet, so releasing the area and its descriptor is enough.
		free_vm_area(area);
		return nullptr;
	}
	// The pages are reached through this mapping, so they may come from highmem unless the caller
	// asked for a DMA zone.
	if (!(gfp_mask & (GFP_DMA | GFP_DMA32)))
		gfp_mask |= __GFP_HIGHMEM;
	// Records the number of pages actually obtained before anything can fail. The vfree calls
	// below then free exactly these and take the same number off the counter.
	area->nr_pages = vm_area_alloc_pages(gfp_mask | __GFP_NOWARN, node, nr_small_pages, area->pages);
	atomic_long_add(area->nr_pages, &nr_vmalloc_pages);

	if (area->nr_pages != nr_small_pages) {
		if (!fatal_signal_pending(get_current()))
			warn_alloc(gfp_mask, nullptr, "vmalloc error: size %lu, failed to allocate pages",
				   (unsigned long)area->nr_pages * PAGE_SIZE);
		vfree(area->addr);
		return nullptr;
	}
	int ret;
	do {
		ret = vmap_pages_range(addr, addr + size, prot, area->pages, PAGE_SHIFT);
		if ((gfp_mask & __GFP_NOFAIL) && ret < 0)
			cond_resched();
	} while ((gfp_mask & __GFP_NOFAIL) && ret < 0);
	if (ret < 0) {
		warn_alloc(gfp_mask, nullptr, "vmalloc error: size %lu, failed to map pages",
			   (unsigned long)area->nr_pages * PAGE_SIZE);
		vfree(area->addr);
		return nullptr;
	}
	return area->addr;
}

void *__vmalloc_node_range_noprof(unsigned long size, unsigned long align, unsigned long start, unsigned long end,
				  gfp_t gfp_mask, pgprot_t prot, unsigned long vm_flags, int node, const void *caller)
{
	unsigned long real_size = size;
	// A size of 0 is a caller's error here, unlike in vrealloc_noprof, where it means free.
	if (WARN_ON_ONCE(!size))
		return nullptr;
	if ((size >> PAGE_SHIFT) > totalram_pages()) {
		warn_alloc(gfp_mask, nullptr, "vmalloc error: size %lu, exceeds total pages", real_size);
		return nullptr;
	}
	struct vm_struct *area;
	for (;;) {
		// VM_UNINITIALIZED marks the area as incomplete, because it is in the busy set before its
		// pages exist.
		area = __get_vm_area_node(real_size, align, VM_ALLOC | VM_UNINITIALIZED | vm_flags, start, end, node,
					  gfp_mask, caller);
		if (area)
			break;
		// A caller passing __GFP_NOFAIL is retried until an area is found; others get null after
		// the first failure.
		bool nofail = gfp_mask & __GFP_NOFAIL;
		warn_alloc(gfp_mask, nullptr, "vmalloc error: size %lu, vm_struct allocation failed%s", real_size,
			   nofail ? ". Retrying." : "");
		if (!nofail)
			return nullptr;
		cond_resched();
	}
	void *addr = __vmalloc_area_node(area, gfp_mask, prot, node);
	if (!addr)
		return nullptr;
	// Readers of the busy set see a complete area once this flag is clear.
	smp_wmb();
	area->flags &= ~VM_UNINITIALIZED;
	return addr;
}

void *__vmalloc_node_noprof(unsigned long size, unsigned long align, gfp_t gfp_mask, int node, const void *caller)
{
	return __vmalloc_node_range_noprof(size, align, VMALLOC_START, VMALLOC_END, gfp_mask, PAGE_KERNEL, 0, node,
					   caller);
}

// A macro because it must expand inside each public function, where it yields the address of that
// function's caller. In a shared helper it would name the wrapper instead.
#define VMALLOC_CALLER __builtin_return_address(0)
void *__vmalloc_noprof(unsigned long size, gfp_t gfp_mask)
{
	return __vmalloc_node_noprof(size, 1, gfp_mask, NUMA_NO_NODE, VMALLOC_CALLER);
}
void *vmalloc_noprof(unsigned long size) { return __vmalloc_node_noprof(size, 1, GFP_KERNEL, NUMA_NO_NODE, VMALLOC_CALLER); }
void *vzalloc_noprof(unsigned long size)
{
	return __vmalloc_node_noprof(size, 1, GFP_KERNEL | __GFP_ZERO, NUMA_NO_NODE, VMALLOC_CALLER);
}
void *vmalloc_node_noprof(unsigned long size, int node)
{
	return __vmalloc_node_noprof(size, 1, GFP_KERNEL, node, VMALLOC_CALLER);
}
void *vzalloc_node_noprof(unsigned long size, int node)
{
	return __vmalloc_node_noprof(size, 1, GFP_KERNEL | __GFP_ZERO, node, VMALLOC_CALLER);
}
void *vmalloc_32_noprof(unsigned long size)
{
	return __vmalloc_node_noprof(size, 1, GFP_KERNEL | GFP_DMA32, NUMA_NO_NODE, VMALLOC_CALLER);
}
void *vmalloc_user_noprof(unsigned long size)
{
	// The memory is zeroed because it is meant to be mapped to user space, and VM_USERMAP marks
	// the area as suitable for that.
	return __vmalloc_node_range_noprof(size, 16384, VMALLOC_START, VMALLOC_END, GFP_KERNEL | __GFP_ZERO,
					   PAGE_KERNEL, VM_USERMAP, NUMA_NO_NODE, VMALLOC_CALLER);
}
void *vmalloc_32_user_noprof(unsigned long size)
{
	return __vmalloc_node_range_noprof(size, 16384, VMALLOC_START, VMALLOC_END, GFP_KERNEL | GFP_DMA32 | __GFP_ZERO,
					   PAGE_KERNEL, VM_USERMAP, NUMA_NO_NODE, VMALLOC_CALLER);
}
void *vmalloc_huge_noprof(unsigned long size, gfp_t gfp_mask)
{
	// The flag is only recorded in the area. __vmalloc_area_node still maps it page by page.
	return __vmalloc_node_range_noprof(size, 1, VMALLOC_START, VMALLOC_END, gfp_mask, PAGE_KERNEL,
					   VM_ALLOW_HUGE_VMAP, NUMA_NO_NODE, VMALLOC_CALLER);
}

void *vrealloc_noprof(const void *p, size_t size, gfp_t flags)
{
	// Follows realloc: a size of 0 frees the memory and returns null, and a null pointer
	// allocates.
	if (unlikely(!size)) {
		vfree(p);
		return nullptr;
	}
	if (!p)
		return __vmalloc_noprof(size, flags);
	struct vm_struct *vm = find_vm_area(p);
	if (unlikely(!vm)) {
		WARN(1, "Trying to vrealloc() nonexistent vm area (%p)\n", p);
		return nullptr;
	}
	size_t alloced_size = get_vm_area_size(vm);
	size_t old_size = vm->requested_size;
	if (WARN(alloced_size < old_size, "vrealloc() has mismatched area vs requested sizes (%p)\n", p))
		return nullptr;
	// Shrinking keeps all pages and the address, and only lowers the recorded size. Going from
	// 0x1800 to 0x1000 bytes clears the 0x800 bytes given up if zeroing is asked for.
	if (size <= old_size) {
		if ((flags & __GFP_ZERO) || init_on_alloc)
			memset(static_cast<char *>(const_cast<void *>(p)) + size, 0, old_size - size);
		vm->requested_size = size;
		return const_cast<void *>(p);
	}
	// Growth that stays within the page rounding needs no move: an area requested with 100 bytes
	// has a full page, so 3000 bytes still fit at the same address.
	if (size <= alloced_size) {
		vm->requested_size = size;
		return const_cast<void *>(p);
	}
	// The old area is untouched until the copy is complete, so after a failure p remains valid and
	// still belongs to the caller.
	void *n = __vmalloc_noprof(size, flags);
	if (!n)
		return nullptr;
	memcpy(n, p, old_size);
	vfree(p);
	return n;
}

// ---------------------------------------------------------------------------
// Sparse areas, populated page by page.

static int check_sparse_vm_area(struct vm_struct *area, unsigned long start, unsigned long end)
{
	cond_resched();
	if (WARN_ON_ONCE(area->flags & VM_FLUSH_RESET_PERMS))
		return -EINVAL;
	// The range check below takes the end from get_vm_area_size, and sparse areas are expected to
	// have kept their guard page.
	if (WARN_ON_ONCE(area->flags & VM_NO_GUARD))
		return -EINVAL;
	if (WARN_ON_ONCE(!(area->flags & VM_SPARSE)))
		return -EINVAL;
	if ((end - start) >> PAGE_SHIFT > totalram_pages())
		return -E2BIG;
	if (start < (unsigned long)area->addr || (void *)end > (char *)area->addr + get_vm_area_size(area))
		return -ERANGE;
	return 0;
}

int vm_area_map_pages(struct vm_struct *area, unsigned long start, unsigned long end, struct page **pages)
{
	int err = check_sparse_vm_area(area, start, end);
	if (err)
		return err;
	return vmap_pages_range(start, end, PAGE_KERNEL, pages, PAGE_SHIFT);
}

void vm_area_unmap_pages(struct vm_struct *area, unsigned long start, unsigned long end)
{
	if (check_sparse_vm_area(area, start, end))
		return;
	vunmap_range(start, end);
}

bool vmalloc_dump_obj(void *object)
{
	unsigned long addr = PAGE_ALIGN((unsigned long)object);
	struct vmap_node *vn = addr_to_node(addr);
	// Gives up when the lock is taken instead of waiting for it, so a report can be made from a
	// context that might hold the lock already.
	if (!spin_trylock(&vn->busy.lock))
		return false;
	struct vmap_area *va = __find_vmap_area(addr, &vn->busy.root);
	if (!va || !va->vm) {
		spin_unlock(&vn->busy.lock);
		return false;
	}
	// Copies what is to be printed while the lock keeps the area alive. After the unlock it may be
	// freed at any moment, so va is not used again.
	void *objp = va->vm->addr;
	const void *caller = va->vm->caller;
	unsigned int nr_pages = va->vm->nr_pages;
	spin_unlock(&vn->busy.lock);
	pr_cont(" %u-page vmalloc region starting at %#lx allocated at %pS\n", nr_pages, (unsigned long)objp, caller);
	return true;
}

// ---------------------------------------------------------------------------
// vm_map_ram blocks.

constexpr unsigned int VMAP_MAX_ALLOC = 32;
// Pages per block, and bits in used_map. With 4 KiB pages a block spans 2 MiB, which the assertion
// below confirms.
constexpr unsigned int VMAP_BBMAP_BITS = 512;
constexpr unsigned long VMAP_BLOCK_SIZE = VMAP_BBMAP_BITS * PAGE_SIZE;
// A block with fewer than 128 untouched pages left is worth retiring once nothing in it is in use.
constexpr unsigned long VMAP_PURGE_THRESHOLD = VMAP_BBMAP_BITS / 4;
static_assert(VMAP_BLOCK_SIZE == 2UL << 20);

// free lists the blocks created on this CPU that still have untouched pages. vmap_blocks is an
// index by address, so it may hold blocks from other CPUs: vb_free must find a block without
// knowing who created it.
struct vmap_block_queue {
	spinlock_t lock;
	struct list_head free;
	struct xarray vmap_blocks;
};

// Pages are handed out from the start of the block onwards and not reused before the whole block
// is released. free counts pages never handed out, dirty those returned, and 512 - free - dirty
// those still in use. dirty_min and dirty_max bound the returned pages whose translations may not
// have been flushed yet.
struct vmap_block {
	spinlock_t lock;
	struct vmap_area *va;
	unsigned long free, dirty;
	DECLARE_BITMAP(used_map, VMAP_BBMAP_BITS);
	unsigned long dirty_min, dirty_max;
	struct list_head free_list;
	struct callback_head rcu_head;
	struct list_head purge;
	unsigned int cpu;
};

static DEFINE_PER_CPU(struct vmap_block_queue, vmap_block_queue);

static struct xarray *addr_to_vb_xa(unsigned long addr)
{
	// Spreads blocks over the possible CPUs by address: with four CPUs, block number 10 goes to
	// index 2. Where that CPU isn't possible the next possible one is used, so the same address
	// leads to the same index each time.
	unsigned int index = (unsigned int)((addr / VMAP_BLOCK_SIZE) % nr_cpu_ids);
	if (!cpumask_test_cpu(index, cpu_possible_mask))
		index = cpumask_next(index, cpu_possible_mask);
	return &per_cpu(vmap_block_queue, index).vmap_blocks;
}

static unsigned long addr_to_vb_idx(unsigned long addr) { return (addr - VMALLOC_START) / VMAP_BLOCK_SIZE; }

static void *vmap_block_vaddr(unsigned long va_start, unsigned long pages_off)
{
	unsigned long addr = va_start + (pages_off << PAGE_SHIFT);
	// The computed address must still be in the block that starts at va_start; an offset of 512
	// pages or more would belong to another block.
	BUG_ON(addr_to_vb_idx(addr) != addr_to_vb_idx(va_start));
	return (void *)addr;
}

static void *new_vmap_block(unsigned int order, gfp_t gfp_mask)
{
	int node = NUMA_NO_NODE;
	struct vmap_block *vb = static_cast<struct vmap_block *>(kmalloc_node(sizeof(*vb), gfp_mask & VMAP_RECLAIM_MASK, node));
	if (unlikely(!vb))
		return ERR_PTR(-ENOMEM);
	// Aligned to its own size, so the offset of a page within the block can be read from the low
	// address bits, as vb_free does.
	struct vmap_area *va = alloc_vmap_area(VMAP_BLOCK_SIZE, VMAP_BLOCK_SIZE, VMALLOC_START, VMALLOC_END, node,
					       gfp_mask, VMAP_RAM | VMAP_BLOCK, nullptr);
	if (IS_ERR(va)) {
		kfree(vb);
		return va;
	}
	void *vaddr = vmap_block_vaddr(va->va_start, 0);
	spin_lock_init(&vb->lock);
	vb->va = va;
	// The first request is served as the block is set up: for order 2 it takes pages 0 to 3 and
	// leaves 508 free.
	vb->free = VMAP_BBMAP_BITS - (1UL << order);
	vb->dirty = 0;
	// A minimum above the maximum stands for an empty range, so the first page returned sets both.
	vb->dirty_min = VMAP_BBMAP_BITS;
	vb->dirty_max = 0;
	bitmap_zero(vb->used_map, VMAP_BBMAP_BITS);
	bitmap_set(vb->used_map, 0, 1U << order);
	INIT_LIST_HEAD(&vb->free_list);
	INIT_LIST_HEAD(&vb->purge);
	vb->cpu = raw_smp_processor_id();

	struct xarray *xa = addr_to_vb_xa(va->va_start);
	unsigned long vb_idx = addr_to_vb_idx(va->va_start);
	// The index entry has to exist before an address is given out, because vb_free has no other
	// way to the block.
	void *err = xa_store(xa, vb_idx, vb, gfp_mask);
	if (xa_is_err(err)) {
		kfree(vb);
		struct vmap_area *v = find_unlink_vmap_area(va->va_start);
		// Never mapped: straight back to the free space.
		RB_CLEAR_NODE(&v->rb_node);
		LIST_HEAD(one);
		list_add(&v->list, &one);
		reclaim_list_global(&one);
		return ERR_PTR(xa_err(err));
	}
	struct vmap_block_queue *vbq = per_cpu_ptr(&vmap_block_queue, vb->cpu);
	{
		spin_guard g(&vbq->lock);
		// Last step, as other tasks on this CPU may allocate from the block as soon as it is on
		// the list. A new block is listed even if other blocks still have room.
		list_add_tail_rcu(&vb->free_list, &vbq->free);
	}
	return vaddr;
}

static void free_vmap_block_rcu(struct callback_head *head)
{
	kfree(container_of(head, struct vmap_block, rcu_head));
}

static void free_vmap_block(struct vmap_block *vb)
{
	struct xarray *xa = addr_to_vb_xa(vb->va->va_start);
	struct vmap_block *tmp = static_cast<struct vmap_block *>(xa_erase(xa, addr_to_vb_idx(vb->va->va_start)));
	// The index must hold this very block; another entry would mean two blocks share an address.
	BUG_ON(tmp != vb);
	struct vmap_node *vn = addr_to_node(vb->va->va_start);
	{
		spin_guard g(&vn->busy.lock);
		__unlink_va(vb->va, &vn->busy.root, false);
	}
	// No unmapping is needed at this point. A block gets here only when none of its pages is in
	// use, and vb_free has cleared the entries of those returned.
	free_vmap_area_noflush(vb->va);
	// Readers may still be walking the queue or index under RCU and looking at this block, so its
	// memory is released after they are done.
	call_rcu(&vb->rcu_head, free_vmap_block_rcu);
}

static bool purge_fragmented_block(struct vmap_block *vb, struct list_head *purge_list, bool force_purge)
	__must_hold(vb->lock)
{
	struct vmap_block_queue *vbq = per_cpu_ptr(&vmap_block_queue, vb->cpu);
	// Only blocks without pages in use qualify. A fully dirty one is excluded as well, since
	// vb_free is already releasing it or a purge has claimed it.
	if (vb->free + vb->dirty != VMAP_BBMAP_BITS || vb->dirty == VMAP_BBMAP_BITS)
		return false;
	if (!(force_purge || vb->free < VMAP_PURGE_THRESHOLD))
		return false;
	// Makes the block look full and completely dirty. vb_alloc then finds no room in it and other
	// purges pass over it, so it belongs to this caller alone.
	WRITE_ONCE(vb->free, 0);
	WRITE_ONCE(vb->dirty, VMAP_BBMAP_BITS);
	vb->dirty_min = 0;
	vb->dirty_max = VMAP_BBMAP_BITS;
	{
		spin_guard g(&vbq->lock);
		// The block is still on this list: it leaves it when free reaches 0, and a block with free
		// 0 and no pages in use is fully dirty and was rejected above.
		list_del_rcu(&vb->free_list);
	}
	list_add_tail(&vb->purge, purge_list);
	return true;
}

static void free_purged_blocks(struct list_head *purge_list)
{
	struct vmap_block *vb, *n;
	list_for_each_entry_safe(vb, n, purge_list, purge) {
		// Blocks are freed after the walk that collected them, outside the block locks held there.
		list_del(&vb->purge);
		free_vmap_block(vb);
	}
}

static void reclaim_and_purge_vmap_areas(void)
{
	LIST_HEAD(purge);
	mutex_guard g(&vmap_purge_lock);
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		struct vmap_block_queue *vbq = &per_cpu(vmap_block_queue, cpu);
		rcu_read_guard r;
		struct vmap_block *vb;
		list_for_each_entry_rcu(vb, &vbq->free, free_list) {
			// A cheap look without the lock to skip most blocks. purge_fragmented_block repeats
			// the test under the lock, which is the result that counts.
			if (READ_ONCE(vb->free) + READ_ONCE(vb->dirty) != VMAP_BBMAP_BITS ||
			    READ_ONCE(vb->dirty) == VMAP_BBMAP_BITS)
				continue;
			spin_guard b(&vb->lock);
			purge_fragmented_block(vb, &purge, true);
		}
	}
	// Blocks go first, because freeing one puts its area into the lazy set and the purge that
	// follows then releases it in the same pass.
	free_purged_blocks(&purge);
	__purge_vmap_area_lazy(~0UL, 0, true);
}

static void *vb_alloc(unsigned long size, gfp_t gfp_mask)
{
	BUG_ON(size & ~PAGE_MASK);
	BUG_ON(size > PAGE_SIZE * VMAP_MAX_ALLOC);
	if (WARN_ON(size == 0))
		return nullptr; // the caller treats any error as a failure
	// Requests are rounded up to a power of two: three pages have order 2 and use four. vb_free
	// computes the same order from the same size, so the accounting balances.
	unsigned int order = (unsigned int)get_order(size);
	void *vaddr = nullptr;
	{
		rcu_read_guard r;
		struct vmap_block_queue *vbq = raw_cpu_ptr(&vmap_block_queue);
		struct vmap_block *vb;
		list_for_each_entry_rcu(vb, &vbq->free, free_list) {
			if (READ_ONCE(vb->free) < (1UL << order))
				continue;
			spin_guard b(&vb->lock);
			// Checked again because another task may have taken the pages between the unlocked
			// read and the lock.
			if (vb->free < (1UL << order))
				continue;
			// Pages are taken in order, so the first untouched one follows from the count alone:
			// with 508 free the next offset is 4.
			unsigned long pages_off = VMAP_BBMAP_BITS - vb->free;
			vaddr = vmap_block_vaddr(vb->va->va_start, pages_off);
			WRITE_ONCE(vb->free, vb->free - (1UL << order));
			bitmap_set(vb->used_map, (unsigned int)pages_off, 1U << order);
			// A used-up block leaves the queue so later searches don't visit it. It stays in the
			// index, through which vb_free still finds it.
			if (vb->free == 0) {
				spin_guard q(&vbq->lock);
				list_del_rcu(&vb->free_list);
			}
			break;
		}
	}
	// No block on this CPU had room, so a new one is made. This lies outside the RCU section above
	// because it may sleep. The result may be an error pointer.
	if (!vaddr)
		vaddr = new_vmap_block(order, gfp_mask);
	return vaddr;
}

static void vb_free(unsigned long addr, unsigned long size)
{
	BUG_ON(size & ~PAGE_MASK);
	BUG_ON(size > PAGE_SIZE * VMAP_MAX_ALLOC);
	flush_cache_vunmap(addr, addr + size);
	unsigned int order = (unsigned int)get_order(size);
	// The block is aligned to its size, so the low bits give the page number: 0x5000 past the
	// block's start is page 5.
	unsigned long offset = (addr & (VMAP_BLOCK_SIZE - 1)) >> PAGE_SHIFT;
	struct vmap_block *vb = static_cast<struct vmap_block *>(xa_load(addr_to_vb_xa(addr), addr_to_vb_idx(addr)));
	{
		spin_guard b(&vb->lock);
		bitmap_clear(vb->used_map, (unsigned int)offset, 1U << order);
	}
	// Runs without the block lock. The pages can't be handed out again meanwhile, since a block
	// doesn't reuse returned pages.
	vunmap_range_noflush(addr, addr + size);
	// The pages are counted as dirty only after their entries are gone. Otherwise the block could
	// be retired, or its range flushed, while the old entries were still in place.
	spin_guard b(&vb->lock);
	if (offset < vb->dirty_min)
		vb->dirty_min = offset;
	if (offset + (1UL << order) > vb->dirty_max)
		vb->dirty_max = offset + (1UL << order);
	WRITE_ONCE(vb->dirty, vb->dirty + (1UL << order));
	// All 512 pages have been used and returned, so this caller holds the last reference to the
	// block and releases it. The lock is dropped first, because freeing takes other locks and
	// passes the block to RCU.
	if (vb->dirty == VMAP_BBMAP_BITS) {
		BUG_ON(vb->free);
		b.unlock();
		free_vmap_block(vb);
	}
}

void _vm_unmap_aliases(unsigned long start, unsigned long end, int flush)
{
	if (unlikely(!vmap_initialized))
		return;
	LIST_HEAD(purge_list);
	mutex_guard g(&vmap_purge_lock);
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		struct vmap_block_queue *vbq = &per_cpu(vmap_block_queue, cpu);
		unsigned long idx;
		void *entry;
		rcu_read_guard r;
		// Goes through the index and not the queue, because blocks that are used up have left the
		// queue but may still have unflushed pages.
		xa_for_each(&vbq->vmap_blocks, idx, entry) {
			struct vmap_block *vb = static_cast<struct vmap_block *>(entry);
			spin_guard b(&vb->lock);
			if (!purge_fragmented_block(vb, &purge_list, false) && vb->dirty_max &&
			    vb->dirty != VMAP_BBMAP_BITS) {
				unsigned long va_start = vb->va->va_start;
				// Returned pages 5 to 8 give a dirty_min of 5 and a dirty_max of 9, that is the
				// bytes from 0x5000 up to 0x9000 within the block.
				unsigned long s = va_start + (vb->dirty_min << PAGE_SHIFT);
				unsigned long e = va_start + (vb->dirty_max << PAGE_SHIFT);
				if (s < start)
					start = s;
				if (e > end)
					end = e;
				// Marks the range as empty again, since the flush at the end of this function
				// covers it.
				vb->dirty_min = VMAP_BBMAP_BITS;
				vb->dirty_max = 0;
				flush = 1;
			}
		}
	}
	free_purged_blocks(&purge_list);
	// A purge that released areas has already flushed the range passed in, extended by its own.
	// Otherwise the flush is done here, provided the caller or one of the blocks asked for it.
	if (!__purge_vmap_area_lazy(start, end, false) && flush)
		flush_tlb_kernel_range(start, end);
}

void vm_unmap_aliases(void) { _vm_unmap_aliases(~0UL, 0, 0); }

void vm_unmap_ram(const void *mem, unsigned int count)
{
	unsigned long size = (unsigned long)count << PAGE_SHIFT;
	unsigned long addr = (unsigned long)mem;
	cond_resched();
	BUG_ON(!addr);
	BUG_ON(addr < VMALLOC_START);
	BUG_ON(addr > VMALLOC_END);
	BUG_ON(!IS_ALIGNED((unsigned long)addr, PAGE_SIZE));
	// count must be the one given to vm_map_ram, since it decides whether the address came from a
	// block or from an area of its own.
	if (likely(count <= VMAP_MAX_ALLOC)) {
		vb_free(addr, size);
		return;
	}
	struct vmap_area *va = find_unlink_vmap_area(addr);
	if (WARN_ON_ONCE(!va))
		return;
	free_unmap_vmap_area(va);
}

void *vm_map_ram(struct page **pages, unsigned int count, int node)
{
	unsigned long size = (unsigned long)count << PAGE_SHIFT;
	unsigned long addr;
	if (likely(count <= VMAP_MAX_ALLOC)) {
		// Small requests come from a block of the current CPU, so node has no influence on them.
		void *mem = vb_alloc(size, GFP_KERNEL);
		if (IS_ERR_OR_NULL(mem))
			return nullptr;
		addr = (unsigned long)mem;
	} else {
		struct vmap_area *va = alloc_vmap_area(size, PAGE_SIZE, VMALLOC_START, VMALLOC_END, node, GFP_KERNEL,
						       VMAP_RAM, nullptr);
		if (IS_ERR(va))
			return nullptr;
		addr = va->va_start;
	}
	if (vmap_pages_range(addr, addr + size, PAGE_KERNEL, pages, PAGE_SHIFT) < 0) {
		// Undoes a partial mapping through the normal release path, which copes with entries that
		// were never written.
		vm_unmap_ram((void *)addr, count);
		return nullptr;
	}
	return (void *)addr;
}

// ---------------------------------------------------------------------------
// Congruent area sets for per-CPU chunks.

// The free area with the highest start <= addr, or null.
static struct vmap_area *find_vmap_area_exceed_below(unsigned long addr) __must_hold(free_vmap_area_lock)
{
	struct rb_node *n = free_vmap_area_root.rb_node;
	struct vmap_area *va = nullptr;
	while (n) {
		struct vmap_area *tmp = rb_entry(n, struct vmap_area, rb_node);
		if (tmp->va_start <= addr) {
			va = tmp;
			// Areas don't overlap, so one that contains addr is the best answer and the search can
			// stop. Otherwise a later start that is still not above addr may exist on the right.
			if (tmp->va_end >= addr)
				break;
			n = n->rb_right;
		} else {
			n = n->rb_left;
		}
	}
	return va;
}

// The highest aligned end at or below vmalloc_end of va or a free area before it.
static unsigned long pvm_determine_end_from_reverse(struct vmap_area **va, unsigned long align,
						    unsigned long vmalloc_end) __must_hold(free_vmap_area_lock)
{
	if (likely(*va)) {
		for (struct list_head *l = &(*va)->list; l != &free_vmap_area_list; l = l->prev) {
			struct vmap_area *v = list_entry(l, struct vmap_area, list);
			// Rounds the end down to the alignment: an area ending at 0x7800 offers 0x7000 for an
			// alignment of 0x1000. If nothing remains above its start, the preceding free area is
			// tried.
			unsigned long addr = (v->va_end & ~(align - 1));
			if (addr > vmalloc_end)
				addr = vmalloc_end;
			*va = v;
			if (v->va_start < addr)
				return addr;
		}
	}
	// Zero means no free area is left. The caller subtracts an end offset from it, and the
	// overflow test in its loop recognises the wrapped result.
	return 0;
}

struct vm_struct **pcpu_get_vm_areas(const unsigned long *offsets, const size_t *sizes, int nr_vms, size_t align)
{
	// Limits are rounded inwards, so any aligned base between them stays inside the vmalloc range.
	const unsigned long vmalloc_start = va_align(VMALLOC_START, align);
	const unsigned long vmalloc_end = VMALLOC_END & ~(align - 1);
	BUG_ON(!align || (align & ~PAGE_MASK) || !is_power_of_2(align));

	int last_area = 0;
	for (int area = 0; area < nr_vms; area++) {
		unsigned long start = offsets[area];
		unsigned long end = start + sizes[area];
		BUG_ON(!IS_ALIGNED(offsets[area], align));
		BUG_ON(!IS_ALIGNED(sizes[area], align));
		// Finds the area with the highest offset. Its end is the span of the whole set, and the
		// search for a base starts with it.
		if (start > offsets[last_area])
			last_area = area;
		for (int area2 = area + 1; area2 < nr_vms; area2++) {
			unsigned long start2 = offsets[area2];
			unsigned long end2 = start2 + sizes[area2];
			BUG_ON(start2 < end && start < end2);
		}
	}
	unsigned long last_end = offsets[last_area] + sizes[last_area];
	if (vmalloc_end - vmalloc_start < last_end) {
		WARN_ON(true);
		return nullptr;
	}

	// Zeroed arrays let the error path go over all entries, however many were filled before the
	// failure.
	struct vm_struct **vms = static_cast<struct vm_struct **>(kcalloc((size_t)nr_vms, sizeof(vms[0]), GFP_KERNEL));
	struct vmap_area **vas = static_cast<struct vmap_area **>(kcalloc((size_t)nr_vms, sizeof(vas[0]), GFP_KERNEL));
	if (!vas || !vms)
		goto err_free2;
	for (int area = 0; area < nr_vms; area++) {
		vas[area] = static_cast<struct vmap_area *>(kmem_cache_alloc(vmap_area_cachep, GFP_KERNEL | __GFP_ZERO));
		vms[area] = static_cast<struct vm_struct *>(kzalloc(sizeof(struct vm_struct), GFP_KERNEL));
		if (!vas[area] || !vms[area])
			goto err_free;
	}
	{
		bool purged = false;
	retry:
		spin_lock(&free_vmap_area_lock);
		int area = last_area, term_area = last_area;
		unsigned long start = offsets[area];
		unsigned long end = start + sizes[area];
		struct vmap_area *va = find_vmap_area_exceed_below(vmalloc_end);
		// Places the set as high as possible: the last area ends at the highest usable address,
		// and base is where offset 0 would then be. Failing candidates only move base downwards.
		unsigned long base = pvm_determine_end_from_reverse(&va, align, vmalloc_end) - end;
		for (;;) {
			// Adding last_end on both sides makes a base that has wrapped below zero show up as
			// too small. Comparing base alone would let such a value pass as a very high address.
			if (base + last_end < vmalloc_start + last_end)
				goto overflow;
			if (!va)
				goto overflow;
			// The area sticks out above this free range, so base moves down to fit it. All other
			// areas have to be checked against the new base, hence the new term_area.
			if (base + end > va->va_end) {
				base = pvm_determine_end_from_reverse(&va, align, vmalloc_end) - end;
				term_area = area;
				continue;
			}
			// The area starts below this free range, so the preceding one is tried and the round
			// begins anew. At the head of the list there is none, and the null ends the search.
			if (base + start < va->va_start) {
				va = va->list.prev == &free_vmap_area_list ? nullptr
									    : list_entry(va->list.prev, struct vmap_area, list);
				base = pvm_determine_end_from_reverse(&va, align, vmalloc_end) - end;
				term_area = area;
				continue;
			}
			area = (area + nr_vms - 1) % nr_vms;
			// One full round without moving base means each area lies within a free range.
			if (area == term_area)
				break;
			start = offsets[area];
			end = start + sizes[area];
			va = find_vmap_area_exceed_below(base + end);
		}
		for (area = 0; area < nr_vms; area++) {
			start = base + offsets[area];
			size_t size = sizes[area];
			// The lock has been held since the search, so the ranges found are still free. They
			// are looked up again because each clip may change the records.
			va = find_vmap_area_exceed_below(start);
			if (WARN_ON_ONCE(va == nullptr))
				goto recovery;
			if (WARN_ON_ONCE(va_clip(&free_vmap_area_root, &free_vmap_area_list, va, start, size)))
				goto recovery;
			va = vas[area];
			va->va_start = start;
			va->va_end = start + size;
		}
		spin_unlock(&free_vmap_area_lock);
		for (area = 0; area < nr_vms; area++) {
			struct vmap_node *vn = addr_to_node(vas[area]->va_start);
			{
				spin_guard g(&vn->busy.lock);
				insert_vmap_area(vas[area], &vn->busy.root, &vn->busy.head);
			}
			struct vm_struct *vm = vms[area];
			vm->flags = VM_ALLOC;
			vm->addr = (void *)vas[area]->va_start;
			// No guard page is added: the size is exactly what was asked for, as the distances
			// between the areas are fixed by the offsets.
			vm->size = vm->requested_size = sizes[area];
			vm->caller = (const void *)pcpu_get_vm_areas;
			vas[area]->vm = vm;
		}
		// Just the array goes; its records are in the busy set now. The vms array is returned and
		// belongs to the caller until pcpu_free_vm_areas.
		kfree(vas);
		return vms;

	recovery:
		// Give back what was clipped so far; its records are the free tree's now.
		while (area--) {
			struct vmap_area *v = vas[area];
			v->flags = 0;
			if (!merge_or_add_vmap_area_augment(v, &free_vmap_area_root, &free_vmap_area_list))
				continue;
			// The record now belongs to the free tree or was freed in a merge, so it must not be
			// freed again by the error path.
			vas[area] = nullptr;
		}
	overflow:
		spin_unlock(&free_vmap_area_lock);
		// As in alloc_vmap_area, one purge is tried before giving up. It takes a mutex and may
		// sleep, so the spinlock has been released first.
		if (!purged) {
			reclaim_and_purge_vmap_areas();
			purged = true;
			for (area = 0; area < nr_vms; area++) {
				if (vas[area])
					continue;
				// Replaces records that the recovery above gave away, so the retry starts with a
				// full set again.
				vas[area] = static_cast<struct vmap_area *>(kmem_cache_alloc(vmap_area_cachep, GFP_KERNEL | __GFP_ZERO));
				if (!vas[area])
					goto err_free;
			}
			goto retry;
		}
	}
err_free:
	for (int area = 0; area < nr_vms; area++) {
		if (vas[area])
			kmem_cache_free(vmap_area_cachep, vas[area]);
		// Entries that were never allocated are null, which kfree accepts.
		kfree(vms[area]);
	}
err_free2:
	kfree(vas);
	kfree(vms);
	return nullptr;
}

void pcpu_free_vm_areas(struct vm_struct **vms, int nr_vms)
{
	for (int i = 0; i < nr_vms; i++) {
		// Removes the mapping and the address range. The pages behind it are not touched, as these
		// descriptors were never given a page list.
		struct vm_struct *ret = remove_vm_area(vms[i]->addr);
		BUG_ON(ret != vms[i]);
		kfree(vms[i]);
	}
	kfree(vms);
}

// ---------------------------------------------------------------------------
// Boot.

void vm_area_add_early(struct vm_struct *vm)
{
	BUG_ON(vmap_initialized);
	struct vm_struct *tmp, **p;
	// p points at the link to change, not at an entry, so inserting at the front, in the middle or
	// at the end is the same operation.
	for (p = &vmlist; (tmp = *p) != nullptr; p = &tmp->next) {
		if (tmp->addr >= vm->addr) {
			// The list must stay sorted and free of overlaps, because vmap_init_free_space takes
			// the gaps between its entries as free space.
			BUG_ON((char *)tmp->addr < (char *)vm->addr + vm->size);
			break;
		}
		BUG_ON((char *)tmp->addr + tmp->size > vm->addr);
	}
	vm->next = *p;
	*p = vm;
}

void vm_area_register_early(struct vm_struct *vm, size_t align)
{
	unsigned long addr = va_align(VMALLOC_START, align);
	struct vm_struct *cur, **p;
	BUG_ON(vmap_initialized);
	for (p = &vmlist; (cur = *p) != nullptr; p = &cur->next) {
		// Looks for the first gap that is large enough: with addr at 0x8000 and the next area at
		// 0xa000, a size of 0x2000 fits exactly. Otherwise addr moves to the aligned end of that
		// area.
		if ((unsigned long)cur->addr - addr >= vm->size)
			break;
		addr = va_align((unsigned long)cur->addr + cur->size, align);
	}
	BUG_ON(addr > VMALLOC_END - vm->size);
	vm->addr = (void *)addr;
	vm->next = *p;
	*p = vm;
}

static void rb_list_init(struct rb_list *l)
{
	l->root = {nullptr};
	INIT_LIST_HEAD(&l->head);
	spin_lock_init(&l->lock);
}

static void vmap_init_free_space(void) __no_thread_safety_analysis
{
	// Starts at 1 so that address 0 doesn't become part of the free space.
	unsigned long vmap_start = 1;
	for (struct vm_struct *busy = vmlist; busy; busy = busy->next) {
		unsigned long s = (unsigned long)busy->addr;
		// Builds the free tree as the complement of vmlist: each gap before a registered area
		// becomes one free area. Adjacent areas leave no gap and add nothing.
		if (s - vmap_start > 0) {
			struct vmap_area *free = static_cast<struct vmap_area *>(kmem_cache_alloc(vmap_area_cachep, GFP_NOWAIT | __GFP_ZERO));
			// If no record is available the gap stays out of the free tree, with a warning; boot
			// goes on with less address space.
			if (!WARN_ON_ONCE(!free)) {
				free->va_start = vmap_start;
				free->va_end = s;
				insert_vmap_area_augment(free, nullptr, &free_vmap_area_root, &free_vmap_area_list);
			}
		}
		vmap_start = s + busy->size;
	}
	if (VA_TOP - vmap_start > 0) {
		struct vmap_area *free = static_cast<struct vmap_area *>(kmem_cache_alloc(vmap_area_cachep, GFP_NOWAIT | __GFP_ZERO));
		if (!WARN_ON_ONCE(!free)) {
			free->va_start = vmap_start;
			free->va_end = VA_TOP;
			insert_vmap_area_augment(free, nullptr, &free_vmap_area_root, &free_vmap_area_list);
		}
	}
}

void vmalloc_init(void)
{
	// SLAB_PANIC stops the boot if the cache can't be created, so no user of it needs to check.
	vmap_area_cachep = kmem_cache_create("vmap_area", sizeof(struct vmap_area), 0, SLAB_PANIC, nullptr);
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		struct vmap_block_queue *vbq = &per_cpu(vmap_block_queue, cpu);
		spin_lock_init(&vbq->lock);
		INIT_LIST_HEAD(&vbq->free);
		xa_init(&vbq->vmap_blocks);
		struct vfree_deferred *p = &per_cpu(vfree_deferred, cpu);
		init_llist_head(&p->list);
		// The work item must be ready before the first deferred free, which queues it from
		// whichever CPU that happens on.
		INIT_WORK(&p->wq, delayed_vfree_work);
	}
	for (unsigned int n = 0; n < nr_vmap_nodes; n++) {
		struct vmap_node *vn = &vmap_nodes[n];
		rb_list_init(&vn->busy);
		rb_list_init(&vn->lazy);
		INIT_LIST_HEAD(&vn->purge_list);
		for (auto &pool : vn->pool) {
			INIT_LIST_HEAD(&pool.head);
			pool.len = 0;
		}
		spin_lock_init(&vn->pool_lock);
	}
	for (struct vm_struct *tmp = vmlist; tmp; tmp = tmp->next) {
		struct vmap_area *va = static_cast<struct vmap_area *>(kmem_cache_alloc(vmap_area_cachep, GFP_NOWAIT | __GFP_ZERO));
		if (WARN_ON_ONCE(!va))
			continue;
		// Areas registered early enter the busy set, so that lookups and releases treat them like
		// any other. The zeroed flags hold no node id, so on release they are assigned by address.
		va->va_start = (unsigned long)tmp->addr;
		va->va_end = va->va_start + tmp->size;
		va->vm = tmp;
		struct vmap_node *vn = addr_to_node(va->va_start);
		insert_vmap_area(va, &vn->busy.root, &vn->busy.head);
	}
	vmap_init_free_space();
	// Set last: it opens allocation and lookup, which rely on the locks, sets and free tree
	// prepared above.
	vmap_initialized = true;
	// The "vmap-node" shrinker waits for the shrinker service; with one node nothing is ever pooled.
}

KERNEL_END
