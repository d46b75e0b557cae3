// Waking tasks: try_to_wake_up and its callers, wake queues, forced
// reschedules of a CPU, and the CPU a waking task is placed on.
#include "sched.h"
#include "morva/printk.h"
#include "morva/bug.h"
#include "morva/wait.h"
#include "morva/llist.h"
#include "morva/kthread.h"
#include "asm/barrier.h"

KERNEL_BEGIN

namespace {

// Spinning on another CPU's progress: the lock code's wait for an event.
inline void cpu_relax() { __lock_wfe(); }

inline bool cpu_active(unsigned int cpu) { return cpumask_test_cpu(cpu, cpu_active_mask); }
inline bool cpu_online(unsigned int cpu) { return cpumask_test_cpu(cpu, cpu_online_mask); }
inline bool cpu_dying(unsigned int cpu) { return cpumask_test_cpu(cpu, cpu_dying_mask); }

// The task's state matches a wake-up for `state`; a match of the saved
// state only sets that running (the task restores its state itself).
bool ttwu_state_match(struct task_struct *p, unsigned int state, int *success)
{
	if (__atomic_load_n(&p->__state, __ATOMIC_RELAXED) & state) {
		*success = 1;
		return true;
	}
	if (p->saved_state & state) {
		p->saved_state = TASK_RUNNING;
		*success = 1;
	}
	return false;
}

void ttwu_do_wakeup(struct task_struct *p) { __atomic_store_n(&p->__state, TASK_RUNNING, __ATOMIC_RELAXED); }

// A task still queued (it has not finished going to sleep, or was
// preempted) is only set running.
bool ttwu_runnable(struct task_struct *p, int wake_flags)
{
	struct rq_flags rf;
	struct rq *rq = __task_rq_lock(p, &rf);
	bool ret = false;
	if (task_on_rq_queued(p)) {
		update_rq_clock(rq);
		if (p->se.sched_delayed)
			enqueue_task(rq, p, ENQUEUE_NOCLOCK | ENQUEUE_DELAYED);
		if (!task_on_cpu(rq, p))
			wakeup_preempt(rq, p, wake_flags);
		ttwu_do_wakeup(p);
		ret = true;
	}
	__task_rq_unlock(rq, &rf);
	return ret;
}

// Queueing on the target CPU's wake list needs the cross-CPU call queue,
// which the kernel-threads work brings; until it exists every wake-up
// takes the direct path under the target run queue's lock.
bool ttwu_queue_wakelist(struct task_struct *p, int cpu, int wake_flags) { return false; }

void ttwu_queue(struct task_struct *p, int cpu, int wake_flags)
{
	if (ttwu_queue_wakelist(p, cpu, wake_flags))
		return;
	struct rq *rq = cpu_rq(cpu);
	struct rq_flags rf;
	rq_lock(rq, &rf);
	update_rq_clock(rq);
	ttwu_do_activate(rq, p, wake_flags, &rf);
	rq_unlock(rq, &rf);
}

void ttwu_stat(struct task_struct *p, int cpu, int wake_flags)
{
	struct rq *rq = this_rq();
	if (cpu == smp_processor_id())
		rq->ttwu_local++;
	rq->ttwu_count++;
}

} // namespace

bool is_cpu_allowed(struct task_struct *p, int cpu)
{
	if (!cpumask_test_cpu((unsigned int)cpu, p->cpus_ptr))
		return false;
	if (is_migration_disabled(p))
		return cpu_online((unsigned int)cpu);
	if (!(p->flags & PF_KTHREAD))
		return cpu_active((unsigned int)cpu);
	// A CPU's own threads (its hot-plug thread among them) run there while
	// it comes up or goes down.
	if (kthread_is_per_cpu(p))
		return cpu_online((unsigned int)cpu);
	if (cpu_dying((unsigned int)cpu))
		return false;
	return cpu_online((unsigned int)cpu);
}

int select_fallback_rq(int cpu, struct task_struct *p)
{
	unsigned int dest_cpu;
	for_each_cpu(dest_cpu, cpu_online_mask) {
		if (is_cpu_allowed(p, (int)dest_cpu))
			return (int)dest_cpu;
	}
	// No allowed CPU is online: widen the task's mask to every CPU. (The
	// cpuset fallback comes with the control groups.)
	for (int state = 0;; state++) {
		for_each_cpu(dest_cpu, p->cpus_ptr) {
			if (!is_cpu_allowed(p, (int)dest_cpu))
				continue;
			if (state && p->mm)
				printk_deferred(KERN_INFO "process %d (%s) no longer affine to cpu%d\n", p->pid, p->comm,
						cpu);
			return (int)dest_cpu;
		}
		if (state)
			BUG();
		cpumask_copy(&p->cpus_mask, cpu_possible_mask);
		p->cpus_ptr = &p->cpus_mask;
		p->nr_cpus_allowed = (int)cpumask_weight(&p->cpus_mask);
	}
}

