// Stand-in for the fair class until it lands: ordinary tasks run in plain
// FIFO order, each until it sleeps or yields, on the CPU it was last on.
// The running task is kept out of the list and goes back to its tail when
// it is put back still runnable.
#include "sched.h"

KERNEL_BEGIN

namespace {

inline struct task_struct *task_of(struct sched_entity *se) { return container_of(se, struct task_struct, se); }

} // namespace

void init_cfs_rq(struct cfs_rq *cfs_rq)
{
	*cfs_rq = {};
	INIT_LIST_HEAD(&cfs_rq->fifo);
}

void init_tg_cfs_entry(struct task_group *tg, struct cfs_rq *cfs_rq, struct sched_entity *se, int cpu,
		       struct sched_entity *parent)
{
	cfs_rq->rq = cpu_rq(cpu);
}

void set_task_rq_fair(struct sched_entity *se, int cpu)
{
	se->cfs_rq = &cpu_rq(cpu)->cfs;
	se->parent = nullptr;
	se->depth = 0;
}

void enqueue_task_fair(struct rq *rq, struct task_struct *p, int flags)
{
	struct cfs_rq *cfs = &rq->cfs;
	if (cfs->curr != &p->se)
		list_add_tail(&p->se.group_node, &cfs->fifo);
	p->se.on_rq = 1;
	cfs->nr_queued++;
	cfs->h_nr_queued++;
	add_nr_running(rq, 1);
}

bool dequeue_task_fair(struct rq *rq, struct task_struct *p, int flags)
{
	struct cfs_rq *cfs = &rq->cfs;
	if (cfs->curr != &p->se)
		list_del_init(&p->se.group_node);
	p->se.on_rq = 0;
	cfs->nr_queued--;
	cfs->h_nr_queued--;
	sub_nr_running(rq, 1);
	return true;
}

// Yielding puts the task behind the others at its next put-back.
void yield_task_fair(struct rq *rq) {}

// No preemption in FIFO order: the woken task waits its turn.
void check_preempt_wakeup_fair(struct rq *rq, struct task_struct *p, int flags) {}

int balance_fair(struct rq *rq, struct task_struct *prev, struct rq_flags *rf) { return rq->cfs.nr_queued != 0; }

struct task_struct *pick_task_fair(struct rq *rq)
{
	struct cfs_rq *cfs = &rq->cfs;
	if (!list_empty(&cfs->fifo))
		return task_of(list_first_entry(&cfs->fifo, struct sched_entity, group_node));
	if (cfs->curr && cfs->curr->on_rq)
		return task_of(cfs->curr);
	return nullptr;
}

struct task_struct *__pick_next_task_fair(struct rq *rq, struct task_struct *prev)
{
	struct task_struct *p = pick_task_fair(rq);
	if (p)
		put_prev_set_next_task(rq, prev, p);
	return p;
}

struct task_struct *pick_next_task_fair(struct rq *rq, struct task_struct *prev, struct rq_flags *rf)
{
	return __pick_next_task_fair(rq, prev);
}

void put_prev_task_fair(struct rq *rq, struct task_struct *prev, struct task_struct *next)
{
	struct cfs_rq *cfs = &rq->cfs;
	update_curr_fair(rq);
	if (cfs->curr == &prev->se) {
		cfs->curr = nullptr;
		if (prev->se.on_rq)
			list_add_tail(&prev->se.group_node, &cfs->fifo);
	}
}

void set_next_task_fair(struct rq *rq, struct task_struct *p, bool first)
{
	struct cfs_rq *cfs = &rq->cfs;
	if (p->se.on_rq)
		list_del_init(&p->se.group_node);
	cfs->curr = &p->se;
	p->se.exec_start = rq_clock_task(rq);
	p->se.prev_sum_exec_runtime = p->se.sum_exec_runtime;
}

// Wake-up placement comes with the fair class: the task stays on its CPU.
int select_task_rq_fair(struct task_struct *p, int prev_cpu, int wake_flags) { return prev_cpu; }

void task_tick_fair(struct rq *rq, struct task_struct *curr, int queued) { update_curr_fair(rq); }
void switched_to_fair(struct rq *rq, struct task_struct *p) {}
void prio_changed_fair(struct rq *rq, struct task_struct *p, int oldprio) {}

void update_curr_fair(struct rq *rq)
{
	if (rq->cfs.curr)
		update_curr_common(rq);
}

KERNEL_END
