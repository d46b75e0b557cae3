// User mappings: area lookups, protections and counters, the unmapped-area
// search, mmap, munmap, brk, special mappings, stack growth and the
// teardown of a whole address space.
#include "vma.h"
#include "morva/panic.h"
#include "morva/bug.h"
#include "morva/err.h"
#include "morva/mm_fault.h"
#include "morva/printk.h"
#include "morva/sched.h"
#include "morva/sched/signal.h"
#include "morva/security.h"
#include "morva/capability.h"
#include "morva/cred.h"
#include "morva/init.h"
#include "morva/kstrtox.h"
#include "morva/uaccess.h"
#include "asm/pgtable.h"
#include "asm/cacheflush.h"

// Maintains the user address space of a process as ranges in the maple tree mm->mm_mt. A mapping
// request passes from do_mmap, which validates it, through __get_unmapped_area, which settles the
// address, to __mmap_region, which displaces old areas and merges or inserts the new one. The
// heap, special mappings and stack growth change the same tree and must keep the same page
// counters, memory charge and map_count in step. Changes to the tree need the mmap lock held for
// writing. Hooks declared weak are tested for presence before they are called, and addresses and
// errors share one unsigned long, told apart with IS_ERR_VALUE.
KERNEL_BEGIN

unsigned long stack_guard_gap = 256ul << PAGE_SHIFT;
// When set, may_expand_vm lets a mapping through although it exceeds RLIMIT_DATA.
bool ignore_rlimit_data;

// A task without a signal structure counts as unlimited. No lock is taken here, so READ_ONCE
// fetches the limit in a single load.
static unsigned long rlimit_cur(int res)
{
	struct signal_struct *sig = current->signal;
	return sig ? READ_ONCE(sig->rlim[res].rlim_cur) : RLIM_INFINITY;
}

static unsigned long rlimit_max(int res)
{
	struct signal_struct *sig = current->signal;
	return sig ? READ_ONCE(sig->rlim[res].rlim_max) : RLIM_INFINITY;
}

// The value is a decimal number of pages: "stack_guard_gap=16" gives 16 << PAGE_SHIFT bytes, which
// is 64 KiB with 4 KiB pages. Text that does not parse leaves the default in place, and returning
// 1 marks the option as handled either way.
static int __init cmdline_parse_stack_guard_gap(char *p)
{
	unsigned long val;
	if (!kstrtoul(p, 10, &val))
		stack_guard_gap = val << PAGE_SHIFT;
	return 1;
}
__setup("stack_guard_gap=", cmdline_parse_stack_guard_gap);

// ---------------------------------------------------------------------------
// Lookups.

struct vm_area_struct *find_vma(struct mm_struct *mm, unsigned long addr)
{
	// The result is the first area that ends above addr, so it may start above addr too. Callers
	// that need addr to be inside must compare vm_start themselves.
	mmap_assert_locked(mm);
	unsigned long index = addr;
	return static_cast<struct vm_area_struct *>(mt_find(&mm->mm_mt, &index, ~0UL));
}

struct vm_area_struct *find_vma_intersection(struct mm_struct *mm, unsigned long start, unsigned long end)
{
	mmap_assert_locked(mm);
	// An empty range must return early: with end equal to 0, the end - 1 below would wrap and
	// search the whole tree.
	if (start >= end)
		return nullptr;
	unsigned long index = start;
	// Areas are half-open but the tree search takes an inclusive last index, hence end - 1. An
	// area that starts exactly at end is not reported.
	return static_cast<struct vm_area_struct *>(mt_find(&mm->mm_mt, &index, end - 1));
}

struct vm_area_struct *find_vma_prev(struct mm_struct *mm, unsigned long addr, struct vm_area_struct **pprev)
{
	struct vm_area_struct *vma = find_vma(mm, addr);
	// When addr lies inside the area, the backward search has to begin at the area's start so that
	// it yields the one before it. With an area 0x3000-0x6000 and addr 0x4000, the search starts
	// from 0x3000. With no area at or above addr, the predecessor is simply the last one in the
	// tree.
	unsigned long at = vma ? (vma->vm_start < addr ? vma->vm_start : addr) : (addr ? addr : 0);
	*pprev = vma ? static_cast<struct vm_area_struct *>(mt_prev(&mm->mm_mt, at, 0))
		     : static_cast<struct vm_area_struct *>(mt_prev(&mm->mm_mt, ~0UL, 0));
	if (!vma && *pprev && (*pprev)->vm_end > addr)
		*pprev = nullptr;
	return vma;
}

// ---------------------------------------------------------------------------
// Protections.

constexpr pgprot_t PTE_ATTRINDX_MASK = 7ull << 2;
constexpr pgprot_t PTE_SHARED_BITS = 3ull << 8;
constexpr pgprot_t PTE_XN_BIT = 1ull << 54;
constexpr pgprot_t PTE_DIRTY_BIT = 1ull << 55;
// The indices are already shifted to the position of the attribute field, so they compare directly
// with a protection masked by PTE_ATTRINDX_MASK.
constexpr pgprot_t MT_UNCACHED_IDX = 0ull << 2, MT_WC_IDX = 1ull << 2, MT_DEV_IDX = 4ull << 2;

// Takes the permissions from vm_flags but carries the memory type over from oldprot, so that
// changing permissions does not turn an uncached, write-combining or device mapping into a
// cacheable one.
pgprot_t vm_pgprot_modify(pgprot_t oldprot, unsigned long vm_flags)
{
	pgprot_t n = vm_get_page_prot(vm_flags);
	pgprot_t type = oldprot & PTE_ATTRINDX_MASK;
	// This index is 0, so a zeroed oldprot is also taken as uncached. An area's vm_page_prot must
	// therefore be filled from vm_get_page_prot before vma_set_page_prot runs on it.
	if (type == MT_UNCACHED_IDX)
		n &= ~PTE_ATTRINDX_MASK;
	else if (type == MT_WC_IDX)
		n = (n & ~PTE_ATTRINDX_MASK) | MT_WC_IDX;
	else if (type == MT_DEV_IDX && (oldprot & PTE_SHARED_BITS) == PTE_SHARED_BITS &&
		 (oldprot & (PTE_XN_BIT | PTE_DIRTY_BIT)) == (PTE_XN_BIT | PTE_DIRTY_BIT))
		n = (n & ~PTE_ATTRINDX_MASK) | MT_DEV_IDX | PTE_SHARED_BITS | PTE_XN_BIT | PTE_DIRTY_BIT;
	// For a type not matched above, device memory without the full set of shared, no-execute and
	// dirty bits included, the result is what the flags alone give.
	return n;
}

static bool vma_is_shared_writable(const struct vm_area_struct *vma)
{
	return (vma->vm_flags & (VM_SHARED | VM_WRITE)) == (VM_SHARED | VM_WRITE);
}

// Files with write-back capability need write notification; no file layer
// reports one yet, so only the operations' own request counts.
bool mapping_can_writeback_file(struct file *file) __weak;

// The last test for write notification: raw page-frame mappings are left out, and without the weak
// file hook the answer is false.
static bool vma_notify_rest(struct vm_area_struct *vma)
{
	if (vma->vm_flags & VM_PFNMAP)
		return false;
	return vma->vm_file && mapping_can_writeback_file && mapping_can_writeback_file(vma->vm_file);
}

// Decides whether the first write to a page must fault so that it can be noticed. Private or
// read-only areas do not qualify, and an operation that asks for write faults settles it before
// the protection is looked at.
bool vma_wants_writenotify(struct vm_area_struct *vma, pgprot_t vm_page_prot)
{
	if (!vma_is_shared_writable(vma))
		return false;
	if (vma->vm_ops && (vma->vm_ops->page_mkwrite || vma->vm_ops->pfn_mkwrite))
		return true;
	// A protection that the flags would not reproduce was set up specially, and write-protecting
	// it would override that choice.
	if (vm_page_prot != vm_pgprot_modify(vm_page_prot, vma->vm_flags))
		return false;
	return vma_notify_rest(vma);
}

