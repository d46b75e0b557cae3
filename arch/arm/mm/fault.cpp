// Data and prefetch aborts: the fault-status table, the page-fault path
// into the generic fault core, the lazy copy of kernel table entries,
// exception fix-ups, and the kernel fault report.
#include "asm/fault.h"
#include "asm/traps.h"
#include "asm/ptrace.h"
#include "asm/irqflags.h"
#include "asm/memory.h"
#include "asm/mmu.h"
#include "asm/domain.h"
#include "morva/mm_fault.h"
#include "morva/sched.h"
#include "morva/printk.h"
#include "morva/bug.h"
#include "morva/extable.h"
#include "morva/uaccess.h"
#include "morva/percpu.h"
#include "morva/sprintf.h"
#include "morva/array_size.h"

// Dispatches aborts through a table indexed by fault status; a handler returns 0 when it has dealt
// with the abort, and anything else leads to a report and the signal named in the table entry.
// Missing kernel entries at the upper two levels are copied from swapper_pg_dir, while user
// addresses go to the generic fault core under a VMA lock or the mmap lock. Faults that cannot be
// resolved become a signal in user mode; in kernel mode most try the exception table before the
// kernel reports an oops.
KERNEL_BEGIN

// Module exception tables, searched after the image's own.
const struct exception_table_entry *search_module_extables(unsigned long addr) __weak;
// Kernel probes and performance events, when linked in.
int kprobe_page_fault(struct pt_regs *regs, unsigned int fsr) __weak;
void perf_sw_event_page_fault(struct pt_regs *regs, unsigned long addr) __weak;
DECLARE_PER_CPU(void (*)(void), harden_branch_predictor_fn);

// Weak bounds resolve to null when the image has no exception table, which is why the search tests
// the start symbol first.
extern "C" const struct exception_table_entry __start___ex_table[] __weak, __stop___ex_table[] __weak;

// ---------------------------------------------------------------------------
// Exception fix-ups.

static const struct exception_table_entry *search_exception_tables(unsigned long addr)
{
	const struct exception_table_entry *e = nullptr;
	if (__start___ex_table)
		e = search_extable(__start___ex_table, (size_t)(__stop___ex_table - __start___ex_table), addr);
	if (!e && search_module_extables)
		e = search_module_extables(addr);
	return e;
}

int fixup_exception(struct pt_regs *regs)
{
	const struct exception_table_entry *fixup = search_exception_tables(instruction_pointer(regs));
	if (!fixup)
		return 0;
	// Returning from the abort now resumes at the fix-up code instead of repeating the faulting
	// instruction.
	regs->ARM_pc = fixup->fixup;
	return 1;
}

bool copy_from_kernel_nofault_allowed(const void *unsafe_src, size_t size)
{
	unsigned long src = (unsigned long)unsafe_src;
	// The second test rejects ranges that wrap: with 32-bit addresses, 0xfffffff0 + 0x20 gives
	// 0x10, which is below src.
	return src >= TASK_SIZE && src + size >= src;
}

// ---------------------------------------------------------------------------
// The page-table walk.

static u64 table_entry(const u64 *table, unsigned int index)
{
	// The atomic load reads all 64 bits at once, so a concurrent update cannot yield half of an
	// old entry and half of a new one.
	return __atomic_load_n(&table[index], __ATOMIC_RELAXED);
}

static const u64 *next_table(u64 entry)
{
	// Strips the attribute bits below the page offset and above the physical address. The result
	// has meaning only if the entry points to a table.
	return static_cast<const u64 *>(__va(entry & PHYS_MASK & ~(u64)(PAGE_SIZE - 1)));
}

