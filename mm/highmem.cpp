// High-memory pages in the kernel's address space: persistent kmaps (512
// shared, counted slots below the linear map, found again through a small
// page address hash) and local kmaps (a per-CPU stack of 16 fixmap slots
// that follows its task across context switches).
#include "morva/highmem.h"
#include "morva/early_ioremap.h"
#include "morva/mm.h"
#include "morva/mmzone.h"
#include "morva/vmstat.h"
#include "morva/sched.h"
#include "morva/wait.h"
#include "morva/guard.h"
#include "morva/bug.h"
#include "morva/panic.h"
#include "morva/smp.h"
#include "morva/string.h"
#include "morva/preempt.h"
#include "asm/pgtable.h"
#include "asm/mmu.h"
#include "asm/fixmap.h"
#include "asm/tlbflush.h"
#include "asm/cacheflush.h"
#include "asm/irqflags.h"

// Gives high-memory pages a kernel address in two ways. kmap_high shares one counted slot per
// page, guarded by kmap_lock, and may sleep when the slots run out; __kmap_local_page_prot reuses
// such a slot if the page has one and otherwise pushes an entry on the current task's stack.
// Persistent slots are released lazily: the last kunmap_high leaves the mapping in place until
// flush_all_zero_pkmaps clears it. Local entries must be undone in reverse order, and the
// scheduler hooks remove and restore them around a context switch.
KERNEL_BEGIN

// ---------------------------------------------------------------------------
// The page address hash: a high-memory page's persistent address.

constexpr unsigned int PA_HASH_ORDER = 7;
constexpr u32 GOLDEN_RATIO_32 = 0x61c88647;

// One entry per persistent slot, found by slot number, so recording an address needs no
// allocation.
struct page_address_map {
	struct page *page;
	void *virtual_;
	struct list_head list;
};

// The alignment gives each bucket its own 64 bytes, so CPUs working on neighbouring buckets do not
// contend for one line.
struct alignas(64) page_address_slot {
	struct list_head lh;
	spinlock_t lock;
};

static constinit struct page_address_slot page_address_htable[1 << PA_HASH_ORDER] = {};
static constinit struct page_address_map page_address_maps[LAST_PKMAP] = {};

static struct page_address_slot *page_slot(const struct page *page)
{
	// The multiplication spreads nearby page pointers over the upper bits, and the shift by 25
	// keeps the top seven, giving a bucket from 0 to 127.
	u32 h = (u32)(unsigned long)page * GOLDEN_RATIO_32;
	return &page_address_htable[h >> (32 - PA_HASH_ORDER)];
}

void page_address_init(void)
{
	for (auto &slot : page_address_htable) {
		INIT_LIST_HEAD(&slot.lh);
		spin_lock_init(&slot.lock);
	}
}

// The persistent address of a high-memory page, or null.
void *page_address_highmem(const struct page *page)
{
	struct page_address_slot *pas = page_slot(page);
	// The table starts zeroed, so a null next pointer means the list head has not been set up and
	// must not be walked.
	if (!pas->lh.next)
		return nullptr; // before page_address_init
	spin_guard_irqsave g(&pas->lock);
	struct page_address_map *pam;
	list_for_each_entry(pam, &pas->lh, list)
		if (pam->page == page)
			return pam->virtual_;
	return nullptr;
}

static unsigned long PKMAP_NR(unsigned long vaddr) { return (vaddr - PKMAP_BASE) >> PAGE_SHIFT; }
static unsigned long PKMAP_ADDR(unsigned long nr) { return PKMAP_BASE + (nr << PAGE_SHIFT); }

// A non-null address records the page, and null removes its record. Both callers in the persistent
// kmap code hold kmap_lock, which keeps a slot's entry from being reused while it is still linked.
void set_page_address(struct page *page, void *virtual_)
{
	BUG_ON(!PageHighMem(page));
	struct page_address_slot *pas = page_slot(page);
	if (virtual_) {
		struct page_address_map *pam = &page_address_maps[PKMAP_NR((unsigned long)virtual_)];
		// Filled in before the entry is linked, so a walker holding the bucket lock sees a
		// complete record.
		pam->page = page;
		pam->virtual_ = virtual_;
		spin_guard_irqsave g(&pas->lock);
		list_add_tail(&pam->list, &pas->lh);
		return;
	}
	spin_guard_irqsave g(&pas->lock);
	struct page_address_map *pam;
	list_for_each_entry(pam, &pas->lh, list) {
		if (pam->page == page) {
			list_del(&pam->list);
			return;
		}
	}
}

