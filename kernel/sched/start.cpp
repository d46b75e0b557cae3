// Bringing the scheduler up: the run queues at boot, the idle task of each
// CPU, and each CPU's activation.
#include "sched.h"
#include "morva/sprintf.h"
#include "morva/bug.h"
#include "morva/wait_bit.h"
#include "morva/mutex.h"
#include "morva/sched/isolation.h"
#include "asm/barrier.h"

// Takes run queues from unset memory to a state in which CPUs can schedule. sched_init prepares
// the default root domain, then the run queues, then turns the running boot task into the idle
// task of its CPU. sched_cpu_activate marks a CPU active and puts its run queue online in the root
// domain it is attached to. sched_init_smp builds the first domains; from then on a change of the
// active CPUs also rebuilds the partitions.
KERNEL_BEGIN

int scheduler_running;
bool sched_smp_initialized;
unsigned long calc_load_update;

namespace {

void init_rq(struct rq *rq, int cpu)
{
	raw_spin_lock_init(&rq->__lock);
	rq->nr_running = 0;
	rq->calc_load_update = jiffies + 501;
	rq->calc_load_active = 0;
	init_cfs_rq(&rq->cfs);
	rq->cfs.rq = rq;
	rq->rt = {};
	rq->dl = {};
	rq->avg_rt = {};
	rq->avg_dl = {};
	INIT_LIST_HEAD(&rq->leaf_cfs_rq_list);
	rq->tmp_alone_branch = &rq->leaf_cfs_rq_list;
	init_tg_cfs_entry(&root_task_group, &rq->cfs, nullptr, cpu, nullptr);
	// Null tells rq_attach_root below that there is no old domain to leave. rq->cpu and rq->online
	// must also be set before that call, which reads both.
	rq->rd = nullptr;
	rq->sd = nullptr;
	rq->cpu_capacity = 1024;
	rq->balance_callback = &balance_push_callback;
	rq->active_balance = 0;
	rq->next_balance = jiffies;
	rq->push_cpu = 0;
	rq->cpu = cpu;
	rq->online = 0;
	rq->idle_stamp = 0;
	rq->avg_idle = 2 * sysctl_sched_migration_cost;
	rq->max_idle_balance_cost = sysctl_sched_migration_cost;
	INIT_LIST_HEAD(&rq->cfs_tasks);
	rq_attach_root(rq, &def_root_domain);
	rq->last_blocked_load_update_tick = jiffies;
	atomic_set(&rq->nohz_flags, 0);
	atomic_set(&rq->nr_iowait, 0);
	cpumask_clear(&rq->scratch_mask);
}

} // namespace

void init_idle(struct task_struct *idle, int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	{
		raw_spin_guard_irqsave g(&idle->pi_lock);
		raw_spin_rq_lock(rq);
		__atomic_store_n(&idle->__state, TASK_RUNNING, __ATOMIC_RELAXED);
		idle->se.exec_start = sched_clock();
		idle->flags |= PF_KTHREAD | PF_NO_SETAFFINITY;
		cpumask_clear(&idle->cpus_mask);
		cpumask_set_cpu((unsigned int)cpu, &idle->cpus_mask);
		idle->cpus_ptr = &idle->cpus_mask;
		idle->nr_cpus_allowed = 1;
		idle->sched_task_group = &root_task_group;
		__set_task_cpu(idle, (unsigned int)cpu);
		rq->idle = idle;
		// Full barrier: the idle task's fields are written before another CPU can find the task
		// through rq->curr.
		smp_mb();
		rq->curr = idle;
		idle->on_rq = TASK_ON_RQ_QUEUED;
		idle->on_cpu = 1;
		raw_spin_rq_unlock(rq);
	}
	task_thread_info(idle)->preempt_count = 0;
	idle->sched_class = &idle_sched_class;
	snprintf(idle->comm, sizeof(idle->comm), "%s/%d", "swapper", cpu);
}

