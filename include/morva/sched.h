// The task record: its scheduling state (run state, queue and CPU flags,
// priorities, class and affinity, switch counts, concurrency identifier)
// and what the diagnostics read (identity, name, address space, thread
// group); the calls into the scheduler. The process code fills in the rest.
#pragma once
#include "morva/types.h"
#include "morva/list.h"
#include "morva/rbtree.h"
#include "morva/atomic.h"
#include "morva/rculist.h"
#include "morva/init_task.h"
#include "morva/cpumask.h"
#include "morva/refcount.h"
#include "morva/spinlock_types.h"
#include "morva/mutex_types.h"
#include "morva/smp_types.h"
#include "morva/maple_tree_types.h"
#include "morva/rwsem_types.h"
#include "morva/percpu_counter.h"
#include "asm/mmu.h"
#include "asm/thread_info.h"
#include "asm/processor.h"

// Services the scheduler calls whose code is not all in the image yet (the
// timers, the scheduler clock, RCU, the process and address-space code, the
// SMP IPIs) are weak references there, resolved as that code lands; nothing
// calls them before start-up runs the scheduler. The hosted build links
// them from the board and the test fakes.
#ifdef MORVA_HOSTED
#define __sched_service
#else
#define __sched_service __weak
#endif

KERNEL_BEGIN

// Task states (values of __state).
constexpr unsigned int TASK_RUNNING = 0x0000;
constexpr unsigned int TASK_INTERRUPTIBLE = 0x0001;
constexpr unsigned int TASK_UNINTERRUPTIBLE = 0x0002;
constexpr unsigned int __TASK_STOPPED = 0x0004;
constexpr unsigned int __TASK_TRACED = 0x0008;
constexpr unsigned int TASK_PARKED = 0x0040;
constexpr unsigned int TASK_DEAD = 0x0080;
constexpr unsigned int TASK_WAKEKILL = 0x0100;
constexpr unsigned int TASK_WAKING = 0x0200;
constexpr unsigned int TASK_NOLOAD = 0x0400;
constexpr unsigned int TASK_NEW = 0x0800;
constexpr unsigned int TASK_RTLOCK_WAIT = 0x1000;
constexpr unsigned int TASK_FREEZABLE = 0x2000;
constexpr unsigned int TASK_FROZEN = 0x8000;
constexpr unsigned int TASK_NORMAL = TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE;
constexpr unsigned int TASK_KILLABLE = TASK_WAKEKILL | TASK_UNINTERRUPTIBLE;
constexpr unsigned int TASK_IDLE = TASK_NOLOAD | TASK_UNINTERRUPTIBLE;
static_assert(TASK_IDLE == 0x0402);
constexpr unsigned int TASK_STOPPED = TASK_WAKEKILL | __TASK_STOPPED;
constexpr unsigned int TASK_TRACED = __TASK_TRACED;
static_assert(TASK_STOPPED == 0x0104);
// States that a sleep in them must keep across a dequeue (stopped, traced,
// parked, dead, frozen).
constexpr unsigned int TASK_SPECIAL_STATES = __TASK_STOPPED | __TASK_TRACED | TASK_PARKED | TASK_DEAD | TASK_FROZEN;
static_assert(TASK_SPECIAL_STATES == 0x80cc);

// Wake flags.
constexpr int WF_EXEC = 0x02;
constexpr int WF_FORK = 0x04;
constexpr int WF_TTWU = 0x08;
constexpr int WF_SYNC = 0x10;
constexpr int WF_MIGRATED = 0x20;
constexpr int WF_CURRENT_CPU = 0x40;
constexpr int WF_RQ_SELECTED = 0x80;

// on_rq values.
constexpr int TASK_ON_RQ_QUEUED = 1;
constexpr int TASK_ON_RQ_MIGRATING = 2;

constexpr long MAX_SCHEDULE_TIMEOUT = 0x7fffffffL;
constexpr int MAX_RT_PRIO = 100;
constexpr int MAX_PRIO = MAX_RT_PRIO + 40;
constexpr int DEFAULT_PRIO = MAX_RT_PRIO + 20;
constexpr int MAX_DL_PRIO = 0;

