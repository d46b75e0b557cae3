// Traps: undefined-instruction hooks, the oops report,
// exceptions from impossible modes, kernel stack overflow, and the small
// trap helpers the rest of the kernel and modules call.
#include "asm/traps.h"
#include "asm/ptrace.h"
#include "asm/thread_info.h"
#include "asm/cacheflush.h"
#include "asm/irqflags.h"
#include "asm/uaccess.h"
#include "asm/domain.h"
#include "morva/sched.h"
#include "morva/printk.h"
#include "morva/panic.h"
#include "morva/bug.h"
#include "morva/spinlock.h"
#include "morva/string.h"
#include "morva/sprintf.h"
#include "morva/smp.h"
#include "morva/percpu.h"
#include "morva/mm.h"
#include "morva/math.h"
#include "morva/array_size.h"
#include "morva/start_kernel.h"
#include "morva/errno.h"
#include "morva/init.h"

KERNEL_BEGIN

// ---------------------------------------------------------------------------
// Reading code and stack words without faulting.

#ifdef MORVA_HOSTED
// Hosted frames point at host memory the test owns.
static int get_kernel_word(unsigned long addr, u32 *val)
{
	*val = *reinterpret_cast<const u32 *>(addr);
	return 0;
}
static int get_kernel_half(unsigned long addr, u16 *val)
{
	*val = *reinterpret_cast<const u16 *>(addr);
	return 0;
}
#else
// A load with a fix-up: a fault resumes after it with -EFAULT.
#define NOFAULT_LOAD(insn, err, v, addr)                                   \
	asm volatile("1:	" insn "	%1, [%2]\n"                        \
		     "2:\n"                                                  \
		     "	.pushsection .text.fixup, \"ax\"\n"                  \
		     "3:	mov	%0, %3\n"                                   \
		     "	b	2b\n"                                             \
		     "	.popsection\n"                                        \
		     "	.pushsection __ex_table, \"a\"\n"                     \
		     "	.align	2\n"                                          \
		     "	.long	1b, 3b\n"                                      \
		     "	.popsection\n"                                        \
		     : "+r"(err), "=&r"(v)                                    \
		     : "r"(addr), "i"(-EFAULT))

static int get_kernel_word(unsigned long addr, u32 *val)
{
	int err = 0;
	u32 v = 0;
	NOFAULT_LOAD("ldr", err, v, addr);
	*val = v;
	return err;
}

static int get_kernel_half(unsigned long addr, u16 *val)
{
	int err = 0;
	u32 v = 0;
	NOFAULT_LOAD("ldrh", err, v, addr);
	*val = (u16)v;
	return err;
}
#endif

// The top of the 8 KiB stack holding addr (stacks start on 16 KiB boundaries).
static unsigned long stack_top_of(unsigned long addr) { return (addr & ~(unsigned long)(THREAD_SIZE - 1)) + THREAD_SIZE; }

// ---------------------------------------------------------------------------
// Memory and backtrace lines.

void dump_mem(const char *lvl, const char *str, unsigned long bottom, unsigned long top)
{
	_printk("%s%s(0x%08lx to 0x%08lx)\n", lvl, str, bottom, top);
	for (unsigned long first = bottom & ~31ul; first < top; first += 32) {
		char line[sizeof(" 12345678") * 8 + 1];
		char *p = line;
		memset(line, ' ', sizeof(line));
		for (unsigned long a = first; a < first + 32; a += 4, p += 9) {
			if (a < bottom || a >= top)
				continue;   // blank column
			u32 val;
			char col[10];
			if (get_kernel_word(a, &val) == 0)
				snprintf(col, sizeof(col), " %08lx", (unsigned long)val);
			else
				snprintf(col, sizeof(col), " ????????");
			memcpy(p, col, 9);
		}
		*p = '\0';
		_printk("%s%04lx:%s\n", lvl, first & 0xffff, line);
	}
}

// Where the exception-entry code lies (the frames it built follow it);
// hosted code has none.
#ifdef MORVA_HOSTED
bool in_entry_text(unsigned long addr) { return false; }
#else
extern "C" char __entry_text_start[], __entry_text_end[];

bool in_entry_text(unsigned long addr)
{
	return addr >= (unsigned long)__entry_text_start && addr < (unsigned long)__entry_text_end;
}
#endif

void dump_backtrace_entry(unsigned long where, unsigned long from, unsigned long frame, const char *loglvl)
{
	unsigned long end = frame + 4 + sizeof(struct pt_regs);
	_printk("%s %ps from %pS\n", loglvl, (void *)where, (void *)from);
	// The frame must end in the same 8 KiB stack as it starts.
	if (in_entry_text(from) && end <= stack_top_of(frame))
		dump_mem(loglvl, "Exception stack", frame + 4, end);
}

// ---------------------------------------------------------------------------
// The oops report.

