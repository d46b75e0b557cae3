// Thread state: where current lives, the saved user registers of a task,
// the architecture state of new tasks (created, exec'd, exiting), where a
// sleeping task waits, register dumps, the idle entry and the gate area.
#include "asm/thread_info.h"
#include "asm/ptrace.h"
#include "asm/traps.h"
#include "asm/pgtable.h"
#include "asm/proc-fns.h"
#include "asm/domain.h"
#include "morva/sched.h"
#include "morva/percpu.h"
#include "morva/printk.h"
#include "morva/bug.h"
#include "morva/string.h"
#include "morva/sched/task.h"
#include "morva/mm_fault.h"
#include "morva/init.h"
#include "morva/notifier.h"
#include "asm/unwind.h"

KERNEL_BEGIN

// The task each CPU runs, for the entry code to load into the thread
// register; the scheduler writes it just before __switch_to.
DEFINE_PER_CPU(struct task_struct *, __entry_task) = &init_task;

#ifndef MORVA_HOSTED
// In kernel code the user read-only thread register holds current.
struct task_struct *get_current(void)
{
	struct task_struct *t;
	asm("mrc p15, 0, %0, c13, c0, 3" : "=r"(t));
	return t;
}
#endif

struct thread_info *current_thread_info(void) { return &get_current()->thread_info; }

struct pt_regs *task_pt_regs(struct task_struct *p)
{
	return reinterpret_cast<struct pt_regs *>(static_cast<char *>(p->stack) + THREAD_START_SP) - 1;
}

// The call in progress: -1 for a frame that is not a system call.
int syscall_get_nr(struct task_struct *p, struct pt_regs *regs)
{
	return (int)p->thread_info.abi_syscall;
}

// ---------------------------------------------------------------------------
// New tasks, exec and exit.

// The user read/write thread register, which user code may change at will.
#ifdef MORVA_HOSTED
constexpr unsigned int HOSTED_TPIDRURW = 0xd02;   // opc1 0, c13, c0, opc2 2
static unsigned long read_tpidrurw(void) { return hosted_cp15_read(HOSTED_TPIDRURW); }
static void write_tpidrurw(unsigned long v) { hosted_cp15_write(HOSTED_TPIDRURW, v); }
#else
static unsigned long read_tpidrurw(void)
{
	unsigned long v;
	asm volatile("mrc p15, 0, %0, c13, c0, 2" : "=r"(v));
	return v;
}
static void write_tpidrurw(unsigned long v) { asm volatile("mcr p15, 0, %0, c13, c0, 2" : : "r"(v)); }
#endif

// The thread notifier chain: the VFP code follows copies, flushes, exits
// and (from __switch_to) switches on it.
ATOMIC_NOTIFIER_HEAD(thread_notify_head);

static void thread_notify(unsigned long event, struct thread_info *ti)
{
	atomic_notifier_call_chain(&thread_notify_head, event, ti);
}

extern "C" void ret_from_fork(void);

int copy_thread(struct task_struct *p, const struct kernel_clone_args *args)
{
	struct thread_info *ti = &p->thread_info;
	struct pt_regs *childregs = task_pt_regs(p);

	memset(&ti->cpu_context, 0, sizeof(ti->cpu_context));
	if (!args->fn) {
		// A user task resumes where its creator entered the kernel, seeing 0.
		*childregs = *task_pt_regs(current);
		childregs->ARM_r0 = 0;
		if (args->stack)
			childregs->ARM_sp = args->stack;
	} else {
		// A kernel thread: ret_from_fork calls r5(r4).
		memset(childregs, 0, sizeof(*childregs));
		childregs->ARM_cpsr = SVC_MODE;
		ti->cpu_context.r4 = (u32)(unsigned long)args->fn_data;
		ti->cpu_context.r5 = (u32)(unsigned long)args->fn;
	}
	ti->cpu_context.pc = (u32)(unsigned long)ret_from_fork;
	ti->cpu_context.sp = (u32)(unsigned long)childregs;

	if (args->flags & SET_TLS)
		ti->tp_value[0] = args->tls;
	ti->tp_value[1] = read_tpidrurw();

	thread_notify(THREAD_NOTIFY_COPY, ti);
	return 0;
}

void flush_thread(void)
{
	struct thread_info *ti = current_thread_info();
	memset(ti->used_cp, 0, sizeof(ti->used_cp));
	ti->tp_value[0] = 0;
	write_tpidrurw(0);
	thread_notify(THREAD_NOTIFY_FLUSH, ti);
}

void exit_thread(struct task_struct *tsk)
{
	thread_notify(THREAD_NOTIFY_EXIT, &tsk->thread_info);
}

// The scheduler's own functions (where every sleeping task sits); hosted
// code has no such section.
#ifdef MORVA_HOSTED
static bool in_sched_text(unsigned long pc) { return false; }
#else
extern "C" char __sched_text_start[], __sched_text_end[];

static bool in_sched_text(unsigned long pc)
{
	return pc >= (unsigned long)__sched_text_start && pc < (unsigned long)__sched_text_end;
}
#endif

unsigned long __get_wchan(struct task_struct *p)
{
	const struct cpu_context_save *c = &p->thread_info.cpu_context;
	struct stackframe frame = {c->fp, c->sp, 0, c->pc, 0};
	const unsigned long base = (unsigned long)p->stack;

	for (int count = 0; count < 17; count++) {
		if (frame.sp < base || frame.sp >= base + THREAD_SIZE)
			return 0;
		if (!in_sched_text(frame.pc))
			return frame.pc;
		if (unwind_frame(&frame) < 0)
			return 0;
	}
	return 0;
}