// Scheduling policies (the host C library's macros, in a test that
// includes them first, have the same values).
#ifndef SCHED_FIFO
constexpr unsigned int SCHED_NORMAL = 0;
constexpr unsigned int SCHED_FIFO = 1;
constexpr unsigned int SCHED_RR = 2;
constexpr unsigned int SCHED_BATCH = 3;
constexpr unsigned int SCHED_IDLE = 5;
constexpr unsigned int SCHED_DEADLINE = 6;
#else
#ifndef SCHED_NORMAL
#define SCHED_NORMAL 0
#endif
#ifndef SCHED_DEADLINE
#define SCHED_DEADLINE 6
#endif
static_assert(SCHED_FIFO == 1 && SCHED_RR == 2 && SCHED_BATCH == 3 && SCHED_IDLE == 5);
#endif

#ifndef SIGKILL
#define SIGKILL 9
#endif
#ifndef SIGCHLD
#define SIGCHLD 17
#endif

// Process flags.
constexpr unsigned int PF_IDLE = 0x00000002;
constexpr unsigned int PF_EXITING = 0x00000004;
constexpr unsigned int PF_POSTCOREDUMP = 0x00000008;
constexpr unsigned int PF_IO_WORKER = 0x00000010;
constexpr unsigned int PF_WQ_WORKER = 0x00000020;
constexpr unsigned int PF_FORKNOEXEC = 0x00000040;
constexpr unsigned int PF_SUPERPRIV = 0x00000100;
constexpr unsigned int PF_SIGNALED = 0x00000400;
constexpr unsigned int PF_MEMALLOC = 0x00000800;
constexpr unsigned int PF_NPROC_EXCEEDED = 0x00001000;
constexpr unsigned int PF_USER_WORKER = 0x00004000;
constexpr unsigned int PF_NOFREEZE = 0x00008000;
constexpr unsigned int PF_KTHREAD = 0x00200000;
// Set by a PID namespace's reaper while it waits for the namespace's tasks:
// TIF_NOTIFY_SIGNAL does not count as a pending signal then.
constexpr unsigned int PF_NOTIFY_SIGNAL_MASKED = 0x00800000;
constexpr unsigned int PF_NO_SETAFFINITY = 0x04000000;
constexpr unsigned int PF_BLOCK_TS = 0x20000000;

// Exit states.
constexpr unsigned int EXIT_DEAD = 0x0010;
constexpr unsigned int EXIT_ZOMBIE = 0x0020;
constexpr unsigned int EXIT_TRACE = EXIT_ZOMBIE | EXIT_DEAD;

#define TASK_COMM_LEN 16

struct wake_q_node {
	struct wake_q_node *next;
};

struct pt_regs;
struct sched_class;
struct task_group;
struct cfs_rq;

// Per-CPU slot of an address space's concurrency identifiers.
struct mm_cid {
	u64 time;   // run-queue clock of the last use
	int cid;    // MM_CID_UNSET, an identifier, or one marked for lazy release
};
constexpr int MM_CID_UNSET = -1;
constexpr unsigned int MM_CID_LAZY_PUT = 1u << 31;

// Resident-page counters of an address space.
enum { MM_FILEPAGES, MM_ANONPAGES, MM_SWAPENTS, MM_SHMEMPAGES, NR_MM_COUNTERS };
struct linux_binfmt;
struct user_namespace;
struct file;