// Asks the same questions as vma_wants_writenotify except the one about the protection, so a
// specially set protection does not stop dirty tracking.
bool vma_needs_dirty_tracking(struct vm_area_struct *vma)
{
	if (!vma_is_shared_writable(vma))
		return false;
	if (vma->vm_ops && (vma->vm_ops->page_mkwrite || vma->vm_ops->pfn_mkwrite))
		return true;
	return vma_notify_rest(vma);
}

void vma_set_page_prot(struct vm_area_struct *vma)
{
	unsigned long vm_flags = vma->vm_flags;
	pgprot_t prot = vm_pgprot_modify(vma->vm_page_prot, vm_flags);
	// Computing the protection as if the area were private gives the write-protected form used for
	// copy-on-write, so the first write to each page faults and can be reported.
	if (vma_wants_writenotify(vma, prot))
		prot = vm_pgprot_modify(prot, vm_flags & ~VM_SHARED);
	// The protection is worked out in a local and stored once, so a reader without the lock cannot
	// see the intermediate value.
	WRITE_ONCE(vma->vm_page_prot, prot);
}

// ---------------------------------------------------------------------------
// Counters and limits.

void vm_stat_account(struct mm_struct *mm, unsigned long flags, long npages)
{
	// npages is signed, so the same function takes pages off when given a negative count. Pages go
	// into at most one of the three classes, tested in the order executable, stack, data, and the
	// rest show up in total_vm alone.
	WRITE_ONCE(mm->total_vm, READ_ONCE(mm->total_vm) + npages);
	if (is_exec_mapping(flags))
		mm->exec_vm += npages;
	else if (is_stack_mapping(flags))
		mm->stack_vm += npages;
	else if (is_data_mapping(flags))
		mm->data_vm += npages;
}

bool may_expand_vm(struct mm_struct *mm, unsigned long flags, unsigned long npages)
{
	// Limits are in bytes and the counters in pages, so the limit is shifted down rather than the
	// page count up, which could overflow.
	if (mm->total_vm + npages > rlimit_cur(RLIMIT_AS) >> PAGE_SHIFT)
		return false;
	if (is_data_mapping(flags) && mm->data_vm + npages > rlimit_cur(RLIMIT_DATA) >> PAGE_SHIFT) {
		// A soft data limit of zero is tolerated as long as the hard limit still covers the new
		// total.
		if (rlimit_cur(RLIMIT_DATA) == 0 && mm->data_vm + npages <= rlimit_max(RLIMIT_DATA) >> PAGE_SHIFT)
			return true;
		pr_warn_once("mmap: %s (%d): VmData %lu exceed data ulimit %lu. Update limits%s.\n", current->comm,
			     current->pid, (mm->data_vm + npages) << PAGE_SHIFT, rlimit_cur(RLIMIT_DATA),
			     ignore_rlimit_data ? "" : " or use boot option ignore_rlimit_data");
		// Past the limit the boot option decides. The warning is printed once, but the decision is
		// made on every call.
		return ignore_rlimit_data;
	}
	return true;
}

bool can_do_mlock(void)
{
	return rlimit_cur(RLIMIT_MEMLOCK) != 0 || capable(CAP_IPC_LOCK);
}

bool mlock_future_ok(struct mm_struct *mm, unsigned long flags, unsigned long bytes)
{
	// Requests that do not lock memory, or that come from a holder of CAP_IPC_LOCK, are not
	// measured against the limit.
	if (!(flags & VM_LOCKED) || capable(CAP_IPC_LOCK))
		return true;
	unsigned long locked_pages = mm->locked_vm + (bytes >> PAGE_SHIFT);
	// The limit applies to the sum of old and new. With 4 KiB pages and a 64 KiB limit (16 pages),
	// 10 locked pages leave room for 24 KiB (6 pages), and a seventh page is refused.
	return locked_pages <= rlimit_cur(RLIMIT_MEMLOCK) >> PAGE_SHIFT;
}

// ---------------------------------------------------------------------------
// The unmapped-area search.

static vm_unmapped_area_probe_t unmapped_area_probe;
// Pairs with the READ_ONCE in vm_unmapped_area, which may run while the probe is being replaced. A
// null probe turns the reporting off.
void vm_unmapped_area_set_probe(vm_unmapped_area_probe_t probe) { WRITE_ONCE(unmapped_area_probe, probe); }

// Searches upwards for the lowest suitable hole. The tree knows only where areas lie, not their
// guard gaps, so each candidate is checked against its neighbours and the search restarts beyond
// the one that is too close.
static unsigned long unmapped_area(struct mm_struct *mm, struct vm_unmapped_area_info *info)
{
	unsigned long length = info->length, gap, low_limit = info->low_limit;
	// The hole is asked for with the worst-case padding included, so that moving the start up for
	// the gap and the alignment still leaves length bytes inside it. The comparison below catches
	// a sum that wrapped.
	unsigned long needed = length + info->align_mask + info->start_gap;
	if (needed < length)
		return -ENOMEM;
	if (low_limit < mmap_min_addr)
		low_limit = mmap_min_addr;
	MA_STATE(mas, &mm->mm_mt, 0, 0);
	for (;;) {
		// high_limit is exclusive and the tree bounds are inclusive. The test for 0 comes first
		// because the subtraction would wrap.
		if (info->high_limit == 0 || low_limit > info->high_limit - 1 ||
		    mas_empty_area(&mas, low_limit, info->high_limit - 1, needed))
			return -ENOMEM;
		gap = mas.index + info->start_gap;
		// Moves the start up to the next address that matches align_offset under the mask. With
		// gap 0x12000, offset 0 and mask 0xffff, this adds 0xe000 and gives 0x20000. An align_mask
		// of 0 changes nothing.
		gap += (info->align_offset - gap) & info->align_mask;
		// If the hole reaches the top of the address range, this wraps to 0, which stands for no
		// following area.
		unsigned long index = mas.last + 1;
		struct vm_area_struct *next = index ? static_cast<struct vm_area_struct *>(
							  mt_find(&mm->mm_mt, &index, ~0UL))
						    : nullptr;
		if (next && (next->vm_flags & VM_GROWSDOWN)) {
			// An area that grows down needs its guard gap kept free below it. A hole that cuts
			// into the gap is given up and the search resumes above that area.
			if (vm_start_gap(next) < gap + length - 1) {
				low_limit = next->vm_end;
				continue;
			}
		} else {
			struct vm_area_struct *prev = static_cast<struct vm_area_struct *>(
				mt_prev(&mm->mm_mt, mas.index, 0));
			// The end of the previous area including its gap must not pass the chosen start;
			// otherwise that end becomes the new lower limit.
			if (prev && vm_end_gap(prev) > gap) {
				low_limit = vm_end_gap(prev);
				continue;
			}
		}
		return gap;
	}
}

// The mirror image of unmapped_area: it takes the highest hole and lowers high_limit each time a
// neighbour's guard gap gets in the way.
static unsigned long unmapped_area_topdown(struct mm_struct *mm, struct vm_unmapped_area_info *info)
{
	unsigned long length = info->length, gap, gap_end, high_limit = info->high_limit, low_limit = info->low_limit;
	unsigned long needed = length + info->align_mask + info->start_gap;
	if (needed < length)
		return -ENOMEM;
	if (low_limit < mmap_min_addr)
		low_limit = mmap_min_addr;
	MA_STATE(mas, &mm->mm_mt, 0, 0);
	for (;;) {
		if (high_limit == 0 || low_limit > high_limit - 1 ||
		    mas_empty_area_rev(&mas, low_limit, high_limit - 1, needed))
			return -ENOMEM;
		gap_end = mas.last + 1;
		gap = gap_end - length;
		// Aligning moves the start down, into the padding asked for above. With gap_end 0x50000,
		// length 0x4000, mask 0xffff and offset 0, the start goes from 0x4c000 to 0x40000.
		gap -= (gap - info->align_offset) & info->align_mask;
		unsigned long index = gap_end;
		struct vm_area_struct *next = gap_end ? static_cast<struct vm_area_struct *>(
							    mt_find(&mm->mm_mt, &index, ~0UL))
						      : nullptr;
		// The hole is free but its upper part belongs to the guard gap of the stack above, so the
		// retry ends where that gap begins.
		if (next && (next->vm_flags & VM_GROWSDOWN) && vm_start_gap(next) < gap_end) {
			high_limit = vm_start_gap(next);
			continue;
		}
		struct vm_area_struct *prev = static_cast<struct vm_area_struct *>(mt_prev(&mm->mm_mt, gap_end, 0));
		// The start would fall within the previous area's gap, so nothing in this hole fits and
		// the search goes on below that area.
		if (prev && vm_end_gap(prev) > gap) {
			high_limit = prev->vm_start;
			continue;
		}
		return gap;
	}
}

