// Editing the area tree of an address space: split, merge, expand, shrink,
// modify, link and copy areas, and the munmap protocol (gather, clear,
// complete, abort). Every entry point runs with the mmap lock held for
// writing; each area whose range or flags change is write-locked first.
#include "vma.h"
#include "morva/panic.h"
#include "morva/bug.h"
#include "morva/err.h"
#include "morva/mm_fault.h"
#include "morva/printk.h"
#include "morva/sched.h"
#include "morva/mutex.h"
#include "morva/list.h"

// Keeps a maple tree of address ranges in step with the vm_area_struct objects it points to, so
// that tree entry, area bounds and map_count change together. Edits reserve tree nodes first, then
// take the anon_vma lock, move the bounds, store into the tree and drop absorbed areas, which puts
// allocation failures ahead of visible change. A merge request travels in a vma_merge_struct whose
// range and target are rewritten on the way to commit_merge. Unmapping moves the affected areas
// into a side tree, clears their range in the main tree, and then tears down page tables and frees
// them. Function names tested as conditions are optional hooks, and their step is skipped when
// they are absent.
KERNEL_BEGIN

int sysctl_max_map_count = DEFAULT_MAX_MAP_COUNT;

// Writes into nodes reserved by an earlier vma_iter_prealloc_range, so it has no error to return.
// Areas use an exclusive vm_end while the tree takes an inclusive last index, hence the minus one:
// an area [0x1000, 0x3000) is stored over 0x1000 to 0x2fff.
void vma_iter_store(struct ma_state *vmi, struct vm_area_struct *vma)
{
	mas_set_range(vmi, vma->vm_start, vma->vm_end - 1);
	mas_store_prealloc(vmi, vma);
}

int vma_iter_store_gfp(struct ma_state *vmi, struct vm_area_struct *vma, gfp_t gfp)
{
	mas_set_range(vmi, vma->vm_start, vma->vm_end - 1);
	mas_store_gfp(vmi, vma, gfp);
	return mas_is_err(vmi) ? -ENOMEM : 0;
}

// Storing a null entry over the range erases whatever was there, including parts of entries that
// cross its ends. The allocation happens here, so the caller must be ready for -ENOMEM.
int vma_iter_clear_gfp(struct ma_state *vmi, unsigned long start, unsigned long end, gfp_t gfp)
{
	mas_set_range(vmi, start, end - 1);
	mas_store_gfp(vmi, nullptr, gfp);
	return mas_is_err(vmi) ? -ENOMEM : 0;
}

// Positions the iterator as well as reserving nodes. A caller that then gives up must release the
// reservation with vma_iter_free, as __split_vma does.
int vma_iter_prealloc_range(struct ma_state *vmi, unsigned long start, unsigned long end,
				   struct vm_area_struct *vma)
{
	mas_set_range(vmi, start, end - 1);
	return mas_preallocate(vmi, vma, GFP_KERNEL);
}

// The area before addr and the first area at or after addr, read afresh
// from the tree (the iterator's position does not survive edits).
static struct vm_area_struct *vma_before(struct mm_struct *mm, unsigned long addr)
{
	return static_cast<struct vm_area_struct *>(mt_prev(&mm->mm_mt, addr, 0));
}

static struct vm_area_struct *vma_from(struct mm_struct *mm, unsigned long addr, unsigned long end)
{
	// Also keeps end - 1 from wrapping when end is 0. An area that merely overlaps addr is found
	// too, so the result may start below addr.
	if (addr >= end)
		return nullptr;
	unsigned long index = addr;
	return static_cast<struct vm_area_struct *>(mt_find(&mm->mm_mt, &index, end - 1));
}

inline void vma_set_range(struct vm_area_struct *vma, unsigned long start, unsigned long end,
			  unsigned long pgoff)
{
	vma->vm_start = start;
	vma->vm_end = end;
	vma->vm_pgoff = pgoff;
}

static bool vma_has_close(const struct vm_area_struct *vma)
{
	return vma && vma->vm_ops && vma->vm_ops->close;
}

// ---------------------------------------------------------------------------
// Prepare and complete.

struct vma_prepare {
	struct vm_area_struct *vma;
	// Neighbour whose start moves along with vma; its interval-tree entries are refreshed in the
	// same locked section.
	struct vm_area_struct *adj_next;
	struct file *file;
	struct address_space *mapping;
	struct anon_vma *anon_vma;
	// New area that vma_complete stores in the tree and adds to map_count.
	struct vm_area_struct *insert;
	// Areas swallowed by vma, which vma_complete unlinks and frees. remove2 is set only together
	// with remove.
	struct vm_area_struct *remove;
	struct vm_area_struct *remove2;
};

static void init_multi_vma_prep(struct vma_prepare *vp, struct vm_area_struct *vma, struct vm_area_struct *adj_next,
				struct vm_area_struct *remove, struct vm_area_struct *remove2)
{
	*vp = {};
	vp->vma = vma;
	vp->anon_vma = vma->anon_vma;
	// Shifts a lone second victim into the first slot, so remove is non-null whenever something is
	// to be removed.
	vp->remove = remove ? remove : remove2;
	vp->remove2 = remove ? remove2 : nullptr;
	vp->adj_next = adj_next;
	if (!vp->anon_vma && adj_next)
		vp->anon_vma = adj_next->anon_vma;
	vp->file = vma->vm_file;
}