// A user address space: what the scheduler and the architecture's ASID code
// read, and the areas, their lock and the layout (morva/mm.h has the calls).
struct mm_struct {
	atomic_t mm_users;   // users of the address space (threads, pins)
	pgd_t *pgd;          // first-level translation table (pgd_alloc)
	atomic_long_t pgtables_bytes;
	mm_context_t context;
	unsigned long cpu_bitmap[1]; // CPUs that have run it (mm_cpumask)
	atomic_t mm_count;            // references, lazy ones of kernel threads included
	int membarrier_state;
	struct mm_cid pcpu_cid[NR_CPUS];
	unsigned long cid_bitmap;     // identifiers in use
	unsigned long mm_cid_next_scan;
	unsigned long flags;          // MMF_*: bits 0-1 the dump mode
	// The areas and their lock (mm/vma.cpp, mm/mmap_lock.cpp).
	struct maple_tree mm_mt;      // areas by address range, locked by mmap_lock
	struct rw_semaphore mmap_lock;
	unsigned int mm_lock_seq;     // odd while a writer holds mmap_lock
	int map_count;                // areas in mm_mt
	spinlock_t page_table_lock;   // upper table levels; serialises stack growth
	struct list_head mmlist;      // on the list of address spaces with swap entries
	// Layout (arch_pick_mmap_layout, brk, the program loader).
	unsigned long mmap_base;
	unsigned long task_size;
	unsigned long start_code, end_code, start_data, end_data;
	unsigned long start_brk, brk, start_stack;
	spinlock_t arg_lock;          // the four bounds below
	unsigned long arg_start, arg_end, env_start, env_end;
	unsigned long saved_auxv[46];
	// Page counts.
	unsigned long hiwater_rss, hiwater_vm;
	unsigned long total_vm, locked_vm, data_vm, exec_vm, stack_vm;
	atomic64_t pinned_vm;
	unsigned long def_flags;      // ORed into every new area
	struct percpu_counter rss_stat[NR_MM_COUNTERS];
	struct linux_binfmt *binfmt;
	struct task_struct *owner;
	struct user_namespace *user_ns;
	struct file *exe_file;
	struct callback_head async_put_work;
};

// The dump mode of an address space (0 off, 1 user, 2 root only) and the
// setting a credential change falls back to.
constexpr unsigned long MMF_DUMPABLE_MASK = 3;
extern int suid_dumpable;
inline void set_dumpable(struct mm_struct *mm, int value)
{
	unsigned long old = __atomic_load_n(&mm->flags, __ATOMIC_RELAXED), n;
	do
		n = (old & ~MMF_DUMPABLE_MASK) | ((unsigned long)value & MMF_DUMPABLE_MASK);
	while (!__atomic_compare_exchange_n(&mm->flags, &old, n, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED));
}
inline int get_dumpable(const struct mm_struct *mm) { return (int)(__atomic_load_n(&mm->flags, __ATOMIC_RELAXED) & MMF_DUMPABLE_MASK); }

// The kernel's own address space.
extern struct mm_struct init_mm;

struct cred;
struct signal_struct;
struct sighand_struct;
struct pid;
struct nsproxy;
struct fs_struct;
struct files_struct;
struct io_context;
struct io_uring_task;
struct seccomp_filter;
struct completion;
struct vm_struct;
struct task_delay_info;
struct audit_context;
struct robust_list_head;
struct pipe_inode_info;
struct page;
struct bio_list;
struct blk_plug;

// Signal sets as the process records hold them (bit sig - 1 per signal).
struct sigset_words {
	unsigned long sig[2];
};
typedef struct sigset_words sigset_t;

struct sigpending {
	struct list_head list;
	sigset_t signal;
};

// What restart_syscall runs for a call interrupted with -ERESTART_RESTARTBLOCK.
struct restart_block {
	unsigned long arch_data;
	long (*fn)(struct restart_block *);
	unsigned long data[6];
};

struct task_io_accounting {
	u64 rchar, wchar, syscr, syscw, read_bytes, write_bytes, cancelled_write_bytes;
};

struct posix_cputimer_base {
	u64 nextevt;       // all ones: none
	struct list_head tqhead;
};

struct seccomp {
	int mode;
	atomic_t filter_count;
	struct seccomp_filter *filter;
};

// A scheduling weight and its inverse, (2^32 - 1) / weight or 2^32 /
// weight (see __calc_delta); weight_inv 0 means not yet computed.
struct load_weight {
	unsigned long weight;
	u32 weight_inv;
};

// Load tracking: decayed sums of queued (load), waiting or running
// (runnable) and running (util) time, and the averages derived from them.
struct sched_avg {
	u64 last_update_time;   // 0 for an entity: not attached to a queue
	u64 load_sum;
	u64 runnable_sum;
	u32 util_sum;
	u32 period_fraction;    // units already in the current period
	u32 load_avg;
	u32 runnable_avg;
	u32 util_avg;
	u32 util_est;           // tasks: estimate, bit 31 = unchanged since the last update
};