// Searches the current task's address space whatever the caller is working on. The probe sees the
// result even when it is an error value.
unsigned long vm_unmapped_area(struct vm_unmapped_area_info *info)
{
	struct mm_struct *mm = current->mm;
	unsigned long addr = info->flags & VM_UNMAPPED_AREA_TOPDOWN ? unmapped_area_topdown(mm, info)
								    : unmapped_area(mm, info);
	vm_unmapped_area_probe_t probe = READ_ONCE(unmapped_area_probe);
	if (probe)
		probe(addr, info);
	return addr;
}

unsigned long mm_get_unmapped_area_vmflags(struct mm_struct *mm, struct file *filp, unsigned long addr,
					   unsigned long len, unsigned long pgoff, unsigned long flags,
					   unsigned long vm_flags)
{
	if (test_bit(MMF_TOPDOWN, &mm->flags))
		return arch_get_unmapped_area_topdown(filp, addr, len, pgoff, flags, vm_flags);
	return arch_get_unmapped_area(filp, addr, len, pgoff, flags, vm_flags);
}

unsigned long mm_get_unmapped_area(struct mm_struct *mm, struct file *file, unsigned long addr, unsigned long len,
				   unsigned long pgoff, unsigned long flags)
{
	return mm_get_unmapped_area_vmflags(mm, file, addr, len, pgoff, flags, 0);
}

// The file's own chooser and shared anonymous memory's are the file and
// shared-memory layers'; without them every request uses the layout.
unsigned long file_get_unmapped_area(struct file *file, unsigned long addr, unsigned long len, unsigned long pgoff,
				     unsigned long flags) __weak;
unsigned long shmem_get_unmapped_area(struct file *file, unsigned long addr, unsigned long len,
				      unsigned long pgoff, unsigned long flags) __weak;

// Lets the file, shared-memory or layout chooser propose an address, then applies the same final
// checks whichever was used. Returns a page-aligned address or a negative error in the unsigned
// long.
unsigned long __get_unmapped_area(struct file *file, unsigned long addr, unsigned long len, unsigned long pgoff,
				  unsigned long flags, unsigned long vm_flags)
{
	if ((flags & MAP_FIXED) && addr < FIRST_USER_ADDRESS)
		return -EINVAL;
	// Must come before the range test further down, where TASK_SIZE - len would wrap for a larger
	// length.
	if (len > TASK_SIZE)
		return -ENOMEM;
	if (file && file_get_unmapped_area) {
		addr = file_get_unmapped_area(file, addr, len, pgoff, flags);
	} else if (!file && (flags & MAP_SHARED) && shmem_get_unmapped_area) {
		addr = shmem_get_unmapped_area(nullptr, addr, len, 0, flags);
	} else {
		if (!file && (flags & MAP_SHARED))
			pgoff = 0;
		addr = mm_get_unmapped_area_vmflags(current->mm, file, addr, len, pgoff, flags, vm_flags);
	}
	if (IS_ERR_VALUE(addr))
		return addr;
	if (addr > TASK_SIZE - len)
		return -ENOMEM;
	// do_mmap rounds hints but leaves a MAP_FIXED address alone, so an unaligned one that the
	// chooser hands back is refused here.
	if (addr & ~PAGE_MASK)
		return -EINVAL;
	int error = security_mmap_addr(addr);
	return error ? (unsigned long)error : addr;
}

// What both searches do before searching: the size check, a fixed address,
// and a hint that fits between its neighbours' guard gaps. True with *ret
// set when that settles it.
static bool generic_hint_taken(struct mm_struct *mm, unsigned long *addr, unsigned long len, unsigned long flags,
			       unsigned long *ret)
{
	// Besides refusing the size, this keeps TASK_SIZE - len in the hint test from wrapping.
	if (len > TASK_SIZE - mmap_min_addr) {
		*ret = -ENOMEM;
		return true;
	}
	if (flags & MAP_FIXED) {
		*ret = *addr;
		return true;
	}
	if (*addr) {
		unsigned long a = PAGE_ALIGN(*addr);
		*addr = a;
		struct vm_area_struct *prev, *vma = find_vma_prev(mm, a, &prev);
		// The first comparison bounds a + len before it is computed. A hint that fails any of
		// these is not an error; the caller goes on to search.
		if (TASK_SIZE - len >= a && a >= mmap_min_addr && (!vma || a + len <= vm_start_gap(vma)) &&
		    (!prev || a >= vm_end_gap(prev))) {
			*ret = a;
			return true;
		}
	}
	return false;
}

// The processor-independent searches (unused: the ARM layer has its own).
unsigned long generic_get_unmapped_area(struct file *filp, unsigned long addr, unsigned long len,
					unsigned long pgoff, unsigned long flags, unsigned long vm_flags)
{
	struct mm_struct *mm = current->mm;
	unsigned long ret;
	if (generic_hint_taken(mm, &addr, len, flags, &ret))
		return ret;
	// Zeroed fields mean a bottom-up search with no alignment and no start gap.
	struct vm_unmapped_area_info info = {};
	info.length = len;
	info.low_limit = mm->mmap_base;
	info.high_limit = TASK_SIZE;
	return vm_unmapped_area(&info);
}

unsigned long generic_get_unmapped_area_topdown(struct file *filp, unsigned long addr, unsigned long len,
						unsigned long pgoff, unsigned long flags, unsigned long vm_flags)
{
	struct mm_struct *mm = current->mm;
	unsigned long ret;
	if (generic_hint_taken(mm, &addr, len, flags, &ret))
		return ret;
	struct vm_unmapped_area_info info = {};
	info.flags = VM_UNMAPPED_AREA_TOPDOWN;
	info.length = len;
	info.low_limit = PAGE_SIZE;
	info.high_limit = mm->mmap_base;
	addr = vm_unmapped_area(&info);
	// Errors are small negative numbers and so are not page aligned, while a found address is.
	// When there is no room below mmap_base, the search is repeated bottom-up over the area from
	// TASK_UNMAPPED_BASE.
	if (addr & ~PAGE_MASK) {
		info.flags = 0;
		info.low_limit = TASK_UNMAPPED_BASE;
		info.high_limit = TASK_SIZE;
		addr = vm_unmapped_area(&info);
	}
	return addr;
}

// ---------------------------------------------------------------------------
// mmap.

static unsigned long calc_vm_prot_bits(unsigned long prot) { return prot & (PROT_READ | PROT_WRITE | PROT_EXEC); }

static unsigned long calc_vm_flag_bits(unsigned long flags)
{
	return (flags & MAP_GROWSDOWN ? VM_GROWSDOWN : 0) | (flags & MAP_LOCKED ? VM_LOCKED : 0) |
	       (flags & MAP_SYNC ? VM_SYNC : 0);
}
static_assert(MAP_SYNC << 4 == VM_SYNC);

static bool accountable_mapping(unsigned long vm_flags)
{
	// Private writable memory may need a page of its own for each page mapped, so it is charged in
	// advance. Shared, read-only and MAP_NORESERVE mappings are not.
	return (vm_flags & (VM_NORESERVE | VM_SHARED | VM_WRITE)) == VM_WRITE;
}

