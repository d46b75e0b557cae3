// Area-tree editing shared by the files of mm/: merge requests, the prepare
// and complete steps, the munmap protocol, and the services of the reverse
// map and page-table code called through their names (weak until linked).
#pragma once
#include "morva/mm.h"
#include "morva/mmap_lock.h"
#include "morva/mman.h"
#include "morva/maple_tree.h"

// Declares what the code editing an mm's area tree shares: optional services, small iterator
// wrappers, and the two request records passed between steps. The wrappers take half-open ranges
// or bare addresses and turn them into the inclusive indexes the maple tree works with, so callers
// can keep using vm_end-style limits. A merge request starts in vmg_new_range, which fills in the
// range and leaves the rest zero, and is then handed by pointer to the merge and expand functions.
// A munmap request is carried the same way by one vma_munmap_struct, together with a separate tree
// iterator named mas_detach.
KERNEL_BEGIN

struct mempolicy;
struct address_space;
struct mmu_gather;

// Services of the reverse map, the page-table code and the file layer. The
// memory core calls each only where linked; until then an area has no
// anon_vma chains, no page tables to clear and no file.
int anon_vma_clone(struct vm_area_struct *dst, struct vm_area_struct *src) __weak;
void unlink_anon_vmas(struct vm_area_struct *vma) __weak;
int anon_vma_fork(struct vm_area_struct *vma, struct vm_area_struct *pvma) __weak;
int __anon_vma_prepare(struct vm_area_struct *vma) __weak;
void anon_vma_lock_write_vma(struct vm_area_struct *vma) __weak;
void anon_vma_unlock_write_vma(struct vm_area_struct *vma) __weak;
// Takes the area's chains out of their interval trees / puts them back.
void anon_vma_interval_tree_pre_update_vma(struct vm_area_struct *vma) __weak;
void anon_vma_interval_tree_post_update_vma(struct vm_area_struct *vma) __weak;
void unmap_vmas(struct mmu_gather *tlb, struct ma_state *mas, struct vm_area_struct *vma,
		unsigned long start_addr, unsigned long end_addr, unsigned long tree_end, bool mm_wr_locked) __weak;
void free_pgtables(struct mmu_gather *tlb, struct ma_state *mas, struct vm_area_struct *vma,
		   unsigned long floor, unsigned long ceiling, bool mm_wr_locked) __weak;
void free_pgd_range(struct mmu_gather *tlb, unsigned long addr, unsigned long end, unsigned long floor,
		    unsigned long ceiling) __weak;
void tlb_gather_mmu(struct mmu_gather *tlb, struct mm_struct *mm) __weak;
void tlb_gather_mmu_fullmm(struct mmu_gather *tlb, struct mm_struct *mm) __weak;
void tlb_finish_mmu(struct mmu_gather *tlb) __weak;
void lru_add_drain(void) __weak;
int copy_page_range(struct vm_area_struct *dst_vma, struct vm_area_struct *src_vma) __weak;
unsigned long move_page_tables(struct vm_area_struct *vma, unsigned long old_addr, struct vm_area_struct *new_vma,
			       unsigned long new_addr, unsigned long len, bool need_rmap_locks, bool for_stack) __weak;
long __mm_populate(unsigned long addr, unsigned long len, int ignore_errors) __weak;
long populate_vma_page_range(struct vm_area_struct *vma, unsigned long start, unsigned long end,
			     int *locked) __weak;
void perf_event_mmap(struct vm_area_struct *vma) __weak;
int shmem_zero_setup(struct vm_area_struct *vma) __weak;
struct file *get_file(struct file *f) __weak;
void fput(struct file *f) __weak;
void vma_link_file(struct vm_area_struct *vma) __weak;
void unlink_file_vma(struct vm_area_struct *vma) __weak;

inline void vma_get_file(struct vm_area_struct *vma)
{
	// An unlinked weak function has a null address, so the second test is what keeps this from
	// calling address zero. An area without a file takes no reference, and vma_put_file skips the
	// same areas, which keeps the two balanced.
	if (vma->vm_file && get_file)
		get_file(vma->vm_file);
}
inline void vma_put_file(struct vm_area_struct *vma)
{
	// Mirror of vma_get_file: the same two conditions decide, so a reference that was never taken
	// is not dropped either.
	if (vma->vm_file && fput)
		fput(vma->vm_file);
}

