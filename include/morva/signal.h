// Signals: numbers and classes, signal sets, the in-kernel signal
// information record and its layouts, queue entries, and the calls that
// send, queue, dequeue, flush and deliver them.
#pragma once
#include "morva/types.h"
#include "morva/list.h"
#include "morva/sched.h"
#include "morva/sched/signal.h"

// Numbers, flags and codes shared with user space. The host C library, in
// a test that includes it first, has the same values as macros.
#ifndef SIGHUP
#define SIGHUP 1
#define SIGINT 2
#define SIGQUIT 3
#define SIGILL 4
#define SIGTRAP 5
#define SIGABRT 6
#define SIGBUS 7
#define SIGFPE 8
#define SIGUSR1 10
#define SIGSEGV 11
#define SIGUSR2 12
#define SIGPIPE 13
#define SIGALRM 14
#define SIGTERM 15
#define SIGCONT 18
#define SIGSTOP 19
#define SIGTSTP 20
#define SIGTTIN 21
#define SIGTTOU 22
#define SIGURG 23
#define SIGXCPU 24
#define SIGXFSZ 25
#define SIGVTALRM 26
#define SIGPROF 27
#define SIGWINCH 28
#define SIGPOLL 29
#define SIGSYS 31
#endif
#ifndef SA_NOCLDSTOP
#define SA_NOCLDSTOP 0x00000001u
#define SA_NOCLDWAIT 0x00000002u
#define SA_SIGINFO 0x00000004u
#define SA_ONSTACK 0x08000000u
#define SA_RESTART 0x10000000u
#define SA_NODEFER 0x40000000u
#define SA_RESETHAND 0x80000000u
#endif
#ifndef SIG_BLOCK
// These are plain values, not bits. SIG_BLOCK is zero, so the how argument has to be compared for
// equality, never tested with a mask.
#define SIG_BLOCK 0
#define SIG_UNBLOCK 1
#define SIG_SETMASK 2
#endif
#ifndef WNOHANG
#define WNOHANG 0x00000001
#define WUNTRACED 0x00000002
#endif
#ifndef WEXITED
// The same bit as WUNTRACED, so a request for stopped children looks alike in both sets of wait
// options.
#define WSTOPPED 0x00000002
#define WEXITED 0x00000004
#define WCONTINUED 0x00000008
#define WNOWAIT 0x01000000
#endif

KERNEL_BEGIN

constexpr int SIGRT_FIRST = 32;
// Signals run from 1 to 64, which fills the two 32-bit words of a set exactly. Those from
// SIGRT_FIRST up belong to no legacy class.
constexpr int SIGNAL_COUNT = 64;

constexpr unsigned int SA_TAG_BITS = 0x00000800;
constexpr unsigned int SA_FIXED = 0x00800000;      // forced exit: sigaction cannot change the entry
constexpr unsigned int SA_ARM_32BIT = 0x02000000;
constexpr unsigned int SA_HAS_RESTORER = 0x04000000;
// SA_FIXED is deliberately absent from the union, so masking a flags word with this value strips
// it.
constexpr unsigned int SA_UAPI_FLAGS = SA_NOCLDSTOP | SA_NOCLDWAIT | SA_SIGINFO | SA_TAG_BITS | SA_ARM_32BIT |
				       SA_HAS_RESTORER | SA_ONSTACK | SA_RESTART | SA_NODEFER | SA_RESETHAND;
// The low part is 0x1 + 0x2 + 0x4 + 0x800 = 0x807 and the top byte 0x02 + 0x04 + 0x08 + 0x10 +
// 0x40 + 0x80 = 0xde. A flag added to or dropped from the union stops the build until this number
// is changed too.
static_assert(SA_UAPI_FLAGS == 0xde000807u);

// Handler words with a meaning of their own.
inline void *const SIG_DFL_HANDLER = nullptr;
constexpr unsigned long SIG_IGN_WORD = 1;
constexpr unsigned long SIG_KTHREAD_KERNEL_WORD = 3; // a kernel thread takes only the kernel's signals