// Replaces whatever lies in [addr, addr + len) with one mapping. Old areas are gathered, limits
// and charges are checked, and then the new range is merged or inserted before the old areas are
// finished off. Failures unwind through the labels at the end, and the caller holds the mmap lock
// for writing.
static unsigned long __mmap_region(struct file *file, unsigned long addr, unsigned long len,
				   unsigned long vm_flags, unsigned long pgoff, struct list_head *uf)
{
	struct mm_struct *mm = current->mm;
	struct vm_area_struct *vma = nullptr;
	unsigned long pglen = len >> PAGE_SHIFT;
	unsigned long charged = 0, end = addr + len;
	struct vma_munmap_struct vms;
	struct maple_tree mt_detach;
	MA_STATE(vmi, &mm->mm_mt, addr, addr);
	MA_STATE(mas_detach, &mt_detach, 0, 0);
	struct vma_merge_struct vmg = vmg_new_range(mm, &vmi, addr, end, vm_flags, pgoff);
	vmg.file = file;
	int error;

	// Replaced areas are collected in a private tree, which inherits the lock flags of the main
	// one.
	mt_init_flags(&mt_detach, mm->mm_mt.flags & MT_FLAGS_LOCK_MASK);
	init_vma_munmap(&vms, &vmi, nullptr, addr, end, uf, false);
	vma = find_vma_intersection(mm, addr, end);
	if (vma) {
		vms.vma = vma;
		error = vms_gather_munmap_vmas(&vms, &mas_detach);
		if (error)
			return (unsigned long)error;
		// Merging has to look at the areas outside the replaced range, and the gather step has
		// recorded those.
		vmg.next = vms.next;
		vmg.prev = vms.prev;
		vma = nullptr;
	} else {
		unsigned long index = addr;
		vmg.next = static_cast<struct vm_area_struct *>(mt_find(&mm->mm_mt, &index, ~0UL));
		vmg.prev = static_cast<struct vm_area_struct *>(mt_prev(&mm->mm_mt, addr, 0));
	}

	error = -ENOMEM;
	// Only net growth counts against the limits: 8 pages placed over 3 mapped ones are checked as
	// 5.
	if (!may_expand_vm(mm, vm_flags, pglen - vms.nr_pages))
		goto abort_munmap;
	if (accountable_mapping(vm_flags)) {
		// Pages already charged for the replaced areas pass to the new mapping, so just the
		// difference is charged. With 8 new pages over 3 accounted ones, that is 5. Clearing
		// nr_accounted afterwards keeps the handed-over charge from being returned as well.
		charged = pglen - vms.nr_accounted;
		if (charged && (error = security_vm_enough_memory_mm(mm, (long)charged)))
			goto abort_munmap;
		vms.nr_accounted = 0;
		vm_flags |= VM_ACCOUNT;
		// The merge request was built before VM_ACCOUNT was added, and flags that differ would
		// keep it from matching accounted neighbours.
		vmg.flags = vm_flags;
	}
	vms_clean_up_area(&vms, &mas_detach);

	// Extending a neighbour needs no new area and skips the map_count increment below.
	vma = vma_merge_new_range(&vmg);
	if (vma)
		goto expanded;
	error = -ENOMEM;
	vma = vm_area_alloc(mm);
	if (!vma)
		goto unacct_error;
	vma->vm_start = addr;
	vma->vm_end = end;
	vma->vm_pgoff = pgoff;
	vma->vm_flags = vm_flags;
	vma->vm_page_prot = vm_get_page_prot(vm_flags);
	vma_iter_config(&vmi, addr, end);
	// Tree memory is reserved here because the later store has no way to report failure.
	if (vma_iter_prealloc(&vmi, vma))
		goto free_vma;
	if (file) {
		// No file layer maps files yet (do_mmap refuses them before here).
		error = -ENODEV;
		goto free_iter_vma;
	} else if (vm_flags & VM_SHARED) {
		error = shmem_zero_setup ? shmem_zero_setup(vma) : -ENODEV;
		if (error)
			goto free_iter_vma;
	} else {
		// Marks the area as having no operations behind it, which is how anonymous memory is
		// recognised later, by insert_vm_struct for example.
		vma_set_anonymous(vma);
	}
	// The area is write-locked before it appears in the tree, so a fault that finds it through the
	// per-area lock has to wait.
	vma_start_write(vma);
	vma_iter_store(&vmi, vma);
	vma_iter_free(&vmi);
	// Must match the number of areas in the tree; exit_mmap stops the kernel if the two differ.
	mm->map_count++;
	if (vma->vm_file && vma_link_file)
		vma_link_file(vma);

expanded:
	if (perf_event_mmap)
		perf_event_mmap(vma);
	vms_complete_munmap_vmas(&vms, &mas_detach);
	vm_stat_account(mm, vm_flags, (long)pglen);
	if (vm_flags & VM_LOCKED) {
		// Special areas cannot be locked in memory. The lock flags are dropped quietly instead of
		// failing the call, and locked_vm stays unchanged.
		if (vm_flags & VM_SPECIAL) {
			vma_start_write(vma);
			vma->vm_flags &= ~VM_LOCKED_MASK;
		} else {
			mm->locked_vm += pglen;
		}
	}
	vma_start_write(vma);
	// Done last because write notification depends on the final flags and on vm_ops, which the
	// setup above may have installed.
	vma_set_page_prot(vma);
	return addr;

// The labels undo the steps in reverse order and fall through, so each jump enters at the last
// step that succeeded.
free_iter_vma:
	vma_iter_free(&vmi);
free_vma:
	__vm_area_free(vma);
unacct_error:
	// Returns only what this call charged. The part taken over from the replaced areas was not
	// charged here.
	if (charged)
		vm_unacct_memory((long)charged);
abort_munmap:
	vms_abort_munmap_vmas(&vms, &mas_detach);
	return (unsigned long)error;
}

unsigned long mmap_region(struct file *file, unsigned long addr, unsigned long len, unsigned long vm_flags,
			  unsigned long pgoff, struct list_head *uf)
{
	struct mm_struct *mm = current->mm;
	// A process under this policy may not create memory that is writable and executable at once.
	if (test_bit(MMF_HAS_MDWE, &mm->flags) && (vm_flags & (VM_WRITE | VM_EXEC)) == (VM_WRITE | VM_EXEC))
		return -EACCES;
	return __mmap_region(file, addr, len, vm_flags, pgoff, uf);
}

