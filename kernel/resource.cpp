// The resource trees: I/O ports and physical memory, claims and containers,
// free-space search, the range queries memory code asks, the listing of the
// "ioports" and "iomem" files, the "reserve=" and "iomem=" options and the
// device-managed claims.
#include "morva/ioport.h"
#include "morva/bug.h"
#include "morva/cmdline.h"
#include "morva/device.h"
#include "morva/errno.h"
#include "morva/guard.h"
#include "morva/init.h"
#include "morva/kstrtox.h"
#include "morva/mm.h"
#include "morva/printk.h"
#include "morva/sched.h"
#include "morva/slab.h"
#include "morva/spinlock.h"
#include "morva/sprintf.h"
#include "morva/string.h"
#include "morva/wait.h"

// Keeps address ranges in trees whose siblings are sorted by address and do not overlap, with
// children lying inside their parent; both ends of a range are inclusive. Public functions take
// resource_lock and hand over to helpers that expect it held, and these report a conflict by
// returning the record in the way. Claims, insertions and moves change the links, while the memory
// queries walk iomem_resource depth first and rely on the sorted order to stop early. Regions
// claimed by address are allocated and freed here, whereas records passed in by a caller stay the
// caller's. The device-managed variants store what is needed to undo a claim and release it
// through the same functions.
KERNEL_BEGIN

struct resource ioport_resource = {
	.start = 0,
	.end = 0xfffff,
	.name = "PCI IO",
	.flags = IORESOURCE_IO,
	.desc = 0,
	.parent = nullptr,
	.sibling = nullptr,
	.child = nullptr,
};

struct resource iomem_resource = {
	.start = 0,
	.end = ~(resource_size_t)0,
	.name = "PCI mem",
	.flags = IORESOURCE_MEM,
	.desc = 0,
	.parent = nullptr,
	.sibling = nullptr,
	.child = nullptr,
};

// Set by the "iomem=" option and read by iomem_is_exclusive; zero leaves exclusive claims other
// than system RAM out of its answer.
int strict_iomem_checks;

namespace {

DEFINE_RWLOCK(resource_lock);
// Sleepers in __request_region wait here for a muxed region; __release_region wakes them after
// unlinking one.
DECLARE_WAIT_QUEUE_HEAD(muxed_resource_wait);

// Scoped holds of resource_lock.
struct read_policy {
	using lock_type = rwlock_t;
	using state = no_state;
	static state lock(rwlock_t *l) __acquires_shared(l) { read_lock(l); return {}; }
	static void unlock(rwlock_t *l, state) __releases_shared(l) { read_unlock(l); }
};
struct write_policy {
	using lock_type = rwlock_t;
	using state = no_state;
	static state lock(rwlock_t *l) __acquires(l) { write_lock(l); return {}; }
	static void unlock(rwlock_t *l, state) __releases(l) { write_unlock(l); }
};
using read_guard = guard<read_policy>;
using write_guard = guard<write_policy>;

// The record after p in depth-first order below the root; with
// skip_children, p's subtree is passed over.
struct resource *next_resource(struct resource *p, bool skip_children)
{
	if (!skip_children && p->child)
		return p->child;
	// Climb until some ancestor has a sibling. A top-level root has neither sibling nor parent, so
	// the walk ends there with null.
	while (!p->sibling && p->parent)
		p = p->parent;
	return p->sibling;
}

struct resource *alloc_resource(gfp_t flags)
{
	return static_cast<struct resource *>(kzalloc(sizeof(struct resource), flags));
}

void free_resource(struct resource *res) { kfree(res); }

// Link new under root in address order, or return what it overlaps.
struct resource *__request_resource(struct resource *root, struct resource *new_res)
{
	resource_size_t start = new_res->start, end = new_res->end;
	// Returning root itself means that the range does not fit in it, which callers tell apart from
	// a conflicting child. This first test also catches an empty request: start 0x100 with size 0
	// gives end 0xff.
	if (end < start)
		return root;
	if (start < root->start)
		return root;
	if (end > root->end)
		return root;
	struct resource **p = &root->child;
	for (;;) {
		struct resource *tmp = *p;
		// The list is sorted, so the first child that starts beyond end marks the slot. With
		// children [0-f] and [20-2f], a new [10-1f] passes the first and is linked before the
		// second.
		if (!tmp || tmp->start > end) {
			new_res->sibling = tmp;
			*p = new_res;
			new_res->parent = root;
			return nullptr;
		}
		p = &tmp->sibling;
		// Entirely below the new range, so look further; otherwise tmp overlaps it, because the
		// test above has already ruled out tmp lying beyond it.
		if (tmp->end < start)
			continue;
		return tmp;
	}
}

int __release_resource(struct resource *old, bool release_child)
{
	if (!old->parent) {
		// A record with neither parent nor sibling counts as already out of the tree, which is not
		// an error.
		if (old->sibling) {
			WARN(1, "sibling but no parent");
			return -EINVAL;
		}
		return 0;
	}
	struct resource **p = &old->parent->child;
	for (;;) {
		struct resource *tmp = *p;
		if (!tmp)
			break;
		if (tmp == old) {
			// With release_child the whole subtree leaves together with old, and its children keep
			// pointing to old as their parent.
			if (release_child || !tmp->child) {
				*p = tmp->sibling;
			} else {
				// Its children take its place.
				struct resource *chd;
				// Give each child the new parent and stop at the last one, whose sibling link then
				// takes over old's successor. The children lie within old's range, so the order of
				// the list holds.
				for (chd = tmp->child;; chd = chd->sibling) {
					chd->parent = tmp->parent;
					if (!chd->sibling)
						break;
				}
				*p = tmp->child;
				chd->sibling = tmp->sibling;
			}
			old->parent = nullptr;
			return 0;
		}
		p = &tmp->sibling;
	}
	return -EINVAL;
}

void __release_child_resources(struct resource *r)
{
	struct resource *p = r->child;
	r->child = nullptr;
	while (p) {
		struct resource *tmp = p;
		// Step on before the links of tmp are cleared below, or the rest of the list would be
		// lost.
		p = p->sibling;
		tmp->parent = nullptr;
		tmp->sibling = nullptr;
		__release_child_resources(tmp);
		printk(KERN_DEBUG "release child resource %pR\n", tmp);
		// Keep the size and flags; the place is forgotten.
		resource_size_t size = resource_size(tmp);
		// The size had to be read before start changes: [1000-1fff] has size 0x1000 and becomes
		// [0-fff].
		tmp->start = 0;
		tmp->end = size - 1;
	}
}

// Insert new above the records it covers.
struct resource *__insert_resource(struct resource *parent, struct resource *new_res)
{
	struct resource *first, *next;
	// Descend while the conflict fully covers the new range and is larger than it. The loop leaves
	// first as the lowest overlapping child of parent; a record with exactly the same range also
	// ends the descent, so the new one goes above it.
	for (;; parent = first) {
		first = __request_resource(parent, new_res);
		if (!first)
			return first;
		// The new range does not fit inside parent, so there is no place for it here.
		if (first == parent)
			return first;
		if (WARN_ON(first == new_res)) // a double insertion
			return first;
		if (first->start > new_res->start || first->end < new_res->end)
			break;
		if (first->start == new_res->start && first->end == new_res->end)
			break;
	}

