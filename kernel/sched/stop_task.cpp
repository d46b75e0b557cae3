// The stop class: each CPU's stopper task, above every other class.
#include "sched.h"
#include "morva/bug.h"

// Gives the stopper task a scheduling class with almost no policy: the task is picked whenever
// rq->stop is set and queued, the tick leaves it alone, and yielding, switching into the class or
// changing priority is treated as a bug. Run time is counted from set_next_task_stop and charged
// in put_prev_task_stop.
KERNEL_BEGIN

void enqueue_task_stop(struct rq *rq, struct task_struct *p, int flags) { add_nr_running(rq, 1); }

bool dequeue_task_stop(struct rq *rq, struct task_struct *p, int flags)
{
	sub_nr_running(rq, 1);
	return true;
}

void yield_task_stop(struct rq *rq) { BUG(); }

void wakeup_preempt_stop(struct rq *rq, struct task_struct *p, int flags) {}

int balance_stop(struct rq *rq, struct task_struct *prev, struct rq_flags *rf)
{
	return rq->stop && task_on_rq_queued(rq->stop);
}

struct task_struct *pick_task_stop(struct rq *rq)
{
	if (!rq->stop || !task_on_rq_queued(rq->stop))
		return nullptr;
	return rq->stop;
}

void put_prev_task_stop(struct rq *rq, struct task_struct *prev, struct task_struct *next) { update_curr_common(rq); }

void set_next_task_stop(struct rq *rq, struct task_struct *stop, bool first) { stop->se.exec_start = rq_clock_task(rq); }

// The stopper stays on the CPU it already belongs to, so the suggested cpu is ignored.
int select_task_rq_stop(struct task_struct *p, int cpu, int flags) { return (int)task_cpu(p); }

void task_tick_stop(struct rq *rq, struct task_struct *curr, int queued) {}

void switched_to_stop(struct rq *rq, struct task_struct *p) { BUG(); }

void prio_changed_stop(struct rq *rq, struct task_struct *p, int oldprio) { BUG(); }

void update_curr_stop(struct rq *rq) {}

KERNEL_END
