// Moving tasks between run queues: a queued task directly, a running one
// from its own CPU's stopper; and looking at a task in a stable state.
#include "sched.h"
#include "morva/bug.h"
#include "morva/smp.h"
#include "asm/barrier.h"
#include "asm/spinlock.h"

KERNEL_BEGIN

namespace {

struct rq *__migrate_task(struct rq *rq, struct rq_flags *rf, struct task_struct *p, int dest_cpu)
{
	if (!is_cpu_allowed(p, dest_cpu))
		return rq;
	return move_queued_task(rq, rf, p, dest_cpu);
}

} // namespace

// Returns the new run queue, locked; rq's lock is released.
struct rq *move_queued_task(struct rq *rq, struct rq_flags *rf, struct task_struct *p, int new_cpu)
{
	deactivate_task(rq, p, DEQUEUE_NOCLOCK);
	set_task_cpu(p, (unsigned int)new_cpu);
	rq_unlock(rq, rf);
	rq = cpu_rq(new_cpu);
	rq_lock(rq, rf);
	WARN_ON_ONCE((int)task_cpu(p) != new_cpu);
	activate_task(rq, p, 0);
	wakeup_preempt(rq, p, 0);
	return rq;
}

// The stopper of the CPU the request was queued on.
int migration_cpu_stop(void *data)
{
	struct migration_arg *arg = static_cast<struct migration_arg *>(data);
	struct set_affinity_pending *pending = arg->pending;
	struct task_struct *p = arg->task;
	struct rq *rq = this_rq();
	bool complete = false;
	struct rq_flags rf;

	local_irq_save(rf.flags);
	// Queued wake-ups are enqueued first, so their masks are seen.
	flush_smp_call_function_queue();
	raw_spin_lock(&p->pi_lock);
	rq_lock(rq, &rf);

	WARN_ON_ONCE(pending && pending != p->migration_pending);
	if (task_rq(p) == rq) {
		if (is_migration_disabled(p))
			goto out;
		if (pending) {
			p->migration_pending = nullptr;
			complete = true;
			if (cpumask_test_cpu(task_cpu(p), &p->cpus_mask))
				goto out;
		}
		if (task_on_rq_queued(p)) {
			update_rq_clock(rq);
			rq = __migrate_task(rq, &rf, p, arg->dest_cpu);
		} else {
			p->wake_cpu = arg->dest_cpu;
		}
	} else if (pending) {
		// Moved before this ran: done if where it is now is allowed,
		// else chase it to its new CPU with the same request.
		if (cpumask_test_cpu(task_cpu(p), p->cpus_ptr)) {
			p->migration_pending = nullptr;
			complete = true;
			goto out;
		}
		WARN_ON_ONCE(!pending->stop_pending);
		preempt_disable();
		rq_unlock(rq, &rf);
		raw_spin_unlock_irqrestore(&p->pi_lock, rf.flags);
		stop_one_cpu_nowait(task_cpu(p), migration_cpu_stop, &pending->arg, &pending->stop_work);
		preempt_enable();
		return 0;
	}
out:
	if (pending)
		pending->stop_pending = false;
	rq_unlock(rq, &rf);
	raw_spin_unlock_irqrestore(&p->pi_lock, rf.flags);
	if (complete)
		complete_all(&pending->done);
	return 0;
}

int push_cpu_stop(void *arg)
{
	struct task_struct *p = static_cast<struct task_struct *>(arg);
	struct rq *lowest_rq = nullptr, *rq = this_rq();
	{
		raw_spin_guard_irq g(&p->pi_lock);
		raw_spin_rq_lock(rq);
		if (task_rq(p) != rq)
			goto out_unlock;
		if (is_migration_disabled(p)) {
			p->migration_flags |= MDF_PUSH;
			goto out_unlock;
		}
		p->migration_flags &= ~MDF_PUSH;
		if (p->sched_class->find_lock_rq)
			lowest_rq = p->sched_class->find_lock_rq(p, rq);
		if (!lowest_rq)
			goto out_unlock;
		if (task_rq(p) == rq) {
			__atomic_store_n(&p->on_rq, TASK_ON_RQ_MIGRATING, __ATOMIC_RELAXED);
			p->sched_class->dequeue_task(rq, p, 0);
			set_task_cpu(p, (unsigned int)lowest_rq->cpu);
			p->sched_class->enqueue_task(lowest_rq, p, ENQUEUE_MIGRATED);
			__atomic_store_n(&p->on_rq, TASK_ON_RQ_QUEUED, __ATOMIC_RELAXED);
			resched_curr(lowest_rq);
		}
		if (lowest_rq != rq)
			raw_spin_rq_unlock(lowest_rq);
out_unlock:
		rq->push_busy = false;
		raw_spin_rq_unlock(rq);
	}
	put_task_struct(p);
	return 0;
}

int task_call_func(struct task_struct *p, task_call_f func, void *arg)
{
	struct rq *rq = nullptr;
	struct rq_flags rf;
	rf.flags = _raw_spin_lock_irqsave(&p->pi_lock);
	unsigned int state = __atomic_load_n(&p->__state, __ATOMIC_RELAXED);
	smp_rmb();
	// A running, waking or queued task is held by its run-queue lock; one
	// asleep cannot change state while its pi_lock is held once it is off
	// its CPU.
	if (state == TASK_RUNNING || state == TASK_WAKING || task_on_rq_queued(p))
		rq = __task_rq_lock(p, &rf);
	else
		while (__atomic_load_n(&p->on_cpu, __ATOMIC_ACQUIRE))
			__lock_wfe();
	int ret = func(p, arg);
	if (rq)
		rq_unlock(rq, &rf);
	raw_spin_unlock_irqrestore(&p->pi_lock, rf.flags);
	return ret;
}

struct task_struct *cpu_curr_snapshot(int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	struct rq_flags rf;
	rq_lock_irqsave(rq, &rf);
	smp_mb();
	struct task_struct *t = rq->curr;
	rq_unlock_irqrestore(rq, &rf);
	smp_mb();
	return t;
}

KERNEL_END
