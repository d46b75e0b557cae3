// The boot task and its stack: the stack __mmap_switched runs start_kernel on.
#include "morva/init_task.h"
#include "morva/sched.h"

KERNEL_BEGIN

union thread_union init_thread_union __section(".data..init_task") __aligned(THREAD_SIZE);

// PID 0; the process code fills in the rest of its record.
struct task_struct init_task;

void set_task_stack_end_magic(struct task_struct *tsk)
{
	// Only the boot task exists so far, and its stack is init_thread_union;
	// the task allocator brings the stacks of the others.
	if (tsk == &init_task)
		init_thread_union.stack[0] = STACK_END_MAGIC;
}

KERNEL_END
