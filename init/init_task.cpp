// The boot task (PID 0) and its stack (the stack __mmap_switched runs
// start_kernel on), with its group record, handler table and credentials.
#include "morva/init_task.h"
#include "morva/sched.h"
#include "morva/sched/signal.h"
#include "morva/cred.h"
#include "morva/nsproxy.h"
#include "morva/pid.h"

// Lays out the boot task as static records that point at one another, so the task exists before
// any code has created one. The task refers to its stack, signal record, handler table and
// credentials, and the signal record refers back to the task through its thread list. List heads
// initialised with their own address are empty, while thread_head and thread_node name each other
// and so form a group of exactly one thread. The one step left for run time is
// set_task_stack_end_magic, which start_kernel calls first.
KERNEL_BEGIN

union thread_union init_thread_union __section(".data..init_task") __aligned(THREAD_SIZE);

// Every limit unlimited except the ones a boot task must not exceed; fork_init
// sets the process and pending-signal counts from the thread limit.
#define INIT_RLIMITS                                                                                      \
	{                                                                                                 \
		{RLIM_INFINITY, RLIM_INFINITY}, {RLIM_INFINITY, RLIM_INFINITY},                               \
		    {RLIM_INFINITY, RLIM_INFINITY}, {8 * 1024 * 1024, RLIM_INFINITY}, {0, RLIM_INFINITY},     \
		    {RLIM_INFINITY, RLIM_INFINITY}, {0, 0}, {1024, 4096}, {8 * 1024 * 1024, 8 * 1024 * 1024}, \
		    {RLIM_INFINITY, RLIM_INFINITY}, {RLIM_INFINITY, RLIM_INFINITY}, {0, 0},                   \
		    {819200, 819200}, {0, 0}, {0, 0}, {RLIM_INFINITY, RLIM_INFINITY},                         \
	}

// The counts describe a group with one live thread and have to agree with the thread list, which
// holds only init_task. All four pid slots name init_struct_pid, so the boot task is its own
// thread group, process group and session. In the limits, each pair is the soft value, then the
// hard one: {1024, 4096} allows 1024 and lets the soft value be raised to 4096.
struct signal_struct init_signals = {
	.sigcnt = REFCOUNT_INIT(1),
	.live = ATOMIC_INIT(1),
	.nr_threads = 1,
	.quick_threads = 1,
	.thread_head = LIST_HEAD_INIT(init_task.thread_node),
	.wait_chldexit = __WAIT_QUEUE_HEAD_INITIALIZER(init_signals.wait_chldexit),
	.shared_pending = {LIST_HEAD_INIT(init_signals.shared_pending.list), {{0, 0}}},
	.multiprocess = {nullptr},
	.pids = {&init_struct_pid, &init_struct_pid, &init_struct_pid, &init_struct_pid},
	.rlim = INIT_RLIMITS,
	.cred_guard_mutex = __MUTEX_INITIALIZER(init_signals.cred_guard_mutex),
	.exec_update_lock = __RWSEM_INITIALIZER(init_signals.exec_update_lock),
};

// The single reference is the one init_task holds through its sighand pointer. The empty action
// initialiser zeroes every entry, which gives each signal its default handling.
struct sighand_struct init_sighand = {
	.siglock = __SPIN_LOCK_UNLOCKED(init_sighand.siglock),
	.count = REFCOUNT_INIT(1),
	.signalfd_wqh = __WAIT_QUEUE_HEAD_INITIALIZER(init_sighand.signalfd_wqh),
	.action = {},
};

// PID 0, a kernel thread: the head of the process list and the only thread
// of its group.
struct task_struct init_task = {
	.stack = &init_thread_union,
	.__state = TASK_RUNNING,
	.usage = REFCOUNT_INIT(2),
	.flags = PF_KTHREAD,
	.on_cpu = 1,
	.prio = 120,
	.static_prio = 120,
	.normal_prio = 120,
	.se = {.load = {1024, 4194304}, .fair_tasks_link = LIST_HEAD_INIT(init_task.se.fair_tasks_link)},
	.rt = {.run_list = LIST_HEAD_INIT(init_task.rt.run_list), .time_slice = 10},
	.policy = SCHED_NORMAL,
	.nr_cpus_allowed = NR_CPUS,
	.cpus_ptr = &init_task.cpus_mask,
	.cpus_mask = {{(1ul << NR_CPUS) - 1}},
	.mm_cid = -1,
	.last_mm_cid = -1,
	.migrate_from_cpu = -1,
	.pi_lock = __RAW_SPIN_LOCK_UNLOCKED(init_task.pi_lock),
	.wake_q = {nullptr},
	.exit_signal = 0,
	.pid = 0,
	.tgid = 0,
	.real_parent = &init_task,
	.parent = &init_task,
	.children = LIST_HEAD_INIT(init_task.children),
	.sibling = LIST_HEAD_INIT(init_task.sibling),
	.group_leader = &init_task,
	.ptraced = LIST_HEAD_INIT(init_task.ptraced),
	.ptrace_entry = LIST_HEAD_INIT(init_task.ptrace_entry),
	.thread_pid = &init_struct_pid,
	.pid_links = {{nullptr, &init_struct_pid.tasks[PIDTYPE_PID].first},
		      {nullptr, &init_struct_pid.tasks[PIDTYPE_TGID].first},
		      {nullptr, &init_struct_pid.tasks[PIDTYPE_PGID].first},
		      {nullptr, &init_struct_pid.tasks[PIDTYPE_SID].first}},
	.thread_node = LIST_HEAD_INIT(init_signals.thread_head),
	.tasks = LIST_HEAD_INIT(init_task.tasks),
	.posix_cputimers = {{~0ull, LIST_HEAD_INIT(init_task.posix_cputimers[0].tqhead)},
			    {~0ull, LIST_HEAD_INIT(init_task.posix_cputimers[1].tqhead)},
			    {~0ull, LIST_HEAD_INIT(init_task.posix_cputimers[2].tqhead)}},
	.timer_slack_ns = 50000,
	.default_timer_slack_ns = 50000,
	.comm = "swapper",
	.mm = nullptr,
	.active_mm = &init_mm,
	.nsproxy = &init_nsproxy,
	.signal = &init_signals,
	.sighand = &init_sighand,
	.pending = {LIST_HEAD_INIT(init_task.pending.list), {{0, 0}}},
	.sas_ss_flags = 2,
	.alloc_lock = __SPIN_LOCK_UNLOCKED(init_task.alloc_lock),
	.pi_top_task = nullptr,
	.pi_state_list = LIST_HEAD_INIT(init_task.pi_state_list),
	.futex_exit_mutex = __MUTEX_INITIALIZER(init_task.futex_exit_mutex),
	.real_cred = &init_cred,
	.cred = &init_cred,
	.sysvshm_shm_clist = LIST_HEAD_INIT(init_task.sysvshm_shm_clist),
	.rcu_users = REFCOUNT_INIT(2),
	.stack_refcount = REFCOUNT_INIT(1),
};

// Writes a marker into the lowest word of the stack area. The stack grows down towards it, so an
// overrun that reaches the end overwrites the marker and a later comparison can reveal it. The
// stack pointer of tsk has to be set beforehand, and the word must not be in use, as whatever it
// held is lost.
void set_task_stack_end_magic(struct task_struct *tsk)
{
	*static_cast<unsigned long *>(tsk->stack) = STACK_END_MAGIC;
}

KERNEL_END