// Opens the window in which bounds may change. The interval trees are ordered by page offsets
// derived from the area, so entries must be taken out before vm_start, vm_end or vm_pgoff move and
// put back by vma_complete afterwards.
static void vma_prepare(struct vma_prepare *vp)
{
	// File areas keep no interval-tree links until files can be mapped;
	// the anon_vma trees are the reverse map's.
	if (vp->anon_vma && anon_vma_lock_write_vma) {
		anon_vma_lock_write_vma(vp->vma);
		if (anon_vma_interval_tree_pre_update_vma) {
			anon_vma_interval_tree_pre_update_vma(vp->vma);
			if (vp->adj_next)
				anon_vma_interval_tree_pre_update_vma(vp->adj_next);
		}
	}
}

// Closes the window opened by vma_prepare. The inserted area is stored while the anon_vma lock is
// still held, and absorbed areas are released only after that lock is dropped, since
// unlink_anon_vmas works on their own chains.
static void vma_complete(struct vma_prepare *vp, struct ma_state *vmi, struct mm_struct *mm)
{
	if (vp->insert) {
		vma_iter_store(vmi, vp->insert);
		mm->map_count++;
	}
	if (vp->anon_vma && anon_vma_unlock_write_vma) {
		if (anon_vma_interval_tree_post_update_vma) {
			anon_vma_interval_tree_post_update_vma(vp->vma);
			if (vp->adj_next)
				anon_vma_interval_tree_post_update_vma(vp->adj_next);
		}
		anon_vma_unlock_write_vma(vp->vma);
	}
	struct vm_area_struct *removed[] = {vp->remove, vp->remove2};
	for (struct vm_area_struct *gone : removed) {
		if (!gone)
			continue;
		gone->detached = true;
		vma_put_file(gone);
		if (gone->anon_vma && unlink_anon_vmas)
			unlink_anon_vmas(gone);
		mm->map_count--;
		vm_area_free(gone);
	}
	WARN_ONCE(vp->remove && !vp->remove2 && vp->vma->vm_end < vp->remove->vm_end,
		  "mm/vma: merge left the removed area's end uncovered\n");
}

// ---------------------------------------------------------------------------
// Mergeability.

bool is_mergeable_anon_vma(struct anon_vma *anon_vma, struct vm_area_struct *vma)
{
	// With an anon_vma on one side only, the merge depends on the area's chain. An area with a
	// single link accepts a range that has no anon_vma; one with two links, as after a fork,
	// refuses it. An empty chain does not count as singular, so an area without an anon_vma
	// refuses a range that has one.
	if (!anon_vma || !vma->anon_vma) {
		if (list_is_singular(&vma->anon_vma_chain))
			return true;
		return !anon_vma && !vma->anon_vma;
	}
	return anon_vma == vma->anon_vma;
}

static bool is_mergeable_vma(struct vma_merge_struct *vmg, struct vm_area_struct *n)
{
	return n->vm_flags == vmg->flags && n->vm_file == vmg->file && is_mergeable_anon_vma(vmg->anon_vma, n);
}

// Besides touching addresses, the page offsets must run on: if prev has vm_pgoff 10 and spans 4
// pages, the new range must begin at pgoff 14. Otherwise one vm_pgoff could not describe the
// joined area.
static bool can_vma_merge_left(struct vma_merge_struct *vmg)
{
	struct vm_area_struct *prev = vmg->prev;
	return prev && prev->vm_end == vmg->start && is_mergeable_vma(vmg, prev) &&
	       prev->vm_pgoff + vma_pages(prev) == vmg->pgoff;
}

static bool can_vma_merge_right(struct vma_merge_struct *vmg, bool can_merge_left)
{
	struct vm_area_struct *next = vmg->next, *prev = vmg->prev;
	if (!next || vmg->end != next->vm_start || !is_mergeable_vma(vmg, next))
		return false;
	if (next->vm_pgoff != vmg->pgoff + ((vmg->end - vmg->start) >> PAGE_SHIFT))
		return false;
	// When both neighbours would join, the result is one area with one anon_vma, so two different
	// ones rule out the right side. The left merge can still go ahead.
	if (can_merge_left && prev->anon_vma && next->anon_vma && prev->anon_vma != next->anon_vma)
		return false;
	return true;
}

// ---------------------------------------------------------------------------
// The common commit of expand and modify.

static int commit_merge(struct vma_merge_struct *vmg, struct vm_area_struct *adjust, struct vm_area_struct *remove,
			struct vm_area_struct *remove2, long adj_start, bool expanded)
{
	struct vma_prepare vp;
	init_multi_vma_prep(&vp, vmg->vma, adjust, remove, remove2);
	int err = expanded ? vma_iter_prealloc_range(vmg->vmi, vmg->start, vmg->end, vmg->vma)
			   : vma_iter_prealloc_range(vmg->vmi, adjust->vm_start + adj_start, adjust->vm_end, vmg->vma);
	if (err)
		return -ENOMEM;
	vma_prepare(&vp);
	vma_set_range(vmg->vma, vmg->start, vmg->end, vmg->pgoff);
	if (expanded)
		vma_iter_store(vmg->vmi, vmg->vma);
	// Example for a negative shift: vma [0x5000, 0x9000) gives its tail from 0x7000 to next
	// [0x9000, 0xb000). adj_start is -0x2000, so next starts at 0x7000 with its page offset
	// lowered by the same distance. Storing next over [0x7000, 0xb000) cuts the old entry, leaving
	// vma on [0x5000, 0x7000). A positive shift needs no second store, because the expanded area
	// has already overwritten adjust's front.
	if (adj_start) {
		adjust->vm_start += adj_start;
		adjust->vm_pgoff += adj_start >> PAGE_SHIFT;
		if (adj_start < 0) {
			WARN_ON(expanded);
			vma_iter_store(vmg->vmi, adjust);
		}
	}
	vma_complete(&vp, vmg->vmi, vmg->mm);
	vma_iter_free(vmg->vmi);
	return 0;
}

