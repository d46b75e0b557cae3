// The system call a task is blocked in, for /proc/PID/syscall and the like.
#include "morva/sched.h"
#include "morva/errno.h"
#include "morva/string.h"
#include "asm/ptrace.h"

KERNEL_BEGIN

namespace {

int collect_syscall(struct task_struct *target, struct syscall_info *info)
{
	// Outside a system call the arguments stay 0, never stale caller data.
	memset(info, 0, sizeof(*info));
	if (!try_get_task_stack(target)) {
		// No stack: the task is gone, so it is in no system call.
		info->data.nr = -1;
		return 0;
	}

	struct pt_regs *regs = task_pt_regs(target);
	info->sp = user_stack_pointer(regs);
	info->data.instruction_pointer = instruction_pointer(regs);
	info->data.nr = syscall_get_nr(target, regs);
	if (info->data.nr != -1) {
		// r0 is overwritten by the result: the entry keeps its first value.
		info->data.args[0] = regs->ARM_ORIG_r0;
		for (int i = 1; i < 6; i++)
			info->data.args[i] = regs->uregs[i];
	}
	put_task_stack(target);
	return 0;
}

} // namespace

int task_current_syscall(struct task_struct *target, struct syscall_info *info)
{
	if (target == current)
		return collect_syscall(target, info);

	unsigned int state = __atomic_load_n(&target->__state, __ATOMIC_RELAXED);
	if (unlikely(!state))
		return -EAGAIN;

	unsigned long ncsw = wait_task_inactive(target, state);
	if (unlikely(!ncsw) || unlikely(collect_syscall(target, info)) ||
	    unlikely(wait_task_inactive(target, state) != ncsw))
		return -EAGAIN;
	return 0;
}

KERNEL_END