	// Find the last child that the new range covers. With children [10-1f], [30-3f], [60-6f] and a
	// new [0-4f], first is [10-1f] and next ends at [30-3f]. Nothing has been relinked yet, so
	// returning a conflict leaves the tree as it was.
	for (next = first;; next = next->sibling) {
		// A partial overlap conflicts.
		if (next->start < new_res->start || next->end > new_res->end)
			return next;
		if (!next->sibling)
			break;
		if (next->sibling->start > new_res->end)
			break;
	}

	new_res->parent = parent;
	// Must come before next->sibling is cleared. In the example above the new record takes [60-6f]
	// as its sibling and the first two records as its children.
	new_res->sibling = next->sibling;
	new_res->child = first;

	next->sibling = nullptr;
	for (next = first; next; next = next->sibling)
		next->parent = new_res;

	// Whatever pointed to first must now point to the new record: either the parent's child link
	// or the sibling before first, which a singly linked list yields only by a scan.
	if (parent->child == first) {
		parent->child = new_res;
	} else {
		next = parent->child;
		while (next->sibling != first)
			next = next->sibling;
		next->sibling = new_res;
	}
	return nullptr;
}

resource_size_t simple_align_resource(void *data, const struct resource *avail, resource_size_t size,
				      resource_size_t align)
{
	// Used when allocate_resource gets no alignf; the search has already aligned avail->start, so
	// nothing is left to do.
	return avail->start;
}

void resource_clip(struct resource *res, resource_size_t min, resource_size_t max)
{
	if (res->start < min)
		res->start = min;
	if (res->end > max)
		res->end = max;
}

resource_size_t align_up(resource_size_t v, resource_size_t align)
{
	if (align <= 1)
		return v;
	// Works by remainder, so align need not be a power of two: 0x1234 aligned to 0x1000 gives
	// 0x2000. Near the top of the range the sum can wrap to a small value, which the caller
	// detects.
	resource_size_t r = v % align;
	return r ? v + (align - r) : v;
}

// Free space under root for new (old is a record being moved: its place
// counts as free).
int __find_resource_space(struct resource *root, struct resource *old, struct resource *new_res,
			  resource_size_t size, struct resource_constraint *constraint)
{
	// Walks the gaps between the children, with tmp as the current gap, and writes the first
	// fitting place into new_res without linking it.
	struct resource *this_res = root->child;
	struct resource tmp = *new_res, avail, alloc;
	resource_alignf alignf = constraint->alignf;

	tmp.start = root->start;
	// Skip past an allocated resource that starts at 0, since the gap
	// computation below would underflow.
	if (this_res && this_res->start == root->start) {
		tmp.start = (this_res == old) ? old->start : this_res->end + 1;
		this_res = this_res->sibling;
	}
	for (;;) {
		// At old the gap runs on through old's own end, and tmp.start is not moved past it
		// afterwards. With [0-f], old [20-2f] and [40-4f], the gap is tried as [10-2f] and then as
		// [10-3f].
		if (this_res)
			tmp.end = (this_res == old) ? this_res->end : this_res->start - 1;
		else
			tmp.end = root->end;

		// Adjacent children leave no gap: after [0-f] and before [10-1f], tmp is start 0x10 and
		// end 0xf.
		if (tmp.end < tmp.start)
			goto next;

		resource_clip(&tmp, constraint->min, constraint->max);
		if (tmp.end < tmp.start)
			goto next;

		// Check for overflow after alignment.
		avail.start = align_up(tmp.start, constraint->align);
		avail.end = tmp.end;
		avail.flags = new_res->flags & ~IORESOURCE_UNSET;
		// False when rounding up wrapped past the highest address.
		if (avail.start >= tmp.start) {
			alloc.flags = avail.flags;
			alloc.start = alignf ? alignf(constraint->alignf_data, &avail, size, constraint->align)
					     : avail.start;
			alloc.end = alloc.start + size - 1;
			// The first test catches a wrap of start + size; the second rejects a place that
			// alignment or alignf pushed out of the gap.
			if (alloc.start <= alloc.end && resource_contains(&avail, &alloc)) {
				new_res->start = alloc.start;
				new_res->end = alloc.end;
				return 0;
			}
		}
	next:
		// Leave before computing this_res->end + 1: where the root ends at the highest address,
		// that sum would wrap to 0 and make the whole space look free.
		if (!this_res || this_res->end == root->end)
			break;
		if (this_res != old)
			tmp.start = this_res->end + 1;
		this_res = this_res->sibling;
	}
	return -EBUSY;
}

// Move an allocated record to a place that satisfies the constraint.
int reallocate_resource(struct resource *root, struct resource *old, resource_size_t newsize,
			struct resource_constraint *constraint) __must_hold(&resource_lock)
{
	// Work on a copy, so a failed search leaves old untouched.
	struct resource new_res = *old;
	int err = __find_resource_space(root, old, &new_res, newsize, constraint);
	if (err)
		return err;