// Page-table clearing needs a gather record; its layout belongs to the TLB
// code, so the memory core keeps room for one on its stack.
struct mmu_gather_space {
	// The record is reached only through a struct mmu_gather pointer, so this room must be at
	// least as large and as strictly aligned as the real one. Where a long has 4 bytes, 64 words
	// give 256 bytes.
	unsigned long words[64];
};

// ---------------------------------------------------------------------------
// Iterator helpers over the mm's tree.

inline struct vm_area_struct *vma_find(struct ma_state *vmi, unsigned long max)
{
	// max is exclusive here while mas_find takes the last index to look at, hence the minus one: a
	// max of 0x5000 searches up to 0x4fff. A max of 0 wraps to the top of the address space and so
	// means no limit. Null means no area was found up to the limit.
	return static_cast<struct vm_area_struct *>(mas_find(vmi, max - 1));
}
inline struct vm_area_struct *vma_next(struct ma_state *vmi)
{
	// The limit is the highest index, so the step runs on to the following area however far away
	// it is, and gives null after the last one.
	return static_cast<struct vm_area_struct *>(mas_next(vmi, ~0UL));
}
inline struct vm_area_struct *vma_prev(struct ma_state *vmi)
{
	// The lower limit is index 0, so the step back is not bounded by the range being edited. Null
	// means there is no earlier area.
	return static_cast<struct vm_area_struct *>(mas_prev(vmi, 0));
}
inline struct vm_area_struct *vma_iter_load(struct ma_state *vmi)
{
	// Looks only at the iterator's current index and does not search onward, unlike vma_find: an
	// address in a gap yields null.
	return static_cast<struct vm_area_struct *>(mas_walk(vmi));
}
inline void vma_iter_set(struct ma_state *vmi, unsigned long addr) { mas_set(vmi, addr); }
inline void vma_iter_config(struct ma_state *vmi, unsigned long index, unsigned long last)
{
	// The parameter named last is an exclusive end. For index 0x1000 and last 0x3000 the iterator
	// covers 0x1000 to 0x2fff, the form the tree stores. It must be greater than index.
	mas_set_range(vmi, index, last - 1);
}
inline int vma_iter_prealloc(struct ma_state *vmi, struct vm_area_struct *vma)
{
	// The range must already be set on the iterator, since the number of nodes needed depends on
	// it. GFP_KERNEL may sleep, so this belongs before any step that can't be interrupted or
	// undone.
	return mas_preallocate(vmi, vma, GFP_KERNEL);
}
// Gives back preallocated nodes when the planned store is not carried out.
inline void vma_iter_free(struct ma_state *vmi) { mas_destroy(vmi); }
// Preallocates for a store of vma (or an empty entry) over [start, end).
int vma_iter_prealloc_range(struct ma_state *vmi, unsigned long start, unsigned long end, struct vm_area_struct *vma);
// Stores over [vm_start, vm_end - 1] with the preallocated nodes.
void vma_iter_store(struct ma_state *vmi, struct vm_area_struct *vma);
int vma_iter_store_gfp(struct ma_state *vmi, struct vm_area_struct *vma, gfp_t gfp);
int vma_iter_clear_gfp(struct ma_state *vmi, unsigned long start, unsigned long end, gfp_t gfp);

// ---------------------------------------------------------------------------
// Merging.

enum vma_merge_state {
	// First, and therefore zero, so that a zeroed request is in this state without an explicit
	// assignment.
	VMA_MERGE_START,
	VMA_MERGE_ERROR_NOMEM,
	VMA_MERGE_NOMERGE,
	VMA_MERGE_SUCCESS,
};

// A request describes the proposed range and the attributes a neighbour has to match. Results
// travel back in the same record, with state telling a lack of memory apart from a plain refusal
// to merge.
struct vma_merge_struct {
	struct mm_struct *mm;
	struct ma_state *vmi;
	unsigned long pgoff;
	struct vm_area_struct *prev;
	struct vm_area_struct *next;
	struct vm_area_struct *vma;
	unsigned long start;
	unsigned long end;
	unsigned long flags;
	struct file *file;
	struct anon_vma *anon_vma;
	struct mempolicy *policy;
	enum vma_merge_state state;
	bool just_expand;
	bool give_up_on_oom;
};

inline struct vma_merge_struct vmg_new_range(struct mm_struct *mm, struct ma_state *vmi, unsigned long start,
					     unsigned long end, unsigned long flags, unsigned long pgoff)
{
	// Zeroing matters for what the parameters don't cover: prev, next, vma, file, anon_vma and
	// policy are null, both flags at the end are false, and state is VMA_MERGE_START. A caller
	// with a file or neighbours must set them before passing the request on.
	struct vma_merge_struct vmg = {};
	vmg.mm = mm;
	vmg.vmi = vmi;
	vmg.start = start;
	vmg.end = end;
	vmg.flags = flags;
	vmg.pgoff = pgoff;
	return vmg;
}