// Turns the user's protection and MAP_ flags into VM_ flags and checks them before anything is
// changed. *populate tells the caller how many bytes to fault in, which is left to it.
unsigned long do_mmap(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
		      unsigned long flags, unsigned long vm_flags, unsigned long pgoff, unsigned long *populate,
		      struct list_head *uf)
{
	struct mm_struct *mm = current->mm;
	*populate = 0;
	mmap_assert_write_locked(mm);
	if (!len)
		return -EINVAL;
	// Under this personality readable memory is also executable, so the bit has to be set before
	// the flags are derived from prot.
	if ((prot & PROT_READ) && (current->personality & READ_IMPLIES_EXEC))
		prot |= PROT_EXEC;
	// The address must be used exactly as given, as with MAP_FIXED. The difference is the overlap
	// check further down, which returns an error instead of replacing.
	if (flags & MAP_FIXED_NOREPLACE)
		flags |= MAP_FIXED;
	if (!(flags & MAP_FIXED)) {
		// Without MAP_FIXED the address is a hint: it is rounded down and lifted above the
		// forbidden low range. Zero means no preference and stays zero.
		addr &= PAGE_MASK;
		if (addr && addr < mmap_min_addr)
			addr = PAGE_ALIGN(mmap_min_addr);
	}
	if (len > TASK_SIZE)
		return -ENOMEM;
	len = PAGE_ALIGN(len);
	if (!len)
		return -ENOMEM;
	// pgoff + pages must fit in 32 bits; checked without wrapping.
	if (pgoff > ~0UL - (len >> PAGE_SHIFT))
		return -EOVERFLOW;
	if (mm->map_count > sysctl_max_map_count)
		return -ENOMEM;
	// The VM_MAY bits record which permissions mprotect may grant later, and here all three are
	// allowed.
	vm_flags |= calc_vm_prot_bits(prot) | calc_vm_flag_bits(flags) | mm->def_flags | VM_MAYREAD | VM_MAYWRITE |
		    VM_MAYEXEC;
	addr = __get_unmapped_area(file, addr, len, pgoff, flags, vm_flags);
	if (IS_ERR_VALUE(addr))
		return addr;
	if (flags & MAP_FIXED_NOREPLACE) {
		if (find_vma_intersection(mm, addr, addr + len))
			return -EEXIST;
	}
	if (flags & MAP_LOCKED) {
		if (!can_do_mlock())
			return -EPERM;
	}
	// VM_LOCKED can also come from mm->def_flags, so the limit is tested on the combined flags and
	// not just for MAP_LOCKED.
	if (!mlock_future_ok(mm, vm_flags, len))
		return -EAGAIN;
	if (file) {
		// The file checks need the file layer's records; nothing
		// provides an mmap operation yet.
		return -ENODEV;
	}
	switch (flags & MAP_TYPE) {
	case MAP_SHARED:
		if (vm_flags & VM_GROWSDOWN)
			return -EINVAL;
		// Each shared anonymous mapping starts at offset 0 of a new object, so the caller's offset
		// is dropped.
		pgoff = 0;
		vm_flags |= VM_SHARED | VM_MAYSHARE;
		break;
	case MAP_DROPPABLE:
		return -EOPNOTSUPP;
	case MAP_PRIVATE:
		// Using the page number of the address as offset lets neighbouring anonymous areas line up
		// and merge. With 4 KiB pages, four pages at 0x10000 have offsets 0x10 to 0x13, and an
		// area at 0x14000 continues with 0x14.
		pgoff = addr >> PAGE_SHIFT;
		break;
	default:
		return -EINVAL;
	}
	// Under strict overcommit the request to skip the reservation is ignored, and the mapping is
	// charged like others.
	if ((flags & MAP_NORESERVE) && sysctl_overcommit_memory != OVERCOMMIT_NEVER)
		vm_flags |= VM_NORESERVE;
	addr = mmap_region(file, addr, len, vm_flags, pgoff, uf);
	// Locked memory is always populated. MAP_POPULATE asks for it too, unless MAP_NONBLOCK is
	// given along with it.
	if (!IS_ERR_VALUE(addr) && ((vm_flags & VM_LOCKED) || (flags & (MAP_POPULATE | MAP_NONBLOCK)) == MAP_POPULATE))
		*populate = len;
	return addr;
}

struct file *fget(unsigned int fd) __weak;

unsigned long ksys_mmap_pgoff(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
			      unsigned long fd, unsigned long pgoff)
{
	// fd matters only for file mappings. The reference taken by fget is dropped on every path,
	// since the mapping would hold its own.
	if (!(flags & MAP_ANONYMOUS)) {
		struct file *file = fget ? fget((unsigned int)fd) : nullptr;
		if (!file)
			return -EBADF;
		unsigned long retval = (flags & MAP_HUGETLB) ? -EINVAL : vm_mmap_pgoff(file, addr, len, prot, flags, pgoff);
		if (fput)
			fput(file);
		return retval;
	}
	if (flags & MAP_HUGETLB)
		return -EINVAL;
	return vm_mmap_pgoff(nullptr, addr, len, prot, flags, pgoff);
}

long sys_mmap_pgoff(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
		    unsigned long fd, unsigned long pgoff)
{
	return (long)ksys_mmap_pgoff(addr, len, prot, flags, fd, pgoff);
}

long sys_old_mmap(struct mmap_arg_struct __user *arg)
{
	struct mmap_arg_struct a;
	// The old call passes its arguments in a user structure. Its offset is in bytes and must be
	// page aligned, as it is shifted to pages below.
	if ((unsigned long)arg > TASK_SIZE - sizeof(a) || copy_from_user(&a, arg, sizeof(a)))
		return -EFAULT;
	if (a.offset & ~PAGE_MASK)
		return -EINVAL;
	return (long)ksys_mmap_pgoff(a.addr, a.len, a.prot, a.flags, a.fd, a.offset >> PAGE_SHIFT);
}

// Emulates the old call by mapping the same file again over the range with MAP_FIXED and the new
// offset. It works in two lock sections, because the security check is made without the lock.
long sys_remap_file_pages(unsigned long start, unsigned long size, unsigned long prot, unsigned long pgoff,
			  unsigned long flags)
{
	struct mm_struct *mm = current->mm;
	unsigned long populate = 0, ret = -EINVAL;
	pr_warn_once("mmap: %s (%d) uses deprecated remap_file_pages() syscall. See "
		     "Documentation/mm/remap_file_pages.rst.\n",
		     current->comm, current->pid);
	if (prot)
		return ret;
	start &= PAGE_MASK;
	size &= PAGE_MASK;
	// Catches a size of zero as well as a sum that wraps.
	if (start + size <= start)
		return ret;
	if (pgoff + (size >> PAGE_SHIFT) < pgoff)
		return ret;
	if (mmap_read_lock_killable(mm))
		return -EINTR;
	struct vm_area_struct *vma = vma_lookup(mm, start);
	if (!vma || !(vma->vm_flags & VM_SHARED)) {
		mmap_read_unlock(mm);
		return ret;
	}
	prot |= vma->vm_flags & VM_READ ? PROT_READ : 0;
	prot |= vma->vm_flags & VM_WRITE ? PROT_WRITE : 0;
	prot |= vma->vm_flags & VM_EXEC ? PROT_EXEC : 0;
	flags = (flags & MAP_NONBLOCK) | MAP_SHARED | MAP_FIXED | MAP_POPULATE;
	if (vma->vm_flags & VM_LOCKED)
		flags |= MAP_LOCKED;
	unsigned long vm_flags = vma->vm_flags;
	struct file *file = vma->vm_file;
	// This reference keeps the file alive while the lock is dropped, and makes the pointer
	// comparison afterwards meaningful.
	if (file && get_file)
		get_file(file);
	mmap_read_unlock(mm);
	long sret = security_mmap_file(file, prot, flags);
	if (sret) {
		if (file && fput)
			fput(file);
		return sret;
	}
	if (mmap_write_lock_killable(mm)) {
		if (file && fput)
			fput(file);
		return -EINTR;
	}
	// The area may have been unmapped or replaced while the lock was free, so it is looked up
	// again and must show the same flags and file that were checked.
	vma = vma_lookup(mm, start);
	if (vma && vma->vm_flags == vm_flags && vma->vm_file == file) {
		bool covered = start + size <= vma->vm_end;
		// The range may span several areas, provided they touch and share file and flags. For
		// 0x1000-0x5000, areas 0x1000-0x3000 and 0x3000-0x6000 cover it, while a hole at 0x3000
		// ends the walk and leaves -EINVAL.
		for (struct vm_area_struct *n = vma; !covered;) {
			struct vm_area_struct *next = find_vma(mm, n->vm_end);
			if (!next || next->vm_start != n->vm_end || next->vm_file != file || next->vm_flags != vm_flags)
				break;
			n = next;
			covered = start + size <= n->vm_end;
		}
		if (covered)
			ret = do_mmap(file, start, size, prot, flags, 0, pgoff, &populate, nullptr);
	}
	mmap_write_unlock(mm);
	if (file && fput)
		fput(file);
	// Pages are faulted in only after the write lock is released.
	if (populate && __mm_populate)
		__mm_populate(ret, populate, 1);
	// do_mmap returns an address, but this call reports success as 0.
	return IS_ERR_VALUE(ret) ? (long)ret : 0;
}

// ---------------------------------------------------------------------------
// munmap.

static int __vm_munmap(unsigned long start, size_t len, bool unlock) __no_thread_safety_analysis
{
	struct mm_struct *mm = current->mm;
	MA_STATE(vmi, &mm->mm_mt, start, start);
	if (mmap_write_lock_killable(mm))
		return -EINTR;
	int ret = do_vmi_munmap(&vmi, mm, start, len, nullptr, unlock);
	// With unlock set, a successful do_vmi_munmap has already released the lock. A failure leaves
	// it held, as does a call without unlock.
	if (ret || !unlock)
		mmap_write_unlock(mm);
	return ret;
}