	// Growing in place keeps old's position in the list and still covers its children, so no link
	// changes.
	if (resource_contains(&new_res, old)) {
		old->start = new_res.start;
		old->end = new_res.end;
		return 0;
	}
	// Shrinking or moving could leave children outside the new range, so both are refused for a
	// record that has them.
	if (old->child)
		return -EBUSY;
	if (resource_contains(old, &new_res)) {
		old->start = new_res.start;
		old->end = new_res.end;
	} else {
		// Unlink before overwriting, since the removal needs old's present parent to find it in
		// the list. Linking it again sets fresh parent and sibling links.
		__release_resource(old, true);
		*old = new_res;
		if (__request_resource(root, old))
			err = -EBUSY;
	}
	return err;
}

} // namespace

struct resource *request_resource_conflict(struct resource *root, struct resource *new_res)
{
	write_guard g(&resource_lock);
	return __request_resource(root, new_res);
}

int request_resource(struct resource *root, struct resource *new_res)
{
	return request_resource_conflict(root, new_res) ? -EBUSY : 0;
}

int release_resource(struct resource *old)
{
	write_guard g(&resource_lock);
	// Children of old leave the tree with it; remove_resource is the variant that keeps them.
	return __release_resource(old, true);
}

void release_child_resources(struct resource *r)
{
	write_guard g(&resource_lock);
	__release_child_resources(r);
}

struct resource *insert_resource_conflict(struct resource *parent, struct resource *new_res)
{
	write_guard g(&resource_lock);
	return __insert_resource(parent, new_res);
}

int insert_resource(struct resource *parent, struct resource *new_res)
{
	return insert_resource_conflict(parent, new_res) ? -EBUSY : 0;
}

void insert_resource_expand_to_fit(struct resource *root, struct resource *new_res)
{
	// Already linked somewhere, so there is nothing to insert.
	if (new_res->parent)
		return;
	write_guard g(&resource_lock);
	for (;;) {
		struct resource *conflict = __insert_resource(root, new_res);
		if (!conflict)
			break;
		// The range reaches outside root, and widening would not help. The record stays unlinked
		// and the caller gets no error value, so it has to look at new_res->parent.
		if (conflict == root)
			break;
		// Widen new to cover the conflict and try again.
		if (conflict->start < new_res->start)
			new_res->start = conflict->start;
		// A new [20-3f] meeting [30-5f] becomes [20-5f]; the next try then covers the conflict and
		// takes it as a child.
		if (conflict->end > new_res->end)
			new_res->end = conflict->end;
		pr_info("resource: Expanded resource %s due to conflict with %s\n", new_res->name, conflict->name);
	}
}

int remove_resource(struct resource *old)
{
	write_guard g(&resource_lock);
	// Undoes insert_resource: the children that the insertion took over move back up to the
	// parent.
	return __release_resource(old, false);
}