// Gives dst the anon_vma of src before dst takes over its pages. Nothing happens if src has none
// or dst already has one. dup records dst only when a copy was made, so undo_anon_dup leaves an
// anon_vma that was there before alone.
static int dup_anon_vma(struct vm_area_struct *dst, struct vm_area_struct *src, struct vm_area_struct **dup)
{
	if (src->anon_vma && !dst->anon_vma) {
		vma_assert_write_locked(dst);
		dst->anon_vma = src->anon_vma;
		if (anon_vma_clone) {
			int ret = anon_vma_clone(dst, src);
			if (ret) {
				dst->anon_vma = nullptr;
				return ret;
			}
		}
		*dup = dst;
	}
	return 0;
}

static void undo_anon_dup(struct vm_area_struct *dup)
{
	if (!dup)
		return;
	if (unlink_anon_vmas)
		unlink_anon_vmas(dup);
	dup->anon_vma = nullptr;
}

// Grows vmg->vma to the range in vmg. Next is absorbed exactly when the new end equals next's end,
// so a caller that wants next kept must pass a smaller end. On failure the tree and bounds are
// untouched and a copied anon_vma is undone.
int vma_expand(struct vma_merge_struct *vmg)
{
	struct vm_area_struct *vma = vmg->vma, *next = vmg->next, *anon_dup = nullptr;
	bool remove_next = false;
	mmap_assert_write_locked(vmg->mm);
	vma_start_write(vma);
	if (next && next != vma && vmg->end == next->vm_end) {
		remove_next = true;
		vma_start_write(next);
		if (dup_anon_vma(vma, next, &anon_dup))
			goto nomem;
	}
	if (commit_merge(vmg, nullptr, remove_next ? next : nullptr, nullptr, 0, true))
		goto nomem;
	return 0;
nomem:
	undo_anon_dup(anon_dup);
	if (!vmg->give_up_on_oom)
		vmg->state = VMA_MERGE_ERROR_NOMEM;
	return -ENOMEM;
}

// Tries to cover a still unmapped range by growing a neighbour. Returns the grown area, or null
// when the caller must create one. After a failed expansion the range in vmg is restored unless
// just_expand is set, so the caller can go on with the same vmg.
struct vm_area_struct *vma_merge_new_range(struct vma_merge_struct *vmg)
{
	struct vm_area_struct *prev = vmg->prev, *next = vmg->next;
	unsigned long start = vmg->start, end = vmg->end, pgoff = vmg->pgoff;
	mmap_assert_write_locked(vmg->mm);
	vmg->state = VMA_MERGE_NOMERGE;
	if ((vmg->flags & VM_SPECIAL) || (!prev && !next))
		return nullptr;
	bool left = can_vma_merge_left(vmg);
	bool right = !vmg->just_expand && can_vma_merge_right(vmg, left);
	if (right) {
		vmg->end = next->vm_end;
		vmg->vma = next;
		// The grown area starts earlier, so its offset moves back by the length of the new range:
		// next at pgoff 20 with 4 new pages in front gives 16. A left merge below replaces this
		// with prev's offset.
		vmg->pgoff = next->vm_pgoff - ((end - start) >> PAGE_SHIFT);
	}
	if (left) {
		vmg->start = prev->vm_start;
		vmg->vma = prev;
		vmg->pgoff = prev->vm_pgoff;
		// Joining both sides would delete next, which must not happen to an area with a close
		// hook. Pulling the end back reduces the job to extending prev.
		if (right && vma_has_close(next))
			vmg->end = end;
	}
	if (vmg->vma && !vma_expand(vmg)) {
		vmg->state = VMA_MERGE_SUCCESS;
		return vmg->vma;
	}
	if (!vmg->just_expand) {
		vmg->vma = nullptr;
		vmg->start = start;
		vmg->end = end;
		vmg->pgoff = pgoff;
		vma_iter_set(vmg->vmi, start);
	}
	return nullptr;
}

// Cuts pages off one end. The warning fires if both ends would move, since a single reserved range
// is cleared. The iterator stays on the trimmed part from the reservation until the null store.
int vma_shrink(struct ma_state *vmi, struct vm_area_struct *vma, unsigned long start, unsigned long end,
	       unsigned long pgoff)
{
	WARN_ON(vma->vm_start != start && vma->vm_end != end);
	int err = vma->vm_start < start ? vma_iter_prealloc_range(vmi, vma->vm_start, start, nullptr)
					: vma_iter_prealloc_range(vmi, end, vma->vm_end, nullptr);
	if (err)
		return -ENOMEM;
	vma_start_write(vma);
	struct vma_prepare vp;
	init_multi_vma_prep(&vp, vma, nullptr, nullptr, nullptr);
	vma_prepare(&vp);
	mas_store_prealloc(vmi, nullptr);
	vma_set_range(vma, start, end, pgoff);
	vma_complete(&vp, vmi, vma->vm_mm);
	vma_iter_free(vmi);
	return 0;
}

// ---------------------------------------------------------------------------
// Splitting.