// Alternate stack flags.
constexpr int SS_ONSTACK_FLAG = 1;
constexpr int SS_DISABLE_FLAG = 2;
// This is the sign bit of the int ss_flags in user_stack_t, so a flags word that carries it is
// negative. Test it with a mask, not by comparing sizes.
constexpr unsigned int SS_AUTODISARM = 1u << 31; // SS_DISARM_ON_ENTRY
constexpr unsigned int MINSIGSTKSZ_BYTES = 2048;

// Signal information codes.
constexpr int SI_USER_CODE = 0;
// By the Linux convention a positive code marks a signal raised by the kernel, which sets this one
// apart from the zero and negative codes around it.
constexpr int SI_FROM_KERNEL = 0x80;
constexpr int SI_QUEUE_CODE = -1;
constexpr int SI_TIMER_CODE = -2;
constexpr int SI_MESGQ_CODE = -3;
constexpr int SI_ASYNCIO_CODE = -4;
constexpr int SI_IO_EVENT = -5;
constexpr int SI_THREAD_KILL = -6;
constexpr int SI_EXEC_ZAP = -7;
constexpr int SI_ASYNC_NAME = -60;
constexpr int SYS_FILTERED = 1;
constexpr int TRAP_HW_BREAKPOINT = 4;
constexpr int TRAP_PERF_EVENT = 6;
constexpr int SEGV_BOUNDS = 3;
constexpr int SEGV_PROT_KEY = 4;
constexpr int BUS_MCE_REQUIRED = 4;
constexpr int BUS_MCE_OPTIONAL = 5;
// Child-state codes.
constexpr int CLD_EXITED_CODE = 1;
constexpr int CLD_KILLED_CODE = 2;
constexpr int CLD_DUMPED_CODE = 3;
constexpr int CLD_TRAPPED_CODE = 4;
constexpr int CLD_STOPPED_CODE = 5;
constexpr int CLD_CONTINUED_CODE = 6;

// Restart codes of interrupted system calls.
constexpr int ERESTARTSYS_CODE = 512;
constexpr int ERESTARTNOINTR_CODE = 513;
// This constant already carries its minus sign. The other three restart codes are positive and
// have to be negated before they serve as an error return.
constexpr int RESTART_NO_HANDLER = -514;
constexpr int ERESTART_RESTARTBLOCK_CODE = 516;

// Special information arguments of the send calls.
struct kernel_siginfo;
inline struct kernel_siginfo *const INFO_FROM_USER = nullptr;
#define INFO_FROM_KERNEL (reinterpret_cast<struct ::kernel::kernel_siginfo *>(1))
// The two special arguments are the addresses 0 and 1, not records. Test with this before reading
// any field through info, because following either of them would touch the lowest page of memory.
inline bool info_is_special(const struct kernel_siginfo *info) { return (unsigned long)info <= 1; }

