// Permission changes on module and vmalloc memory: page entries of the
// kernel tables rewritten in place.
#include "asm/mmu.h"
#include "asm/pgtable.h"
#include "asm/tlbflush.h"
#include "morva/bug.h"
#include "morva/errno.h"
#include "morva/sched.h"

// Turns requests to make kernel pages read-only, writable, executable or present into edits of
// their last-level entries. The four permission setters pass a set mask and a clear mask through
// one checked path, which accepts only ranges lying wholly in the module or vmalloc area. The
// valid-bit setter skips that check and goes straight to the entry walk.
KERNEL_BEGIN

static bool range_in_range(unsigned long start, unsigned long size, unsigned long range_start, unsigned long range_end)
{
	// Comparing size with the room left avoids computing start + size, which could wrap. With
	// start one page below range_end, a two-page size exceeds the one page left and is refused.
	return start >= range_start && start < range_end && size <= range_end - start;
}

// Rewrite each existing page entry of [start, start + size): (entry & ~clear) | set.
// A range without last-level tables (a section, or nothing) is refused.
static int update_range(unsigned long start, unsigned long size, pteval_t set, pteval_t clear)
{
	// Testing the distance from start, not an end address, keeps the loop right even if start +
	// size wraps to 0.
	for (unsigned long addr = start; addr - start < size; addr += PAGE_SIZE) {
		pmd_t *pmd = pmd_off_k(addr);
		if (!pmd_table(entry_read(pmd)))
			return -EINVAL;
		pte_t *pte = pte_offset_kernel(pmd, addr);
		set_pte_ext(pte, (entry_read(pte) & ~clear) | set, 0);
	}
	// Cached translations keep the old permissions until this flush, so it follows the last entry
	// write.
	flush_tlb_kernel_range(start, start + size);
	return 0;
}

static int change_memory_common(unsigned long addr, int numpages, pteval_t set, pteval_t clear)
{
	if (addr & ~PAGE_MASK) {
		WARN_ON_ONCE(1);
		addr &= PAGE_MASK;
	}
	if (numpages <= 0)
		return 0;
	unsigned long size = (unsigned long)numpages * PAGE_SIZE;
	if (!range_in_range(addr, size, MODULES_VADDR, MODULES_END) && !range_in_range(addr, size, VMALLOC_START, VMALLOC_END))
		return -EINVAL;
	return update_range(addr, size, set, clear);
}

int set_memory_ro(unsigned long addr, int numpages) { return change_memory_common(addr, numpages, L_PTE_RDONLY, 0); }
int set_memory_rw(unsigned long addr, int numpages) { return change_memory_common(addr, numpages, 0, L_PTE_RDONLY); }
int set_memory_nx(unsigned long addr, int numpages) { return change_memory_common(addr, numpages, L_PTE_XN, 0); }
int set_memory_x(unsigned long addr, int numpages) { return change_memory_common(addr, numpages, 0, L_PTE_XN); }

int set_memory_valid(unsigned long addr, int numpages, int enable)
{
	if (numpages <= 0)
		return 0;
	unsigned long size = (unsigned long)numpages * PAGE_SIZE;
	return enable ? update_range(addr, size, L_PTE_VALID, 0) : update_range(addr, size, 0, L_PTE_VALID);
}

KERNEL_END
