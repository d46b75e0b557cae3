// Tasks as the locking and waiting primitives see them: the run state, the
// on-CPU flag optimistic spinners watch, and the calls into the scheduler;
// and as the diagnostics see them: identity, name, address space, thread
// group and the saved user registers. The scheduler and the process code
// fill in the rest of the task record.
#pragma once
#include "morva/types.h"
#include "morva/list.h"
#include "morva/atomic.h"
#include "morva/rculist.h"
#include "morva/init_task.h"
#include "asm/mmu.h"
#include "asm/thread_info.h"
#include "asm/processor.h"

KERNEL_BEGIN

// Task states (the mask a wake-up may end).
constexpr unsigned int TASK_RUNNING = 0x0000;
constexpr unsigned int TASK_INTERRUPTIBLE = 0x0001;
constexpr unsigned int TASK_UNINTERRUPTIBLE = 0x0002;
constexpr unsigned int TASK_WAKEKILL = 0x0100;
constexpr unsigned int TASK_NORMAL = TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE;
constexpr unsigned int TASK_KILLABLE = TASK_WAKEKILL | TASK_UNINTERRUPTIBLE;
constexpr unsigned int TASK_IDLE = 0x0402;

// Wake-up hints.
constexpr unsigned int WF_SYNC = 0x10;
constexpr unsigned int WF_CURRENT_CPU = 0x40;

constexpr long MAX_SCHEDULE_TIMEOUT = 0x7fffffffL;
constexpr int MAX_RT_PRIO = 100;

#ifndef SIGKILL
#define SIGKILL 9
#endif

// Task flags.
constexpr unsigned int PF_KTHREAD = 0x00200000;

#define TASK_COMM_LEN 16

struct wake_q_node {
	struct wake_q_node *next;
};

struct pt_regs;

// What the diagnostics and the architecture's page-table and ASID code read
// of an address space and of credentials, until the memory and credential
// code bring their full records.
struct mm_struct {
	atomic_t mm_users;   // users of the address space (threads, pins)
	pgd_t *pgd;          // first-level translation table (pgd_alloc)
	atomic_long_t pgtables_bytes;
	mm_context_t context;
	unsigned long cpu_bitmap[1]; // CPUs that have run it (mm_cpumask)
};

// The kernel's own address space.
extern struct mm_struct init_mm;

struct cred {
	unsigned int uid;
	unsigned int euid;
};

// The thread group: its live-thread count and the list of its threads.
struct signal_struct {
	atomic_t live;
	struct list_head thread_head;   // task_struct.thread_node
};

struct __attribute__((__aligned__(8))) task_struct {
	struct thread_info thread_info; // first: the task's address is its thread_info's
	void *stack;                    // base of the THREAD_SIZE kernel stack
	unsigned int __state;
	int on_cpu;    // 1 while the task runs on a CPU
	int prio;      // below MAX_RT_PRIO: real-time or deadline
	unsigned long pending_signals; // bit (sig - 1) per pending signal
	struct wake_q_node wake_q;
	unsigned int flags;            // PF_*
	int pid;
	char comm[TASK_COMM_LEN];
	struct mm_struct *mm;          // NULL for kernel threads
	struct mm_struct *active_mm;   // the address space in use (a kernel thread borrows one)
	const struct cred *real_cred;
	struct task_struct *group_leader;
	struct signal_struct *signal;
	struct list_head tasks;        // every process, from init_task
	struct list_head thread_node;  // signal->thread_head
	unsigned int personality;
	struct thread_struct thread;   // architecture state
};
static_assert(offsetof(struct task_struct, thread_info) == 0);

// Processes and the threads of one process (walk under RCU).
inline struct task_struct *next_task(struct task_struct *p)
{
	return container_of(rcu_dereference(p->tasks.next), struct task_struct, tasks);
}
#define for_each_process(p) for (p = &::kernel::init_task; (p = ::kernel::next_task(p)) != &::kernel::init_task;)
#define for_each_thread(p, t) list_for_each_entry_rcu(t, &(p)->signal->thread_head, thread_node)