void show_pte(const char *lvl, struct mm_struct *mm, unsigned long addr)
{
	const u64 *pgd = mm && mm->pgd ? mm->pgd : swapper_pg_dir;
	// With 8-digit addresses the longest text is 78 characters, so a full three-level walk fits.
	char line[96];
	int n = 0;

	// Indexes step by 1 GiB, 2 MiB and 4 KiB: 0xc0201000 uses entry 3, then 1, then 1.
	u64 pgdv = table_entry(pgd, addr >> 30);
	n += snprintf(line + n, sizeof(line) - n, "[%08lx] *pgd=%08llx", addr, (unsigned long long)pgdv);
	do {
		if (!pgdv)
			break;
		// Bit 1 marks a pointer to a lower table. A non-zero entry without it, a block mapping
		// included, has nothing below to walk.
		if (!(pgdv & 2)) {
			n += snprintf(line + n, sizeof(line) - n, "(bad)");
			break;
		}
		u64 pmdv = table_entry(next_table(pgdv), (addr >> 21) & 511);
		n += snprintf(line + n, sizeof(line) - n, ", *pmd=%08llx", (unsigned long long)pmdv);
		if (!pmdv)
			break;
		if (!(pmdv & 2)) {
			n += snprintf(line + n, sizeof(line) - n, "(bad)");
			break;
		}
		u64 ptev = table_entry(next_table(pmdv), (addr >> 12) & 511);
		n += snprintf(line + n, sizeof(line) - n, ", *pte=%08llx", (unsigned long long)ptev);
	} while (0);
	_printk("%s%s\n", lvl, line);
}

// ---------------------------------------------------------------------------
// Reports and signals.

static bool is_permission_fault(unsigned int fsr) { return (fsr & 0x3c) == 0x0c; }


// Reports the fault and ends the current task, without trying a fix-up. The fetch flag is tested
// before the write flag, so a prefetch abort reads as "execute" whatever the write bit says.
[[gnu::cold]] void die_kernel_fault(const char *msg, struct mm_struct *mm, unsigned long addr, unsigned int fsr,
				    struct pt_regs *regs)
{
	bust_spinlocks(1);
	_printk(KERN_ALERT "8<--- cut here ---\n");
	_printk(KERN_ALERT "Unable to handle kernel %s at virtual address %08lx when %s\n", msg, addr,
		fsr & FSR_LNX_PF ? "execute" : fsr & FSR_WRITE ? "write" : "read");
	show_pte(KERN_ALERT, mm, addr);
	die("Oops", regs, (int)fsr);
	bust_spinlocks(0);
	make_task_dead(SIGKILL);
}

// A kernel fault no fix-up claims.
static void __do_kernel_fault(struct mm_struct *mm, unsigned long addr, unsigned int fsr, struct pt_regs *regs)
{
	// Faults in code with an exception-table entry, such as user copies, are expected and leave
	// here without any report.
	if (fixup_exception(regs))
		return;
	const char *msg;
	// The whole first page counts as NULL, so reading a field at offset 0x24 through a null
	// pointer is named correctly.
	if (addr < PAGE_SIZE)
		msg = "NULL pointer dereference";
	else if (is_permission_fault(fsr) && (fsr & FSR_LNX_PF))
		msg = "execution of memory";
	else
		msg = "paging request";
	die_kernel_fault(msg, mm, addr, fsr, regs);
}

// A user fault becomes a signal, with the fault record filled in.
static void __do_user_fault(unsigned long addr, unsigned int fsr, int sig, int code, struct pt_regs *regs)
{
	struct task_struct *tsk = current;
	arch_local_irq_enable();
	// Filled in before the signal is forced, so its handling finds the details of this fault.
	tsk->thread.address = addr;
	tsk->thread.error_code = fsr;
	tsk->thread.trap_no = 14;
	force_sig_fault(sig, code, (void __user *)addr);
}

void do_bad_area(unsigned long addr, unsigned int fsr, struct pt_regs *regs)
{
	// The kernel branch passes active_mm because a kernel thread has no mm of its own but still
	// runs on borrowed tables.
	if (user_mode(regs))
		__do_user_fault(addr, fsr, SIGSEGV, SEGV_MAPERR, regs);
	else
		__do_kernel_fault(current->active_mm, addr, fsr, regs);
}