int adjust_resource(struct resource *res, resource_size_t start, resource_size_t size)
{
	// The links stay as they are, so the new range must remain inside the parent, between both
	// neighbours and around every child. All the tests run before start and end are written.
	resource_size_t end = start + size - 1;
	write_guard g(&resource_lock);
	struct resource *parent = res->parent;
	// A record outside any tree has no neighbours, so only its children limit it.
	if (!parent)
		goto skip;
	if (start < parent->start || end > parent->end)
		return -EBUSY;
	if (res->sibling && res->sibling->start <= end)
		return -EBUSY;
	{
		// Siblings link forward only, so the record before res has to be found from the parent's
		// first child.
		struct resource *tmp = parent->child;
		if (tmp != res) {
			while (tmp->sibling != res)
				tmp = tmp->sibling;
			if (start <= tmp->end)
				return -EBUSY;
		}
	}
skip:
	for (struct resource *tmp = res->child; tmp; tmp = tmp->sibling)
		if (tmp->start < start || tmp->end > end)
			return -EBUSY;
	res->start = start;
	res->end = end;
	return 0;
}

resource_size_t resource_alignment(struct resource *res)
{
	// Both flags together, like neither of them, fall to the default and give 0. A size-aligned
	// [4000-4fff] gives 0x1000.
	switch (res->flags & (IORESOURCE_SIZEALIGN | IORESOURCE_STARTALIGN)) {
	case IORESOURCE_SIZEALIGN:
		return resource_size(res);
	case IORESOURCE_STARTALIGN:
		return res->start;
	default:
		return 0;
	}
}

struct resource *lookup_resource(struct resource *root, resource_size_t start)
{
	read_guard g(&resource_lock);
	// Only direct children of root are compared, and only by their exact start.
	for (struct resource *res = root->child; res; res = res->sibling)
		if (res->start == start)
			return res;
	return nullptr;
}

int find_resource_space(struct resource *root, struct resource *new_res, resource_size_t size,
			struct resource_constraint *constraint)
{
	// Only searches: the place can be taken by someone else once the lock is dropped.
	// allocate_resource holds the lock over both the search and the claim.
	read_guard g(&resource_lock);
	return __find_resource_space(root, nullptr, new_res, size, constraint);
}

int allocate_resource(struct resource *root, struct resource *new_res, resource_size_t size, resource_size_t min,
		      resource_size_t max, resource_size_t align, resource_alignf alignf, void *alignf_data)
{
	struct resource_constraint constraint = {min, max, align, alignf ? alignf : simple_align_resource,
						 alignf_data};
	if (new_res->parent) {
		// Already in the tree: move or resize it.
		write_guard g(&resource_lock);
		return reallocate_resource(root, new_res, size, &constraint);
	}
	write_guard g(&resource_lock);
	// On success the search has written start and end into new_res, which is what
	// __request_resource then links.
	int err = __find_resource_space(root, nullptr, new_res, size, &constraint);
	if (err >= 0 && __request_resource(root, new_res))
		err = -EBUSY;
	return err;
}

struct resource *__request_region(struct resource *parent, resource_size_t start, resource_size_t n,
				  const char *name, int flags)
{
	// GFP_KERNEL may sleep, so the allocation has to come before the spinning resource_lock is
	// taken.
	struct resource *res = alloc_resource(GFP_KERNEL);
	if (!res)
		return nullptr;
	res->name = name;
	res->start = start;
	res->end = start + n - 1;

	write_lock(&resource_lock);
	struct resource *orig_parent = parent;
	for (;;) {
		// Recomputed on each turn, because type, system RAM flags and desc come from the parent,
		// and the parent changes as the loop descends.
		res->flags = resource_type(parent) | (parent->flags & IORESOURCE_SYSRAM);
		res->flags |= IORESOURCE_BUSY | (unsigned long)(unsigned int)flags;
		res->desc = parent->desc;

		struct resource *conflict = __request_resource(parent, res);
		if (!conflict)
			break;
		// A device-private window may sit under claims of real memory.
		if (parent == &iomem_resource && conflict->desc == IORES_DESC_DEVICE_PRIVATE_MEMORY) {
			pr_warn("resource: Unaddressable device %s %pR conflicts with %pR\n", conflict->name, conflict,
				res);
		}
		if (conflict != parent) {
			// A record that is not busy is only a container, so try again inside it. A request for
			// [1200-12ff] under a plain window [1000-1fff] ends up as the window's child; one that
			// sticks out of the window gets the window back as conflict == parent and does not
			// descend further.
			if (!(conflict->flags & IORESOURCE_BUSY)) {
				parent = conflict;
				continue;
			}
		}
		// Waiting is worthwhile only if both sides asked for sharing by turns; a claim without
		// IORESOURCE_MUXED fails at once.
		if ((conflict->flags & res->flags & IORESOURCE_MUXED)) {
			// Wait for the holder of the shared range to let go, then
			// try again from the top.
			DEFINE_WAIT(wait);
			// Queue up before dropping the lock, so a release that happens between the unlock and
			// schedule() still wakes this task.
			prepare_to_wait(&muxed_resource_wait, &wait, TASK_UNINTERRUPTIBLE);
			write_unlock(&resource_lock);
			schedule();
			finish_wait(&muxed_resource_wait, &wait);
			write_lock(&resource_lock);
			// The tree may have changed during the sleep, and the container reached earlier may be
			// gone.
			parent = orig_parent;
			continue;
		}
		// Uhhuh, that didn't work out.
		write_unlock(&resource_lock);
		free_resource(res);
		return nullptr;
	}
	write_unlock(&resource_lock);
	return res;
}