// ---------------------------------------------------------------------------
// Persistent kmaps.

static int pkmap_count[LAST_PKMAP];
static unsigned int last_pkmap_nr;
static DEFINE_SPINLOCK(kmap_lock);
static DECLARE_WAIT_QUEUE_HEAD(pkmap_map_wait);

// Turns slots at count 1 back into free ones. The lock is held until the TLB flush is done, so no
// slot can be given to another page while an old translation survives.
static void flush_all_zero_pkmaps(void) __must_hold(kmap_lock)
{
	bool need_flush = false;
	for (unsigned int i = 0; i < LAST_PKMAP; i++) {
		// 1: mapped, no user; its entry and TLB entry may be stale.
		if (pkmap_count[i] != 1)
			continue;
		pkmap_count[i] = 0;
		pte_t *ptep = &pkmap_page_table[i];
		pteval_t pte = entry_read(ptep);
		BUG_ON(!pte_valid(pte));
		// The page is read out of the entry before it is cleared, as the entry is what tells which
		// hash record to drop.
		struct page *page = pfn_to_page(pte_pfn(pte));
		set_pte_ext(ptep, 0, 0);
		set_page_address(page, nullptr);
		need_flush = true;
	}
	// One flush over the whole area serves all slots cleared in this pass.
	if (need_flush)
		flush_tlb_kernel_range(PKMAP_ADDR(0), PKMAP_ADDR(LAST_PKMAP));
}

void __kmap_flush_unused(void)
{
	spin_guard_irq g(&kmap_lock);
	flush_all_zero_pkmaps();
}

// Searches round robin from the last slot used and returns the new mapping with count 1; the
// caller adds its own use. It may drop kmap_lock to sleep, so anything read under the lock before
// the call can be out of date.
static unsigned long map_new_virtual(struct page *page) __must_hold(kmap_lock)
{
start:
	unsigned int count = LAST_PKMAP;
	for (;;) {
		last_pkmap_nr = (last_pkmap_nr + 1) & (LAST_PKMAP - 1);
		// Idle slots are reclaimed only when the search wraps, as from 511 to 0. The count then
		// restarts, so a full round follows the flush before the task gives up.
		if (!last_pkmap_nr) {
			flush_all_zero_pkmaps();
			count = LAST_PKMAP;
		}
		if (!pkmap_count[last_pkmap_nr])
			break;
		if (--count)
			continue;
		// Every slot in use: sleep until a kunmap_high frees one.
		struct task_struct *tsk = get_current();
		struct wait_queue_entry wait;
		init_waitqueue_entry(&wait, tsk);
		// State and queue entry are set before the lock is dropped. kunmap_high tests the queue
		// under the same lock, so a release between the unlock and schedule still finds this task
		// and wakes it.
		__set_current_state(TASK_UNINTERRUPTIBLE);
		add_wait_queue(&pkmap_map_wait, &wait);
		spin_unlock_irq(&kmap_lock);
		schedule();
		remove_wait_queue(&pkmap_map_wait, &wait);
		spin_lock_irq(&kmap_lock);
		// Another task may have mapped the page meanwhile.
		if (void *vaddr = page_address_highmem(page))
			return (unsigned long)vaddr;
		goto start;
	}
	unsigned long vaddr = PKMAP_ADDR(last_pkmap_nr);
	set_pte_ext(&pkmap_page_table[last_pkmap_nr], pfn_pte(page_to_pfn(page), PAGE_KERNEL), 0);
	pkmap_count[last_pkmap_nr] = 1;
	set_page_address(page, (void *)vaddr);
	return vaddr;
}