// The in-kernel signal information record (32 bytes); the user form is it
// followed by 96 zero bytes.
struct kernel_siginfo {
	int si_signo;
	int si_errno;
	int si_code;
	// All arms start at offset 12, right after the three ints, and pad fixes the size at 20 bytes,
	// giving 32 in total. This needs 4-byte pointers and longs: a member with 8-byte alignment
	// would push the union to offset 16.
	union {
		int pad[5];
		struct {
			int pid;
			u32 uid;
		} kill;
		struct {
			int tid;
			int overrun;
			void *value;
			int sys_private; // the rearm marker, never shown to user space
		} timer;
		// The pid and uid lie at offsets 12 and 16 just as in kill and chld, so the sender's
		// identity is found in the same place in all three arms. The timer arm uses these words
		// for tid and overrun instead.
		struct {
			int pid;
			u32 uid;
			void *value;
		} rt;
		struct {
			int pid;
			u32 uid;
			int status;
			int utime;
			int stime;
		} chld;
		// The address comes first for every fault. The inner union at offset 16 then holds the
		// extra detail, and only the layout chosen from the signal and code tells which member is
		// valid.
		struct {
			void __user *addr;
			union {
				int trapno;
				// The lowest meaningful bit of the address: 12, for example, says that a whole
				// 4096-byte page is affected.
				short addr_lsb;
				struct {
					// The short fills offsets 16 and 17, and two bytes of padding put lower at 20
					// and upper at 24. The pkey member has the same gap before its key, also at
					// 20.
					short lsb;
					void __user *lower;
					void __user *upper;
				} bnd;
				struct {
					short lsb;
					u32 pkey;
				} pkey;
				struct {
					// Takes one 4-byte word at offset 16, leaving type at 20 and flags at 24.
					unsigned long data;
					u32 type;
					u32 flags;
				} perf;
			};
		} fault;
		struct {
			long band;
			int fd;
		} poll;
		struct {
			void __user *call_addr;
			int syscall;
			unsigned int arch;
		} sys;
	};
};
// The offsets checked from here on are part of the format seen by user space. Reordering or
// widening a field must fail here rather than silently shift what a signal handler reads.
static_assert(sizeof(struct kernel_siginfo) == 32);
static_assert(offsetof(struct kernel_siginfo, kill.uid) == 16 && offsetof(struct kernel_siginfo, timer.sys_private) == 24);
static_assert(offsetof(struct kernel_siginfo, chld.stime) == 28 && offsetof(struct kernel_siginfo, fault.bnd.lower) == 20);
static_assert(offsetof(struct kernel_siginfo, fault.pkey.pkey) == 20 && offsetof(struct kernel_siginfo, fault.perf.flags) == 24);
static_assert(offsetof(struct kernel_siginfo, sys.arch) == 20 && offsetof(struct kernel_siginfo, poll.fd) == 16);
constexpr unsigned int SIGINFO_USER_SIZE = 128;
typedef struct kernel_siginfo kernel_siginfo_t;

// Names the union arm to use. SIL_FAULT and the layouts prefixed with it share the fault arm and
// differ in which member of its inner union counts.
enum siginfo_layout {
	SIL_KILL,
	SIL_TIMER,
	SIL_POLL,
	SIL_FAULT,
	SIL_FAULT_TRAPNO,
	SIL_FAULT_MCEERR,
	SIL_FAULT_BNDERR,
	SIL_FAULT_PKUERR,
	SIL_FAULT_PERF_EVENT,
	SIL_CHLD,
	SIL_RT,
	SIL_SYS,
};
// Both arguments are needed because codes overlap between signals: 4 is TRAP_HW_BREAKPOINT,
// SEGV_PROT_KEY, BUS_MCE_REQUIRED or CLD_TRAPPED_CODE, depending on the signal it comes with.
enum siginfo_layout siginfo_layout(unsigned int sig, int si_code);
bool known_siginfo_layout(unsigned int sig, int si_code);