int die_owner = -1;
int die_counter;
static raw_spinlock_t die_lock = __RAW_SPIN_LOCK_UNLOCKED(die_lock);
static unsigned int die_nest_count;

static bool in_interrupt_context(void)
{
	return current_thread_info()->preempt_count & IRQ_CONTEXT_MASK;
}

// The code line: five words up to pc, or six halfwords in Thumb state.
static void dump_instr(const char *lvl, struct pt_regs *regs)
{
	unsigned long addr = instruction_pointer(regs);
	const bool thumb = thumb_mode(regs);
	const int width = thumb ? 4 : 8;
	char str[sizeof("00000000 ") * 5 + 2 + 1 + sizeof("bad PC value")];
	char *p = str;
	const char *end = str + sizeof(str);

	*p = '\0';
	for (int i = -4; i < 1 + !!thumb; i++) {
		unsigned int val;
		int bad;
		if (thumb) {
			u16 h = 0;
			unsigned long a = addr + (unsigned long)(i * 2);
			bad = user_mode(regs) ? (int)get_user(h, (u16 __user *)a) : get_kernel_half(a, &h);
			val = h;
		} else {
			u32 w = 0;
			unsigned long a = addr + (unsigned long)(i * 4);
			bad = user_mode(regs) ? (int)get_user(w, (u32 __user *)a) : get_kernel_word(a, &w);
			val = w;
		}
		if (bad) {
			p += snprintf(p, (size_t)(end - p), "bad PC value");
			break;
		}
		p += snprintf(p, (size_t)(end - p), i == 0 ? "(%0*x) " : "%0*x ", width, val);
	}
	_printk("%sCode: %s\n", lvl, str);
}

void dump_backtrace(struct pt_regs *regs, struct task_struct *tsk, const char *loglvl);

// The image's own BUG sites (the table is static: no lock needed in an oops).
static bool is_bug_site(unsigned long pc)
{
	for (const struct bug_entry *b = __start___bug_table; b < __stop___bug_table; b++)
		if (b->bug_addr == pc)
			return true;
	return false;
}

static int __die(const char *str, int err, struct pt_regs *regs)
{
	struct task_struct *tsk = current;
	static const char bug_str[] = "Oops - BUG";

	if (!user_mode(regs) && is_bug_site(instruction_pointer(regs)))
		str = bug_str;
	_printk(KERN_EMERG "Internal error: %s: %x [#%d] SMP ARM\n", str, err, ++die_counter);

	if (notify_die && notify_die(DIE_OOPS, str, regs, err, (int)tsk->thread.trap_no, SIGSEGV) == NOTIFY_STOP)
		return 1;

	if (print_modules)
		print_modules();
	__show_regs(regs);
	_printk(KERN_EMERG "Process %.*s (pid: %d, stack limit = 0x%p)\n", TASK_COMM_LEN, tsk->comm, tsk->pid,
		tsk->stack);

	if (!user_mode(regs) || in_interrupt_context()) {
		unsigned long sp = regs->ARM_sp;
		dump_mem(KERN_EMERG, "Stack: ", sp, stack_top_of(sp));
		dump_backtrace(regs, tsk, KERN_EMERG);
		dump_instr(KERN_EMERG, regs);
	}
	return 0;
}

// The die lock nests on the CPU that holds it (an oops inside an oops), a
// hold the lock analysis has no word for.
static unsigned long oops_begin(void) __no_thread_safety_analysis
{
	unsigned long flags = arch_local_irq_save();
	int cpu = raw_smp_processor_id();
	if (!_raw_spin_trylock(&die_lock)) {
		// A nested oops on this CPU goes on without waiting for itself.
		if (__atomic_load_n(&die_owner, __ATOMIC_RELAXED) != cpu)
			_raw_spin_lock(&die_lock);
	}
	__atomic_store_n(&die_owner, cpu, __ATOMIC_RELAXED);
	die_nest_count++;
	console_verbose();
	bust_spinlocks(1);
	return flags;
}

static void oops_end(unsigned long flags, struct pt_regs *regs, int signr) __no_thread_safety_analysis
{
	bust_spinlocks(0);
	__atomic_store_n(&die_owner, -1, __ATOMIC_RELAXED);
	add_taint(TAINT_DIE, LOCKDEP_NOW_UNRELIABLE);
	if (--die_nest_count == 0)
		_raw_spin_unlock(&die_lock);
	arch_local_irq_restore(flags);

	if (in_interrupt_context())
		panic("Fatal exception in interrupt");
	if (panic_on_oops)
		panic("Fatal exception");
	if (signr)
		make_task_dead(signr);
}

void die(const char *str, struct pt_regs *regs, int err)
{
	unsigned long flags = oops_begin();
	int sig = SIGSEGV;
	if (__die(str, err, regs))
		sig = 0;
	oops_end(flags, regs, sig);
}