int vm_munmap(unsigned long start, size_t len) { return __vm_munmap(start, len, false); }
long sys_munmap(unsigned long addr, size_t len) { return __vm_munmap(addr, len, true); }

// For callers that already hold the mmap lock for writing; it is still held on return.
int do_munmap(struct mm_struct *mm, unsigned long start, size_t len, struct list_head *uf)
{
	MA_STATE(vmi, &mm->mm_mt, start, start);
	return do_vmi_munmap(&vmi, mm, start, len, uf, false);
}

// ---------------------------------------------------------------------------
// brk.

int check_brk_limits(unsigned long addr, unsigned long len)
{
	struct mm_struct *mm = current->mm;
	// MAP_FIXED makes this a check of the range and the security policy without a search for
	// another place. Only an error matters, not the address.
	unsigned long mapped_addr = __get_unmapped_area(nullptr, addr, len, 0, MAP_FIXED, 0);
	if (IS_ERR_VALUE(mapped_addr))
		return (int)mapped_addr;
	return mlock_future_ok(mm, mm->def_flags, len) ? 0 : -EAGAIN;
}

// Adds anonymous memory at addr to the heap. The caller holds the write lock and has made sure the
// range is empty. The memory is charged once here and given back on every failure after that.
int do_brk_flags(struct ma_state *vmi, struct vm_area_struct *vma, unsigned long addr, unsigned long len,
		 unsigned long flags)
{
	struct mm_struct *mm = current->mm;
	flags |= VM_DATA_DEFAULT_FLAGS | VM_ACCOUNT | mm->def_flags;
	if (current->personality & READ_IMPLIES_EXEC)
		flags |= VM_EXEC;
	if (!may_expand_vm(mm, flags, len >> PAGE_SHIFT))
		return -ENOMEM;
	if (mm->map_count > sysctl_max_map_count)
		return -ENOMEM;
	if (security_vm_enough_memory_mm(mm, (long)(len >> PAGE_SHIFT)))
		return -ENOMEM;
	// The usual case is a heap that grows from its end, where the existing area is stretched
	// instead of a new one being created.
	if (vma && vma->vm_end == addr) {
		struct vma_merge_struct vmg = vmg_new_range(mm, vmi, addr, addr + len, flags, addr >> PAGE_SHIFT);
		vmg.prev = vma;
		vmg.just_expand = true;
		if (vma_merge_new_range(&vmg))
			goto out;
		// Running out of memory ends the call, while areas that merely cannot be merged get a
		// separate one below.
		if (vmg.state == VMA_MERGE_ERROR_NOMEM)
			goto unacct_fail;
	}
	vma = vm_area_alloc(mm);
	if (!vma)
		goto unacct_fail;
	vma_set_anonymous(vma);
	vma->vm_start = addr;
	vma->vm_end = addr + len;
	vma->vm_pgoff = addr >> PAGE_SHIFT;
	vma->vm_flags = flags;
	vma->vm_page_prot = vm_get_page_prot(flags);
	vma_start_write(vma);
	if (vma_iter_store_gfp(vmi, vma, GFP_KERNEL))
		goto mas_store_fail;
	mm->map_count++;
out:
	if (perf_event_mmap)
		perf_event_mmap(vma);
	mm->total_vm += len >> PAGE_SHIFT;
	// The flags are those of ordinary data, so the pages are added to data_vm directly rather than
	// through vm_stat_account.
	mm->data_vm += len >> PAGE_SHIFT;
	if (flags & VM_LOCKED)
		mm->locked_vm += len >> PAGE_SHIFT;
	vma_start_write(vma);
	return 0;
mas_store_fail:
	__vm_area_free(vma);
unacct_fail:
	vm_unacct_memory((long)(len >> PAGE_SHIFT));
	return -ENOMEM;
}

// Failure is reported by returning the old break, so callers compare the result with what they
// asked for. The exception is -EINTR when a fatal signal interrupts the wait for the lock.
long sys_brk(unsigned long brk) __no_thread_safety_analysis
{
	struct mm_struct *mm = current->mm;
	if (mmap_write_lock_killable(mm))
		return -EINTR;
	unsigned long origbrk = mm->brk, newbrk, oldbrk;
	struct vm_area_struct *brkvma, *next;
	MA_STATE(vmi, &mm->mm_mt, 0, 0);

	if (brk < mm->start_brk)
		goto out;
	// The limit covers the heap and the program's data segment together: with 1 MiB of data and a
	// limit of 8 MiB, the heap may reach 7 MiB.
	if (rlimit_cur(RLIMIT_DATA) < RLIM_INFINITY &&
	    (brk - mm->start_brk) + (mm->end_data - mm->start_data) > rlimit_cur(RLIMIT_DATA))
		goto out;
	newbrk = PAGE_ALIGN(brk);
	oldbrk = PAGE_ALIGN(mm->brk);
	// Memory is mapped in whole pages, so a move within one page only changes the number. With 4
	// KiB pages, 0x5010 and 0x5ff0 both round up to 0x6000.
	if (oldbrk == newbrk) {
		mm->brk = brk;
		goto success;
	}
	if (brk <= mm->brk) {
		brkvma = find_vma_intersection(mm, newbrk, oldbrk);
		if (!brkvma || brkvma->vm_start >= oldbrk)
			goto out;
		// Set before unmapping, because a successful unmap releases the lock and mm->brk may not
		// be written after that. On failure the exit path restores the old value.
		mm->brk = brk;
		vma_iter_set(&vmi, newbrk);
		if (do_vmi_align_munmap(&vmi, brkvma, mm, newbrk, oldbrk, nullptr, true))
			goto out;
		return (long)brk;
	}
	if (check_brk_limits(oldbrk, newbrk - oldbrk))
		goto out;
	next = find_vma(mm, oldbrk);
	// The new end must leave a free page in addition to the guard gap of the next area.
	if (next && newbrk + PAGE_SIZE > vm_start_gap(next))
		goto out;
	brkvma = static_cast<struct vm_area_struct *>(mt_prev(&mm->mm_mt, oldbrk, mm->start_brk));
	// An area that ends at or below the start of the heap is not part of it and must not be
	// extended.
	if (brkvma && brkvma->vm_end <= mm->start_brk)
		brkvma = nullptr;
	vma_iter_set(&vmi, oldbrk);
	if (do_brk_flags(&vmi, brkvma, oldbrk, newbrk - oldbrk, 0) < 0)
		goto out;
	mm->brk = brk;
success:
	{
		// The flag is read while the lock is held, and the populating runs without it. When the
		// break stayed within its page, the length passed is 0.
		bool populate = mm->def_flags & VM_LOCKED;
		mmap_write_unlock(mm);
		if (populate && __mm_populate)
			__mm_populate(oldbrk, newbrk - oldbrk, 1);
	}
	return (long)brk;
out:
	mm->brk = origbrk;
	mmap_write_unlock(mm);
	return (long)origbrk;
}

int vm_brk_flags(unsigned long addr, unsigned long request, unsigned long flags)
{
	struct mm_struct *mm = current->mm;
	unsigned long len = PAGE_ALIGN(request);
	// Rounding up a request near the top of the number range wraps to a small value.
	if (len < request)
		return -ENOMEM;
	if (!len)
		return 0;
	// VM_EXEC is the one flag callers may add; the rest is fixed by do_brk_flags.
	if ((flags & ~VM_EXEC) != 0)
		return -EINVAL;
	if (mmap_write_lock_killable(mm))
		return -EINTR;
	int ret = check_brk_limits(addr, len);
	if (ret)
		goto unlock;
	{
		MA_STATE(vmi, &mm->mm_mt, addr, addr);
		ret = do_vmi_munmap(&vmi, mm, addr, len, nullptr, false);
		if (ret)
			goto unlock;
		// The predecessor is looked up after the unmap, which may have removed or shortened the
		// area before addr.
		struct vm_area_struct *vma = static_cast<struct vm_area_struct *>(mt_prev(&mm->mm_mt, addr, 0));
		vma_iter_set(&vmi, addr);
		ret = do_brk_flags(&vmi, vma, addr, len, flags);
	}
	{
		bool populate = mm->def_flags & VM_LOCKED;
		mmap_write_unlock(mm);
		if (!ret && populate && __mm_populate)
			__mm_populate(addr, len, 1);
	}
	return ret;
unlock:
	mmap_write_unlock(mm);
	return ret;
}