// The fair class's entity of a task.
struct sched_entity {
	struct load_weight load;      // first: the class reads it by address
	struct rb_node tree_node;     // in the queue's timeline, unless current
	u64 deadline;                 // virtual; relative to vruntime while deadline_is_relative
	u64 subtree_min_vruntime;
	u64 subtree_min_slice;
	struct list_head fair_tasks_link; // on the run queue's cfs_tasks
	unsigned char on_rq;
	unsigned char sched_delayed;  // asleep, but left queued until eligible
	unsigned char deadline_is_relative;
	unsigned char slice_is_custom;
	u64 exec_start;
	u64 sum_exec_runtime;
	u64 sum_exec_at_pick;
	u64 vruntime;
	s64 lag;                      // while current: the deadline at pick (slice protection)
	u64 slice;
	u64 nr_migrations;
	int depth;
	struct sched_entity *parent;
	struct cfs_rq *cfs_rq;        // queue the entity is (to be) queued on
	struct sched_avg avg;
};

struct sched_rt_entity {
	struct list_head run_list;
	unsigned long timeout;
	unsigned int time_slice;
	unsigned short on_rq;
	unsigned short on_list;
};

struct sched_dl_entity {
	u64 dl_runtime;
	u64 dl_deadline;
	u64 dl_period;
	s64 runtime;
	u64 deadline;
	unsigned int flags;
	unsigned char dl_throttled;
	unsigned char dl_server;
	unsigned char dl_defer;
	unsigned char dl_defer_running;
};

// Time spent waiting on a run queue.
struct sched_info {
	unsigned long pcount;
	u64 run_delay;
	u64 last_arrival;
	u64 last_queued;
};


// The local kmaps a task holds: their count and entries, in push order,
// so that a context switch can take them off the CPU and back.
struct kmap_ctrl {
	int idx;
	pteval_t pteval[16];
};

