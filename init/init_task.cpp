// The boot task and its stack: the stack __mmap_switched runs start_kernel on.
#include "morva/init_task.h"
#include "morva/sched.h"

KERNEL_BEGIN

union thread_union init_thread_union __section(".data..init_task") __aligned(THREAD_SIZE);

// PID 0, a kernel thread: the head of the process list and the only thread
// of its group. The process code fills in the rest of its record.
extern struct signal_struct init_signals;
struct signal_struct init_signals = {
	.live = ATOMIC_INIT(1),
	.thread_head = LIST_HEAD_INIT(init_task.thread_node),
};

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
	.pending_signals = 0,
	.wake_q = {nullptr},
	.pid = 0,
	.comm = "swapper",
	.mm = nullptr,
	.real_cred = nullptr,
	.group_leader = &init_task,
	.signal = &init_signals,
	.tasks = LIST_HEAD_INIT(init_task.tasks),
	.thread_node = LIST_HEAD_INIT(init_signals.thread_head),
};

void set_task_stack_end_magic(struct task_struct *tsk)
{
	// Only the boot task exists so far, and its stack is init_thread_union;
	// the task allocator brings the stacks of the others.
	if (tsk == &init_task)
		init_thread_union.stack[0] = STACK_END_MAGIC;
}

KERNEL_END