struct vm_area_struct *vma_merge_new_range(struct vma_merge_struct *vmg);
int vma_expand(struct vma_merge_struct *vmg);
int vma_shrink(struct ma_state *vmi, struct vm_area_struct *vma, unsigned long start, unsigned long end,
	       unsigned long pgoff);
int __split_vma(struct ma_state *vmi, struct vm_area_struct *vma, unsigned long addr, int new_below);
int split_vma(struct ma_state *vmi, struct vm_area_struct *vma, unsigned long addr, int new_below);
struct vm_area_struct *vma_modify_flags(struct ma_state *vmi, struct vm_area_struct *prev,
					struct vm_area_struct *vma, unsigned long start, unsigned long end,
					unsigned long new_flags);
struct vm_area_struct *vma_modify_policy(struct ma_state *vmi, struct vm_area_struct *prev,
					 struct vm_area_struct *vma, unsigned long start, unsigned long end,
					 struct mempolicy *new_pol);
struct vm_area_struct *vma_merge_extend(struct ma_state *vmi, struct vm_area_struct *vma, unsigned long delta);
int vma_link(struct mm_struct *mm, struct vm_area_struct *vma);
struct vm_area_struct *copy_vma(struct vm_area_struct **vmap, unsigned long addr, unsigned long len,
				unsigned long pgoff, bool *need_rmap_locks);
struct anon_vma *find_mergeable_anon_vma(struct vm_area_struct *vma);
int mm_take_all_locks(struct mm_struct *mm);
void mm_drop_all_locks(struct mm_struct *mm);
bool is_mergeable_anon_vma(struct anon_vma *anon_vma, struct vm_area_struct *vma);

// ---------------------------------------------------------------------------
// The munmap protocol.

struct vma_munmap_struct {
	// The gather, complete and abort steps take this same record, so what one finds out, such as
	// the neighbours and page counts, is there for the next without another walk of the tree.
	struct ma_state *vmi;
	struct mm_struct *mm;
	struct vm_area_struct *vma;     // first area to remove
	struct vm_area_struct *prev;
	struct vm_area_struct *next;
	struct list_head *uf;
	unsigned long start;
	unsigned long end;
	unsigned long unmap_start;
	unsigned long unmap_end;
	int vma_count;
	bool unlock;
	bool clear_ptes;
	unsigned long nr_pages;
	unsigned long locked_vm;
	unsigned long nr_accounted;
	unsigned long exec_vm;
	unsigned long stack_vm;
	unsigned long data_vm;
};

void init_vma_munmap(struct vma_munmap_struct *vms, struct ma_state *vmi, struct vm_area_struct *vma,
		     unsigned long start, unsigned long end, struct list_head *uf, bool unlock);
int vms_gather_munmap_vmas(struct vma_munmap_struct *vms, struct ma_state *mas_detach);
void vms_clean_up_area(struct vma_munmap_struct *vms, struct ma_state *mas_detach);
void vms_complete_munmap_vmas(struct vma_munmap_struct *vms, struct ma_state *mas_detach);
void vms_abort_munmap_vmas(struct vma_munmap_struct *vms, struct ma_state *mas_detach);
void reattach_vmas(struct ma_state *mas_detach);
int do_vmi_align_munmap(struct ma_state *vmi, struct vm_area_struct *vma, struct mm_struct *mm,
			unsigned long start, unsigned long end, struct list_head *uf, bool unlock);
void remove_vma(struct vm_area_struct *vma, bool unreachable);
void unmap_region(struct ma_state *mas, struct vm_area_struct *vma, struct vm_area_struct *prev,
		  struct vm_area_struct *next);
int do_brk_flags(struct ma_state *vmi, struct vm_area_struct *vma, unsigned long addr, unsigned long len,
		 unsigned long flags);

// The tree flags of an mm (allocation ranges, RCU, locked by mmap_lock).
constexpr unsigned int MM_MT_FLAGS = MT_FLAGS_ALLOC_RANGE | MT_FLAGS_LOCK_EXTERN | MT_FLAGS_USE_RCU;
// Stops the build if one of the tree's flag values changes, or if a flag is added to the set
// without this number being updated.
static_assert(MM_MT_FLAGS == 0x303);

KERNEL_END
