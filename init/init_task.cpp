// The boot task and its stack: the stack __mmap_switched runs start_kernel on.
#include "morva/init_task.h"

KERNEL_BEGIN

union thread_union init_thread_union __section(".data..init_task") __aligned(THREAD_SIZE);

// The process code fills in the rest of the descriptor; so far the boot path
// only needs the stack.
struct task_struct {
	void *stack;
};
struct task_struct init_task = {init_thread_union.stack};

unsigned long *end_of_stack(struct task_struct *tsk)
{
	return (unsigned long *)tsk->stack;
}

void set_task_stack_end_magic(struct task_struct *tsk)
{
	*end_of_stack(tsk) = STACK_END_MAGIC;
}

KERNEL_END