struct __attribute__((__aligned__(8))) task_struct {
	struct thread_info thread_info;  // first: the task's address is its thread_info's
	void *stack;                     // base of the THREAD_SIZE kernel stack
	unsigned int __state;
	unsigned int saved_state;        // state kept while sleeping on a lock in a second state
	refcount_t usage;
	unsigned int flags;              // PF_*
	int on_cpu;                      // 1 from being picked until the switch away is complete
	struct __call_single_node wake_entry;
	int recent_used_cpu;
	int wake_cpu;
	int on_rq;                       // 0, TASK_ON_RQ_QUEUED or TASK_ON_RQ_MIGRATING
	int prio;                        // below MAX_RT_PRIO: real-time or deadline
	int static_prio;
	int normal_prio;
	unsigned int rt_priority;
	struct sched_entity se;
	struct sched_rt_entity rt;
	struct sched_dl_entity dl;
	struct sched_dl_entity *dl_server;
	const struct sched_class *sched_class;
	struct task_group *sched_task_group;
	unsigned int policy;
	int nr_cpus_allowed;
	const struct cpumask *cpus_ptr;
	struct cpumask *user_cpus_ptr;
	struct cpumask cpus_mask;
	void *migration_pending;
	unsigned short migration_disabled;
	unsigned short migration_flags;
	struct sched_info sched_info;
	// Under the run-queue lock.
	unsigned sched_reset_on_fork : 1;
	unsigned sched_contributes_to_load : 1;
	// Changed only by the task itself.
	unsigned sched_remote_wakeup : 1;
	unsigned sched_rt_mutex : 1;
	unsigned in_iowait : 1;
	unsigned long nvcsw;             // voluntary switches
	unsigned long nivcsw;            // involuntary switches
	int mm_cid;                      // concurrency identifier while running, else -1
	int last_mm_cid;
	int migrate_from_cpu;
	int mm_cid_active;
	struct callback_head cid_work;
	raw_spinlock_t pi_lock;
	struct wake_q_node wake_q;
	// Identity and exit state.
	unsigned int ptrace;             // ptrace_flags
	unsigned int exit_state;         // 0 alive, EXIT_ZOMBIE, EXIT_DEAD, EXIT_TRACE
	int exit_code;
	int exit_signal;                 // -1 for non-leader threads
	int pdeath_signal;
	unsigned long jobctl;            // job_control
	unsigned exited_dumpable : 1;
	unsigned long atomic_flags;      // bit 0 no-new-privileges
	int pid;
	int tgid;
	u32 stack_canary;
	// Process tree.
	struct task_struct *real_parent;
	struct task_struct *parent;      // tracer or real parent
	struct list_head children;
	struct list_head sibling;
	struct task_struct *group_leader;
	struct list_head ptraced;        // tracees
	struct list_head ptrace_entry;   // tracee_link
	struct pid *thread_pid;
	struct hlist_node pid_links[4];
	struct list_head thread_node;    // signal->thread_head
	struct list_head tasks;          // every process, from init_task
	// vfork and thread-id hand-off.
	struct completion *vfork_done;
	int __user *set_child_tid;
	int __user *clear_child_tid;
	// Accounting.
	u64 utime, stime, gtime;
	u64 start_time;
	u64 start_boottime;
	unsigned long min_flt, maj_flt;
	struct posix_cputimer_base posix_cputimers[3];
	unsigned long last_switch_count;
	unsigned long last_switch_time;
	struct task_io_accounting ioac;
	int nr_dirtied;
	int nr_dirtied_pause;
	unsigned long dirty_paused_when;
	u64 timer_slack_ns;
	u64 default_timer_slack_ns;
	struct task_delay_info *delays;
	// Resources.
	char comm[TASK_COMM_LEN];
	struct mm_struct *mm;            // NULL for kernel threads
	struct mm_struct *active_mm;     // the address space in use (a kernel thread borrows one)
	struct fs_struct *fs;
	struct files_struct *files;
	struct io_uring_task *io_uring;
	struct nsproxy *nsproxy;
	struct signal_struct *signal;
	struct sighand_struct *sighand;
	sigset_t blocked;
	sigset_t real_blocked;           // saved_blocked
	sigset_t saved_sigmask;          // restore_blocked
	struct sigpending pending;
	struct restart_block restart_block;
	unsigned long sas_ss_sp;         // altstack_base
	size_t sas_ss_size;
	unsigned int sas_ss_flags;
	struct callback_head *task_works;
	struct audit_context *audit_context;
	struct seccomp seccomp;
	u64 parent_exec_id;
	u64 self_exec_id;
	spinlock_t alloc_lock;           // the task lock
	struct task_struct *pi_top_task;
	void *pi_blocked_on;
	struct blk_plug *plug;
	struct io_context *io_context;
	struct robust_list_head __user *robust_list;
	struct list_head pi_state_list;
	void *pi_state_cache;
	struct mutex futex_exit_mutex;
	unsigned int futex_state;
	unsigned long rseq;
	u32 rseq_len;
	u32 rseq_sig;
	unsigned long rseq_event_mask;
	struct pipe_inode_info *splice_pipe;
	struct page *task_frag_page;
	const struct cred *ptracer_cred; // tracer_cred
	const struct cred *real_cred;    // objective credentials
	const struct cred *cred;         // subjective credentials
	void *security;                  // the security modules' blob
	struct list_head sysvshm_shm_clist;
	void *worker_private;            // the kernel-thread record of a kernel thread
	void *stop_siginfo;
	unsigned long ptrace_message;    // event_message
	// Lifetime.
	struct callback_head rcu;
	refcount_t rcu_users;
	struct vm_struct *stack_vm_area;
	refcount_t stack_refcount;
	unsigned int personality;
	struct kmap_ctrl kmap_ctrl;      // live local kmaps (mm/highmem.cpp)
	struct thread_struct thread;     // architecture state
};
static_assert(offsetof(struct task_struct, thread_info) == 0);

inline struct thread_info *task_thread_info(const struct task_struct *p)
{
	return const_cast<struct thread_info *>(&p->thread_info);
}

// Work bits change under other CPUs' feet (wake-ups, signals): atomic only.
inline void set_ti_thread_flag(struct thread_info *ti, unsigned int bit)
{
	__atomic_fetch_or(&ti->flags, 1ul << bit, __ATOMIC_RELAXED);
}
inline void clear_ti_thread_flag(struct thread_info *ti, unsigned int bit)
{
	__atomic_fetch_and(&ti->flags, ~(1ul << bit), __ATOMIC_RELAXED);
}
inline bool test_ti_thread_flag(const struct thread_info *ti, unsigned int bit)
{
	return (__atomic_load_n(&ti->flags, __ATOMIC_RELAXED) >> bit) & 1;
}

