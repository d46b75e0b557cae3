// The records the threads of one process share: the thread group's
// signal_struct and the signal-handler table sighand_struct.
#pragma once
#include "morva/sched.h"
#include "morva/wait.h"
#include "morva/mutex.h"
#include "morva/rwsem.h"

KERNEL_BEGIN

struct k_sigaction {
	void *handler;
	unsigned long flags;
	void *restorer;
	sigset_t mask;
};
static_assert(sizeof(struct k_sigaction) == 20);
constexpr int NR_SIGNALS = 64;

struct rlimit {
	unsigned long rlim_cur;
	unsigned long rlim_max;
};
constexpr int RLIM_NLIMITS = 16;
// (A test that includes the host's resource header first has the same
// values as macros.)
#ifndef RLIM_INFINITY
constexpr unsigned long RLIM_INFINITY = ~0ul;
#endif
#ifndef RLIMIT_CPU
constexpr int RLIMIT_CPU = 0;
#endif
#ifndef RLIMIT_DATA
constexpr int RLIMIT_DATA = 2;
constexpr int RLIMIT_STACK = 3;
constexpr int RLIMIT_MEMLOCK = 8;
constexpr int RLIMIT_AS = 9;
#endif
#ifndef RLIMIT_NPROC
constexpr int RLIMIT_NPROC = 6;
#endif
#ifndef RLIMIT_SIGPENDING
constexpr int RLIMIT_SIGPENDING = 11;
#endif

// Flags of a thread group.
constexpr unsigned int SIGNAL_STOP_STOPPED = 0x1;
constexpr unsigned int SIGNAL_STOP_CONTINUED = 0x2;
constexpr unsigned int SIGNAL_GROUP_EXIT = 0x4;
constexpr unsigned int SIGNAL_CLD_STOPPED = 0x10;   // notify_stopped: a CLD_STOPPED report is owed
constexpr unsigned int SIGNAL_CLD_CONTINUED = 0x20; // notify_continued
constexpr unsigned int SIGNAL_CLD_MASK = SIGNAL_CLD_STOPPED | SIGNAL_CLD_CONTINUED;
constexpr unsigned int SIGNAL_STOP_MASK = SIGNAL_CLD_MASK | SIGNAL_STOP_STOPPED | SIGNAL_STOP_CONTINUED;
static_assert(SIGNAL_STOP_MASK == 0x33);
constexpr unsigned int SIGNAL_UNKILLABLE = 0x40;

struct tty_struct;

// One per thread group; zeroed from "signal_cache".
struct signal_struct {
	refcount_t sigcnt;
	atomic_t live;                     // threads not yet past the exit point
	int nr_threads;
	int quick_threads;
	struct list_head thread_head;      // task_struct.thread_node
	wait_queue_head_t wait_chldexit;
	struct task_struct *curr_target;   // thread last chosen for group signals
	struct sigpending shared_pending;  // group_pending
	struct hlist_head multiprocess;    // forks in progress (fork collectors)
	int group_exit_code;
	struct task_struct *group_exec_task;
	int notify_count;
	int group_stop_count;
	unsigned int flags;                // SIGNAL_*
	void *core_state;
	unsigned int is_child_subreaper : 1;
	unsigned int has_child_subreaper : 1;
	struct pid *pids[4];               // TGID, PGID and SID used
	struct tty_struct *tty;
	u64 utime, stime, cutime, cstime, gtime, cgtime;
	unsigned long nvcsw, nivcsw, cnvcsw, cnivcsw;
	unsigned long min_flt, maj_flt, cmin_flt, cmaj_flt;
	unsigned long inblock, oublock, cinblock, coublock, maxrss, cmaxrss;
	struct task_io_accounting ioac;
	u64 sum_sched_runtime;
	struct rlimit rlim[RLIM_NLIMITS];
	void *stats;
	short oom_score_adj;
	short oom_score_adj_min;
	struct mm_struct *oom_mm;
	struct mutex cred_guard_mutex;
	struct rw_semaphore exec_update_lock;
};

// The handler table; "sighand_cache" objects are type-stable (lock-free
// lookups may meet a freed and reused one), constructed once.
struct sighand_struct {
	spinlock_t siglock;
	refcount_t count;
	wait_queue_head_t signalfd_wqh;
	struct k_sigaction action[NR_SIGNALS];
};
static_assert(sizeof(struct k_sigaction) * NR_SIGNALS == 1280);

// A fork's collector of the group signals sent while it runs.
struct multiprocess_signals {
	sigset_t signal;
	struct hlist_node node;
};

inline bool thread_group_leader(const struct task_struct *p) { return p->group_leader == p; }
// The group's only thread is its leader.
inline bool thread_group_empty(struct task_struct *p)
{
	return thread_group_leader(p) && p->signal->thread_head.next == &p->thread_node &&
	       p->thread_node.next == &p->signal->thread_head;
}

extern struct signal_struct init_signals;
extern struct sighand_struct init_sighand;

KERNEL_END

#define for_each_thread(p, t) list_for_each_entry_rcu(t, &(p)->signal->thread_head, thread_node)