// May sleep, and enables interrupts on return, so it must be called from task context with
// interrupts on.
void *kmap_high(struct page *page)
{
	// Taken by hand: map_new_virtual drops it to sleep.
	spin_lock_irq(&kmap_lock);
	unsigned long vaddr = (unsigned long)page_address_highmem(page);
	if (!vaddr)
		vaddr = map_new_virtual(page);
	// A new mapping goes from 1 to 2 and an idle one is revived the same way; each further user
	// adds one.
	pkmap_count[PKMAP_NR(vaddr)]++;
	BUG_ON(pkmap_count[PKMAP_NR(vaddr)] < 2);
	spin_unlock_irq(&kmap_lock);
	return (void *)vaddr;
}

// Takes a use only if the page is already mapped, otherwise returns null. It neither sleeps nor
// changes the interrupt state it was called with.
void *kmap_high_get(struct page *page)
{
	spin_guard_irqsave g(&kmap_lock);
	unsigned long vaddr = (unsigned long)page_address_highmem(page);
	if (vaddr) {
		BUG_ON(pkmap_count[PKMAP_NR(vaddr)] < 1);
		pkmap_count[PKMAP_NR(vaddr)]++;
	}
	return (void *)vaddr;
}

void kunmap_high(struct page *page)
{
	bool need_wakeup = false;
	{
		spin_guard_irqsave g(&kmap_lock);
		unsigned long vaddr = (unsigned long)page_address_highmem(page);
		BUG_ON(!vaddr);
		unsigned long nr = PKMAP_NR(vaddr);
		// With two users the count goes from 3 to 2 to 1. Reaching 0 means one unmap too many, as
		// the mapping itself holds the last count.
		switch (--pkmap_count[nr]) {
		case 0:
			BUG();
		case 1:
			// Unused now; a sleeper may take it after the next flush.
			need_wakeup = waitqueue_active(&pkmap_map_wait);
			break;
		default:
			break;
		}
	}
	// The wake-up is done after kmap_lock is released, since the woken task needs that lock at
	// once.
	if (need_wakeup)
		wake_up(&pkmap_map_wait);
}

// ---------------------------------------------------------------------------
// Local kmaps.

constexpr int KM_MAX_IDX = 16;
static_assert(sizeof(((struct kmap_ctrl *)nullptr)->pteval) / sizeof(pteval_t) == KM_MAX_IDX);
// The fixmap slots of CPU 0 start at FIX_KMAP_BEGIN, 0xffefe000.
static_assert(__fix_to_virt(FIX_KMAP_BEGIN) == 0xffefe000UL);
// Sixteen slots for each of four CPUs.
static_assert(FIX_KMAP_END - FIX_KMAP_BEGIN + 1 == KM_MAX_IDX * 4);

// Early remapping shares these fixmap slots: no window may be live while a
// local kmap is made (and early remapping ends before the kmaps' time).

static unsigned long kmap_local_slot_addr(int idx)
{
	// Addresses fall as the index rises: slot 0 of CPU 0 is 0xffefe000, slot 0 of CPU 1 is
	// 0xffeee000 and its slot 3 is 0xffeeb000.
	return __fix_to_virt(FIX_KMAP_BEGIN + (unsigned int)idx + KM_MAX_IDX * (unsigned int)smp_processor_id());
}

static pte_t *kmap_local_pte(unsigned long vaddr) { return pte_offset_kernel(pmd_off_k(vaddr), vaddr); }

static void migrate_disable_current(void) { get_current()->migration_disabled++; }
static void migrate_enable_current(void) { get_current()->migration_disabled--; }

void *__kmap_local_pfn_prot(unsigned long pfn, pgprot_t prot)
{
	BUG_ON(early_remap_live());
	// Has to come before the slot address is computed: the address depends on the CPU, and the
	// caller's pointer holds only while the task stays there.
	migrate_disable_current();
	struct task_struct *tsk = get_current();
	WARN_ON_ONCE(in_hardirq() && !arch_irqs_disabled());
	// The index is claimed before the entry is written, so an interrupt that maps a page from here
	// on uses the next slot. A seventeenth nested mapping hits the BUG_ON.
	int idx = tsk->kmap_ctrl.idx++;
	BUG_ON(idx >= KM_MAX_IDX);
	unsigned long vaddr = kmap_local_slot_addr(idx);
	pte_t *ptep = kmap_local_pte(vaddr);
	BUG_ON(entry_read(ptep));
	// 64-bit frame arithmetic: frames above 4 GiB keep their high bits.
	pteval_t pteval = pfn_pte(pfn, prot);
	set_pte_ext(ptep, pteval, 0);
	local_flush_tlb_kernel_page(vaddr);
	// The saved copy is what __kmap_local_sched_in writes back after a context switch.
	tsk->kmap_ctrl.pteval[idx] = pteval;
	return (void *)vaddr;
}