// Processes and the threads of one process (walk under RCU).
inline struct task_struct *next_task(struct task_struct *p)
{
	return container_of(rcu_dereference(p->tasks.next), struct task_struct, tasks);
}
#define for_each_process(p) for (p = &::kernel::init_task; (p = ::kernel::next_task(p)) != &::kernel::init_task;)

// Wake-ups collected under a lock and issued after its release.
struct wake_q_head {
	struct wake_q_node *first;
	struct wake_q_node **lastp;
};
#define WAKE_Q_TAIL ((struct ::kernel::wake_q_node *)0x01)
#define DEFINE_WAKE_Q(name) ::kernel::wake_q_head name = {WAKE_Q_TAIL, &name.first}

inline void wake_q_init(struct wake_q_head *head)
{
	head->first = WAKE_Q_TAIL;
	head->lastp = &head->first;
}
inline bool wake_q_empty(struct wake_q_head *head) { return head->first == WAKE_Q_TAIL; }

struct task_struct *get_current(void);

// Reschedule requests and work bits of a task.
inline void set_tsk_thread_flag(struct task_struct *p, unsigned int bit) { set_ti_thread_flag(task_thread_info(p), bit); }
inline void clear_tsk_thread_flag(struct task_struct *p, unsigned int bit)
{
	clear_ti_thread_flag(task_thread_info(p), bit);
}
inline bool test_tsk_thread_flag(const struct task_struct *p, unsigned int bit)
{
	return test_ti_thread_flag(task_thread_info(p), bit);
}
inline void set_tsk_need_resched(struct task_struct *p) { set_tsk_thread_flag(p, TIF_NEED_RESCHED); }
inline void clear_tsk_need_resched(struct task_struct *p) { clear_tsk_thread_flag(p, TIF_NEED_RESCHED); }
inline bool test_tsk_need_resched(const struct task_struct *p) { return test_tsk_thread_flag(p, TIF_NEED_RESCHED); }
inline int need_resched(void) { return test_tsk_need_resched(get_current()); }

inline unsigned int task_cpu(const struct task_struct *p) { return __atomic_load_n(&task_thread_info(p)->cpu, __ATOMIC_RELAXED); }
inline bool is_idle_task(const struct task_struct *p) { return p->flags & PF_IDLE; }
inline bool is_migration_disabled(const struct task_struct *p) { return p->migration_disabled; }

// References on the task record; the process code frees it with the last.
void __put_task_struct(struct task_struct *t) __sched_service;
inline struct task_struct *get_task_struct(struct task_struct *t)
{
	refcount_inc(&t->usage);
	return t;
}
inline void put_task_struct(struct task_struct *t)
{
	if (refcount_dec_and_test(&t->usage))
		__put_task_struct(t);
}
// The scheduler's own reference, dropped after a dead task's last switch.
void put_task_struct_rcu_user(struct task_struct *t) __sched_service;

void schedule(void);
void schedule_preempt_disabled(void);
void schedule_idle(void);
long schedule_timeout(long timeout) __sched_service;
long schedule_timeout_interruptible(long timeout);
long schedule_timeout_killable(long timeout);
long schedule_timeout_uninterruptible(long timeout);
long schedule_timeout_idle(long timeout);
void io_schedule(void);
long io_schedule_timeout(long timeout);
int io_schedule_prepare(void);
void io_schedule_finish(int token);
int __cond_resched(void);
inline int cond_resched(void) { return __cond_resched(); }
int __cond_resched_lock(spinlock_t *lock);
int __cond_resched_rwlock_read(rwlock_t *lock);
int __cond_resched_rwlock_write(rwlock_t *lock);
void schedule_tail(struct task_struct *prev);
[[noreturn]] void do_task_dead(void);
void preempt_schedule_irq(void);
int wake_up_process(struct task_struct *p);
int wake_up_state(struct task_struct *p, unsigned int state);
int try_to_wake_up(struct task_struct *p, unsigned int state, int wake_flags);
void wake_up_new_task(struct task_struct *p);
void kick_process(struct task_struct *p);
void wake_q_add(struct wake_q_head *head, struct task_struct *task);
void wake_q_add_safe(struct wake_q_head *head, struct task_struct *task);
void wake_up_q(struct wake_q_head *head);
void resched_cpu(int cpu);
void wake_up_if_idle(int cpu);
void wake_up_nohz_cpu(int cpu);
int idle_cpu(int cpu);
int available_idle_cpu(int cpu);
struct task_struct *idle_task(int cpu);
struct task_struct *curr_task(int cpu);
int task_curr(const struct task_struct *p);
bool single_task_running(void);
// Tasks that sleep waiting for I/O and were last on cpu.
unsigned int nr_iowait_cpu(int cpu);
u64 task_sched_runtime(struct task_struct *p);

