// A task's allowed CPUs set directly (binding kernel threads).
#include "sched.h"

KERNEL_BEGIN

// With p->pi_lock held. A queued or running task is taken off and put back
// so that its class sees the new mask.
void do_set_cpus_allowed(struct task_struct *p, const struct cpumask *new_mask)
{
	struct rq_flags rf;
	struct rq *rq = __task_rq_lock(p, &rf);
	update_rq_clock(rq);
	bool queued = task_on_rq_queued(p);
	bool running = task_current(rq, p);
	if (queued)
		dequeue_task(rq, p, DEQUEUE_SAVE | DEQUEUE_NOCLOCK);
	if (running)
		put_prev_task(rq, p);
	cpumask_copy(&p->cpus_mask, new_mask);
	p->cpus_ptr = &p->cpus_mask;
	p->nr_cpus_allowed = (int)cpumask_weight(new_mask);
	if (queued)
		enqueue_task(rq, p, ENQUEUE_RESTORE | ENQUEUE_NOCLOCK);
	if (running)
		set_next_task(rq, p);
	__task_rq_unlock(rq, &rf);
}

KERNEL_END