// Signal sets: bit (n - 1) % 32 of word (n - 1) / 32.
inline void sigemptyset(sigset_t *s) { s->sig[0] = s->sig[1] = 0; }
inline void sigfillset(sigset_t *s) { s->sig[0] = s->sig[1] = ~0ul; }
// Signal 32 is bit 31 of word 0 and signal 33 is bit 0 of word 1. The number must be 1 to 64: 0
// would shift by -1, which is undefined, and 65 would write past the second word. The update is a
// plain read and write, so a set shared between contexts needs a lock around it.
inline void sigaddset(sigset_t *s, int sig) { s->sig[(sig - 1) / 32] |= 1ul << ((sig - 1) % 32); }
inline void sigdelset(sigset_t *s, int sig) { s->sig[(sig - 1) / 32] &= ~(1ul << ((sig - 1) % 32)); }
inline bool sigismember(const sigset_t *s, int sig) { return (s->sig[(sig - 1) / 32] >> ((sig - 1) % 32)) & 1; }
inline bool sigisemptyset(const sigset_t *s) { return !(s->sig[0] | s->sig[1]); }
inline bool sigequalsets(const sigset_t *a, const sigset_t *b) { return a->sig[0] == b->sig[0] && a->sig[1] == b->sig[1]; }
inline void sigorsets(sigset_t *r, const sigset_t *a, const sigset_t *b)
{
	// Each result word depends only on the same word of the inputs, so r may be the same set as a
	// or b. This holds for sigandsets and sigandnsets too.
	r->sig[0] = a->sig[0] | b->sig[0];
	r->sig[1] = a->sig[1] | b->sig[1];
}
inline void sigandsets(sigset_t *r, const sigset_t *a, const sigset_t *b)
{
	r->sig[0] = a->sig[0] & b->sig[0];
	r->sig[1] = a->sig[1] & b->sig[1];
}
inline void sigandnsets(sigset_t *r, const sigset_t *a, const sigset_t *b)
{
	// Leaves the signals in a that are not in b. The order matters: swapping the inputs gives the
	// opposite difference.
	r->sig[0] = a->sig[0] & ~b->sig[0];
	r->sig[1] = a->sig[1] & ~b->sig[1];
}
inline void signotset(sigset_t *s) { s->sig[0] = ~s->sig[0], s->sig[1] = ~s->sig[1]; }
// The mask covers signals 1 to 32 only; word 1 is left alone, so pending or blocked signals from
// 33 up survive.
inline void sigdelsetmask(sigset_t *s, unsigned long mask) { s->sig[0] &= ~mask; }
// Unlike sigdelsetmask this replaces the whole set, clearing signals 33 to 64 as well.
inline void siginitset(sigset_t *s, unsigned long mask) { s->sig[0] = mask, s->sig[1] = 0; }
// Valid for 1 to 32 only, as an unsigned long has 32 bits here; a larger number would shift too
// far. SIGKILL, number 9, gives 0x100.
constexpr unsigned long sig_bit(int sig) { return 1ul << (sig - 1); }

// Classes of the legacy signals (masks over word 0).
constexpr unsigned long SIG_KERNEL_STOP_MASK = sig_bit(SIGSTOP) | sig_bit(SIGTSTP) | sig_bit(SIGTTIN) | sig_bit(SIGTTOU);
// In numbers: SIGCHLD 0x10000, SIGCONT 0x20000, SIGURG 0x400000 and SIGWINCH 0x8000000, together
// 0x08430000. SIGCONT is here for its default action once delivered; resuming a stopped process is
// a separate effect.
constexpr unsigned long SIG_KERNEL_IGNORE_MASK = sig_bit(SIGCHLD) | sig_bit(SIGCONT) | sig_bit(SIGURG) | sig_bit(SIGWINCH);
constexpr unsigned long SIG_KERNEL_COREDUMP_MASK = sig_bit(SIGQUIT) | sig_bit(SIGILL) | sig_bit(SIGTRAP) |
	sig_bit(SIGABRT) | sig_bit(SIGBUS) | sig_bit(SIGFPE) | sig_bit(SIGSEGV) | sig_bit(SIGXCPU) | sig_bit(SIGXFSZ) |
	sig_bit(SIGSYS);
// The two signals that POSIX lets no process catch, block or ignore. SIGSTOP is also in the stop
// mask, so the classes are not exclusive.
constexpr unsigned long SIG_KERNEL_ONLY_MASK = sig_bit(SIGKILL) | sig_bit(SIGSTOP);
// Signals that normally result from what the task itself is executing, such as a bad access or a
// refused system call. All six are in the core dump mask as well.
constexpr unsigned long SYNCHRONOUS_MASK = sig_bit(SIGSEGV) | sig_bit(SIGBUS) | sig_bit(SIGILL) | sig_bit(SIGTRAP) |
	sig_bit(SIGFPE) | sig_bit(SIGSYS);