// Wake-ups collected under a lock and issued after its release.
struct wake_q_head {
	struct wake_q_node *first;
	struct wake_q_node **lastp;
};
#define WAKE_Q_TAIL ((struct wake_q_node *)0x01)
#define DEFINE_WAKE_Q(name) ::kernel::wake_q_head name = {WAKE_Q_TAIL, &name.first}

inline void wake_q_init(struct wake_q_head *head)
{
	head->first = WAKE_Q_TAIL;
	head->lastp = &head->first;
}
inline bool wake_q_empty(struct wake_q_head *head) { return head->first == WAKE_Q_TAIL; }

struct task_struct *get_current(void);

void schedule(void);
void schedule_preempt_disabled(void);
long schedule_timeout(long timeout);
long io_schedule_timeout(long timeout);
int io_schedule_prepare(void);
void io_schedule_finish(int token);
int __cond_resched(void);
int wake_up_process(struct task_struct *p);
int wake_up_state(struct task_struct *p, unsigned int state);
int try_to_wake_up(struct task_struct *p, unsigned int state, int wake_flags);
void wake_q_add(struct wake_q_head *head, struct task_struct *task);
void wake_q_add_safe(struct wake_q_head *head, struct task_struct *task);
void wake_up_q(struct wake_q_head *head);
int need_resched(void);
// Monotonic nanoseconds for bounding spins.
u64 sched_clock(void);
bool kthread_should_stop_or_park(void);
extern volatile unsigned long jiffies;

// From the scheduler: waits until p is off its CPU in the given state;
// returns its switch count (non-zero), or 0 when it is not in that state.
unsigned long wait_task_inactive(struct task_struct *p, unsigned int match_state);
// Pins p's kernel stack (false when it has none: the task is gone).
bool try_get_task_stack(struct task_struct *p);
void put_task_stack(struct task_struct *p);
// From the architecture: the user registers saved at the top of p's kernel
// stack, and the number of the system call p is in (-1 outside one).
struct pt_regs *task_pt_regs(struct task_struct *p);
int syscall_get_nr(struct task_struct *p, struct pt_regs *regs);

// The system call a task is in, as seccomp sees it (nr -1: none).
struct seccomp_data {
	int nr;
	u32 arch;
	u64 instruction_pointer;
	u64 args[6];
};
static_assert(sizeof(struct seccomp_data) == 64);

struct syscall_info {
	u64 sp;
	struct seccomp_data data;
};
static_assert(sizeof(struct syscall_info) == 72);

// 0 with info filled, or -EAGAIN when the task ran or is not blocked.
int task_current_syscall(struct task_struct *target, struct syscall_info *info);

// True when the calling thread is the only user of its address space.
bool current_is_single_threaded(void);

inline int rt_task(const struct task_struct *p) { return p->prio < MAX_RT_PRIO; }
inline int task_is_realtime(const struct task_struct *p) { return p->prio < MAX_RT_PRIO; }

inline int signal_pending(struct task_struct *p)
{
	return __atomic_load_n(&p->pending_signals, __ATOMIC_RELAXED) != 0;
}
inline int __fatal_signal_pending(struct task_struct *p)
{
	return (__atomic_load_n(&p->pending_signals, __ATOMIC_RELAXED) >> (SIGKILL - 1)) & 1;
}
inline int fatal_signal_pending(struct task_struct *p)
{
	return signal_pending(p) && __fatal_signal_pending(p);
}

// A signal is pending for a sleep state when the state lets one end it.
inline int signal_pending_state(unsigned int state, struct task_struct *p)
{
	if (!(state & (TASK_INTERRUPTIBLE | TASK_WAKEKILL)))
		return 0;
	if (!signal_pending(p))
		return 0;
	return (state & TASK_INTERRUPTIBLE) || __fatal_signal_pending(p);
}

inline void __set_current_state(unsigned int state)
{
	__atomic_store_n(&get_current()->__state, state, __ATOMIC_RELAXED);
}
inline void set_current_state(unsigned int state)
{
	__atomic_store_n(&get_current()->__state, state, __ATOMIC_RELAXED);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
}

KERNEL_END

#ifdef __KERNEL__
#define current (::kernel::get_current())
#endif