void *__kmap_local_page_prot(struct page *page, pgprot_t prot)
{
	if (!PageHighMem(page))
		return page_address(page);
	if (void *kmap = kmap_high_get(page))
		return kmap;
	return __kmap_local_pfn_prot(page_to_pfn(page), prot);
}

// Sorts the address by range: a local slot is popped, a persistent one loses a use, and a
// linear-map address needs nothing. Any address inside the page will do.
void kunmap_local_indexed(const void *vaddr)
{
	unsigned long addr = (unsigned long)vaddr & PAGE_MASK;
	// FIX_KMAP_END is the lower bound, because the highest index has the lowest address.
	if (addr < __fix_to_virt(FIX_KMAP_END) || addr > __fix_to_virt(FIX_KMAP_BEGIN)) {
		if (addr >= PKMAP_ADDR(0) && addr < PKMAP_ADDR(LAST_PKMAP)) {
			// Undoes the kmap_high_get of __kmap_local_page_prot.
			kunmap_high(pfn_to_page(pte_pfn(entry_read(&pkmap_page_table[PKMAP_NR(addr)]))));
		} else {
			WARN_ON_ONCE(addr < PAGE_OFFSET);
		}
		return;
	}
	struct task_struct *tsk = get_current();
	int idx = tsk->kmap_ctrl.idx - 1;
	BUG_ON(idx < 0);
	WARN_ON_ONCE(addr != kmap_local_slot_addr(idx));
	// It is the top of the stack that gets cleared, whatever address was passed; an unmap out of
	// order only warns.
	unsigned long top = kmap_local_slot_addr(idx);
	set_pte_ext(kmap_local_pte(top), 0, 0);
	local_flush_tlb_kernel_page(top);
	tsk->kmap_ctrl.pteval[idx] = 0;
	// Lowered after the entry is cleared. The other way round, an interrupt mapping a page in
	// between would find the slot occupied and hit the BUG_ON.
	tsk->kmap_ctrl.idx--;
	migrate_enable_current();
}

// Runs while the outgoing task is still current. Only the page table entries go; idx and the saved
// values stay for __kmap_local_sched_in.
void __kmap_local_sched_out(void)
{
	struct task_struct *tsk = get_current();
	for (int i = 0; i < tsk->kmap_ctrl.idx; i++) {
		if (WARN_ON_ONCE(!tsk->kmap_ctrl.pteval[i]))
			continue;
		unsigned long addr = kmap_local_slot_addr(i);
		set_pte_ext(kmap_local_pte(addr), 0, 0);
		local_flush_tlb_kernel_page(addr);
	}
}

// Runs once the incoming task is current. Migration is disabled while it holds local kmaps, so the
// same slots give the same addresses and its pointers stay valid.
void __kmap_local_sched_in(void)
{
	struct task_struct *tsk = get_current();
	for (int i = 0; i < tsk->kmap_ctrl.idx; i++) {
		if (WARN_ON_ONCE(!tsk->kmap_ctrl.pteval[i]))
			continue;
		unsigned long addr = kmap_local_slot_addr(i);
		set_pte_ext(kmap_local_pte(addr), tsk->kmap_ctrl.pteval[i], 0);
		local_flush_tlb_kernel_page(addr);
	}
}

// The new task must not own slots that its parent mapped, so an inherited stack is warned about
// and wiped.
void kmap_local_fork(struct task_struct *tsk)
{
	if (WARN_ON_ONCE(tsk->kmap_ctrl.idx))
		memset(&tsk->kmap_ctrl, 0, sizeof(tsk->kmap_ctrl));
}