static int do_kernel_address_page_fault(struct mm_struct *mm, unsigned long addr, unsigned int fsr,
					struct pt_regs *regs)
{
	if (user_mode(regs)) {
		// The hook is per CPU and must run before __do_user_fault enables interrupts, after which
		// the task could move to another CPU.
		void (*harden)(void) = __this_cpu_read(harden_branch_predictor_fn);
		if (harden)
			harden();
		__do_user_fault(addr, fsr, SIGSEGV, SEGV_MAPERR, regs);
	} else {
		// Interrupts come back on only if the interrupted code had them on; otherwise it may rely
		// on them staying off.
		if (interrupts_enabled(regs))
			arch_local_irq_enable();
		__do_kernel_fault(mm, addr, fsr, regs);
	}
	return 0;
}

// ---------------------------------------------------------------------------
// The page fault.

static bool thread_flag(struct task_struct *tsk, int bit) { return tsk->thread_info.flags & (1ul << bit); }

static bool fault_fatal_signal_pending(struct task_struct *tsk)
{
	return thread_flag(tsk, TIF_SIGPENDING) && __fatal_signal_pending(tsk);
}

constexpr unsigned int PF_NOTIFY_EXEMPT = 0x00800000;

// Wider than the fatal test above: a signal of any kind counts, and so does a notify signal unless
// the task carries the exempt flag.
static bool fault_signal_pending(struct task_struct *tsk)
{
	return thread_flag(tsk, TIF_SIGPENDING) ||
	       (thread_flag(tsk, TIF_NOTIFY_SIGNAL) && !(tsk->flags & PF_NOTIFY_EXEMPT));
}