int __split_vma(struct ma_state *vmi, struct vm_area_struct *vma, unsigned long addr, int new_below)
{
	// Splits vma at addr, which must lie strictly inside it. vma keeps the part above addr if
	// new_below is set and the part below otherwise; the new area gets the rest. Callers rely on
	// this to know which half their pointer still names.
	WARN_ON(vma->vm_start >= addr);
	WARN_ON(vma->vm_end <= addr);
	if (vma->vm_ops && vma->vm_ops->may_split) {
		int err = vma->vm_ops->may_split(vma, addr);
		if (err)
			return err;
	}
	struct vm_area_struct *n = vm_area_dup(vma);
	if (!n)
		return -ENOMEM;
	if (new_below) {
		n->vm_end = addr;
	} else {
		n->vm_start = addr;
		// The upper half starts further into the object: with 4 KiB pages, splitting [0x4000,
		// 0x8000) at 0x6000 adds 2 to its page offset.
		n->vm_pgoff += (addr - vma->vm_start) >> PAGE_SHIFT;
	}
	int err = -ENOMEM;
	// The steps that can fail come before vma itself is modified, so the error paths need only
	// release the reservation and the private copy.
	if (vma_iter_prealloc_range(vmi, n->vm_start, n->vm_end, n))
		goto out_free_vma;
	if (anon_vma_clone) {
		err = anon_vma_clone(n, vma);
		if (err)
			goto out_free_vmi;
	}
	vma_get_file(n);
	if (n->vm_ops && n->vm_ops->open)
		n->vm_ops->open(n);
	vma_start_write(vma);
	vma_start_write(n);
	{
		struct vma_prepare vp;
		init_multi_vma_prep(&vp, vma, nullptr, nullptr, nullptr);
		vp.insert = n;
		vma_prepare(&vp);
		if (new_below) {
			vma->vm_pgoff += (addr - vma->vm_start) >> PAGE_SHIFT;
			vma->vm_start = addr;
		} else {
			vma->vm_end = addr;
		}
		// vma_complete stores the new part over its range.
		mas_set_range(vmi, n->vm_start, n->vm_end - 1);
		vma_complete(&vp, vmi, vma->vm_mm);
	}
	vma_iter_free(vmi);
	// Leaves the iterator on vma rather than on the new half.
	vma_iter_set(vmi, vma->vm_start);
	return 0;
out_free_vmi:
	vma_iter_free(vmi);
out_free_vma:
	__vm_area_free(n);
	return err;
}

// Enforces the area limit before splitting. __split_vma does not check it, so a direct caller has
// to judge the limit itself, as vms_gather_munmap_vmas does.
int split_vma(struct ma_state *vmi, struct vm_area_struct *vma, unsigned long addr, int new_below)
{
	if (vma->vm_mm->map_count >= sysctl_max_map_count)
		return -ENOMEM;
	return __split_vma(vmi, vma, addr, new_below);
}

// ---------------------------------------------------------------------------
// Modifying part of an existing area.

static struct vm_area_struct *vma_merge_existing_range(struct vma_merge_struct *vmg)
{
	// Tries to hand the range [start, end) of an existing area to a neighbour whose flags already
	// match the requested ones. The outcomes are: prev, vma and next become one; prev takes the
	// front or the whole of vma; next takes the tail or the whole. Null with state NOMERGE means
	// the caller should split instead.
	struct vm_area_struct *vma = vmg->vma, *prev = vmg->prev, *next = nullptr, *res = nullptr;
	struct vm_area_struct *anon_dup = nullptr, *adjust = nullptr;
	unsigned long start = vmg->start, end = vmg->end;
	bool left_side = vma && start == vma->vm_start;
	bool right_side = vma && end == vma->vm_end;
	bool merge_left, merge_right = false, merge_both, delete_vma, delete_next;
	long adj_start = 0;
	int err = 0;

	vmg->state = VMA_MERGE_NOMERGE;
	// A range that reaches neither edge of vma touches no neighbour, so nothing can merge.
	if ((vmg->flags & VM_SPECIAL) || (!left_side && !right_side))
		return nullptr;
	merge_left = left_side && prev && prev != vma && can_vma_merge_left(vmg);
	if (right_side) {
		next = vmg->next = vma_from(vmg->mm, vma->vm_end, ~0UL);
		merge_right = next && can_vma_merge_right(vmg, merge_left);
	}
	if (!merge_left && !merge_right)
		return nullptr;
	// A range covering the whole of vma makes it disappear in the merge, which is refused when it
	// has a close hook.
	delete_vma = left_side && right_side;
	if (delete_vma && vma_has_close(vma))
		return nullptr;
	delete_next = merge_left && merge_right;
	// A next area with a close hook is left out of the merge altogether; only a merge into prev
	// can then continue.
	if (vma_has_close(next)) {
		delete_next = false;
		merge_right = false;
		if (!merge_left)
			return nullptr;
	}
	merge_both = merge_left && merge_right;

	vma_start_write(vma);
	if (merge_left)
		vma_start_write(prev);
	if (merge_right)
		vma_start_write(next);

	if (merge_both) {
		vmg->vma = prev;
		vmg->start = prev->vm_start;
		vmg->end = next->vm_end;
		vmg->pgoff = prev->vm_pgoff;
		// prev takes an anon_vma from next first and otherwise from vma. If prev already has one,
		// can_vma_merge_right has ruled out a different one in next.
		err = dup_anon_vma(prev, next->anon_vma ? next : vma, &anon_dup);
	} else if (merge_left) {
		vmg->vma = prev;
		vmg->start = prev->vm_start;
		vmg->pgoff = prev->vm_pgoff;
		if (!delete_vma) {
			adjust = vma;
			// prev swallows the front of vma, so vma's start moves up: for vma [0x5000, 0x9000)
			// and end 0x6000 the shift is 0x1000.
			adj_start = (long)(end - vma->vm_start);
		}
		err = dup_anon_vma(prev, vma, &anon_dup);
	} else {
		unsigned long pglen = (end - start) >> PAGE_SHIFT;
		if (delete_vma) {
			vmg->vma = next;
			vmg->end = next->vm_end;
			vmg->pgoff = next->vm_pgoff - pglen;
		} else {
			vmg->vma = vma;
			vmg->start = vma->vm_start;
			// Here vma is the area that shrinks, to the part before start, while next grows down
			// over the tail. This is the case commit_merge runs with expanded false.
			vmg->end = start;
			vmg->pgoff = vma->vm_pgoff;
			adjust = next;
			adj_start = -(long)(vma->vm_end - start);
		}
		err = dup_anon_vma(next, vma, &anon_dup);
	}
	if (err)
		goto abort;
	if (commit_merge(vmg, adjust, delete_vma ? vma : nullptr, delete_next ? next : nullptr, adj_start,
			 !(merge_right && !delete_vma)))
		goto abort;
	res = merge_left ? prev : next;
	vmg->state = VMA_MERGE_SUCCESS;
	vmg->vma = res;
	return res;
abort:
	// Restores the target and range because vma_modify compares them with vma's bounds when it
	// falls back to splitting.
	undo_anon_dup(anon_dup);
	vmg->vma = vma;
	vmg->start = start;
	vmg->end = end;
	vma_iter_set(vmg->vmi, start);
	if (!vmg->give_up_on_oom)
		vmg->state = VMA_MERGE_ERROR_NOMEM;
	return nullptr;
}

