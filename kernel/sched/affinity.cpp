// A task's allowed CPUs: changing them while the task may be running,
// queued, waking or asleep (moving it off a CPU it may no longer use),
// pinning the current task with migrate_disable, and the user's mask.
#include "sched.h"
#include "morva/errno.h"
#include "morva/printk.h"
#include "morva/ratelimit.h"
#include "morva/rcupdate.h"
#include "morva/slab.h"
#include "morva/wait_bit.h"
#include "asm/barrier.h"

KERNEL_BEGIN

namespace {

// A user mask record is freed after a grace period, so it is large enough
// for the callback head too.
union cpumask_rcuhead {
	struct cpumask cpumask;
	struct callback_head rcu;
};
static_assert(sizeof(union cpumask_rcuhead) == 8);

struct cpumask *alloc_user_cpus_ptr(int node)
{
	return static_cast<struct cpumask *>(kmalloc_node(sizeof(union cpumask_rcuhead), GFP_KERNEL, node));
}

void free_user_cpus_ptr_rcu(struct callback_head *head)
{
	kfree(container_of(head, union cpumask_rcuhead, rcu));
}

void kfree_user_cpus_ptr_after_gp(struct cpumask *mask)
{
	if (!mask)
		return;
	union cpumask_rcuhead *r = reinterpret_cast<union cpumask_rcuhead *>(mask);
	call_rcu(&r->rcu, free_user_cpus_ptr_rcu);
}

struct cpumask *clear_user_cpus_ptr(struct task_struct *p)
{
	struct cpumask *user_mask = nullptr;
	__atomic_exchange(&p->user_cpus_ptr, &user_mask, &user_mask, __ATOMIC_SEQ_CST);
	return user_mask;
}

// Moves p to where its new mask lets it run; releases both locks.
int affine_move_task(struct rq *rq, struct task_struct *p, struct rq_flags *rf, int dest_cpu, unsigned int flags)
{
	struct set_affinity_pending my_pending = {}, *pending = nullptr;
	bool complete = false;

	if (cpumask_test_cpu(task_cpu(p), &p->cpus_mask)) {
		struct task_struct *push_task = nullptr;
		if ((flags & SCA_MIGRATE_ENABLE) && (p->migration_flags & MDF_PUSH) && !rq->push_busy) {
			rq->push_busy = true;
			push_task = get_task_struct(p);
		}
		// A request that is not handed to a stopper is over.
		pending = static_cast<struct set_affinity_pending *>(p->migration_pending);
		if (pending && !pending->stop_pending) {
			p->migration_pending = nullptr;
			complete = true;
		}
		preempt_disable();
		task_rq_unlock(rq, p, rf);
		if (push_task)
			stop_one_cpu_nowait((unsigned int)rq->cpu, push_cpu_stop, p, &rq->push_work);
		preempt_enable();
		if (complete)
			complete_all(&pending->done);
		return 0;
	}

	if (!(flags & SCA_MIGRATE_ENABLE)) {
		if (!p->migration_pending) {
			refcount_set(&my_pending.refs, 1);
			init_completion(&my_pending.done);
			my_pending.arg = {p, dest_cpu, &my_pending};
			p->migration_pending = &my_pending;
		} else {
			pending = static_cast<struct set_affinity_pending *>(p->migration_pending);
			refcount_inc(&pending->refs);
			// The later request's destination wins.
			pending->arg.dest_cpu = dest_cpu;
		}
	}
	pending = static_cast<struct set_affinity_pending *>(p->migration_pending);
	// migrate_enable() of a task that was moved away meanwhile has a
	// request from the mover.
	if (WARN_ON_ONCE(!pending)) {
		task_rq_unlock(rq, p, rf);
		return -EINVAL;
	}

	if (task_on_cpu(rq, p) || __atomic_load_n(&p->__state, __ATOMIC_RELAXED) == TASK_WAKING) {
		// Only the task's own CPU can move it: its stopper does.
		bool stop_pending = pending->stop_pending;
		if (!stop_pending)
			pending->stop_pending = true;
		if (flags & SCA_MIGRATE_ENABLE)
			p->migration_flags &= ~MDF_PUSH;
		preempt_disable();
		task_rq_unlock(rq, p, rf);
		if (!stop_pending)
			stop_one_cpu_nowait((unsigned int)cpu_of(rq), migration_cpu_stop, &pending->arg,
					    &pending->stop_work);
		preempt_enable();
		if (flags & SCA_MIGRATE_ENABLE)
			return 0;
	} else {
		if (!is_migration_disabled(p)) {
			if (task_on_rq_queued(p))
				rq = move_queued_task(rq, rf, p, dest_cpu);
			if (!pending->stop_pending) {
				p->migration_pending = nullptr;
				complete = true;
			}
		}
		task_rq_unlock(rq, p, rf);
		if (complete)
			complete_all(&pending->done);
	}

	wait_for_completion(&pending->done);
	if (refcount_dec_and_test(&pending->refs))
		wake_up_var(&pending->refs);
	// The record is on this stack: every other requester lets go first.
	wait_var_event(&my_pending.refs, !refcount_read(&my_pending.refs));
	WARN_ON_ONCE(my_pending.stop_pending);
	return 0;
}

} // namespace