// ---------------------------------------------------------------------------
// Teardown.

void exit_mmap(struct mm_struct *mm)
{
	unsigned long nr_accounted = 0;
	int count = 0;
	MA_STATE(mas, &mm->mm_mt, 0, 0);

	mmap_read_lock(mm);
	struct vm_area_struct *first = static_cast<struct vm_area_struct *>(mas_find(&mas, ~0UL));
	// Nothing was mapped, or a failed fork left its marker as the first entry. The lock is still
	// switched, since the code at destroy changes the tree and releases the write lock.
	if (!first || xa_is_internal_entry(first) || mt_is_zero(first)) {
		mmap_read_unlock(mm);
		mmap_write_lock(mm);
		goto destroy;
	}
	if (lru_add_drain)
		lru_add_drain();
	flush_cache_mm(mm);
	{
		struct mmu_gather_space tlb;
		auto *t = reinterpret_cast<struct mmu_gather *>(&tlb);
		// The page-table steps depend on one another, so they run only when all four hooks are
		// present.
		bool tables = tlb_gather_mmu_fullmm && unmap_vmas && free_pgtables && tlb_finish_mmu;
		if (tables) {
			tlb_gather_mmu_fullmm(t, mm);
			mas_set(&mas, 0);
			unmap_vmas(t, &mas, first, 0, ~0UL, ~0UL, false);
		}
		mmap_read_unlock(mm);
		// The memory is already released at this point, so the out-of-memory killer can pass over
		// this address space.
		set_bit(MMF_OOM_SKIP, &mm->flags);
		mmap_write_lock(mm);
		mt_clear_in_rcu(&mm->mm_mt);
		if (tables) {
			mas_set(&mas, 0);
			free_pgtables(t, &mas, first, FIRST_USER_ADDRESS, USER_PGTABLES_CEILING, true);
			tlb_finish_mmu(t);
		}
	}
	// The marker of a fork that failed mid-copy ends the walk.
	mas_set(&mas, 0);
	while (void *entry = mas_find(&mas, ~0UL)) {
		if (xa_is_internal_entry(entry) || mt_is_zero(entry))
			break;
		struct vm_area_struct *vma = static_cast<struct vm_area_struct *>(entry);
		if (vma->vm_flags & VM_ACCOUNT)
			nr_accounted += vma_pages(vma);
		// The charge is summed before the area is freed, as the area can no longer be read
		// afterwards.
		remove_vma(vma, true);
		count++;
	}
	// A mismatch means that some path changed the tree without updating map_count.
	BUG_ON(count != mm->map_count);
destroy:
	__mt_destroy(&mm->mm_mt);
	mm->map_count = 0;
	mmap_write_unlock(mm);
	vm_unacct_memory((long)nr_accounted);
}

// Adds a prepared area to the tree. Unlike mmap it does not replace anything: an overlap is an
// error. On failure the area still belongs to the caller.
int insert_vm_struct(struct mm_struct *mm, struct vm_area_struct *vma)
{
	unsigned long charged = vma_pages(vma);
	if (find_vma_intersection(mm, vma->vm_start, vma->vm_end))
		return -ENOMEM;
	if ((vma->vm_flags & VM_ACCOUNT) && security_vm_enough_memory_mm(mm, (long)charged))
		return -ENOMEM;
	if (vma_is_anonymous(vma)) {
		BUG_ON(vma->anon_vma);
		// Follows the same numbering as private mappings in do_mmap, so that the area can line up
		// with its neighbours.
		vma->vm_pgoff = vma->vm_start >> PAGE_SHIFT;
	}
	if (vma_link(mm, vma)) {
		if (vma->vm_flags & VM_ACCOUNT)
			vm_unacct_memory((long)charged);
		return -ENOMEM;
	}
	return 0;
}

// ---------------------------------------------------------------------------
// Special mappings.

static void special_mapping_close(struct vm_area_struct *vma)
{
	const struct vm_special_mapping *sm = static_cast<const struct vm_special_mapping *>(vma->vm_private_data);
	if (sm->close)
		sm->close(sm, vma);
}

static const char *special_mapping_name(struct vm_area_struct *vma)
{
	return static_cast<const struct vm_special_mapping *>(vma->vm_private_data)->name;
}

static int special_mapping_mremap(struct vm_area_struct *new_vma)
{
	const struct vm_special_mapping *sm = static_cast<const struct vm_special_mapping *>(new_vma->vm_private_data);
	// The operation is meant for a task that moves a mapping in its own address space.
	if (WARN_ON_ONCE(current->mm != new_vma->vm_mm))
		return -EFAULT;
	return sm->mremap ? sm->mremap(sm, new_vma) : 0;
}

// Refusing splits means that a special mapping can be changed or unmapped only as a whole.
static int special_mapping_split(struct vm_area_struct *vma, unsigned long addr) { return -EINVAL; }

static vm_fault_t special_mapping_fault(struct vm_fault *vmf)
{
	struct vm_area_struct *vma = vmf->vma;
	const struct vm_special_mapping *sm = static_cast<const struct vm_special_mapping *>(vma->vm_private_data);
	if (sm->fault)
		return sm->fault(sm, vmf->vma, vmf);
	struct page **pages = sm->pages;
	// The page array ends with a null pointer, and the walk stops there even if pgoff asks for
	// more. With pages A, B and null, offset 1 finds B, while offset 5 stops at the null and
	// raises SIGBUS.
	for (unsigned long pgoff = vmf->pgoff; pgoff && *pages; ++pages)
		pgoff--;
	if (*pages) {
		struct page *page = *pages;
		// The fault code takes over a reference with vmf->page, so one is added for it here.
		get_page(page);
		vmf->page = page;
		return 0;
	}
	return VM_FAULT_SIGBUS;
}

static const struct vm_operations_struct special_mapping_vmops = {
	.close = special_mapping_close,
	.may_split = special_mapping_split,
	.mremap = special_mapping_mremap,
	.fault = special_mapping_fault,
	.name = special_mapping_name,
};

bool vma_is_special_mapping(const struct vm_area_struct *vma, const struct vm_special_mapping *sm)
{
	// Both tests are needed: the private pointer alone could hold the same value in an area with
	// other operations.
	return vma->vm_private_data == sm && vma->vm_ops == &special_mapping_vmops;
}

struct vm_area_struct *_install_special_mapping(struct mm_struct *mm, unsigned long addr, unsigned long len,
						unsigned long vm_flags, const struct vm_special_mapping *sm)
{
	struct vm_area_struct *vma = vm_area_alloc(mm);
	if (!vma)
		return ERR_PTR(-ENOMEM);
	vma->vm_start = addr;
	vma->vm_end = addr + len;
	vma->vm_pgoff = 0;
	// The area may not be expanded by mremap, and default locking from mm->def_flags is masked
	// out.
	vma->vm_flags = (vm_flags | mm->def_flags | VM_DONTEXPAND) & ~VM_LOCKED_MASK;
	vma->vm_page_prot = vm_get_page_prot(vma->vm_flags);
	// Must be set before the insertion. Without operations the area would count as anonymous and
	// insert_vm_struct would overwrite the offset of 0 that the fault handler counts from.
	vma->vm_ops = &special_mapping_vmops;
	vma->vm_private_data = const_cast<struct vm_special_mapping *>(sm);
	if (insert_vm_struct(mm, vma)) {
		__vm_area_free(vma);
		return ERR_PTR(-ENOMEM);
	}
	vm_stat_account(mm, vma->vm_flags, (long)(len >> PAGE_SHIFT));
	if (perf_event_mmap)
		perf_event_mmap(vma);
	return vma;
}