// Returns 0 on every path, so the abort entry points never report a fault that reaches this
// handler; signals and oopses are raised from here instead.
int do_page_fault(unsigned long addr, unsigned int fsr, struct pt_regs *regs)
{
	struct task_struct *tsk = current;
	struct mm_struct *mm = tsk->mm;
	struct vm_area_struct *vma;
	vm_fault_t fault;
	unsigned int flags = FAULT_FLAG_DEFAULT;
	unsigned long vm_flags = VM_ACCESS_FLAGS;
	int sig, code;

	if (!user_mode(regs) && kprobe_page_fault && kprobe_page_fault(regs, fsr))
		return 0;
	if (addr >= TASK_SIZE)
		return do_kernel_address_page_fault(mm, addr, fsr, regs);

	if (interrupts_enabled(regs))
		arch_local_irq_enable();

	// With preemption disabled the fault core must not sleep, and without an mm there are no user
	// mappings to search. Both cases are left to the exception table.
	if (current_thread_info()->preempt_count || !mm)
		goto no_context;

	if (user_mode(regs))
		flags |= FAULT_FLAG_USER;
	// Cache maintenance by address sets the write bit although it stores nothing, so it is not
	// treated as a write. Reads keep the default mask, which any one access right satisfies.
	if ((fsr & FSR_WRITE) && !(fsr & FSR_CM)) {
		flags |= FAULT_FLAG_WRITE;
		vm_flags = VM_WRITE;
	}
	if (fsr & FSR_LNX_PF) {
		vm_flags = VM_EXEC;
		// The kernel jumped into memory it may not execute; no fix-up is tried.
		if (is_permission_fault(fsr) && !user_mode(regs)) {
			die_kernel_fault("execution of memory", mm, addr, fsr, regs);
			return 0;
		}
	}

	if (perf_sw_event_page_fault)
		perf_sw_event_page_fault(regs, addr);

	// Outside a permitted user access the kernel never touches user memory.
	if (!user_mode(regs) && (to_svc_pt_regs(regs)->ttbcr & TTBCR_EPD0))
		goto no_context;

	// Tries the lock of the single VMA first, for user faults only. If no VMA comes back, the mmap
	// lock path below does the full lookup.
	if (user_mode(regs) && lock_vma_under_rcu) {
		vma = lock_vma_under_rcu(mm, addr);
		if (vma) {
			if (!(vma->vm_flags & vm_flags)) {
				vma_end_read(vma);
				sig = SIGSEGV, code = SEGV_ACCERR;
				goto bad_area;
			}
			fault = handle_mm_fault(vma, addr, flags | FAULT_FLAG_VMA_LOCK, regs);
			// On retry or completion the core has already released the VMA lock; releasing it
			// again here would unbalance it.
			if (!(fault & (VM_FAULT_RETRY | VM_FAULT_COMPLETED)))
				vma_end_read(vma);
			if (!(fault & VM_FAULT_RETRY))
				goto done;
			// A major fault has already done its slow work, so the pass under the mmap lock counts
			// as a second attempt.
			if (fault & VM_FAULT_MAJOR)
				flags |= FAULT_FLAG_TRIED;
			// Returning lets the signal be delivered on the way to user mode; the instruction
			// faults again later if it still needs the page.
			if (fault_signal_pending(tsk))
				return 0;
		}
	}

retry:
	// Success returns with the mmap lock held for reading, and failure with it released. That is
	// why the null case does not unlock, while the access check after it does.
	vma = lock_mm_and_find_vma ? lock_mm_and_find_vma(mm, addr, regs) : nullptr;
	if (!vma) {
		sig = SIGSEGV, code = SEGV_MAPERR;
		goto bad_area;
	}
	if (!(vma->vm_flags & vm_flags)) {
		mmap_read_unlock(mm);
		sig = SIGSEGV, code = SEGV_ACCERR;
		goto bad_area;
	}

	fault = handle_mm_fault(vma, addr & PAGE_MASK, flags, regs);

	if (fault & VM_FAULT_RETRY) {
		// The core has dropped the mmap lock.
		if (fault_fatal_signal_pending(tsk)) {
			// Merely returning to kernel code would repeat the access and fault again, with the
			// kill never acted on, so the fix-up has to end it.
			if (!user_mode(regs))
				goto no_context;
			return 0;
		}
		// Kernel code goes on retrying through a non-fatal signal, since it cannot take the signal
		// at this point.
		if (user_mode(regs) && fault_signal_pending(tsk))
			return 0;
		if (fault & VM_FAULT_COMPLETED)
			return 0;
		if (!(fault & VM_FAULT_ERROR)) {
			flags |= FAULT_FLAG_TRIED;
			goto retry;
		}
	} else {
		// Completed means the core has dropped the mmap lock itself; the other results leave it to
		// be released here.
		if (fault & VM_FAULT_COMPLETED)
			return 0;
		mmap_read_unlock(mm);
	}

done:
	if (!(fault & VM_FAULT_ERROR))
		return 0;
	if (!user_mode(regs))
		goto no_context;
	if (fault & VM_FAULT_OOM) {
		// No signal is sent here: the task returns and repeats the access, unless the
		// out-of-memory handling has killed it.
		if (pagefault_out_of_memory)
			pagefault_out_of_memory();
		return 0;
	}
	if (fault & VM_FAULT_SIGBUS)
		sig = SIGBUS, code = BUS_ADRERR;
	else
		sig = SIGSEGV, code = SEGV_MAPERR;

bad_area:
	// No lock is held on arrival here. A kernel access to a bad user address goes to the exception
	// table instead of raising a signal.
	if (!user_mode(regs))
		goto no_context;
	__do_user_fault(addr, fsr, sig, code, regs);
	return 0;

no_context:
	__do_kernel_fault(mm, addr, fsr, regs);
	return 0;
}

// Levels 1 and 2 of a kernel address: the live table may lack an entry the
// reference table has (kernel mappings made after the table was copied).
int do_translation_fault(unsigned long addr, unsigned int fsr, struct pt_regs *regs)
{
	if (addr < TASK_SIZE)
		return do_page_fault(addr, fsr, regs);
	if (user_mode(regs))
		return do_kernel_address_page_fault(current->mm, addr, fsr, regs);

	// Takes the table in use from the register rather than from current->mm, so it also works for
	// kernel threads. The mask drops the low bits and the ASID held above the address.
	u64 *live = static_cast<u64 *>(__va(read_ttbr0() & ~(u64)0x1f & PHYS_MASK));
	unsigned int i1 = addr >> 30;
	u64 ref1 = table_entry(swapper_pg_dir, i1);
	if (!ref1)
		return do_kernel_address_page_fault(current->mm, addr, fsr, regs);
	// An entry already present is kept, as it may point to a level 2 table of this address space's
	// own.
	if (!table_entry(live, i1))
		copy_kernel_entry(&live[i1], ref1);

	// For 0xf0a00000 the indexes are 3 at level 1 and 389 at level 2.
	unsigned int i2 = (addr >> 21) & 511;
	u64 *ref_pmd = const_cast<u64 *>(next_table(ref1));
	u64 *live_pmd = const_cast<u64 *>(next_table(table_entry(live, i1)));
	u64 ref2 = table_entry(ref_pmd, i2);
	if (!ref2)
		return do_kernel_address_page_fault(current->mm, addr, fsr, regs);
	// Returning 0 afterwards makes the CPU repeat the access, which now finds the entry. Levels
	// with no reference entry were turned into real faults above.
	copy_kernel_entry(&live_pmd[i2], ref2);
	return 0;
}