void set_cpus_allowed_common(struct task_struct *p, struct affinity_context *ctx)
{
	if (ctx->flags & (SCA_MIGRATE_ENABLE | SCA_MIGRATE_DISABLE)) {
		p->cpus_ptr = ctx->new_mask;
		return;
	}
	cpumask_copy(&p->cpus_mask, ctx->new_mask);
	p->nr_cpus_allowed = (int)cpumask_weight(ctx->new_mask);
	if (ctx->flags & SCA_USER) {
		struct cpumask *old = p->user_cpus_ptr;
		p->user_cpus_ptr = ctx->user_mask;
		ctx->user_mask = old;
	}
}

void __do_set_cpus_allowed(struct task_struct *p, struct affinity_context *ctx)
{
	struct rq *rq = task_rq(p);
	// From __schedule, with only the run-queue lock: a waker reads the mask
	// only once on_cpu is 0.
	if (ctx->flags & SCA_MIGRATE_DISABLE)
		WARN_ON_ONCE(!p->on_cpu);
	bool queued = task_on_rq_queued(p);
	bool running = task_current(rq, p);
	if (queued)
		dequeue_task(rq, p, DEQUEUE_SAVE | DEQUEUE_NOCLOCK);
	if (running)
		put_prev_task(rq, p);
	if (p->sched_class->set_cpus_allowed)
		p->sched_class->set_cpus_allowed(p, ctx);
	else
		set_cpus_allowed_common(p, ctx);
	if (queued)
		enqueue_task(rq, p, ENQUEUE_RESTORE | ENQUEUE_NOCLOCK);
	if (running)
		set_next_task(rq, p);
}

// With p->pi_lock held; the user mask is dropped.
void do_set_cpus_allowed(struct task_struct *p, const struct cpumask *new_mask)
{
	struct affinity_context ac = {new_mask, nullptr, SCA_USER};
	{
		struct rq_flags rf;
		struct rq *rq = __task_rq_lock(p, &rf);
		update_rq_clock(rq);
		__do_set_cpus_allowed(p, &ac);
		__task_rq_unlock(rq, &rf);
	}
	kfree_user_cpus_ptr_after_gp(ac.user_mask);
}

int __set_cpus_allowed_ptr_locked(struct task_struct *p, struct affinity_context *ctx, struct rq *rq,
				  struct rq_flags *rf)
{
	bool kthread = p->flags & PF_KTHREAD;
	const struct cpumask *cpu_valid_mask = kthread || is_migration_disabled(p) ? cpu_online_mask : cpu_active_mask;
	int ret = 0;
	unsigned int dest_cpu;

	update_rq_clock(rq);
	if (!kthread && !cpumask_subset(ctx->new_mask, cpu_possible_mask)) {
		ret = -EINVAL;
		goto out;
	}
	if ((ctx->flags & SCA_CHECK) && (p->flags & PF_NO_SETAFFINITY)) {
		ret = -EINVAL;
		goto out;
	}
	if (!(ctx->flags & SCA_MIGRATE_ENABLE)) {
		if (cpumask_equal(&p->cpus_mask, ctx->new_mask)) {
			if (ctx->flags & SCA_USER) {
				struct cpumask *old = p->user_cpus_ptr;
				p->user_cpus_ptr = ctx->user_mask;
				ctx->user_mask = old;
			}
			goto out;
		}
		if (WARN_ON_ONCE(p == get_current() && is_migration_disabled(p) &&
				 !cpumask_test_cpu(task_cpu(p), ctx->new_mask))) {
			ret = -EBUSY;
			goto out;
		}
	}
	dest_cpu = cpumask_any_and_distribute(cpu_valid_mask, ctx->new_mask);
	if (dest_cpu >= nr_cpu_ids) {
		ret = -EINVAL;
		goto out;
	}
	__do_set_cpus_allowed(p, ctx);
	return affine_move_task(rq, p, rf, (int)dest_cpu, ctx->flags);
out:
	task_rq_unlock(rq, p, rf);
	return ret;
}

int __set_cpus_allowed_ptr(struct task_struct *p, struct affinity_context *ctx)
{
	struct rq_flags rf;
	struct rq *rq = task_rq_lock(p, &rf);
	// A mask from the user narrows later requests that are not the user's.
	if (p->user_cpus_ptr && !(ctx->flags & (SCA_USER | SCA_MIGRATE_ENABLE | SCA_MIGRATE_DISABLE)) &&
	    cpumask_and(&rq->scratch_mask, ctx->new_mask, p->user_cpus_ptr))
		ctx->new_mask = &rq->scratch_mask;
	return __set_cpus_allowed_ptr_locked(p, ctx, rq, &rf);
}