// ---------------------------------------------------------------------------
// Stacks.

static int acct_stack_growth(struct vm_area_struct *vma, unsigned long size, unsigned long grow)
{
	struct mm_struct *mm = vma->vm_mm;
	if (!may_expand_vm(mm, vma->vm_flags, grow))
		return -ENOMEM;
	if (size > rlimit_cur(RLIMIT_STACK))
		return -ENOMEM;
	if ((vma->vm_flags & VM_LOCKED) && !capable(CAP_IPC_LOCK) &&
	    mm->locked_vm + grow > rlimit_cur(RLIMIT_MEMLOCK) >> PAGE_SHIFT)
		return -ENOMEM;
	if ((vma->vm_flags & VM_ACCOUNT) && security_vm_enough_memory_mm(mm, (long)grow))
		return -ENOMEM;
	return 0;
}

// Lowers the start of a stack area to the page of address. What can fail is done or reserved
// first, and the area, its offset and the tree then change together under page_table_lock.
int expand_downwards(struct vm_area_struct *vma, unsigned long address)
{
	struct mm_struct *mm = vma->vm_mm;
	int error = 0;
	if (!(vma->vm_flags & VM_GROWSDOWN))
		return -EFAULT;
	address &= PAGE_MASK;
	if (address < mmap_min_addr || address < FIRST_USER_ADDRESS)
		return -EPERM;
	struct vm_area_struct *prev = static_cast<struct vm_area_struct *>(mt_prev(&mm->mm_mt, vma->vm_start, 0));
	// The gap is required only towards accessible memory that is not itself a stack. An area
	// without access rights already works as a guard.
	if (prev && !(prev->vm_flags & VM_GROWSDOWN) && (prev->vm_flags & VM_ACCESS_FLAGS)) {
		// The first test keeps the subtraction from wrapping. With 256 pages of 4 KiB the gap is 1
		// MiB, so below an area ending at 0x70000000 the stack can go down to 0x70100000.
		if (address < prev->vm_end || address - prev->vm_end < stack_guard_gap)
			return -ENOMEM;
	}
	MA_STATE(vmi, &mm->mm_mt, 0, 0);
	if (vma_iter_prealloc_range(&vmi, address, vma->vm_end, vma))
		return -ENOMEM;
	if (__anon_vma_prepare && __anon_vma_prepare(vma)) {
		vma_iter_free(&vmi);
		return -ENOMEM;
	}
	vma_start_write(vma);
	if (vma->anon_vma && anon_vma_lock_write_vma)
		anon_vma_lock_write_vma(vma);
	if (address < vma->vm_start) {
		unsigned long size = vma->vm_end - address;
		unsigned long grow = (vma->vm_start - address) >> PAGE_SHIFT;
		error = -ENOMEM;
		// The offset goes down with the start and must not pass below zero.
		if (grow <= vma->vm_pgoff) {
			error = acct_stack_growth(vma, size, grow);
			if (!error) {
				spin_lock(&mm->page_table_lock);
				if (vma->vm_flags & VM_LOCKED)
					mm->locked_vm += grow;
				vm_stat_account(mm, vma->vm_flags, (long)grow);
				// The reverse-mapping tree is ordered by offset, so the area is taken out before
				// the change and put back after it.
				if (anon_vma_interval_tree_pre_update_vma)
					anon_vma_interval_tree_pre_update_vma(vma);
				vma->vm_start = address;
				// Start and offset move by the same number of pages, so existing pages keep their
				// offsets. With 4 KiB pages, going from 0x8000 with offset 8 down to 0x5000 gives
				// grow 3 and offset 5.
				vma->vm_pgoff -= grow;
				vma_iter_store(&vmi, vma);
				if (anon_vma_interval_tree_post_update_vma)
					anon_vma_interval_tree_post_update_vma(vma);
				spin_unlock(&mm->page_table_lock);
				if (perf_event_mmap)
					perf_event_mmap(vma);
			}
		}
	}
	if (vma->anon_vma && anon_vma_unlock_write_vma)
		anon_vma_unlock_write_vma(vma);
	vma_iter_free(&vmi);
	return error;
}

int expand_stack_locked(struct vm_area_struct *vma, unsigned long address) { return expand_downwards(vma, address); }

// Finds the area at addr, growing a stack above it down if needed. The caller holds the mmap lock
// for writing, and it stays held.
struct vm_area_struct *find_extend_vma_locked(struct mm_struct *mm, unsigned long addr)
{
	addr &= PAGE_MASK;
	struct vm_area_struct *vma = find_vma(mm, addr);
	if (!vma)
		return nullptr;
	if (vma->vm_start <= addr)
		return vma;
	unsigned long start = vma->vm_start;
	if (expand_stack_locked(vma, addr))
		return nullptr;
	// In a locked stack the added pages, from addr up to the old start, are faulted in right away.
	if ((vma->vm_flags & VM_LOCKED) && populate_vma_page_range)
		populate_vma_page_range(vma, addr, start, nullptr);
	return vma;
}

// Entered with the mmap lock held for reading. Success returns the area with the read lock held
// again; a null result means that no lock is held.
struct vm_area_struct *expand_stack(struct mm_struct *mm, unsigned long addr) __no_thread_safety_analysis
{
	mmap_read_unlock(mm);
	if (mmap_write_lock_killable(mm))
		return nullptr;
	addr &= PAGE_MASK;
	// The lock was dropped in between, so areas found earlier by the caller may be gone and the
	// lookup starts over.
	struct vm_area_struct *vma = find_vma(mm, addr);
	if (vma && (vma->vm_start <= addr || !expand_downwards(vma, addr))) {
		mmap_write_downgrade(mm);
		return vma;
	}
	mmap_write_unlock(mm);
	return nullptr;
}

// Moves an area down by shift bytes: it is stretched over the old and new ranges, its page tables
// are moved, and the top is cut off.
int relocate_vma_down(struct vm_area_struct *vma, unsigned long shift)
{
	struct mm_struct *mm = vma->vm_mm;
	unsigned long old_start = vma->vm_start, old_end = vma->vm_end, length = old_end - old_start;
	unsigned long new_start = old_start - shift, new_end = old_end - shift;
	MA_STATE(vmi, &mm->mm_mt, new_start, new_start);
	BUG_ON(new_start > new_end);
	// Finding this very area from new_start shows that nothing else lies in the space it moves
	// into.
	if (find_vma(mm, new_start) != vma)
		return -EFAULT;
	struct vma_merge_struct vmg = vmg_new_range(mm, &vmi, new_start, old_end, vma->vm_flags, vma->vm_pgoff);
	vmg.vma = vma;
	vmg.next = nullptr;
	if (vma_expand(&vmg))
		return -ENOMEM;
	if (move_page_tables && length != move_page_tables(vma, old_start, vma, new_start, length, false, true))
		return -ENOMEM;
	if (lru_add_drain)
		lru_add_drain();
	if (tlb_gather_mmu && free_pgd_range && tlb_finish_mmu) {
		struct mmu_gather_space tlb;
		auto *t = reinterpret_cast<struct mmu_gather *>(&tlb);
		struct vm_area_struct *next = find_vma(mm, old_end);
		unsigned long ceiling = next ? next->vm_start : USER_PGTABLES_CEILING;
		tlb_gather_mmu(t, mm);
		// If the ranges overlap, only tables above the new end may go. Moving 0x8000-0xb000 down
		// by 0x2000 frees 0x9000-0xb000. Moved by 0x4000, the area ends at 0x7000 and the whole
		// old range is freed.
		if (new_end > old_start)
			free_pgd_range(t, new_end, old_end, new_end, ceiling);
		else
			free_pgd_range(t, old_start, old_end, new_end, ceiling);
		tlb_finish_mmu(t);
	}
	return vma_shrink(&vmi, vma, new_start, new_end, vma->vm_pgoff);
}

KERNEL_END