// The non-zero result declines the fault, so the caller reports it with the signal and code of the
// table entry.
int do_bad(unsigned long addr, unsigned int fsr, struct pt_regs *regs) { return 1; }

// ---------------------------------------------------------------------------
// The fault-status table.

struct fsr_info fsr_info[64] = {
#define UNKNOWN(n) {do_bad, SIGBUS, 0, "unknown " #n}
	UNKNOWN(0), UNKNOWN(1), UNKNOWN(2), UNKNOWN(3),
	{do_bad, SIGBUS, 0, "reserved translation fault"},
	{do_translation_fault, SIGSEGV, SEGV_MAPERR, "level 1 translation fault"},
	{do_translation_fault, SIGSEGV, SEGV_MAPERR, "level 2 translation fault"},
	{do_page_fault, SIGSEGV, SEGV_MAPERR, "level 3 translation fault"},
	{do_bad, SIGBUS, 0, "reserved access flag fault"},
	{do_bad, SIGSEGV, SEGV_ACCERR, "level 1 access flag fault"},
	{do_page_fault, SIGSEGV, SEGV_ACCERR, "level 2 access flag fault"},
	{do_page_fault, SIGSEGV, SEGV_ACCERR, "level 3 access flag fault"},
	{do_bad, SIGBUS, 0, "reserved permission fault"},
	{do_bad, SIGSEGV, SEGV_ACCERR, "level 1 permission fault"},
	{do_page_fault, SIGSEGV, SEGV_ACCERR, "level 2 permission fault"},
	{do_page_fault, SIGSEGV, SEGV_ACCERR, "level 3 permission fault"},
	{do_bad, SIGBUS, 0, "synchronous external abort"},
	{do_bad, SIGBUS, 0, "asynchronous external abort"},
	UNKNOWN(18), UNKNOWN(19),
	{do_bad, SIGBUS, 0, "synchronous abort (translation table walk)"},
	{do_bad, SIGBUS, 0, "synchronous abort (translation table walk)"},
	{do_bad, SIGBUS, 0, "synchronous abort (translation table walk)"},
	{do_bad, SIGBUS, 0, "synchronous abort (translation table walk)"},
	{do_bad, SIGBUS, 0, "synchronous parity error"},
	{do_bad, SIGBUS, 0, "asynchronous parity error"},
	UNKNOWN(26), UNKNOWN(27),
	{do_bad, SIGBUS, 0, "synchronous parity error (translation table walk"},
	{do_bad, SIGBUS, 0, "synchronous parity error (translation table walk"},
	{do_bad, SIGBUS, 0, "synchronous parity error (translation table walk"},
	{do_bad, SIGBUS, 0, "synchronous parity error (translation table walk"},
	UNKNOWN(32),
	{do_bad, SIGBUS, BUS_ADRALN, "alignment fault"},
	{do_bad, SIGBUS, 0, "debug event"},
	UNKNOWN(35), UNKNOWN(36), UNKNOWN(37), UNKNOWN(38), UNKNOWN(39), UNKNOWN(40), UNKNOWN(41),
	UNKNOWN(42), UNKNOWN(43), UNKNOWN(44), UNKNOWN(45), UNKNOWN(46), UNKNOWN(47), UNKNOWN(48),
	UNKNOWN(49), UNKNOWN(50), UNKNOWN(51),
	{do_bad, SIGBUS, 0, "implementation fault (lockdown abort)"},
	UNKNOWN(53), UNKNOWN(54), UNKNOWN(55), UNKNOWN(56), UNKNOWN(57),
	{do_bad, SIGBUS, 0, "implementation fault (coprocessor abort)"},
	UNKNOWN(59), UNKNOWN(60), UNKNOWN(61), UNKNOWN(62), UNKNOWN(63),
#undef UNKNOWN
};
// The abort entry points index by the masked status without a bounds check, so the table needs its
// full length.
static_assert(ARRAY_SIZE(fsr_info) == 64);