static_assert(SIG_KERNEL_STOP_MASK == 0x003c0000 && SIG_KERNEL_IGNORE_MASK == 0x08430000);
static_assert(SIG_KERNEL_COREDUMP_MASK == 0x418004fc && SIG_KERNEL_ONLY_MASK == 0x00040100);
static_assert(SYNCHRONOUS_MASK == 0x400004d8);

// The range check must come first: it keeps sig_bit from shifting by 32 or more, and it puts
// real-time signals in no class at all. Signal 0 passes the check but has no bit, so callers must
// not pass it.
inline bool sig_in_class(int sig, unsigned long mask) { return sig < SIGRT_FIRST && (sig_bit(sig) & mask); }
inline bool sig_kernel_stop(int sig) { return sig_in_class(sig, SIG_KERNEL_STOP_MASK); }
inline bool sig_kernel_ignore(int sig) { return sig_in_class(sig, SIG_KERNEL_IGNORE_MASK); }
inline bool sig_kernel_coredump(int sig) { return sig_in_class(sig, SIG_KERNEL_COREDUMP_MASK); }
inline bool sig_kernel_only(int sig) { return sig_in_class(sig, SIG_KERNEL_ONLY_MASK); }
// Fatal by default: neither a stop signal nor ignored by default.
inline bool sig_fatal_class(int sig) { return !sig_in_class(sig, SIG_KERNEL_STOP_MASK | SIG_KERNEL_IGNORE_MASK); }
// SIGTERM, number 15, has bit 0x4000, which is outside this mask, so sig_fatal_class is true for
// it. It is true for real-time signals as well, because sig_in_class answers false for them and
// the result is negated. Signals that dump core also count as fatal.
static_assert((SIG_KERNEL_STOP_MASK | SIG_KERNEL_IGNORE_MASK) == 0x087f0000);
// Signals below 32 may merge while one is already pending, the traditional behaviour; real-time
// signals are meant to be queued once for each send.
inline bool legacy_queue_sig(int sig) { return sig < SIGRT_FIRST; }

// One queued signal.
constexpr u32 SIGQUEUE_PREALLOC = 1;
struct ucounts;
struct sigqueue {
	struct list_head list;
	u32 flags;
	// Held by value, so the entry does not depend on the sender's record staying alive while the
	// signal waits.
	kernel_siginfo_t info;
	struct ucounts *ucounts;
};

// Pid types of the send calls (beyond the thread, group, process group and
// session): a kill of every process.
constexpr int PIDTYPE_MAX_TYPE = 4;

// Job-control bits of task_struct.jobctl.
constexpr unsigned long JOBCTL_STOP_SIGMASK = 0xffff;
// The flags start at bit 16 because the low half of the word holds a signal number, read through
// JOBCTL_STOP_SIGMASK. Clearing a flag must leave that half intact.
constexpr unsigned long JOBCTL_STOP_DEQUEUED = 1ul << 16;
constexpr unsigned long JOBCTL_STOP_PENDING = 1ul << 17;
constexpr unsigned long JOBCTL_STOP_CONSUME = 1ul << 18;
constexpr unsigned long JOBCTL_TRAP_STOP = 1ul << 19;
constexpr unsigned long JOBCTL_TRAP_NOTIFY = 1ul << 20;
constexpr unsigned long JOBCTL_TRAPPING = 1ul << 21;
constexpr unsigned long JOBCTL_LISTENING = 1ul << 22;
constexpr unsigned long JOBCTL_TRAP_FREEZE = 1ul << 23;
constexpr unsigned long JOBCTL_PTRACE_FROZEN = 1ul << 24;
constexpr unsigned long JOBCTL_STOPPED = 1ul << 26;
constexpr unsigned long JOBCTL_TRACED = 1ul << 27;
// The position of JOBCTL_TRAPPING as a bit number, for calls that take an index instead of a mask.
// It has to change together with that flag.
constexpr unsigned int JOBCTL_TRAPPING_BIT = 21;
constexpr unsigned long JOBCTL_TRAP_MASK = JOBCTL_TRAP_STOP | JOBCTL_TRAP_NOTIFY;
// Work the task still has to act on: 0x20000 for the stop plus 0x80000 and 0x100000 for the two
// traps makes 0x1a0000. JOBCTL_TRAP_FREEZE is not part of it, so code that tests this mask does
// not see a freeze request.
constexpr unsigned long JOBCTL_PENDING_MASK = JOBCTL_STOP_PENDING | JOBCTL_TRAP_MASK;
static_assert(JOBCTL_PENDING_MASK == 0x1a0000);

