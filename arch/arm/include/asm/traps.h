// Traps: undefined-instruction hooks, the oops report, exceptions from
// impossible modes, the exception stacks and the ARM-private system calls.
#pragma once
#include "morva/types.h"
#include "morva/list.h"
#include "morva/percpu-defs.h"

// Signal numbers and codes the trap and fault paths send.
#ifndef SIGILL
#define SIGILL 4
#define SIGTRAP 5
#define SIGBUS 7
#define SIGSEGV 11
#endif
#ifndef SIGFPE
#define SIGFPE 8
#endif
#define ILL_ILLOPC 1
#define ILL_ILLTRP 4
#define SEGV_MAPERR 1
#define SEGV_ACCERR 2
#define BUS_ADRALN 1
#define BUS_ADRERR 2
#define FPE_FLTDIV 3
#define FPE_FLTOVF 4
#define FPE_FLTUND 5
#define FPE_FLTRES 6
#define FPE_FLTINV 7

// The poison that fills the unused vector page and the BUG trap.
#define VECTOR_POISON 0xe7fddef1u

// The user helpers at the top of the vector page (0xffff0f60 up), each at
// a fixed address user programs call.
#define KUSER_HELPERS_SIZE 0xa0
#define KUSER_HELPERS_OFFSET (0x1000 - KUSER_HELPERS_SIZE)
#define KUSER_CMPXCHG64_OFFSET 0xf60
#define KUSER_MEMORY_BARRIER_OFFSET 0xfa0
#define KUSER_CMPXCHG_OFFSET 0xfc0
#define KUSER_GET_TLS_OFFSET 0xfe0
#define KUSER_HELPER_VERSION_OFFSET 0xffc

KERNEL_BEGIN

struct pt_regs;
struct task_struct;

struct undef_hook {
	struct list_head node;
	u32 instr_mask;
	u32 instr_val;
	u32 cpsr_mask;
	u32 cpsr_val;
	int (*fn)(struct pt_regs *regs, unsigned int instr);   // 0: handled
};

void register_undef_hook(struct undef_hook *hook);
void unregister_undef_hook(struct undef_hook *hook);
void do_undefinstr(struct pt_regs *regs);

void die(const char *str, struct pt_regs *regs, int err);
void arm_notify_die(const char *str, struct pt_regs *regs, int signo, int si_code, void __user *addr,
		    unsigned long err, unsigned long trap);
[[noreturn]] void bad_mode(struct pt_regs *regs, int reason);
[[noreturn]] void handle_bad_stack(struct pt_regs *regs);
void dump_mem(const char *lvl, const char *str, unsigned long bottom, unsigned long top);
void dump_backtrace_entry(unsigned long where, unsigned long from, unsigned long frame, const char *loglvl);
void dump_backtrace(struct pt_regs *regs, struct task_struct *tsk, const char *loglvl);
void __div0(void);
[[noreturn]] void __readwrite_bug(const char *fn);
void __pmd_error(const char *file, int line, u64 pmd);
void __pgd_error(const char *file, int line, u64 pgd);
int arm_syscall(int no, struct pt_regs *regs);
void __show_regs(struct pt_regs *regs);
// Makes [start, end) of user memory coherent between the data and
// instruction caches (user access open); 0 or -EFAULT.
int arm_cache_user_range(unsigned long start, unsigned long end);

// The vector pages: early_trap_init fills them; the variant of the first
// 32 bytes follows the branch-history mitigation.
extern void *vectors_page;
void early_trap_init(void *vectors_base);
unsigned int spectre_bhb_update_vectors(unsigned int method);

// Per-CPU overflow stacks (4 KiB each), their tops.
DECLARE_PER_CPU(unsigned long, overflow_stack_ptr);
int allocate_overflow_stacks(void);

// Oops counter and state.
extern int die_owner;
extern int die_counter;
extern int panic_on_oops;

// Whether pc lies in the exception-entry code (a frame follows it).
bool in_entry_text(unsigned long addr);

// Signals and the end of a task after an oops.
int force_sig_fault(int sig, int code, void __user *addr);
int send_sig_fault(int sig, int code, void __user *addr, struct task_struct *t);
void force_sig(int sig);
[[noreturn]] void make_task_dead(int signr);
// Services of later parts of the kernel, called once they are linked in:
// the die notifier chain (notify_die), the module list (print_modules) and
// breakpoint tracing (ptrace_break).
int notify_die(int val, const char *str, struct pt_regs *regs, long err, int trap, int sig) __weak;
void print_modules(void) __weak;
void ptrace_break(struct pt_regs *regs) __weak;
#define DIE_OOPS 1
#define NOTIFY_STOP 0x8001

KERNEL_END