void __release_region(struct resource *parent, resource_size_t start, resource_size_t n)
{
	resource_size_t end = start + n - 1;
	write_lock(&resource_lock);
	struct resource **p = &parent->child;
	for (;;) {
		struct resource *res = *p;
		if (!res)
			break;
		// Containers are entered, but a busy record has to match exactly: releasing [1000-10ff]
		// out of a busy [1000-1fff] only gives the warning below.
		if (res->start <= start && res->end >= end) {
			if (!(res->flags & IORESOURCE_BUSY)) {
				p = &res->child;
				continue;
			}
			if (res->start != start || res->end != end)
				break;
			*p = res->sibling;
			// The record is out of the tree, so waking and freeing can be done without the lock.
			// The flags must be read before the record is freed.
			write_unlock(&resource_lock);
			if (res->flags & IORESOURCE_MUXED)
				wake_up(&muxed_resource_wait);
			free_resource(res);
			return;
		}
		p = &res->sibling;
	}
	write_unlock(&resource_lock);
	pr_warn("resource: Trying to free nonexistent resource <%pa-%pa>\n", &start, &end);
}

namespace {

// The first record in [start, end] of the memory tree with all of flags
// (and desc, unless IORES_DESC_NONE), as the overlap.
int find_next_iomem_res(resource_size_t start, resource_size_t end, unsigned long flags, unsigned long desc,
			struct resource *res)
{
	if (!res)
		return -EINVAL;
	if (start >= end)
		return -EINVAL;

	read_guard g(&resource_lock);
	for (struct resource *p = iomem_resource.child; p; p = next_resource(p, false)) {
		// Depth-first order visits records by rising start, so no later one can overlap either.
		if (p->start > end)
			return -ENODEV;
		if (p->end < start)
			continue;
		if ((p->flags & flags) != flags)
			continue;
		if (desc != IORES_DESC_NONE && desc != p->desc)
			continue;
		*res = {};
		// The result is a clipped copy, not the tree's record: asking for [4000-ffff] where
		// [1000-8fff] matches gives [4000-8fff].
		res->start = p->start > start ? p->start : start;
		res->end = p->end < end ? p->end : end;
		res->flags = p->flags;
		res->desc = p->desc;
		res->parent = p->parent;
		return 0;
	}
	return -ENODEV;
}

int __walk_iomem_res_desc(resource_size_t start, resource_size_t end, unsigned long flags, unsigned long desc,
			  void *arg, int (*func)(struct resource *, void *))
{
	struct resource res;
	int ret = -EINVAL;
	// The lock is held only during each search, so func runs without it. A nonzero return stops
	// the walk and is passed on; -EINVAL means that nothing matched.
	while (start < end && !find_next_iomem_res(start, end, flags, desc, &res)) {
		ret = (*func)(&res, arg);
		if (ret)
			break;
		// Go on after the reported overlap, so matching records nested in that part are not
		// reported again: [1000-1fff] with a matching child [1000-17ff] gives one call.
		start = res.end + 1;
	}
	return ret;
}

int pagerange_is_ram(unsigned long pfn, unsigned long nr_pages, void *arg) { return 1; }

} // namespace

int walk_iomem_res_desc(unsigned long desc, unsigned long flags, u64 start, u64 end, void *arg,
			int (*func)(struct resource *, void *))
{
	return __walk_iomem_res_desc(start, end, flags, desc, arg, func);
}

int walk_system_ram_res(u64 start, u64 end, void *arg, int (*func)(struct resource *, void *))
{
	return __walk_iomem_res_desc(start, end, IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY, IORES_DESC_NONE, arg, func);
}

int walk_system_ram_res_rev(u64 start, u64 end, void *arg, int (*func)(struct resource *, void *))
{
	struct resource res, *rams = nullptr;
	int rams_size = 0, i = 0, ret = -1;
	// Records can be searched in rising order only, so all matches are gathered first and then
	// handed out from the last. If growing the array fails, func is never called and -1 is
	// returned, as it is when nothing matches.
	while (start < end &&
	       !find_next_iomem_res(start, end, IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY, IORES_DESC_NONE, &res)) {
		if (i >= rams_size) {
			// Grow by 16 entries at a time.
			struct resource *grown = static_cast<struct resource *>(
				krealloc_array(rams, rams_size + 16, sizeof(struct resource), GFP_KERNEL));
			if (!grown)
				goto out;
			// Taken over only on success; after a failure rams still points to the old array,
			// which is freed at out.
			rams = grown;
			rams_size += 16;
		}
		rams[i++] = res;
		start = res.end + 1;
	}
	for (i--; i >= 0; i--) {
		ret = (*func)(&rams[i], arg);
		if (ret)
			break;
	}
out:
	kfree(rams);
	return ret;
}

int walk_mem_res(u64 start, u64 end, void *arg, int (*func)(struct resource *, void *))
{
	return __walk_iomem_res_desc(start, end, IORESOURCE_MEM | IORESOURCE_BUSY, IORES_DESC_NONE, arg, func);
}