constexpr unsigned int PT_PTRACED = 0x1;
constexpr unsigned int PT_SEIZED = 0x10000;
constexpr int PTRACE_EVENT_STOP = 128;

// What get_signal hands the frame builder.
struct ksignal {
	// A copy of the action, not a pointer into the handler table, so a later change to the table
	// cannot alter the delivery already under way.
	struct k_sigaction ka;
	kernel_siginfo_t info;
	int sig;
};
typedef struct ksignal delivered_signal;

extern int print_fatal_signals;
struct pid;
struct pt_regs;
struct sighand_struct;
struct sigpending;
struct cred;
struct timespec64;

// Generation.
bool prepare_signal(int sig, struct task_struct *p, bool force);
int __send_signal_locked(int sig, struct kernel_siginfo *info, struct task_struct *t, int type, bool force);
int send_signal_locked(int sig, struct kernel_siginfo *info, struct task_struct *p, int type);
void complete_signal(int sig, struct task_struct *p, int type);
int do_send_sig_info(int sig, struct kernel_siginfo *info, struct task_struct *p, int type);
int group_send_sig_info(int sig, struct kernel_siginfo *info, struct task_struct *p, int type);
int check_kill_permission(int sig, struct kernel_siginfo *info, struct task_struct *t);
int send_sig_info(int sig, struct kernel_siginfo *info, struct task_struct *p);
int send_sig(int sig, struct task_struct *p, int priv);
int kill_pid_info_type(int sig, struct kernel_siginfo *info, struct pid *pid, int type);
int kill_pid_info(int sig, struct kernel_siginfo *info, struct pid *pid);
int kill_pid(struct pid *pid, int sig, int priv);
int __kill_pgrp_info(int sig, struct kernel_siginfo *info, struct pid *pgrp);
int kill_pgrp(struct pid *pid, int sig, int priv);
int zap_other_threads(struct task_struct *p);
// Pairs with unlock_task_sighand: the flags word filled in here has to be handed back unchanged to
// that call.
struct sighand_struct *__lock_task_sighand(struct task_struct *task, unsigned long *flags);
void unlock_task_sighand(struct task_struct *task, unsigned long *flags);
void signal_wake_up_state(struct task_struct *t, unsigned int state);
void wake_for_signal(struct task_struct *t, bool fatal);
bool recalc_sigpending_tsk(struct task_struct *t);
void recalc_sigpending(void);
void calculate_sigpending(void);
bool unhandled_signal(struct task_struct *tsk, int sig);

// Queue entries, dequeue and flush.
struct sigqueue *__sigqueue_alloc(int sig, struct task_struct *t, gfp_t gfp, bool override_rlimit, u32 flags);
void __sigqueue_free(struct sigqueue *q);
struct sigqueue *sigqueue_alloc(void);
void sigqueue_free(struct sigqueue *q);
int send_sigqueue(struct sigqueue *q, struct pid *pid, int type);
int next_signal(struct sigpending *pending, sigset_t *mask);
int dequeue_signal(sigset_t *mask, kernel_siginfo_t *info, int *type);
void flush_sigqueue(struct sigpending *queue);
void flush_signals(struct task_struct *t);
void flush_sigqueue_mask(sigset_t *mask, struct sigpending *s);
void flush_itimer_signals(void);
void ignore_signals(struct task_struct *t);
void flush_signal_handlers(struct task_struct *t, int force_default);

