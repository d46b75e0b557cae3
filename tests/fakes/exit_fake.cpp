// Fake process exit until the exit code lands: a task that ends releases
// itself at once, as an autoreaping child does (its ids, its place in the
// process tree and lists, its thread count and process count, its namespace
// set and handler table), signals its vfork-done completion (a vfork
// parent's, or a kernel thread's `exited`) and dies; its group record,
// credentials and descriptor go with the last reference, its stack after
// its last switch. A namespace's init that ends closes the namespace.
#include "morva/sched.h"
#include "morva/sched/signal.h"
#include "morva/sched/task.h"
#include "morva/pid.h"
#include "morva/cred.h"
#include "morva/nsproxy.h"
#include "morva/spinlock.h"
#include "morva/smp.h"
#include "morva/completion.h"
#include "morva/guard.h"

namespace kernel {

void do_exit(long code)
{
	task_struct *tsk = get_current();
	tsk->exit_code = (int)code;
	tsk->flags |= PF_EXITING;
	// A namespace's init leaving: the namespace takes no new processes.
	struct pid_namespace *ns = task_active_pid_ns(tsk);
	if (ns->child_reaper == tsk) {
		disable_pid_allocation(ns);
		ns->child_reaper = nullptr;
	}
	exit_task_namespaces(tsk);
	// A vfork parent (or a kthread_stop caller) waits for this.
	{
		spin_guard g(&tsk->alloc_lock);
		if (tsk->vfork_done) {
			complete(tsk->vfork_done);
			tsk->vfork_done = nullptr;
		}
	}
	dec_rlimit_ucounts(tsk->real_cred->ucounts, UCOUNT_RLIMIT_NPROC, 1);

	write_lock_irq(&tasklist_lock);
	tsk->exit_state = EXIT_DEAD;
	bool leader = tsk->group_leader == tsk;
	detach_pid(tsk, PIDTYPE_PID);
	if (leader) {
		detach_pid(tsk, PIDTYPE_TGID);
		detach_pid(tsk, PIDTYPE_PGID);
		detach_pid(tsk, PIDTYPE_SID);
		list_del_rcu(&tsk->tasks);
		list_del_init(&tsk->sibling);
		process_counts[raw_smp_processor_id()]--;
	} else {
		tsk->signal->nr_threads--;
	}
	atomic_dec(&tsk->signal->live);
	tsk->signal->quick_threads--;
	list_del_rcu(&tsk->thread_node);
	nr_threads--;
	write_unlock_irq(&tasklist_lock);

	__cleanup_sighand(tsk->sighand);
	tsk->sighand = nullptr;
	put_task_struct_rcu_user(tsk); // the reaper's reference
	do_task_dead();
}

} // namespace kernel