// ---------------------------------------------------------------------------
// Register dumps.

static const char *const processor_modes[] = {
	"USER_26", "FIQ_26", "IRQ_26", "SVC_26", "UK4_26", "UK5_26", "UK6_26", "UK7_26",
	"UK8_26", "UK9_26", "UK10_26", "UK11_26", "UK12_26", "UK13_26", "UK14_26", "UK15_26",
	"USER_32", "FIQ_32", "IRQ_32", "SVC_32", "UK4_32", "UK5_32", "MON_32", "ABT_32",
	"UK8_32", "UK9_32", "HYP_32", "UND_32", "UK12_32", "UK13_32", "UK14_32", "SYS_32",
};
static const char *const isa_modes[] = {"ARM", "Thumb", "Jazelle", "ThumbEE"};

#ifdef MORVA_HOSTED
static unsigned int read_sctlr(void) { return 0; }
static unsigned int read_ttbr0_low(void) { return 0; }
static unsigned int read_dacr(void) { return 0; }
#else
static unsigned int read_sctlr(void)
{
	unsigned int v;
	asm volatile("mrc p15, 0, %0, c1, c0, 0" : "=r"(v));
	return v;
}
static unsigned int read_ttbr0_low(void)
{
	unsigned int lo, hi;
	asm volatile("mrrc p15, 0, %0, %1, c2" : "=r"(lo), "=r"(hi));
	return lo;
}
static unsigned int read_dacr(void)
{
	unsigned int v;
	asm volatile("mrc p15, 0, %0, c3, c0, 0" : "=r"(v));
	return v;
}
#endif

void __show_regs(struct pt_regs *regs)
{
	unsigned long flags = regs->ARM_cpsr;
	char buf[5];

	show_regs_print_info(KERN_DEFAULT);
	_printk("PC is at %pS\n", (void *)instruction_pointer(regs));
	_printk("LR is at %pS\n", (void *)regs->ARM_lr);
	_printk("pc : [<%08lx>]    lr : [<%08lx>]    psr: %08lx\n", regs->ARM_pc, regs->ARM_lr, regs->ARM_cpsr);
	_printk("sp : %08lx  ip : %08lx  fp : %08lx\n", regs->ARM_sp, regs->ARM_ip, regs->ARM_fp);
	_printk("r10: %08lx  r9 : %08lx  r8 : %08lx\n", regs->ARM_r10, regs->ARM_r9, regs->ARM_r8);
	_printk("r7 : %08lx  r6 : %08lx  r5 : %08lx  r4 : %08lx\n", regs->ARM_r7, regs->ARM_r6, regs->ARM_r5,
		regs->ARM_r4);
	_printk("r3 : %08lx  r2 : %08lx  r1 : %08lx  r0 : %08lx\n", regs->ARM_r3, regs->ARM_r2, regs->ARM_r1,
		regs->ARM_r0);

	buf[0] = flags & PSR_N_BIT ? 'N' : 'n';
	buf[1] = flags & PSR_Z_BIT ? 'Z' : 'z';
	buf[2] = flags & PSR_C_BIT ? 'C' : 'c';
	buf[3] = flags & PSR_V_BIT ? 'V' : 'v';
	buf[4] = '\0';
	unsigned int isa = (flags & PSR_J_BIT ? 2 : 0) | (flags & PSR_T_BIT ? 1 : 0);
	unsigned int dacr = read_dacr();
	_printk("Flags: %s  IRQs o%s  FIQs o%s  Mode %s  ISA %s  Segment %s\n", buf,
		interrupts_enabled(regs) ? "n" : "ff", fast_interrupts_enabled(regs) ? "n" : "ff",
		processor_modes[processor_mode(regs)], isa_modes[isa], (dacr & 0xc) == 0 ? "none" : "user");
	_printk("Control: %08x%s\n", read_sctlr(), "");
	_printk("  Table: %08x  DAC: %08x\n", read_ttbr0_low(), dacr);
}

void dump_backtrace(struct pt_regs *regs, struct task_struct *tsk, const char *loglvl);

void show_regs(struct pt_regs *regs)
{
	__show_regs(regs);
	dump_backtrace(regs, nullptr, KERN_DEFAULT);
}

// ---------------------------------------------------------------------------
// Idle.

void (*arm_pm_idle)(void);

void arch_cpu_idle(void)
{
	if (arm_pm_idle)
		arm_pm_idle();
	else if (processor._do_idle)
		processor._do_idle();
}

// ---------------------------------------------------------------------------
// The gate area: the vector page, mapped into every process at the same
// address and shared by all.

static struct vm_area_struct gate_vma;

int gate_vma_init(void)
{
	gate_vma.vm_start = VECTORS_BASE;
	gate_vma.vm_end = VECTORS_BASE + PAGE_SIZE;
	gate_vma.vm_flags = VM_READ | VM_EXEC | VM_MAYREAD | VM_MAYEXEC;
	return 0;
}
arch_initcall(gate_vma_init);

struct vm_area_struct *get_gate_vma(struct mm_struct *mm) { return &gate_vma; }

int in_gate_area_no_mm(unsigned long addr) { return addr >= gate_vma.vm_start && addr < gate_vma.vm_end; }

int in_gate_area(struct mm_struct *mm, unsigned long addr) { return in_gate_area_no_mm(addr); }

const char *arch_vma_name(struct vm_area_struct *vma) { return vma == &gate_vma ? "[vectors]" : nullptr; }

KERNEL_END