// Returns an area for the requested range: the merged neighbour, or vma cut down to exactly that
// range. In the second case the new attributes are not yet applied, which is left to the caller. A
// failure at the second split leaves the first one in place.
static struct vm_area_struct *vma_modify(struct vma_merge_struct *vmg)
{
	struct vm_area_struct *vma = vmg->vma, *merged = vma_merge_existing_range(vmg);
	if (merged)
		return merged;
	if (vmg->state == VMA_MERGE_ERROR_NOMEM)
		return ERR_PTR(-ENOMEM);
	if (vma->vm_start < vmg->start) {
		// vma keeps the upper part here and the lower part in the next split, so after both it
		// still names the middle piece.
		int err = split_vma(vmg->vmi, vma, vmg->start, 1);
		if (err)
			return ERR_PTR(err);
	}
	if (vma->vm_end > vmg->end) {
		int err = split_vma(vmg->vmi, vma, vmg->end, 0);
		if (err)
			return ERR_PTR(err);
	}
	return vma;
}

static struct vma_merge_struct vmg_from_vma(struct ma_state *vmi, struct vm_area_struct *prev,
					    struct vm_area_struct *vma, unsigned long start, unsigned long end)
{
	// The page offset is that of start within vma: with vm_pgoff 8 and start two pages in, it is
	// 10. Flags, file and anon_vma come from vma, so callers override just the attribute they
	// change.
	struct vma_merge_struct vmg = vmg_new_range(vma->vm_mm, vmi, start, end, vma->vm_flags,
						    vma->vm_pgoff + ((start - vma->vm_start) >> PAGE_SHIFT));
	vmg.prev = prev;
	vmg.vma = vma;
	vmg.file = vma->vm_file;
	vmg.anon_vma = vma->anon_vma;
	return vmg;
}

struct vm_area_struct *vma_modify_flags(struct ma_state *vmi, struct vm_area_struct *prev,
					struct vm_area_struct *vma, unsigned long start, unsigned long end,
					unsigned long new_flags)
{
	struct vma_merge_struct vmg = vmg_from_vma(vmi, prev, vma, start, end);
	vmg.flags = new_flags;
	return vma_modify(&vmg);
}

struct vm_area_struct *vma_modify_policy(struct ma_state *vmi, struct vm_area_struct *prev,
					 struct vm_area_struct *vma, unsigned long start, unsigned long end,
					 struct mempolicy *new_pol)
{
	struct vma_merge_struct vmg = vmg_from_vma(vmi, prev, vma, start, end);
	vmg.policy = new_pol;
	return vma_modify(&vmg);
}

struct vm_area_struct *vma_merge_extend(struct ma_state *vmi, struct vm_area_struct *vma, unsigned long delta)
{
	struct vma_merge_struct vmg = vmg_from_vma(vmi, vma, vma, vma->vm_end, vma->vm_end + delta);
	// In-place growth treats the whole area as the range, from its old start to the new end, and
	// skips the neighbour search.
	if (vma->vm_flags & VM_EXPAND_IN_PLACE) {
		vmg.start = vma->vm_start;
		vmg.pgoff = vma->vm_pgoff;
		return vma_expand(&vmg) ? nullptr : vma;
	}
	// vma_merge_new_range expands whatever vmg.vma names, even if no neighbour qualified, so it
	// must be null on entry. vma takes part as prev instead.
	vmg.vma = nullptr;
	vmg.next = vma_from(vma->vm_mm, vma->vm_end, ~0UL);
	return vma_merge_new_range(&vmg);
}

// ---------------------------------------------------------------------------
// Linking and copying.

int vma_link(struct mm_struct *mm, struct vm_area_struct *vma)
{
	// Inserts a fully set up area. On -ENOMEM nothing has been linked or counted and the area
	// still belongs to the caller.
	MA_STATE(vmi, &mm->mm_mt, 0, 0);
	if (vma_iter_prealloc_range(&vmi, vma->vm_start, vma->vm_end, vma))
		return -ENOMEM;
	vma_start_write(vma);
	vma_iter_store(&vmi, vma);
	vma_iter_free(&vmi);
	if (vma->vm_file && vma_link_file)
		vma_link_file(vma);
	mm->map_count++;
	return 0;
}