void hook_fault_code(int nr, int (*fn)(unsigned long, unsigned int, struct pt_regs *), int sig, int code,
		     const char *name)
{
	// A bad number stops the kernel instead of writing outside the table. The previous handler is
	// not saved for the caller.
	BUG_ON(nr < 0 || nr >= (int)ARRAY_SIZE(fsr_info));
	fsr_info[nr].fn = fn;
	fsr_info[nr].sig = sig;
	fsr_info[nr].code = code;
	fsr_info[nr].name = name;
}

// One table serves both kinds of abort with the long-descriptor format.
void hook_ifault_code(int nr, int (*fn)(unsigned long, unsigned int, struct pt_regs *), int sig, int code,
		      const char *name)
{
	// A handler set for prefetch aborts therefore also receives data aborts with the same status,
	// and can tell them apart by FSR_LNX_PF.
	hook_fault_code(nr, fn, sig, code, name);
}

static void report_unhandled(const char *what, const struct fsr_info *inf, unsigned long addr, unsigned int fsr,
			     struct pt_regs *regs, bool data)
{
	if (user_mode(regs))
		arch_local_irq_enable();
	_printk(KERN_ALERT "8<--- cut here ---\n");
	_printk(KERN_ALERT "%s: %s (0x%03x) at 0x%08lx\n", what, inf->name, fsr, addr);
	if (data) {
		// A kernel fault may have struck while the mmap lock was held, so its tables are printed
		// without taking it. For a user fault the write lock keeps them still during the walk.
		if (!user_mode(regs)) {
			show_pte(KERN_ALERT, current->mm, addr);
		} else if (addr < TASK_SIZE && current->mm) {
			if (mmap_write_lock)
				mmap_write_lock(current->mm);
			show_pte(KERN_ALERT, current->mm, addr);
			if (mmap_write_unlock)
				mmap_write_unlock(current->mm);
		}
	}
	arm_notify_die("", regs, inf->sig, inf->code, (void __user *)addr, fsr, 0);
}

void do_DataAbort(unsigned long addr, unsigned int fsr, struct pt_regs *regs)
{
	const struct fsr_info *inf = &fsr_info[fsr & FSR_FS_MASK];
	// FSR_LNX_PF is a software flag for instruction fetches: it is cleared here and set for
	// prefetch aborts, so the shared handlers can rely on it.
	if (!inf->fn(addr, fsr & ~FSR_LNX_PF, regs))
		return;
	report_unhandled("Unhandled fault", inf, addr, fsr, regs, true);
}

void do_PrefetchAbort(unsigned long addr, unsigned int ifsr, struct pt_regs *regs)
{
	const struct fsr_info *inf = &fsr_info[ifsr & FSR_FS_MASK];
	if (!inf->fn(addr, ifsr | FSR_LNX_PF, regs))
		return;
	report_unhandled("Unhandled prefetch abort", inf, addr, ifsr, regs, false);
}

// ---------------------------------------------------------------------------
// The first unmask of asynchronous aborts.

static int early_abort_handler(unsigned long addr, unsigned int fsr, struct pt_regs *regs)
{
	pr_warn("Hit pending asynchronous external abort (FSR=0x%08x) during "
		"first unmask, this is most likely caused by a firmware/bootloader bug.\n",
		fsr);
	return 0;
}

void early_abt_enable(void)
{
	// An abort left pending from before boot fires as soon as it is unmasked. The temporary
	// handler logs it and returns 0, where do_bad would lead to a fatal report; the normal handler
	// is then put back for later aborts.
	fsr_info[FSR_FS_AEA].fn = early_abort_handler;
	local_abt_enable();
	fsr_info[FSR_FS_AEA].fn = do_bad;
}

KERNEL_END
