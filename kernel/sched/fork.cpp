// The scheduler's side of a task's life: its scheduling state at fork, its
// first wake-up, and the run time read back.
#include "sched.h"
#include "pelt.h"
#include "morva/errno.h"

// Carries a new task from a copied descriptor to its first place on a run queue. sched_fork clears
// the per-task accounting through __sched_fork, then settles priority and class; sched_cgroup_fork
// gives the task a group and a first CPU. wake_up_new_task may move it and then queues it, so it
// needs the class and CPU the earlier steps set.
KERNEL_BEGIN

int sched_rr_timeslice = 10;

void __sched_fork(unsigned long clone_flags, struct task_struct *p)
{
	p->on_rq = 0;
	p->se.on_rq = 0;
	p->se.deadline_is_relative = 0;
	p->se.exec_start = 0;
	p->se.sum_exec_runtime = 0;
	p->se.sum_exec_at_pick = 0;
	p->se.nr_migrations = 0;
	p->se.vruntime = 0;
	p->se.lag = 0;
	INIT_LIST_HEAD(&p->se.fair_tasks_link);
	WARN_ON_ONCE(p->se.sched_delayed);
	p->se.cfs_rq = nullptr;
	p->dl = {};
	INIT_LIST_HEAD(&p->rt.run_list);
	p->rt.timeout = 0;
	p->rt.time_slice = (unsigned int)sched_rr_timeslice;
	p->rt.on_rq = 0;
	p->rt.on_list = 0;
	p->wake_entry.u_flags = CSD_TYPE_TTWU;
	p->migration_pending = nullptr;
	init_sched_mm_cid(p);
}

int sched_fork(unsigned long clone_flags, struct task_struct *p)
{
	__sched_fork(clone_flags, p);
	// Stays TASK_NEW until wake_up_new_task sets TASK_RUNNING, so an ordinary wake-up cannot queue
	// a half-built task.
	__atomic_store_n(&p->__state, TASK_NEW, __ATOMIC_RELAXED);
	// A priority boost is not inherited.
	p->prio = get_current()->normal_prio;

	if (unlikely(p->sched_reset_on_fork)) {
		if (dl_policy(p->policy) || rt_policy(p->policy)) {
			p->policy = SCHED_NORMAL;
			p->static_prio = DEFAULT_PRIO;
			p->rt_priority = 0;
		} else if (p->static_prio < DEFAULT_PRIO) {
			p->static_prio = DEFAULT_PRIO;
		}
		p->prio = p->normal_prio = p->static_prio;
		set_load_weight(p, false);
		p->se.slice_is_custom = 0;
		p->se.slice = sysctl_sched_base_slice;
		p->sched_reset_on_fork = 0;
	}

	// Tested after the reset above: a deadline parent with sched_reset_on_fork yields a normal
	// child, without it the fork fails here.
	if (dl_prio(p->prio))
		return -EAGAIN;
	p->sched_class = rt_prio(p->prio) ? &rt_sched_class : &fair_sched_class;

	init_entity_runnable_average(&p->se);
	p->sched_info = {};
	p->on_cpu = 0;
	task_thread_info(p)->preempt_count = 0;
	return 0;
}

void sched_cgroup_fork(struct task_struct *p, struct kernel_clone_args *kargs)
{
	// CPU and group are set before task_fork, so the class hook sees both.
	raw_spin_guard_irqsave g(&p->pi_lock);
	p->sched_task_group = &root_task_group;
	__set_task_cpu(p, (unsigned int)smp_processor_id());
	if (p->sched_class->task_fork)
		p->sched_class->task_fork(p);
}

void sched_cancel_fork(struct task_struct *p) {}
void sched_post_fork(struct task_struct *p) {}

void wake_up_new_task(struct task_struct *p)
{
	struct rq_flags rf;
	rf.flags = _raw_spin_lock_irqsave(&p->pi_lock);
	__atomic_store_n(&p->__state, TASK_RUNNING, __ATOMIC_RELAXED);
	p->recent_used_cpu = (int)task_cpu(p);

	int wake_flags = WF_FORK;
	int cpu;
	if (p->nr_cpus_allowed > 1 && !is_migration_disabled(p)) {
		cpu = p->sched_class->select_task_rq(p, (int)task_cpu(p), wake_flags);
		wake_flags |= WF_RQ_SELECTED;
	} else {
		cpu = (int)cpumask_first(p->cpus_ptr);
	}
	if (!is_cpu_allowed(p, cpu))
		cpu = select_fallback_rq((int)task_cpu(p), p);
	// Must precede __task_rq_lock, which locks the queue of the CPU recorded in the task.
	__set_task_cpu(p, (unsigned int)cpu);

	struct rq *rq = __task_rq_lock(p, &rf);
	// The clock is brought up to date here, which is why the activation passes ENQUEUE_NOCLOCK.
	update_rq_clock(rq);
	post_init_entity_util_avg(p);
	activate_task(rq, p, ENQUEUE_NOCLOCK | ENQUEUE_INITIAL);
	wakeup_preempt(rq, p, wake_flags);
	if (p->sched_class->task_woken) {
		// Unpinned so that the hook may drop and retake the queue lock.
		rq_unpin_lock(rq, &rf);
		p->sched_class->task_woken(rq, p);
		rq_repin_lock(rq, &rf);
	}
	task_rq_unlock(rq, p, &rf);
}

// 64-bit run time: read under the lock on this 32-bit CPU.
u64 task_sched_runtime(struct task_struct *p)
{
	struct rq_flags rf;
	struct rq *rq = task_rq_lock(p, &rf);
	// A running task's sum lags behind since its last update: with 5 ms booked and 3 ms run since,
	// the update makes it 8 ms.
	if (task_current(rq, p) && task_on_rq_queued(p)) {
		update_rq_clock(rq);
		if (p->sched_class->update_curr)
			p->sched_class->update_curr(rq);
	}
	u64 ns = p->se.sum_exec_runtime;
	task_rq_unlock(rq, p, &rf);
	return ns;
}

KERNEL_END