void sched_init(void)
{
	wait_bit_init();

	root_task_group.shares = 1024;
	INIT_LIST_HEAD(&root_task_group.list);
	INIT_LIST_HEAD(&root_task_group.children);
	INIT_LIST_HEAD(&root_task_group.siblings);
	// Must come before the loop, because init_rq attaches each run queue to def_root_domain and
	// raises its reference count.
	init_defrootdomain();

	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
		init_rq(cpu_rq((int)cpu), (int)cpu);

	struct task_struct *boot = get_current();
	set_load_weight(boot, false);
	boot->se.slice = sysctl_sched_base_slice;
	if (boot->active_mm)
		atomic_inc(&boot->active_mm->mm_count);
	__sched_fork(0, boot);
	init_idle(boot, smp_processor_id());

	calc_load_update = jiffies + 501;
	scheduler_running = 1;
}

// The caller holds the run-queue lock and has made sure rq->rd is set. A second call does nothing.
void set_rq_online(struct rq *rq)
{
	if (rq->online)
		return;
	cpumask_set_cpu((unsigned int)cpu_of(rq), &rq->rd->online);
	rq->online = 1;
	for_each_class(cls) {
		if (cls->rq_online)
			cls->rq_online(rq);
	}
}

void set_rq_offline(struct rq *rq)
{
	if (!rq->online)
		return;
	// The clock is brought up to date for the class hooks, which run while the CPU is still marked
	// online: the reverse order of set_rq_online.
	update_rq_clock(rq);
	for_each_class(cls) {
		if (cls->rq_offline)
			cls->rq_offline(rq);
	}
	cpumask_clear_cpu((unsigned int)cpu_of(rq), &rq->rd->online);
	rq->online = 0;
}

int sched_cpu_starting(unsigned int cpu)
{
	cpu_rq((int)cpu)->calc_load_update = calc_load_update;
	return 0;
}

int sched_cpu_activate(unsigned int cpu)
{
	struct rq *rq = cpu_rq((int)cpu);
	cpumask_set_cpu(cpu, &__cpu_active_mask);
	// The active bit is already set, so the rebuilt partitions include this CPU. The rebuild takes
	// run-queue locks itself, so it has to finish before the lock is taken below.
	if (sched_smp_initialized)
		cpuset_update_active_cpus();
	struct rq_flags rf;
	rq_lock_irqsave(rq, &rf);
	if (rq->rd) {
		BUG_ON(!cpumask_test_cpu(cpu, &rq->rd->span));
		set_rq_online(rq);
	}
	rq_unlock_irqrestore(rq, &rf);
	return 0;
}

// CPUs never go down in this system; kept for the hotplug state's pair.
int sched_cpu_deactivate(unsigned int cpu)
{
	struct rq *rq = cpu_rq((int)cpu);
	cpumask_clear_cpu(cpu, &__cpu_active_mask);
	struct rq_flags rf;
	rq_lock_irqsave(rq, &rf);
	if (rq->rd) {
		BUG_ON(!cpumask_test_cpu(cpu, &rq->rd->span));
		set_rq_offline(rq);
	}
	rq_unlock_irqrestore(rq, &rf);
	if (sched_smp_initialized)
		cpuset_update_active_cpus();
	return 0;
}

// Once every CPU is up: the first domain build, and the boot task moves
// to the CPUs that do domain housekeeping. (The real-time and deadline
// push state comes with those classes.)
void sched_init_smp(void)
{
	{
		mutex_guard g(&sched_domains_mutex);
		sched_init_domains(cpu_active_mask);
	}
	struct task_struct *boot = get_current();
	if (set_cpus_allowed_ptr(boot, housekeeping_cpumask(HK_TYPE_DOMAIN)) < 0)
		BUG();
	boot->flags &= ~PF_NO_SETAFFINITY;
	sched_init_granularity();
	// Set last: until now activations skip the partition rebuild and set_sched_topology accepts a
	// new table; afterwards it refuses one.
	sched_smp_initialized = true;
}

KERNEL_END
