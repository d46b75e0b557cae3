// Stand-in for the task exit path until it lands: what kernel threads rely
// on of it. The task is marked exiting, its vfork-done completion (a kernel
// thread's `exited`) is signalled, and it dies; the board releases it.
#include "morva/completion.h"
#include "morva/sched.h"

namespace kernel {
void do_exit(long code)
{
	struct task_struct *tsk = get_current();
	tsk->flags |= PF_EXITING;
	tsk->exit_code = (int)code;
	struct completion *vfork = tsk->vfork_done;
	if (vfork) {
		tsk->vfork_done = nullptr;
		complete(vfork);
	}
	do_task_dead();
}
} // namespace kernel