namespace {

int select_task_rq(struct task_struct *p, int cpu, int *wake_flags)
{
	if (p->nr_cpus_allowed > 1 && !is_migration_disabled(p)) {
		cpu = p->sched_class->select_task_rq(p, cpu, *wake_flags);
		*wake_flags |= WF_RQ_SELECTED;
	} else {
		cpu = (int)cpumask_first(p->cpus_ptr);
	}
	if (unlikely(!is_cpu_allowed(p, cpu)))
		cpu = select_fallback_rq((int)task_cpu(p), p);
	return cpu;
}

} // namespace

void __set_task_cpu(struct task_struct *p, unsigned int cpu)
{
	set_task_rq_fair(&p->se, (int)cpu);
	smp_wmb();
	__atomic_store_n(&task_thread_info(p)->cpu, cpu, __ATOMIC_RELAXED);
	p->wake_cpu = (int)cpu;
}

void set_task_cpu(struct task_struct *p, unsigned int new_cpu)
{
	unsigned int state = __atomic_load_n(&p->__state, __ATOMIC_RELAXED);
	WARN_ON_ONCE(state != TASK_RUNNING && state != TASK_WAKING && !p->on_rq);
	WARN_ON_ONCE(state == TASK_RUNNING && p->sched_class == &fair_sched_class &&
		     (p->on_rq && !task_on_rq_migrating(p)));
	WARN_ON_ONCE(!cpu_online(new_cpu));
	WARN_ON_ONCE(is_migration_disabled(p));
	if (task_cpu(p) != new_cpu) {
		if (p->sched_class->migrate_task_rq)
			p->sched_class->migrate_task_rq(p, (int)new_cpu);
		p->se.nr_migrations++;
		sched_mm_cid_migrate_from(p);
	}
	__set_task_cpu(p, new_cpu);
}

void ttwu_do_activate(struct rq *rq, struct task_struct *p, int wake_flags, struct rq_flags *rf)
{
	if (p->sched_contributes_to_load)
		rq->nr_uninterruptible--;
	int en_flags = ENQUEUE_WAKEUP | ENQUEUE_NOCLOCK;
	if (wake_flags & WF_RQ_SELECTED)
		en_flags |= ENQUEUE_RQ_SELECTED;
	if (wake_flags & WF_MIGRATED)
		en_flags |= ENQUEUE_MIGRATED;
	else if (p->in_iowait)
		atomic_dec(&task_rq(p)->nr_iowait);

	activate_task(rq, p, en_flags);
	wakeup_preempt(rq, p, wake_flags);
	ttwu_do_wakeup(p);

	if (p->sched_class->task_woken) {
		rq_unpin_lock(rq, rf);
		p->sched_class->task_woken(rq, p);
		rq_repin_lock(rq, rf);
	}
	if (rq->idle_stamp) {
		s64 delta = (s64)(rq_clock(rq) - rq->idle_stamp);
		s64 avg = (s64)rq->avg_idle;
		avg += (delta - avg) / 8;
		u64 max = 2 * rq->max_idle_balance_cost;
		rq->avg_idle = (u64)avg > max ? max : (u64)avg;
		rq->idle_stamp = 0;
	}
}

int try_to_wake_up(struct task_struct *p, unsigned int state, int wake_flags)
{
	int success = 0;
	wake_flags |= WF_TTWU;

	if (p == get_current()) {
		// Waking oneself (between setting a state and schedule): no
		// lock, nothing to queue.
		WARN_ON_ONCE(p->se.sched_delayed);
		if (ttwu_state_match(p, state, &success))
			ttwu_do_wakeup(p);
		if (success)
			ttwu_stat(p, smp_processor_id(), wake_flags);
		return success;
	}

	unsigned long flags = _raw_spin_lock_irqsave(&p->pi_lock);
	smp_mb();
	if (!ttwu_state_match(p, state, &success))
		goto unlock;

	// Ordered after the state read: a task that set its state before
	// __schedule read it is still queued here.
	smp_rmb();
	if (__atomic_load_n(&p->on_rq, __ATOMIC_RELAXED) && ttwu_runnable(p, wake_flags))
		goto unlock;

	smp_mb();
	__atomic_store_n(&p->__state, TASK_WAKING, __ATOMIC_RELAXED);

	// Still being switched out on its CPU: hand it to that CPU's wake
	// list, or wait for the switch to finish before moving it.
	if (__atomic_load_n(&p->on_cpu, __ATOMIC_ACQUIRE) && ttwu_queue_wakelist(p, (int)task_cpu(p), wake_flags))
		goto unlock;
	while (__atomic_load_n(&p->on_cpu, __ATOMIC_ACQUIRE))
		cpu_relax();

	{
		int cpu = select_task_rq(p, p->wake_cpu, &wake_flags);
		if ((int)task_cpu(p) != cpu) {
			if (p->in_iowait)
				atomic_dec(&task_rq(p)->nr_iowait);
			wake_flags |= WF_MIGRATED;
			set_task_cpu(p, (unsigned int)cpu);
		}
		ttwu_queue(p, cpu, wake_flags);
	}
unlock:
	raw_spin_unlock_irqrestore(&p->pi_lock, flags);
	if (success)
		ttwu_stat(p, (int)task_cpu(p), wake_flags);
	return success;
}