struct vm_area_struct *copy_vma(struct vm_area_struct **vmap, unsigned long addr, unsigned long len,
				unsigned long pgoff, bool *need_rmap_locks)
{
	struct vm_area_struct *vma = *vmap, *new_vma;
	struct mm_struct *mm = vma->vm_mm;
	unsigned long vma_start = vma->vm_start;
	bool faulted_in_anon_vma = true;
	MA_STATE(vmi, &mm->mm_mt, addr, addr);

	// An anonymous area that has not faulted has no pages tied to its old offsets, so the offset
	// can follow the new address. With 4 KiB pages, addr 0x7000 gives pgoff 7, which lets it line
	// up with anonymous neighbours there.
	if (!vma->vm_ops && !vma->anon_vma) {
		pgoff = addr >> PAGE_SHIFT;
		faulted_in_anon_vma = false;
	}
	struct vma_merge_struct vmg = vmg_new_range(mm, &vmi, addr, addr + len, vma->vm_flags, pgoff);
	vmg.file = vma->vm_file;
	vmg.anon_vma = vma->anon_vma;
	vmg.prev = vma_before(mm, addr);
	vmg.next = vma_from(mm, addr, ~0UL);
	// The destination must already be empty; an overlapping area ends the copy with null.
	if (vmg.next && vmg.next->vm_start < addr + len)
		return nullptr;
	if (!faulted_in_anon_vma) {
		if (vmg.prev == vma)
			vmg.prev = nullptr;
		if (vmg.next == vma)
			vmg.next = nullptr;
	}
	new_vma = vma_merge_new_range(&vmg);
	if (new_vma) {
		if (vma_start >= new_vma->vm_start && vma_start < new_vma->vm_end) {
			WARN_ON_ONCE(faulted_in_anon_vma);
			*vmap = vma = new_vma;
		}
		*need_rmap_locks = new_vma->vm_pgoff <= vma->vm_pgoff;
		return new_vma;
	}
	new_vma = vm_area_dup(vma);
	if (!new_vma)
		return nullptr;
	vma_set_range(new_vma, addr, addr + len, pgoff);
	if (anon_vma_clone && anon_vma_clone(new_vma, vma))
		goto out_free_vma;
	vma_get_file(new_vma);
	if (new_vma->vm_ops && new_vma->vm_ops->open)
		new_vma->vm_ops->open(new_vma);
	if (vma_link(mm, new_vma))
		goto out_vma_link;
	*need_rmap_locks = false;
	return new_vma;
// Undoes the steps in reverse. The open hook has run, so close must balance it, and the dummy
// operations then keep the hook from being reached again through this area.
out_vma_link:
	if (new_vma->vm_ops && new_vma->vm_ops->close)
		new_vma->vm_ops->close(new_vma);
	new_vma->vm_ops = &vma_dummy_vm_ops;
	vma_put_file(new_vma);
	if (unlink_anon_vmas)
		unlink_anon_vmas(new_vma);
out_free_vma:
	__vm_area_free(new_vma);
	return nullptr;
}

static struct anon_vma *reusable_anon_vma(struct vm_area_struct *old, struct vm_area_struct *a,
					  struct vm_area_struct *b)
{
	// The two areas must be adjacent, have continuous offsets and the same file, and may differ in
	// access flags alone. old is whichever of the two offers its anon_vma.
	if (a->vm_end == b->vm_start && a->vm_file == b->vm_file &&
	    !((a->vm_flags ^ b->vm_flags) & ~VM_ACCESS_FLAGS) &&
	    b->vm_pgoff == a->vm_pgoff + vma_pages(a)) {
		struct anon_vma *anon_vma = READ_ONCE(old->anon_vma);
		// An anon_vma is shared only from an area with a single chain link, the same condition
		// is_mergeable_anon_vma puts on a one-sided merge.
		if (anon_vma && list_is_singular(&old->anon_vma_chain))
			return anon_vma;
	}
	return nullptr;
}

// Lets an area without an anon_vma adopt a neighbour's, which keeps a later merge of the two
// possible. The following area is tried first, then the preceding one.
struct anon_vma *find_mergeable_anon_vma(struct vm_area_struct *vma)
{
	struct anon_vma *anon_vma = nullptr;
	struct vm_area_struct *next = vma_from(vma->vm_mm, vma->vm_end, ~0UL);
	if (next) {
		anon_vma = reusable_anon_vma(next, vma, next);
		if (anon_vma)
			return anon_vma;
	}
	struct vm_area_struct *prev = vma_before(vma->vm_mm, vma->vm_start);
	if (prev)
		anon_vma = reusable_anon_vma(prev, prev, vma);
	return anon_vma;
}

// ---------------------------------------------------------------------------
// All locks of an mm. Without file mappings and anon_vma roots of its own
// the memory core has only the area locks to take.

static DEFINE_MUTEX(mm_all_locks_mutex);

// On success the global mutex stays held until mm_drop_all_locks. On -EINTR it has already been
// released, so the caller must not drop it again.
int mm_take_all_locks(struct mm_struct *mm) __no_thread_safety_analysis
{
	mmap_assert_write_locked(mm);
	mutex_lock(&mm_all_locks_mutex);
	MA_STATE(mas, &mm->mm_mt, 0, 0);
	while (void *entry = mas_find(&mas, ~0UL)) {
		if (signal_pending(current)) {
			mm_drop_all_locks(mm);
			return -EINTR;
		}
		vma_start_write(static_cast<struct vm_area_struct *>(entry));
	}
	return 0;
}

void mm_drop_all_locks(struct mm_struct *mm) __no_thread_safety_analysis
{
	mmap_assert_write_locked(mm);
	BUG_ON(!mutex_is_locked(&mm_all_locks_mutex));
	mutex_unlock(&mm_all_locks_mutex);
}

// ---------------------------------------------------------------------------
// The munmap protocol.