int walk_system_ram_range(unsigned long start_pfn, unsigned long nr_pages, void *arg,
			  int (*func)(unsigned long, unsigned long, void *))
{
	resource_size_t start = (resource_size_t)start_pfn << PAGE_SHIFT;
	// The end is inclusive: with 4 KiB pages, start_pfn 2 and three pages give [2000-4fff].
	resource_size_t end = ((resource_size_t)(start_pfn + nr_pages) << PAGE_SHIFT) - 1;
	struct resource res;
	int ret = -EINVAL;
	while (start < end &&
	       !find_next_iomem_res(start, end, IORESOURCE_SYSTEM_RAM | IORESOURCE_BUSY, IORES_DESC_NONE, &res)) {
		// Round the start up and the end down, so that func sees whole pages only. With 4 KiB
		// pages, RAM at [1800-47ff] gives pfn 2 and end_pfn 4, a call for two pages.
		unsigned long pfn = (unsigned long)((res.start + PAGE_SIZE - 1) >> PAGE_SHIFT);
		unsigned long end_pfn = (unsigned long)((res.end + 1) >> PAGE_SHIFT);
		if (end_pfn > pfn)
			ret = (*func)(pfn, end_pfn - pfn, arg);
		if (ret)
			break;
		start = res.end + 1;
	}
	return ret;
}

// The callback's 1 stops the walk at the first whole page found; with no match the walk returns
// -EINVAL, which compares unequal to 1.
int page_is_ram(unsigned long pfn) { return walk_system_ram_range(pfn, 1, nullptr, pagerange_is_ram) == 1; }

namespace {

enum { MATCH, OTHER };

int __region_intersects(struct resource *parent, resource_size_t start, size_t size, unsigned long flags,
			unsigned long desc) __must_hold_shared(&resource_lock)
{
	// type counts matching records, and other counts overlapping children of parent that neither
	// match nor are covered by matching descendants.
	int type = 0, other = 0;
	struct resource res = {};
	res.start = start;
	res.end = start + size - 1;
	auto matches = [&](const struct resource *p) {
		return (p->flags & flags) == flags && (desc == IORES_DESC_NONE || desc == p->desc);
	};
	auto overlaps = [](const struct resource *a, const struct resource *b) {
		return a->start <= b->end && a->end >= b->start;
	};

	for (struct resource *p = parent->child; p; p = p->sibling) {
		if (!overlaps(p, &res))
			continue;
		if (matches(p)) {
			type++;
			continue;
		}
		// Look for matching descendants covering the whole overlap.
		bool covered = false;
		// ostart is the first address of the overlap not yet covered. For a plain window [0-ff]
		// with matching children [0-7f] and [80-ff] it moves to 80, and the second child completes
		// the cover. If that child began at 90, the hole would make the result REGION_MIXED.
		resource_size_t ostart = p->start > res.start ? p->start : res.start;
		resource_size_t oend = p->end < res.end ? p->end : res.end;
		for (struct resource *dp = p->child; dp; dp = next_resource(dp, false)) {
			// next_resource climbs out of p once its descendants are used up, so leaving has to be
			// noticed here.
			if (dp == p->sibling || dp->parent == p->parent)
				break; // left p's subtree
			if (!overlaps(dp, &res))
				continue;
			if (matches(dp)) {
				type++;
				// A hole before this descendant breaks the cover.
				if (dp->start > ostart)
					break;
				if (dp->end >= oend) {
					covered = true;
					break;
				}
				if (dp->end + 1 > ostart)
					ostart = dp->end + 1;
			}
		}
		if (!covered)
			other++;
	}
	// No match at all counts as disjoint, even if records of other kinds overlap the range.
	if (type == 0)
		return REGION_DISJOINT;
	if (other == 0)
		return REGION_INTERSECTS;
	return REGION_MIXED;
}

} // namespace

int region_intersects(resource_size_t start, size_t size, unsigned long flags, unsigned long desc)
{
	read_guard g(&resource_lock);
	return __region_intersects(&iomem_resource, start, size, flags, desc);
}

int iomem_map_sanity_check(resource_size_t addr, unsigned long size)
{
	resource_size_t end = addr + size - 1;
	int err = 0;
	read_guard g(&resource_lock);
	for (struct resource *p = iomem_resource.child; p; p = next_resource(p, false)) {
		// We can probably skip the resources without IORESOURCE_IO flag?
		if (p->start > end)
			continue;
		if (p->end < addr)
			continue;
		// Compared by page frame, so an end inside the same page as the record's end still fits.
		// With 4 KiB pages, [1800-27ff] against a window [1000-1fff] reaches one frame too far and
		// fails unless the window is busy.
		if ((p->start >> PAGE_SHIFT) <= (addr >> PAGE_SHIFT) && (p->end >> PAGE_SHIFT) >= (end >> PAGE_SHIFT))
			continue;
		// A busy claim is fine: it is the driver's own.
		if (p->flags & IORESOURCE_BUSY)
			continue;
		pr_warn("resource: resource sanity check: requesting [mem %pa-%pa], which spans more than %s %pR\n",
			&addr, &end, p->name, p);
		err = -1;
		break;
	}
	return err;
}