int wake_up_process(struct task_struct *p) { return try_to_wake_up(p, TASK_NORMAL, 0); }
int wake_up_state(struct task_struct *p, unsigned int state) { return try_to_wake_up(p, state, 0); }

int default_wake_function(struct wait_queue_entry *curr, unsigned int mode, int wake_flags, void *key)
{
	WARN_ON_ONCE(wake_flags & ~(WF_SYNC | WF_CURRENT_CPU));
	return try_to_wake_up((struct task_struct *)curr->private_, mode, wake_flags);
}

// The target side of the remote wake list: the entries the cross-CPU call
// code took from this CPU's list.
void sched_ttwu_pending(void *arg)
{
	struct llist_node *node = (struct llist_node *)arg;
	if (!node)
		return;
	struct rq *rq = this_rq();
	struct rq_flags rf;
	rq_lock_irqsave(rq, &rf);
	update_rq_clock(rq);
	while (node) {
		struct llist_node *next = node->next;
		struct task_struct *p = container_of((struct __call_single_node *)node, struct task_struct, wake_entry);
		if (WARN_ON_ONCE(__atomic_load_n(&p->on_cpu, __ATOMIC_ACQUIRE)))
			while (__atomic_load_n(&p->on_cpu, __ATOMIC_ACQUIRE))
				cpu_relax();
		if (WARN_ON_ONCE((int)task_cpu(p) != cpu_of(rq)))
			set_task_cpu(p, (unsigned int)cpu_of(rq));
		ttwu_do_activate(rq, p, p->sched_remote_wakeup ? WF_MIGRATED : 0, &rf);
		node = next;
	}
	// Only now: idle_cpu must not see this CPU idle with a wake-up in flight.
	__atomic_store_n(&rq->ttwu_pending, 0u, __ATOMIC_RELAXED);
	rq_unlock_irqrestore(rq, &rf);
}

bool call_function_single_prep_ipi(int cpu) { return true; }

bool cpus_share_cache(int this_cpu, int that_cpu)
{
	if (this_cpu == that_cpu)
		return true;
	return cpumask_test_cpu((unsigned int)that_cpu, &cpu_topology[this_cpu].llc_sibling);
}

// --- wake queues -------------------------------------------------------------

namespace {

bool __wake_q_add(struct wake_q_head *head, struct task_struct *task)
{
	struct wake_q_node *node = &task->wake_q;
	smp_mb();
	struct wake_q_node *expected = nullptr;
	if (!__atomic_compare_exchange_n(&node->next, &expected, WAKE_Q_TAIL, false, __ATOMIC_RELAXED,
					 __ATOMIC_RELAXED))
		return false;
	*head->lastp = node;
	head->lastp = &node->next;
	return true;
}

} // namespace

void wake_q_add(struct wake_q_head *head, struct task_struct *task)
{
	if (__wake_q_add(head, task))
		get_task_struct(task);
}

void wake_q_add_safe(struct wake_q_head *head, struct task_struct *task)
{
	if (!__wake_q_add(head, task))
		put_task_struct(task);
}

void wake_up_q(struct wake_q_head *head)
{
	struct wake_q_node *node = head->first;
	while (node != WAKE_Q_TAIL) {
		struct task_struct *task = container_of(node, struct task_struct, wake_q);
		node = node->next;
		// From here the task may be queued again.
		__atomic_store_n(&task->wake_q.next, (struct wake_q_node *)nullptr, __ATOMIC_RELAXED);
		wake_up_process(task);
		put_task_struct(task);
	}
}

// --- forced reschedules ------------------------------------------------------

void resched_curr(struct rq *rq)
{
	struct task_struct *curr = rq->curr;
	if (test_tsk_need_resched(curr))
		return;
	int cpu = cpu_of(rq);
	set_tsk_need_resched(curr);
	if (cpu == smp_processor_id())
		return;
	// No idle loop polls the flag: the target learns of it by IPI only.
	smp_mb();
	arch_smp_send_reschedule(cpu);
}

void resched_cpu(int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	unsigned long flags = _raw_spin_lock_irqsave(rq_lockp(rq));
	if (cpu_online((unsigned int)cpu) || cpu == smp_processor_id())
		resched_curr(rq);
	raw_spin_unlock_irqrestore(rq_lockp(rq), flags);
}

void kick_process(struct task_struct *p)
{
	int cpu = (int)task_cpu(p);
	if (cpu != smp_processor_id() && task_curr(p))
		arch_smp_send_reschedule(cpu);
}

void wake_up_if_idle(int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	if (!is_idle_task(READ_ONCE(rq->curr)))
		return;
	unsigned long flags = _raw_spin_lock_irqsave(rq_lockp(rq));
	if (is_idle_task(rq->curr))
		resched_curr(rq);
	raw_spin_unlock_irqrestore(rq_lockp(rq), flags);
}

void wake_up_nohz_cpu(int cpu)
{
	if (cpu == smp_processor_id() || !cpu_online((unsigned int)cpu))
		return;
	set_tsk_need_resched(cpu_rq(cpu)->idle);
	smp_mb();
	arch_smp_send_reschedule(cpu);
}

KERNEL_END