void init_vma_munmap(struct vma_munmap_struct *vms, struct ma_state *vmi, struct vm_area_struct *vma,
		     unsigned long start, unsigned long end, struct list_head *uf, bool unlock)
{
	*vms = {};
	vms->vmi = vmi;
	// The tree is embedded in its mm_struct, so the owner is found from the tree's address.
	vms->mm = vmi->tree == nullptr ? nullptr : container_of(vmi->tree, struct mm_struct, mm_mt);
	vms->vma = vma;
	vms->start = start;
	vms->end = end;
	vms->uf = uf;
	vms->unlock = unlock;
	// Widest limits for freeing page tables. Gathering narrows them to the end of the previous
	// area and the start of the next, so that tables serving the neighbours are kept.
	vms->unmap_start = FIRST_USER_ADDRESS;
	vms->unmap_end = USER_PGTABLES_CEILING;
}

// Cancels a gather by clearing the detached marks and discarding the side tree. This suffices only
// while the main tree still holds the areas, so it must run before their range is cleared.
void reattach_vmas(struct ma_state *mas_detach)
{
	mas_set(mas_detach, 0);
	while (void *entry = mas_find(mas_detach, ~0UL))
		static_cast<struct vm_area_struct *>(entry)->detached = false;
	__mt_destroy(mas_detach->tree);
}

static struct vm_area_struct *detached_vma(struct ma_state *mas_detach, int i)
{
	return static_cast<struct vm_area_struct *>(mtree_load(mas_detach->tree, (unsigned long)i));
}

// Trims the areas at both ends to the range, then files each one under 0, 1, 2 and so on in the
// side tree while totalling its pages. The main tree still maps them on return. Splits already
// made stay in place after a failure.
int vms_gather_munmap_vmas(struct vma_munmap_struct *vms, struct ma_state *mas_detach)
{
	struct mm_struct *mm = vms->mm;
	struct vm_area_struct *next;
	int error;

	if (vms->start > vms->vma->vm_start) {
		// Unmapping the inside of one area leaves two, a net gain of one, so the limit is checked
		// here. A split at one end alone is offset when the cut piece goes away.
		if (vms->end < vms->vma->vm_end && mm->map_count >= sysctl_max_map_count)
			return -ENOMEM;
		// With new_below set, vms->vma keeps the part from start upward, so it remains the first
		// area to unmap.
		error = __split_vma(vms->vmi, vms->vma, vms->start, 1);
		if (error)
			return error;
	}
	vms->prev = vma_before(mm, vms->start);
	if (vms->prev)
		vms->unmap_start = vms->prev->vm_end;

	for (unsigned long addr = vms->start; (next = vma_from(mm, addr, vms->end)); addr = next->vm_end) {
		// After this split next ends exactly at vms->end, which also ends the loop.
		if (next->vm_end > vms->end) {
			error = __split_vma(vms->vmi, next, vms->end, 0);
			if (error)
				goto failed;
		}
		vma_start_write(next);
		mas_set(mas_detach, (unsigned long)vms->vma_count);
		error = mas_store_gfp(mas_detach, next, GFP_KERNEL);
		if (error)
			goto failed;
		vms->vma_count++;
		next->detached = true;
		if (vms->vma_count == 1)
			vms->vma = next;
		unsigned long nrpages = vma_pages(next);
		vms->nr_pages += nrpages;
		if (next->vm_flags & VM_LOCKED)
			vms->locked_vm += nrpages;
		if (next->vm_flags & VM_ACCOUNT)
			vms->nr_accounted += nrpages;
		if (is_exec_mapping(next->vm_flags))
			vms->exec_vm += nrpages;
		else if (is_stack_mapping(next->vm_flags))
			vms->stack_vm += nrpages;
		else if (is_data_mapping(next->vm_flags))
			vms->data_vm += nrpages;
	}
	vms->next = vma_from(mm, vms->end, ~0UL);
	if (vms->next)
		vms->unmap_end = vms->next->vm_start;
	vma_iter_set(vms->vmi, vms->start);
	// Marks the page tables as still present. vms_clear_ptes resets it, so teardown runs once, and
	// vms_abort_munmap_vmas reads it to see whether the areas can be put back.
	vms->clear_ptes = true;
	return 0;
failed:
	reattach_vmas(mas_detach);
	return error;
}

static void vms_clear_ptes(struct vma_munmap_struct *vms, struct ma_state *mas_detach, bool mm_wr_locked)
{
	if (!vms->clear_ptes)
		return;
	if (lru_add_drain)
		lru_add_drain();
	if (tlb_gather_mmu && unmap_vmas && free_pgtables && tlb_finish_mmu) {
		struct mmu_gather_space tlb;
		auto *t = reinterpret_cast<struct mmu_gather *>(&tlb);
		tlb_gather_mmu(t, vms->mm);
		mas_set(mas_detach, 0);
		unmap_vmas(t, mas_detach, vms->vma, vms->start, vms->end, (unsigned long)vms->vma_count, mm_wr_locked);
		mas_set(mas_detach, 1);
		free_pgtables(t, mas_detach, vms->vma, vms->unmap_start, vms->unmap_end, mm_wr_locked);
		tlb_finish_mmu(t);
	}
	vms->clear_ptes = false;
}

// Runs the teardown and close hooks early, before the range is reused. The dummy operations make
// the later remove_vma skip a hook that has run.
void vms_clean_up_area(struct vma_munmap_struct *vms, struct ma_state *mas_detach)
{
	if (!vms->nr_pages)
		return;
	vms_clear_ptes(vms, mas_detach, true);
	for (int i = 0; i < vms->vma_count; i++) {
		struct vm_area_struct *vma = detached_vma(mas_detach, i);
		if (vma->vm_ops && vma->vm_ops->close) {
			vma->vm_ops->close(vma);
			vma->vm_ops = &vma_dummy_vm_ops;
		}
	}
}