bool iomem_is_exclusive(u64 addr)
{
	const unsigned int size = PAGE_SIZE;
	// The whole page is tested, since a claim on any part of it counts.
	addr = addr & PAGE_MASK;
	resource_size_t last = addr + size - 1;
	bool skip_children = false;
	read_guard g(&resource_lock);
	for (struct resource *p = iomem_resource.child; p; p = next_resource(p, skip_children)) {
		if (p->start > last)
			break;
		if (p->end < addr) {
			// Children lie inside their parent, so a record that ends below the page rules out its
			// subtree as well.
			skip_children = true;
			continue;
		}
		skip_children = false;
		// System RAM marked exclusive is never mappable; other
		// exclusive claims only under strict checks.
		if ((p->flags & IORESOURCE_SYSTEM_RAM) == IORESOURCE_SYSTEM_RAM && (p->flags & IORESOURCE_EXCLUSIVE))
			return true;
		if (!strict_iomem_checks || !(p->flags & IORESOURCE_BUSY))
			continue;
		if (p->flags & IORESOURCE_EXCLUSIVE)
			return true;
	}
	return false;
}

void reserve_region_with_split(struct resource *root, resource_size_t start, resource_size_t end, const char *name)
{
	bool abort = false;
	write_lock(&resource_lock);
	if (root->start > start || root->end < end) {
		pr_err("resource: requested range [0x%llx-0x%llx] not in root %pr\n", (unsigned long long)start,
		       (unsigned long long)end, root);
		// No part lies in root, so there is nothing to claim; a partly outside request is cut down
		// to root instead.
		if (start > root->end || end < root->start) {
			abort = true;
		} else {
			if (end > root->end)
				end = root->end;
			if (start < root->start)
				start = root->start;
			pr_err("resource: fixing request to [0x%llx-0x%llx]\n", (unsigned long long)start,
			       (unsigned long long)end);
		}
		dump_stack();
	}
	while (!abort) {
		// The write lock is held, so the allocation must not sleep. If it fails, the loop ends and
		// whatever is left stays unclaimed.
		struct resource *res = alloc_resource(GFP_ATOMIC);
		if (!res)
			break;
		res->name = name;
		res->start = start;
		res->end = end;
		res->flags = resource_type(root) | IORESOURCE_BUSY;
		res->desc = IORES_DESC_NONE;

		struct resource *conflict = __request_resource(root, res);
		if (!conflict)
			break;
		// Claim the free part before the conflict, go on after it.
		free_resource(res);
		// Splits around existing records: a request for [0-ff] with [40-4f] already present claims
		// [0-3f] here, and the next turn claims [50-ff].
		if (conflict->start > start) {
			struct resource *before = alloc_resource(GFP_ATOMIC);
			if (!before)
				break;
			before->name = name;
			before->start = start;
			before->end = conflict->start - 1;
			before->flags = resource_type(root) | IORESOURCE_BUSY;
			if (__request_resource(root, before))
				free_resource(before);
		}
		// The conflict reaches the end of the request, so nothing is left behind it.
		if (conflict->end >= end)
			break;
		start = conflict->end + 1;
	}
	write_unlock(&resource_lock);
}

struct resource *next_resource_depth_first(struct resource *root, struct resource *r)
{
	// If root is itself a child of something, the climb may step to a record beside it; the
	// ancestor check turns that into null. No lock is taken here, so the tree must stay unchanged
	// during the call.
	struct resource *p = next_resource(r, false);
	// next_resource climbs through the parents; stop at the root.
	for (struct resource *q = p ? p->parent : nullptr; q; q = q->parent)
		if (q == root)
			return p;
	return nullptr;
}

int resource_listing_line(char *buf, size_t size, struct resource *root, struct resource *r, bool privileged)
{
	int depth = 0;
	for (struct resource *p = r->parent; p && p != root; p = p->parent)
		depth++;
	if (depth > 5)
		depth = 5; // at most ten spaces
	// The widths are minimums, so longer addresses print in full. With a root ending at 0xfffff, a
	// grandchild [f0000-fffff] named ROM prints as two spaces and then 000f0000-000fffff : ROM.
	int width = root->end < 0x10000 ? 4 : 8;
	// Without privilege the addresses read as zero, while name and indentation stay visible.
	unsigned long long start = privileged ? r->start : 0, end = privileged ? r->end : 0;
	return scnprintf(buf, size, "%*s%0*llx-%0*llx : %s\n", depth * 2, "", width, start, width, end,
			 r->name ? r->name : "<BAD>");
}