// Forced signals.
int force_sig_info_to_task(struct kernel_siginfo *info, struct task_struct *t, int mode);
// Takes no separate number, so si_signo in the record has to be set before the call. Without a
// task argument it acts on the running task; force_sig_info_to_task is the form that names a
// target.
int force_sig_info(struct kernel_siginfo *info);
void force_sig(int sig);
void force_fatal_sig(int sig);
void force_exit_sig(int sig);
void force_sigsegv(int sig);
int force_sig_fault(int sig, int code, void __user *addr);
int force_sig_fault_to_task(int sig, int code, void __user *addr, struct task_struct *t);
int force_sig_fault_trapno(int sig, int code, void __user *addr, int trapno);
int force_sig_mceerr(int code, void __user *addr, short lsb);
int force_sig_bnderr(void __user *addr, void __user *lower, void __user *upper);
int force_sig_pkuerr(void __user *addr, u32 pkey);
int force_sig_ptrace_errno_trap(int errno_, void __user *addr);
int force_sig_seccomp(int syscall, int reason, bool force_coredump);
int send_sig_fault(int sig, int code, void __user *addr, struct task_struct *t);
int send_sig_fault_trapno(int sig, int code, void __user *addr, int trapno, struct task_struct *t);
int send_sig_mceerr(int code, void __user *addr, short lsb, struct task_struct *t);
int send_sig_perf(void __user *addr, u32 type, u64 sig_data);
void signals_init(void);

// Delivery, stops and notification.
bool get_signal(struct ksignal *ksig);
void signal_setup_done(int failed, struct ksignal *ksig, int stepping);
bool do_signal_stop(int signr);
int ptrace_notify(int exit_code, unsigned long message);
bool do_notify_parent(struct task_struct *tsk, int sig);
void do_notify_parent_cldstop(struct task_struct *tsk, bool for_ptracer, int why);
void do_notify_pidfd(struct task_struct *task);
void exit_signals(struct task_struct *tsk);
bool task_set_jobctl_pending(struct task_struct *task, unsigned long mask);
void task_clear_jobctl_pending(struct task_struct *task, unsigned long mask);
void task_clear_jobctl_trapping(struct task_struct *task);
void task_join_group_stop(struct task_struct *task);
bool task_participate_group_stop(struct task_struct *task);
void __set_task_blocked(struct task_struct *tsk, const sigset_t *newset);
void __set_current_blocked(const sigset_t *newset);
void set_current_blocked(sigset_t *newset);
void retarget_shared_pending(struct task_struct *tsk, sigset_t *which);

// The alternate signal stack (user stack_t: base, flags, size).
struct user_stack_t {
	void __user *ss_sp;
	int ss_flags;
	u32 ss_size;
};
// Three 4-byte words with no padding. User programs pass this struct directly, so its size and
// order are fixed.
static_assert(sizeof(struct user_stack_t) == 12);
// Both records are in kernel memory here, while restore_altstack and __save_altstack take user
// pointers. A caller holding a user stack_t has to copy it in first.
int do_sigaltstack(const struct user_stack_t *ss, struct user_stack_t *oss, unsigned long sp);
int restore_altstack(const struct user_stack_t __user *uss);
int __save_altstack(struct user_stack_t __user *uss, unsigned long sp);
bool on_sig_stack(unsigned long sp);
int sas_ss_flags(unsigned long sp);

// The system calls' kernel side.
int do_sigaction(int sig, struct k_sigaction *act, struct k_sigaction *oact);
void kernel_sigaction(int sig, void *handler);
int sigprocmask(int how, sigset_t *set, sigset_t *oldset);
int set_user_sigmask(const sigset_t __user *umask, size_t sigsetsize);
void do_sigpending(sigset_t *set);
long sigsuspend(sigset_t *set);
int do_send_specific(pid_t tgid, pid_t pid, int sig, struct kernel_siginfo *info);
// The target must have room for SIGINFO_USER_SIZE bytes, not just the 32 of the kernel record.
int copy_siginfo_to_user(void __user *to, const kernel_siginfo_t *from);
int copy_siginfo_from_user(kernel_siginfo_t *to, const void __user *from);
int do_sigtimedwait(const sigset_t *which, kernel_siginfo_t *info, const struct timespec64 *ts);
struct restart_block;
long do_no_restart_syscall(struct restart_block *parm);

