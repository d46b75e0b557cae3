// Whether the calling thread is alone with its address space: one live
// thread in its group and no other process sharing the mm.
#include "morva/sched.h"
#include "morva/sched/signal.h"

KERNEL_BEGIN

bool current_is_single_threaded(void)
{
	struct task_struct *task = current;
	struct mm_struct *mm = task->mm;

	if (atomic_read(&task->signal->live) != 1)
		return false;
	if (atomic_read(&mm->mm_users) == 1)
		return true;

	// Someone else holds the mm: find out whether it is another process
	// (a pin by a kernel thread or a reader does not count).
	bool ret = true;
	rcu_read_guard guard;
	struct task_struct *p, *t;
	for_each_process(p) {
		if (unlikely(p->flags & PF_KTHREAD))
			continue;
		if (unlikely(p == task->group_leader))
			continue;
		for_each_thread(p, t) {
			if (unlikely(t->mm == mm)) {
				ret = false;
				goto done;
			}
			// Threads of one process share one mm: the first with one
			// answers for all.
			if (likely(t->mm))
				break;
		}
	}
done:
	return ret;
}

KERNEL_END