namespace {

// "reserve=" start,size[,start,size...]: at most four ranges.
struct resource reserve[4];

int __init reserve_setup(char *str)
{
	// Kept across calls, so repeated options share the four slots. A slot is used up only when its
	// claim succeeds.
	static int reserved;
	for (;;) {
		unsigned int io_start, io_num;
		int x = reserved;
		// get_option returns 2 for a number followed by a comma, so a start without a size ends
		// the parsing.
		if (get_option(&str, (int *)&io_start) != 2)
			break;
		if (get_option(&str, (int *)&io_num) == 0)
			break;
		if (x < (int)(sizeof(reserve) / sizeof(reserve[0]))) {
			// Starts below 0x10000 are taken as ports: "reserve=0x300,32" claims [300-31f] under
			// ioport_resource.
			struct resource *parent = io_start < 0x10000 ? &ioport_resource : &iomem_resource;
			struct resource *res = reserve + x;
			res->name = "reserved";
			res->start = io_start;
			res->end = (resource_size_t)io_start + io_num - 1;
			res->flags = resource_type(parent) | IORESOURCE_BUSY;
			res->desc = IORES_DESC_NONE;
			res->child = nullptr;
			if (request_resource(parent, res) == 0)
				reserved = x + 1;
		}
	}
	return 1;
}
__setup("reserve=", reserve_setup);

int __init strict_iomem(char *str)
{
	if (strstr(str, "relaxed"))
		strict_iomem_checks = 0;
	// Tested last, so "strict" wins if both words appear.
	if (strstr(str, "strict"))
		strict_iomem_checks = 1;
	return 1;
}
__setup("iomem=", strict_iomem);

// Device-managed claims.
void devm_resource_release(struct device *dev, void *ptr)
{
	// The tracked data is just a pointer to the caller's record, so this unlinks the record
	// without freeing it.
	struct resource **r = static_cast<struct resource **>(ptr);
	release_resource(*r);
}

int devm_resource_match(struct device *dev, void *res, void *data)
{
	struct resource **ptr = static_cast<struct resource **>(res);
	return *ptr == data;
}

// The arguments of a region claim, kept so that the release can find the region by address again;
// matching needs all three to be equal.
struct region_devres {
	struct resource *parent;
	resource_size_t start;
	resource_size_t n;
};

void devm_region_release(struct device *dev, void *res)
{
	struct region_devres *this_res = static_cast<struct region_devres *>(res);
	__release_region(this_res->parent, this_res->start, this_res->n);
}

int devm_region_match(struct device *dev, void *res, void *match_data)
{
	struct region_devres *this_res = static_cast<struct region_devres *>(res);
	struct region_devres *match = static_cast<struct region_devres *>(match_data);
	return this_res->parent == match->parent && this_res->start == match->start && this_res->n == match->n;
}

} // namespace

int devm_request_resource(struct device *dev, struct resource *root, struct resource *new_res)
{
	// Allocate the tracking record first: once the claim has succeeded, no step is left that could
	// fail and need undoing.
	struct resource **ptr = static_cast<struct resource **>(
		__devres_alloc_node(devm_resource_release, sizeof(*ptr), GFP_KERNEL, -1, "devm_resource_release"));
	if (!ptr)
		return -ENOMEM;
	*ptr = new_res;

	struct resource *conflict = request_resource_conflict(root, new_res);
	if (conflict) {
		printk(KERN_ERR "%s: resource collision: %pR conflicts with %s %pR\n", dev_name(dev), new_res,
		       conflict->name, conflict);
		devres_free(ptr);
		return -EBUSY;
	}
	devres_add(dev, ptr);
	return 0;
}

void devm_release_resource(struct device *dev, struct resource *new_res)
{
	// devres_release finds the tracking record and runs its release function, so the claim is
	// undone here too; the warning fires when no record matches.
	WARN_ON(devres_release(dev, devm_resource_release, devm_resource_match, new_res));
}

struct resource *__devm_request_region(struct device *dev, struct resource *parent, resource_size_t start,
				       resource_size_t n, const char *name)
{
	struct region_devres *dr = static_cast<struct region_devres *>(
		__devres_alloc_node(devm_region_release, sizeof(struct region_devres), GFP_KERNEL, -1,
				    "devm_region_release"));
	if (!dr)
		return nullptr;
	dr->parent = parent;
	dr->start = start;
	dr->n = n;

	// The tracking record is attached only after the claim succeeded, so device teardown never
	// releases a region that was not obtained.
	struct resource *res = __request_region(parent, start, n, name, 0);
	if (res)
		devres_add(dev, dr);
	else
		devres_free(dr);
	return res;
}

void __devm_release_region(struct device *dev, struct resource *parent, resource_size_t start, resource_size_t n)
{
	struct region_devres match_data = {parent, start, n};
	WARN_ON(devres_release(dev, devm_region_release, devm_region_match, &match_data));
}

struct resource_entry *resource_list_create_entry(struct resource *res, size_t extra_size)
{
	struct resource_entry *entry =
		static_cast<struct resource_entry *>(kzalloc(sizeof(*entry) + extra_size, GFP_KERNEL));
	if (entry) {
		INIT_LIST_HEAD(&entry->node);
		// Without a record from the caller the entry uses its embedded one, which then lives and
		// dies with the entry.
		entry->res = res ? res : &entry->__res;
	}
	return entry;
}

void resource_list_free(struct list_head *head)
{
	struct list_head *pos = head->next;
	while (pos != head) {
		// Fetched before the entry is freed, since pos lies inside it. Only the entry is freed; a
		// record the caller supplied is left alone.
		struct list_head *next = pos->next;
		struct resource_entry *entry = container_of(pos, struct resource_entry, node);
		list_del(&entry->node);
		kfree(entry);
		pos = next;
	}
}

KERNEL_END