struct page *__kmap_to_page(void *vaddr)
{
	unsigned long addr = (unsigned long)vaddr;
	if (addr >= PKMAP_ADDR(0) && addr < PKMAP_ADDR(LAST_PKMAP)) {
		WARN_ON_ONCE(1);
		return pfn_to_page(pte_pfn(entry_read(&pkmap_page_table[PKMAP_NR(addr)])));
	}
	unsigned long base = addr & PAGE_MASK;
	if (base >= __fix_to_virt(FIX_KMAP_END) && base <= __fix_to_virt(FIX_KMAP_BEGIN)) {
		WARN_ON_ONCE(1);
		struct task_struct *tsk = get_current();
		// Only the current task's slots are searched, using the saved entries rather than the page
		// table.
		for (int i = 0; i < tsk->kmap_ctrl.idx; i++)
			if (kmap_local_slot_addr(i) == base)
				return pfn_to_page(pte_pfn(tsk->kmap_ctrl.pteval[i]));
	}
	return virt_to_page(vaddr);
}

// Zeroes two byte ranges, counted from the start of a possibly compound page, mapping one page at
// a time. An empty or reversed range is dropped; an end past the page is a BUG.
void zero_user_segments(struct page *page, unsigned int start1, unsigned int end1, unsigned int start2,
			unsigned int end2)
{
	unsigned int size = (unsigned int)(PAGE_SIZE << compound_order(page));
	BUG_ON(end1 > size || end2 > size);
	if (start1 >= end1)
		start1 = end1 = 0;
	if (start2 >= end2)
		start2 = end2 = 0;
	for (unsigned int i = 0; i < (1u << compound_order(page)); i++) {
		void *kaddr = nullptr;
		unsigned int this_end;
		// The range begins in a later page, so both offsets are made relative to the next one.
		if (start1 >= PAGE_SIZE) {
			start1 -= PAGE_SIZE;
			end1 -= PAGE_SIZE;
		} else {
			// For 0xf00 to 0x1100 the first page clears 0xf00 to 0x1000 and leaves an end of
			// 0x100; the second clears 0 to 0x100 and the end reaches zero.
			this_end = end1 < PAGE_SIZE ? end1 : (unsigned int)PAGE_SIZE;
			if (end1 > start1) {
				kaddr = __kmap_local_page_prot(page + i, PAGE_KERNEL);
				memset(static_cast<char *>(kaddr) + start1, 0, this_end - start1);
			}
			end1 -= this_end;
			start1 = 0;
		}
		if (start2 >= PAGE_SIZE) {
			start2 -= PAGE_SIZE;
			end2 -= PAGE_SIZE;
		} else {
			this_end = end2 < PAGE_SIZE ? end2 : (unsigned int)PAGE_SIZE;
			if (end2 > start2) {
				// Both ranges may touch this page, and it is mapped once for the two.
				if (!kaddr)
					kaddr = __kmap_local_page_prot(page + i, PAGE_KERNEL);
				memset(static_cast<char *>(kaddr) + start2, 0, this_end - start2);
			}
			end2 -= this_end;
			start2 = 0;
		}
		if (kaddr) {
			kunmap_local_indexed(kaddr);
			flush_dcache_page(page + i);
		}
		if (!end1 && !end2)
			break;
	}
	BUG_ON((start1 | start2 | end1 | end2) != 0);
}

// ---------------------------------------------------------------------------
// Counts.

unsigned long __totalhigh_pages(void)
{
	unsigned long pages = 0;
	struct zone *zone;
	for_each_populated_zone(zone)
		if (is_highmem(zone))
			pages += zone_managed_pages(zone);
	return pages;
}

unsigned long __nr_free_highpages(void)
{
	unsigned long pages = 0;
	struct zone *zone;
	for_each_populated_zone(zone) {
		if (!is_highmem(zone))
			continue;
		long n = atomic_long_read(&zone->vm_stat[NR_FREE_PAGES]);
		// A negative reading counts as zero; cast to unsigned it would swamp the total.
		pages += n > 0 ? (unsigned long)n : 0;
	}
	return pages;
}

KERNEL_END