// Exit and wait. Wait options beyond the user ones: only the caller's own
// children, all children whatever their exit signal, only those whose exit
// signal is not SIGCHLD.
constexpr int WAIT_NOTHREAD = 0x20000000;
constexpr int WAIT_ALL = 0x40000000;
// The cast is needed because the literal is unsigned and does not fit an int. The result is the
// sign bit, so an options word that includes it is negative and must be tested with a mask.
constexpr int WAIT_CLONE = (int)0x80000000;
// The compiler drops whatever follows a call to this or to make_task_dead, so no path in either
// may return, and callers must finish their cleanup beforehand.
[[noreturn]] void do_group_exit(int exit_code);
[[noreturn]] void make_task_dead(int signr);
void release_task(struct task_struct *p);
bool is_current_pgrp_orphaned(void);
void __wake_up_parent(struct task_struct *p, struct task_struct *parent);
long kernel_wait4(pid_t upid, int __user *stat_addr, int options, void *ru);
// Here stat is a kernel pointer, while kernel_wait4 takes a user address for it; the two are not
// interchangeable.
int kernel_wait(pid_t pid, int *stat);
// What waitid reports: the child's id and user id as the waiter sees them,
// the status and the cause (CLD_*).
struct wait_report {
	pid_t pid;
	u32 uid;
	int status;
	int cause;
};
// The result goes to a report in kernel memory, so the user's siginfo has to be filled from it
// separately.
long kernel_waitid(int which, pid_t upid, struct wait_report *info, int options, void *ru);
extern unsigned int oops_limit;
unsigned int oops_count(void);

// System calls.
long sys_exit(int error_code);
long sys_exit_group(int error_code);
long sys_wait4(pid_t upid, int __user *stat_addr, int options, void __user *ru);
long sys_waitid(int which, pid_t upid, void __user *infop, int options, void __user *ru);
long sys_kill(pid_t pid, int sig);
long sys_tkill(pid_t pid, int sig);
long sys_tgkill(pid_t tgid, pid_t pid, int sig);
long sys_rt_sigqueueinfo(pid_t pid, int sig, void __user *uinfo);
long sys_rt_tgsigqueueinfo(pid_t tgid, pid_t pid, int sig, void __user *uinfo);
long sys_rt_sigaction(int sig, const void __user *act, void __user *oact, size_t sigsetsize);
long sys_sigaction(int sig, const void __user *act, void __user *oact);
long sys_rt_sigprocmask(int how, const sigset_t __user *nset, sigset_t __user *oset, size_t sigsetsize);
// The older form passes one word instead of a sigset_t with its size, so it can name only signals
// 1 to 32. The same limit applies to sys_sigpending and to the mask of sys_sigsuspend.
long sys_sigprocmask(int how, const unsigned long __user *nset, unsigned long __user *oset);
long sys_rt_sigpending(sigset_t __user *uset, size_t sigsetsize);
long sys_sigpending(unsigned long __user *uset);
long sys_rt_sigtimedwait(const sigset_t __user *uthese, void __user *uinfo, const void __user *uts, size_t sigsetsize);
long sys_rt_sigtimedwait_time32(const sigset_t __user *uthese, void __user *uinfo, const void __user *uts,
				size_t sigsetsize);
long sys_rt_sigsuspend(const sigset_t __user *unewset, size_t sigsetsize);
// The mask is the third argument of the call, so the two unused ones must stay to keep it in its
// place.
long sys_sigsuspend(int unused1, int unused2, unsigned long mask);
long sys_pause(void);
long sys_restart_syscall(void);
long sys_sigaltstack(const struct user_stack_t __user *uss, struct user_stack_t __user *uoss);

KERNEL_END