int set_cpus_allowed_ptr(struct task_struct *p, const struct cpumask *new_mask)
{
	struct affinity_context ac = {new_mask, nullptr, 0};
	return __set_cpus_allowed_ptr(p, &ac);
}

void migrate_disable(void)
{
	struct task_struct *p = get_current();
	if (p->migration_disabled) {
		p->migration_disabled++;
		return;
	}
	preempt_disable();
	this_rq()->nr_pinned++;
	p->migration_disabled = 1;
	preempt_enable();
}

void migrate_enable(void)
{
	struct task_struct *p = get_current();
	if (WARN_ON_ONCE(!p->migration_disabled))
		return;
	if (p->migration_disabled > 1) {
		p->migration_disabled--;
		return;
	}
	// The mask is restored (and the stopper asked to move the task if its
	// own mask no longer has this CPU) before the count clears; the
	// stopper runs only after that.
	preempt_disable();
	if (p->cpus_ptr != &p->cpus_mask) {
		struct affinity_context ac = {&p->cpus_mask, nullptr, SCA_MIGRATE_ENABLE};
		__set_cpus_allowed_ptr(p, &ac);
	}
	barrier();
	p->migration_disabled = 0;
	this_rq()->nr_pinned--;
	preempt_enable();
}

// From __schedule, run-queue lock held: a migration-disabled task switched
// out is held on this CPU until migrate_enable restores its mask.
void migrate_disable_switch(struct rq *rq, struct task_struct *p)
{
	if (!p->migration_disabled || p->cpus_ptr != &p->cpus_mask)
		return;
	struct affinity_context ac = {cpumask_of((unsigned int)rq->cpu), nullptr, SCA_MIGRATE_DISABLE};
	__do_set_cpus_allowed(p, &ac);
}

int dup_user_cpus_ptr(struct task_struct *dst, struct task_struct *src, int node)
{
	dst->user_cpus_ptr = nullptr;
	if (!__atomic_load_n(&src->user_cpus_ptr, __ATOMIC_RELAXED))
		return 0;
	struct cpumask *user_mask = alloc_user_cpus_ptr(node);
	if (!user_mask)
		return -ENOMEM;
	{
		raw_spin_guard_irqsave g(&src->pi_lock);
		if (src->user_cpus_ptr) {
			dst->user_cpus_ptr = user_mask;
			cpumask_copy(user_mask, src->user_cpus_ptr);
			user_mask = nullptr;
		}
	}
	kfree(user_mask);
	return 0;
}

void release_user_cpus_ptr(struct task_struct *p) { kfree(clear_user_cpus_ptr(p)); }

int task_can_attach(struct task_struct *p)
{
	if (p->flags & PF_NO_SETAFFINITY)
		return -EINVAL;
	return 0;
}

// No deadline bandwidth is admitted until the deadline class exists, so
// its check passes every mask.
bool cpuset_cpumask_can_shrink(const struct cpumask *cur, const struct cpumask *trial) { return true; }

// Every CPU while the cpuset controller is not built.
void cpuset_cpus_allowed(struct task_struct *p, struct cpumask *mask) { cpumask_copy(mask, cpu_possible_mask); }

void force_compatible_cpus_allowed_ptr(struct task_struct *p)
{
	const struct cpumask *override_mask = cpu_possible_mask;
	struct cpumask new_mask;
	cpumask_and(&new_mask, p->user_cpus_ptr ? p->user_cpus_ptr : cpu_possible_mask, override_mask);
	if (!cpumask_empty(&new_mask) && !set_cpus_allowed_ptr(p, &new_mask))
		return;
	cpuset_cpus_allowed(p, &new_mask);
	static DEFINE_RATELIMIT_STATE(force_compatible_cpus_allowed_ptr, DEFAULT_RATELIMIT_INTERVAL,
				      DEFAULT_RATELIMIT_BURST);
	if (___ratelimit(&force_compatible_cpus_allowed_ptr, "force_compatible_cpus_allowed_ptr"))
		printk_deferred(KERN_INFO "Overriding affinity for process %d (%s) to CPUs %*pbl\n", p->pid, p->comm,
				(int)nr_cpu_ids, cpumask_bits(&new_mask));
	WARN_ON(set_cpus_allowed_ptr(p, &new_mask));
}

void relax_compatible_cpus_allowed_ptr(struct task_struct *p)
{
	struct affinity_context ac = {p->user_cpus_ptr ? p->user_cpus_ptr : cpu_possible_mask, nullptr, SCA_CHECK};
	WARN_ON_ONCE(__set_cpus_allowed_ptr(p, &ac));
}

KERNEL_END