void arm_notify_die(const char *str, struct pt_regs *regs, int signo, int si_code, void __user *addr,
		    unsigned long err, unsigned long trap)
{
	if (user_mode(regs)) {
		current->thread.error_code = err;
		current->thread.trap_no = trap;
		force_sig_fault(signo, si_code, addr);
	} else {
		die(str, regs, (int)err);
	}
}

// ---------------------------------------------------------------------------
// Undefined instructions.

static LIST_HEAD(undef_hook);
static raw_spinlock_t undef_lock = __RAW_SPIN_LOCK_UNLOCKED(undef_lock);

void register_undef_hook(struct undef_hook *hook)
{
	raw_spin_guard_irqsave g(&undef_lock);
	list_add(&hook->node, &undef_hook);
}

void unregister_undef_hook(struct undef_hook *hook)
{
	raw_spin_guard_irqsave g(&undef_lock);
	list_del(&hook->node);
}

// The last matching hook of the list is the earliest registered.
static int call_undef_hook(struct pt_regs *regs, unsigned int instr)
{
	int (*fn)(struct pt_regs *regs, unsigned int instr) = nullptr;
	{
		raw_spin_guard_irqsave g(&undef_lock);
		struct undef_hook *hook;
		list_for_each_entry(hook, &undef_hook, node)
			if ((instr & hook->instr_mask) == hook->instr_val &&
			    (regs->ARM_cpsr & hook->cpsr_mask) == hook->cpsr_val)
				fn = hook->fn;
	}
	return fn ? fn(regs, instr) : 1;
}

// The instruction at pc: directly in kernel mode, from user memory (with
// user access on) otherwise; a 32-bit Thumb instruction is two halfwords.
static int fetch_instr(struct pt_regs *regs, unsigned int *instr)
{
	unsigned long pc = instruction_pointer(regs);
	if (processor_mode(regs) == SVC_MODE) {
		if (thumb_mode(regs)) {
			u16 a, b;
			if (get_kernel_half(pc, &a))
				return -EFAULT;
			*instr = a;
			if (a >= 0xe800) {
				if (get_kernel_half(pc + 2, &b))
					return -EFAULT;
				*instr = (unsigned int)a << 16 | b;
			}
			return 0;
		}
		u32 w;
		if (get_kernel_word(pc, &w))
			return -EFAULT;
		*instr = w;
		return 0;
	}
	if (thumb_mode(regs)) {
		u16 a, b;
		if (get_user(a, (u16 __user *)pc))
			return -EFAULT;
		*instr = a;
		if (a >= 0xe800) {
			if (get_user(b, (u16 __user *)(pc + 2)))
				return -EFAULT;
			*instr = (unsigned int)a << 16 | b;
		}
		return 0;
	}
	u32 w;
	if (get_user(w, (u32 __user *)pc))
		return -EFAULT;
	*instr = w;
	return 0;
}

void do_undefinstr(struct pt_regs *regs)
{
	unsigned int instr;
	if (fetch_instr(regs, &instr) == 0 && call_undef_hook(regs, instr) == 0)
		return;
	arm_notify_die("Oops - undefined instruction", regs, SIGILL, ILL_ILLOPC,
		       (void __user *)instruction_pointer(regs), 0, 6);
}

// ---------------------------------------------------------------------------
// Exceptions from modes that never take them, and stack overflow.

static const char *const handler[] = {"prefetch abort", "data abort", "address exception", "interrupt",
				      "undefined instruction"};

void bad_mode(struct pt_regs *regs, int reason)
{
	console_verbose();
	_printk(KERN_CRIT "Bad mode in %s handler detected\n",
		reason >= 0 && reason < (int)ARRAY_SIZE(handler) ? handler[reason] : "unknown");
	die("Oops - bad mode", regs, 0);
	arch_local_irq_disable();
	panic("bad mode");
}

DEFINE_PER_CPU(unsigned long, overflow_stack_ptr);
DECLARE_PER_CPU(unsigned long, irq_stack_ptr);

void handle_bad_stack(struct pt_regs *regs)
{
	unsigned long tsk_stk = (unsigned long)current->stack;
	unsigned long irq_stk = __this_cpu_read(irq_stack_ptr);
	unsigned long ovf_stk = __this_cpu_read(overflow_stack_ptr);

	console_verbose();
	_printk(KERN_EMERG "Insufficient stack space to handle exception!\n");
	_printk(KERN_EMERG "Task stack:     [0x%08lx..0x%08lx]\n", tsk_stk, tsk_stk + THREAD_SIZE);
	_printk(KERN_EMERG "IRQ stack:      [0x%08lx..0x%08lx]\n", irq_stk - THREAD_SIZE, irq_stk);
	_printk(KERN_EMERG "Overflow stack: [0x%08lx..0x%08lx]\n", ovf_stk - PAGE_SIZE, ovf_stk);
	die("kernel stack overflow", regs, 0);
	panic("kernel stack overflow");
}