// Final stage, entered after the range was replaced or cleared in the main tree. With unlock set,
// the mmap lock is downgraded to read before the slow page table work, and released at the end.
void vms_complete_munmap_vmas(struct vma_munmap_struct *vms, struct ma_state *mas_detach)
	__no_thread_safety_analysis
{
	struct mm_struct *mm = vms->mm;
	mm->map_count -= vms->vma_count;
	mm->locked_vm -= vms->locked_vm;
	if (vms->unlock)
		mmap_write_downgrade(mm);
	if (!vms->nr_pages) {
		__mt_destroy(mas_detach->tree);
		return;
	}
	vms_clear_ptes(vms, mas_detach, !vms->unlock);
	// Saves the peak size before total_vm drops.
	if (mm->hiwater_vm < mm->total_vm)
		mm->hiwater_vm = mm->total_vm;
	mm->total_vm -= vms->nr_pages;
	mm->exec_vm -= vms->exec_vm;
	mm->stack_vm -= vms->stack_vm;
	mm->data_vm -= vms->data_vm;
	for (int i = 0; i < vms->vma_count; i++)
		remove_vma(detached_vma(mas_detach, i), false);
	vm_unacct_memory((long)vms->nr_accounted);
	if (vms->unlock)
		mmap_read_unlock(mm);
	__mt_destroy(mas_detach->tree);
}

void vms_abort_munmap_vmas(struct vma_munmap_struct *vms, struct ma_state *mas_detach)
{
	if (!vms->nr_pages) {
		__mt_destroy(mas_detach->tree);
		return;
	}
	// With page tables intact, restoring the marks brings the old mappings back unchanged.
	if (vms->clear_ptes) {
		reattach_vmas(mas_detach);
		return;
	}
	// The page tables are gone: leave a hole where the old areas were.
	vma_iter_clear_gfp(vms->vmi, vms->start, vms->end, GFP_KERNEL | __GFP_NOFAIL);
	// The lock must stay held for the caller, so the completion below is told not to downgrade or
	// release it.
	vms->unlock = false;
	vms_complete_munmap_vmas(vms, mas_detach);
}

// Runs the whole protocol for a page-aligned range, where vma is the first area overlapping it. On
// error the mmap lock is still held for writing, even if unlock was requested.
int do_vmi_align_munmap(struct ma_state *vmi, struct vm_area_struct *vma, struct mm_struct *mm,
			unsigned long start, unsigned long end, struct list_head *uf, bool unlock)
{
	struct maple_tree mt_detach;
	// The side tree takes over just the locking mode bits of the main tree.
	mt_init_flags(&mt_detach, vmi->tree->flags & MT_FLAGS_LOCK_MASK);
	MA_STATE(mas_detach, &mt_detach, 0, 0);
	struct vma_munmap_struct vms;
	init_vma_munmap(&vms, vmi, vma, start, end, uf, unlock);
	int error = vms_gather_munmap_vmas(&vms, &mas_detach);
	if (error)
		return error;
	error = vma_iter_clear_gfp(vmi, start, end, GFP_KERNEL);
	if (error) {
		reattach_vmas(&mas_detach);
		return error;
	}
	vms_complete_munmap_vmas(&vms, &mas_detach);
	return 0;
}

// Checks the range and rounds its end up: start 0x1000 with len 1 unmaps up to 0x2000 on 4 KiB
// pages, while len 0 gives -EINVAL. A range without areas counts as success. With unlock set,
// success returns with the lock released, and an error returns with it held.
int do_vmi_munmap(struct ma_state *vmi, struct mm_struct *mm, unsigned long start, size_t len,
		  struct list_head *uf, bool unlock) __no_thread_safety_analysis
{
	if ((start & ~PAGE_MASK) || start > TASK_SIZE || len > TASK_SIZE - start)
		return -EINVAL;
	unsigned long end = PAGE_ALIGN(start + len);
	if (end == start)
		return -EINVAL;
	struct vm_area_struct *vma = vma_from(mm, start, end);
	if (!vma) {
		if (unlock)
			mmap_write_unlock(mm);
		return 0;
	}
	return do_vmi_align_munmap(vmi, vma, mm, start, end, uf, unlock);
}

// Runs close before the file reference is dropped, so the hook can still use the file. unreachable
// selects __vm_area_free over vm_area_free.
void remove_vma(struct vm_area_struct *vma, bool unreachable)
{
	if (vma->vm_ops && vma->vm_ops->close) {
		vma->vm_ops->close(vma);
		vma->vm_ops = &vma_dummy_vm_ops;
	}
	vma_put_file(vma);
	if (unreachable)
		__vm_area_free(vma);
	else
		vm_area_free(vma);
}

// Tears down the page tables of one area outside the gather protocol. The neighbours bound what
// may be freed; a missing one widens the limit to the edge of user space.
void unmap_region(struct ma_state *mas, struct vm_area_struct *vma, struct vm_area_struct *prev,
		  struct vm_area_struct *next)
{
	if (lru_add_drain)
		lru_add_drain();
	if (!(tlb_gather_mmu && unmap_vmas && free_pgtables && tlb_finish_mmu))
		return;
	struct mmu_gather_space tlb;
	auto *t = reinterpret_cast<struct mmu_gather *>(&tlb);
	tlb_gather_mmu(t, vma->vm_mm);
	unmap_vmas(t, mas, vma, vma->vm_start, vma->vm_end, vma->vm_end, true);
	// The iterator moves past vma because free_pgtables receives vma separately and looks for
	// further areas from here.
	mas_set(mas, vma->vm_end);
	free_pgtables(t, mas, vma, prev ? prev->vm_end : FIRST_USER_ADDRESS,
		      next ? next->vm_start : USER_PGTABLES_CEILING, true);
	tlb_finish_mmu(t);
}

KERNEL_END