// Fork, exec and start-up hooks.
struct kernel_clone_args;
int sched_fork(unsigned long clone_flags, struct task_struct *p);
void __sched_fork(unsigned long clone_flags, struct task_struct *p);
void sched_cgroup_fork(struct task_struct *p, struct kernel_clone_args *kargs);
void sched_cancel_fork(struct task_struct *p);
void sched_post_fork(struct task_struct *p);
void init_idle(struct task_struct *idle, int cpu);
void sched_init(void);
void sched_init_smp(void);
int sched_cpu_activate(unsigned int cpu);
void sched_tick(void);
[[noreturn]] void cpu_startup_entry(int state);
void set_load_weight(struct task_struct *p, bool update_load);
void sched_mm_cid_fork(struct task_struct *t);
void sched_mm_cid_exit_signals(struct task_struct *t);
void sched_mm_cid_before_execve(struct task_struct *t);
void sched_mm_cid_after_execve(struct task_struct *t);
void init_sched_mm_cid(struct task_struct *t);

// Monotonic nanoseconds (the time code's scheduler clock).
u64 sched_clock(void);
bool kthread_should_stop_or_park(void);
extern volatile unsigned long jiffies;

// From the scheduler: waits until p is off its CPU in the given state;
// returns its switch count (non-zero), or 0 when it is not in that state.
unsigned long wait_task_inactive(struct task_struct *p, unsigned int match_state);
// Sets the allowed CPUs as they are (p->pi_lock held).
void do_set_cpus_allowed(struct task_struct *p, const struct cpumask *new_mask);
// Affinity changes that move the task off a CPU it may no longer use
// (0, -EINVAL or -EBUSY), and pinning the current task to its CPU.
int set_cpus_allowed_ptr(struct task_struct *p, const struct cpumask *new_mask);
void migrate_disable(void);
void migrate_enable(void);
int dup_user_cpus_ptr(struct task_struct *dst, struct task_struct *src, int node);
void release_user_cpus_ptr(struct task_struct *p);
void force_compatible_cpus_allowed_ptr(struct task_struct *p);
void relax_compatible_cpus_allowed_ptr(struct task_struct *p);
// Calls func(p, arg) while p cannot change state.
typedef int (*task_call_f)(struct task_struct *p, void *arg);
int task_call_func(struct task_struct *p, task_call_f func, void *arg);
struct task_struct *cpu_curr_snapshot(int cpu);
// Pins p's kernel stack (false when it has none: the task is gone).
bool try_get_task_stack(struct task_struct *p);
void put_task_stack(struct task_struct *p) __sched_service;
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

// A signal is pending when TIF_SIGPENDING is set, or TIF_NOTIFY_SIGNAL
// unless the task masks it (PF_NOTIFY_SIGNAL_MASKED).
inline int signal_pending(struct task_struct *p)
{
	unsigned long ti = __atomic_load_n(&task_thread_info(p)->flags, __ATOMIC_RELAXED);
	if (ti & _TIF_SIGPENDING)
		return 1;
	return (ti & _TIF_NOTIFY_SIGNAL) && !(p->flags & PF_NOTIFY_SIGNAL_MASKED);
}
// SIGKILL in the task's own pending set.
inline int __fatal_signal_pending(struct task_struct *p)
{
	return (__atomic_load_n(&p->pending.signal.sig[0], __ATOMIC_RELAXED) >> (SIGKILL - 1)) & 1;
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

inline bool task_is_stopped(const struct task_struct *p)
{
	return __atomic_load_n(&p->__state, __ATOMIC_RELAXED) & __TASK_STOPPED;
}

// A stopped or traced sleep state, set under the wake-up lock so that a
// concurrent wake-up cannot overwrite it.
void set_special_state(unsigned int state);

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