int allocate_overflow_stacks(void)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		unsigned long stack = __get_free_page(GFP_KERNEL);
		if (!stack) {
			WARN_ON(1);
			return -ENOMEM;
		}
		per_cpu(overflow_stack_ptr, cpu) = stack + PAGE_SIZE;
	}
	return 0;
}
// Registered as an early initcall once the image has the scheduler the
// page allocator's sleeping path calls (start-up runs no initcalls yet).

// ---------------------------------------------------------------------------
// Small helpers.

void __div0(void)
{
	pr_err("Division by zero in kernel.\n");
	dump_stack();
}

void __readwrite_bug(const char *fn)
{
	pr_err("%s called, but not implemented\n", fn);
	BUG();
}

#ifndef MORVA_HOSTED
void abort(void)
{
	BUG();
}
#endif

void __pmd_error(const char *file, int line, u64 pmd)
{
	pr_err("%s:%d: bad pmd %08llx.\n", file, line, (unsigned long long)pmd);
}

void __pgd_error(const char *file, int line, u64 pgd)
{
	pr_err("%s:%d: bad pgd %08llx.\n", file, line, (unsigned long long)pgd);
}

// ---------------------------------------------------------------------------
// ARM-private system calls (0xf0000 and up).

constexpr int ARM_NR_BASE = 0xf0000;
constexpr unsigned long USER_SPACE_END = 0xbf000000ul;

// Cache maintenance of a user range, one page at a time with user access
// open around each chunk. (A rescheduling point goes after each chunk once
// the scheduler is linked into the image.)
static int do_cache_op(unsigned long start, unsigned long end, int flags)
{
	if (end < start || flags)
		return -EINVAL;
	if (start >= USER_SPACE_END || end - start > USER_SPACE_END - start)
		return -EFAULT;
	while (start < end) {
		unsigned long chunk = end - start < PAGE_SIZE ? end - start : PAGE_SIZE;
		if (fatal_signal_pending(current))
			return 0;
		unsigned int ua = uaccess_save_and_enable();
		int ret = arm_cache_user_range(start, start + chunk);
		uaccess_restore(ua);
		if (ret)
			return ret;
		start += chunk;
	}
	return 0;
}

#ifdef MORVA_HOSTED
int arm_cache_user_range(unsigned long start, unsigned long end) { return 0; }   // no caches to keep coherent
#else
int arm_cache_user_range(unsigned long start, unsigned long end) { return v7_coherent_user_range(start, end); }
#endif

// An unknown number: oops in kernel mode, SIGILL at the call for a task.
static void bad_syscall(int no, struct pt_regs *regs, const char *oops)
{
	if (!user_mode(regs)) {
		die(oops, regs, no);
		return;
	}
	current->thread.trap_no = 0;
	current->thread.error_code = (unsigned long)no;
	unsigned long pc = instruction_pointer(regs) - (thumb_mode(regs) ? 2 : 4);
	force_sig_fault(SIGILL, ILL_ILLTRP, (void __user *)pc);
}

int arm_syscall(int no, struct pt_regs *regs)
{
	if ((no >> 16) != (ARM_NR_BASE >> 16)) {
		// Outside the private range: another personality's call, or bad.
		if (current->personality & 0xff) {
			force_sig(SIGSEGV);
		} else {
			bad_syscall(no, regs, "Oops - bad syscall");
		}
		return (int)regs->ARM_r0;
	}

	switch (no & 0xffff) {
	case 0: // branch through zero
		if (!user_mode(regs)) {
			die("branch through zero", regs, 0);
			return 0;
		}
		current->thread.trap_no = 0;
		current->thread.error_code = 0;
		current->thread.address = 0;
		force_sig_fault(SIGSEGV, SEGV_MAPERR, nullptr);
		return 0;
	case 1: // breakpoint
		regs->ARM_pc -= thumb_mode(regs) ? 2 : 4;
		if (ptrace_break)
			ptrace_break(regs);
		return (int)regs->ARM_r0;
	case 2: // cache flush
		return do_cache_op(regs->ARM_r0, regs->ARM_r1, (int)regs->ARM_r2);
	case 5: // set TLS
		current_thread_info()->tp_value[0] = regs->ARM_r0;
		return 0;
	case 6: // get TLS
		return (int)current_thread_info()->tp_value[0];
	default:
		// 3 and 4 (26-bit mode switches) are unknown: there is no 26-bit mode.
		if (no >= 0xf0007 && no <= 0xf07ff)
			return -ENOSYS;
		bad_syscall(no, regs, "Oops - bad syscall(2)");
		return 0;
	}
}

KERNEL_END
