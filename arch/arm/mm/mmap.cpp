// User mapping placement: the bottom-up and top-down searches of the
// address-space layout, and the layout chosen at each program load.
#include "morva/mm.h"
#include "morva/mman.h"
#include "morva/sched.h"
#include "morva/sched/signal.h"
#include "morva/bitops.h"
#include "morva/errno.h"

// At program load arch_pick_mmap_layout fixes mm->mmap_base and the MMF_TOPDOWN flag together, and
// later searches start from that base. The bottom-up search runs from the base to TASK_SIZE; the
// top-down one runs below it and turns to the space above when that is full. Both try a caller's
// hint first and take it if hint_fits accepts it.
KERNEL_BEGIN

// A hint is used when it fits below the task size and below the next area
// (less its guard gap when that area grows down).
static bool hint_fits(struct mm_struct *mm, unsigned long addr, unsigned long len)
{
	// Subtracting keeps addr + len from wrapping, but needs len no larger than TASK_SIZE, which
	// both callers check first.
	if (TASK_SIZE - len < addr)
		return false;
	struct vm_area_struct *vma = find_vma(mm, addr);
	return !vma || addr + len <= vm_start_gap(vma);
}

unsigned long arch_get_unmapped_area(struct file *filp, unsigned long addr, unsigned long len, unsigned long pgoff,
				     unsigned long flags, unsigned long vm_flags)
{
	struct mm_struct *mm = current->mm;
	if (flags & MAP_FIXED)
		return addr;
	if (len > TASK_SIZE)
		return -ENOMEM;
	if (addr) {
		addr = PAGE_ALIGN(addr);
		if (hint_fits(mm, addr, len))
			return addr;
	}
	struct vm_unmapped_area_info info = {};
	info.length = len;
	info.low_limit = mm->mmap_base;
	info.high_limit = TASK_SIZE;
	info.align_offset = pgoff << PAGE_SHIFT;
	return vm_unmapped_area(&info);
}

unsigned long arch_get_unmapped_area_topdown(struct file *filp, unsigned long addr0, unsigned long len,
					     unsigned long pgoff, unsigned long flags, unsigned long vm_flags)
{
	struct mm_struct *mm = current->mm;
	unsigned long addr = addr0;
	if (len > TASK_SIZE)
		return -ENOMEM;
	if (flags & MAP_FIXED)
		return addr;
	if (addr) {
		addr = PAGE_ALIGN(addr);
		if (hint_fits(mm, addr, len))
			return addr;
	}
	struct vm_unmapped_area_info info = {};
	info.flags = VM_UNMAPPED_AREA_TOPDOWN;
	info.length = len;
	info.low_limit = FIRST_USER_ADDRESS;
	info.high_limit = mm->mmap_base;
	info.align_offset = pgoff << PAGE_SHIFT;
	addr = vm_unmapped_area(&info);
	// Below the base is full: search above it.
	if (addr & ~PAGE_MASK) {
		// Found addresses are page aligned, while -ENOMEM is 0xfffffff4, whose low bits reveal the
		// failure.
		info.flags = 0;
		info.low_limit = mm->mmap_base;
		info.high_limit = TASK_SIZE;
		addr = vm_unmapped_area(&info);
	}
	return addr;
}

static bool mmap_is_legacy(const struct rlimit *rlim_stack)
{
	if (current->personality & ADDR_COMPAT_LAYOUT)
		return true;
	// An unlimited stack gives no bound from which to size the gap below it.
	if (rlim_stack->rlim_cur == RLIM_INFINITY)
		return true;
	return sysctl_legacy_va_layout;
}

static unsigned long mmap_base(unsigned long rnd, const struct rlimit *rlim_stack)
{
	unsigned long stack_top = current->personality & ADDR_LIMIT_32BIT ? TASK_SIZE : 0x4000000ul;
	unsigned long gap = rlim_stack->rlim_cur;
	unsigned long pad = stack_guard_gap;
	if (current->flags & PF_RANDOMIZE)
		pad += STACK_RND_MASK << PAGE_SHIFT;
	// A huge limit would wrap when padded, so it is left as it is and cut to max_gap below.
	if (gap + pad > gap)
		gap += pad;
	// Dividing first keeps the product within 32 bits: a top of 0xc0000000 gives 0xa0000000.
	unsigned long max_gap = stack_top / 6 * 5;
	if (gap < MIN_GAP && MIN_GAP < max_gap)
		gap = MIN_GAP;
	else if (gap > max_gap)
		gap = max_gap;
	// A top of 0xc0000000, a gap of 0x8000000 and rnd of 0x5000 give 0xb7ffb000.
	return PAGE_ALIGN(stack_top - gap - rnd);
}

void arch_pick_mmap_layout(struct mm_struct *mm, const struct rlimit *rlim_stack)
{
	unsigned long random_factor = current->flags & PF_RANDOMIZE ? arch_mmap_rnd() : 0;
	if (mmap_is_legacy(rlim_stack)) {
		mm->mmap_base = TASK_UNMAPPED_BASE + random_factor;
		clear_bit(MMF_TOPDOWN, &mm->flags);
	} else {
		mm->mmap_base = mmap_base(random_factor, rlim_stack);
		set_bit(MMF_TOPDOWN, &mm->flags);
	}
}

KERNEL_END
