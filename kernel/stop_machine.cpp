// CPU stoppers ("migration/%u", the stop class: work queued to one
// preempts everything on its CPU) and stop-machine, which makes every
// online CPU's stopper spin in lockstep with interrupts off while the
// function runs on the chosen CPUs.
#include "morva/stop_machine.h"
#include "morva/atomic.h"
#include "morva/bug.h"
#include "morva/completion.h"
#include "morva/cpuhotplug.h"
#include "morva/cpumask.h"
#include "morva/errno.h"
#include "morva/guard.h"
#include "morva/kthread.h"
#include "morva/mutex.h"
#include "morva/panic.h"
#include "morva/preempt.h"
#include "morva/printk.h"
#include "morva/rcupdate.h"
#include "morva/sched.h"
#include "morva/smp.h"
#include "morva/smpboot.h"
#include "smp_internal.h"
#include "asm/barrier.h"
#include "asm/irqflags.h"

// Runs a function on a CPU by queueing a work record to that CPU's stopper thread, which drains
// its list and signals a shared tracker that the requester waits on. The stop_machine() family and
// stop_two_cpus() queue multi_cpu_stop() to several stoppers at once; those threads then walk one
// shared state machine, and none enters the next state before all have acknowledged the current
// one. stop_cpus_mutex serialises the requests that use the per-CPU own_work records, while
// stop_cpus_in_progress keeps pair requests from slipping in between them. cpu_stop_init() has to
// run first; until then stop_machine() calls the function directly.
KERNEL_BEGIN

// The scheduler's: makes a task the CPU's stop-class task.
void sched_set_stop_task(int cpu, struct task_struct *stop);

// Shared by all works of one request: each finished or refused work takes one off pending_count,
// and the last one fires the completion. ret stays 0 unless a work function returned non-zero.
struct stop_done_tracker {
	atomic_t pending_count;
	int ret;
	struct completion completion;
};

namespace {

// thread stays null until cpu_stop_create() has run for the CPU. lock guards the works list, and
// cpu_stop_queue_work() tests enabled under it as well. caller and fn describe the running work
// and serve only print_stop_info().
struct cpu_stopper {
	struct task_struct *thread;
	raw_spinlock_t lock;
	bool enabled;
	struct list_head works;
	// Reused by every queue_stop_cpus_work() call, so two such calls must not overlap;
	// stop_cpus_mutex sees to that.
	struct cpu_stop_work own_work;
	unsigned long caller;
	cpu_stop_fn_t fn;
};

enum multi_stop_state {
	MULTI_STOP_NONE,
	MULTI_STOP_PREPARE,
	MULTI_STOP_DISABLE_IRQ,
	MULTI_STOP_RUN,
	MULTI_STOP_EXIT,
};

// Lives on the requester's stack and is shared by all taking part. num_threads must equal the
// number of threads that really enter multi_cpu_stop(): one too many and the others spin for ever.
struct stop_machine_control {
	cpu_stop_fn_t fn;
	void *data;
	int num_threads;
	const struct cpumask *active_cpus;
	enum multi_stop_state state;
	atomic_t ack_count;
};

constinit struct cpu_stopper cpu_stopper[NR_CPUS] = {};
struct task_struct *cpu_stopper_threads[NR_CPUS];
DEFINE_MUTEX(stop_cpus_mutex);
constinit bool stop_cpus_in_progress = false;
constinit bool stop_machine_initialized = false;

void cpu_stop_init_done(struct stop_done_tracker *done, unsigned int nr_todo)
{
	*done = {};
	atomic_set(&done->pending_count, (int)nr_todo);
	init_completion(&done->completion);
}

void cpu_stop_signal_done(struct stop_done_tracker *done)
{
	// Once the count reaches zero the waiter may return and its stack frame go away, so done must
	// not be touched after this.
	if (atomic_dec_and_test(&done->pending_count))
		complete(&done->completion);
}

// With the stopper's lock held.
void __cpu_stop_queue_work(struct cpu_stopper *stopper, struct cpu_stop_work *work)
{
	list_add_tail(&work->list, &stopper->works);
}

// Returns false when the stopper is disabled. The work is then counted as finished without having
// run, so a request spread over several CPUs still completes.
bool cpu_stop_queue_work(unsigned int cpu, struct cpu_stop_work *work)
{
	struct cpu_stopper *stopper = &cpu_stopper[cpu];
	bool enabled;
	{
		raw_spin_guard_irqsave g(&stopper->lock);
		enabled = stopper->enabled;
		if (enabled)
			__cpu_stop_queue_work(stopper, work);
		else if (work->done)
			cpu_stop_signal_done(work->done); // no waiter is stranded
	}
	// Uses the copy taken under the lock, so the wake-up matches what was really queued.
	if (enabled)
		wake_up_process(stopper->thread);
	return enabled;
}

void set_state(struct stop_machine_control *msdata, enum multi_stop_state newstate)
{
	// The count is refilled before the new state becomes visible. In the other order a spinning
	// CPU could see the state and decrement the old, used-up count.
	atomic_set(&msdata->ack_count, msdata->num_threads);
	smp_wmb();
	__atomic_store_n(&msdata->state, newstate, __ATOMIC_RELAXED);
}

// The last thread to acknowledge moves everyone on. With two threads, PREPARE starts with a count
// of 2: the first ack leaves 1, the second reaches 0 and publishes DISABLE_IRQ with the count back
// at 2.
void ack_state(struct stop_machine_control *msdata)
{
	if (atomic_dec_and_test(&msdata->ack_count))
		set_state(msdata, (enum multi_stop_state)(msdata->state + 1));
}

// Runs on each participating CPU. RUN is published only after all have disabled interrupts, and
// EXIT only after all have passed RUN, so fn never overlaps with normal work on a participating
// CPU.
int multi_cpu_stop(void *data)
{
	struct stop_machine_control *msdata = static_cast<struct stop_machine_control *>(data);
	enum multi_stop_state newstate, curstate = MULTI_STOP_NONE;
	int cpu = smp_processor_id(), err = 0;
	unsigned long flags = arch_local_save_flags();
	// Without a mask, only the first online CPU calls fn; the others just spin and return 0.
	bool is_active = msdata->active_cpus ? cpumask_test_cpu((unsigned int)cpu, msdata->active_cpus)
					     : (unsigned int)cpu == cpumask_first(cpu_online_mask);
	do {
		smp_spin_relax();
		newstate = __atomic_load_n(&msdata->state, __ATOMIC_RELAXED);
		if (newstate != curstate) {
			curstate = newstate;
			switch (curstate) {
			case MULTI_STOP_DISABLE_IRQ:
				local_irq_disable();
				break;
			case MULTI_STOP_RUN:
				if (is_active)
					err = msdata->fn(msdata->data);
				break;
			default:
				break;
			}
			ack_state(msdata);
		} else if (curstate > MULTI_STOP_PREPARE) {
			// Spinning must not stall grace periods.
			rcu_momentary_eqs();
		}
	} while (curstate != MULTI_STOP_EXIT);
	// Puts back the interrupt state found on entry instead of enabling blindly, since
	// stop_machine_from_inactive_cpu() calls this directly.
	local_irq_restore(flags);
	return err;
}

bool queue_stop_cpus_work(const struct cpumask *cpumask, cpu_stop_fn_t fn, void *arg,
			  struct stop_done_tracker *done)
{
	bool queued = false;
	// Tells stop_two_cpus() to hold off. If a pair's work landed before this work on one CPU and
	// after it on another, each stopper would spin waiting for a partner that is busy with the
	// other request.
	__atomic_store_n(&stop_cpus_in_progress, true, __ATOMIC_RELAXED);
	barrier();
	unsigned int cpu;
	for_each_cpu(cpu, cpumask) {
		struct cpu_stop_work *work = &cpu_stopper[cpu].own_work;
		work->fn = fn;
		work->arg = arg;
		work->done = done;
		work->caller = (unsigned long)__builtin_return_address(0);
		if (cpu_stop_queue_work(cpu, work))
			queued = true;
	}
	barrier();
	__atomic_store_n(&stop_cpus_in_progress, false, __ATOMIC_RELAXED);
	return queued;
}

int cpu_stop_should_run(unsigned int cpu)
{
	struct cpu_stopper *stopper = &cpu_stopper[cpu];
	raw_spin_guard_irqsave g(&stopper->lock);
	return !list_empty(&stopper->works);
}

void cpu_stopper_thread(unsigned int cpu)
{
	struct cpu_stopper *stopper = &cpu_stopper[cpu];
	for (;;) {
		struct cpu_stop_work *work = nullptr;
		{
			raw_spin_guard_irq g(&stopper->lock);
			if (!list_empty(&stopper->works)) {
				work = list_first_entry(&stopper->works, struct cpu_stop_work, list);
				list_del_init(&work->list);
			}
		}
		// An empty list ends this run; cpu_stop_should_run() reports whether there is more to do.
		if (!work)
			return;
		// Everything needed is copied out first: the record may sit on the waiter's stack, which
		// can vanish once done is signalled.
		cpu_stop_fn_t fn = work->fn;
		void *arg = work->arg;
		struct stop_done_tracker *done = work->done;
		stopper->caller = work->caller;
		stopper->fn = fn;
		// Work functions run as atomic and must not sleep.
		preempt_count_add(1);
		int ret = fn(arg);
		if (done) {
			// Zero never overwrites an earlier error; among several failing CPUs the last one to
			// store wins.
			if (ret)
				done->ret = ret;
			cpu_stop_signal_done(done);
		}
		preempt_count_sub(1);
		stopper->fn = nullptr;
		stopper->caller = 0;
		WARN_ONCE(preempt_count(), "cpu_stop: %ps(%p) leaked preempt count\n", (void *)fn, arg);
	}
}

void cpu_stop_create(unsigned int cpu)
{
	cpu_stopper[cpu].thread = cpu_stopper_threads[cpu];
	sched_set_stop_task((int)cpu, cpu_stopper_threads[cpu]);
}

void cpu_stop_park(unsigned int cpu)
{
	struct cpu_stopper *stopper = &cpu_stopper[cpu];
	WARN_ON(!list_empty(&stopper->works));
}

// Parking is driven from here, by stop_machine_park() and stop_machine_unpark(), hence
// selfparking.
struct smp_hotplug_thread cpu_stop_threads = {
	.store = cpu_stopper_threads,
	.list = {},
	.thread_should_run = cpu_stop_should_run,
	.thread_fn = cpu_stopper_thread,
	.create = cpu_stop_create,
	.setup = nullptr,
	.cleanup = nullptr,
	.park = cpu_stop_park,
	.unpark = nullptr,
	.selfparking = true,
	.thread_comm = "migration/%u",
};

} // namespace

int stop_one_cpu(unsigned int cpu, cpu_stop_fn_t fn, void *arg)
{
	// done and work can live on the stack because this function returns only after the stopper has
	// signalled, or without having queued anything.
	struct stop_done_tracker done;
	cpu_stop_init_done(&done, 1);
	struct cpu_stop_work work = {{}, fn, (unsigned long)__builtin_return_address(0), arg, &done};
	if (!cpu_stop_queue_work(cpu, &work))
		return -ENOENT;
	// A stopper on this CPU runs now.
	cond_resched();
	wait_for_completion(&done.completion);
	return done.ret;
}

// Nobody waits, so work_buf must stay valid until the stopper has taken it off its list, and the
// result of fn is dropped. False means fn will not run.
bool stop_one_cpu_nowait(unsigned int cpu, cpu_stop_fn_t fn, void *arg, struct cpu_stop_work *work_buf)
{
	*work_buf = {{}, fn, (unsigned long)__builtin_return_address(0), arg, nullptr};
	return cpu_stop_queue_work(cpu, work_buf);
}

int stop_two_cpus(unsigned int cpu1, unsigned int cpu2, cpu_stop_fn_t fn, void *arg)
{
	struct stop_done_tracker done;
	struct stop_machine_control msdata = {fn, arg, 2, cpumask_of(cpu1), MULTI_STOP_NONE, ATOMIC_INIT(0)};
	unsigned long caller = (unsigned long)__builtin_return_address(0);
	struct cpu_stop_work work1 = {{}, multi_cpu_stop, caller, &msdata, &done};
	struct cpu_stop_work work2 = work1;
	cpu_stop_init_done(&done, 2);
	set_state(&msdata, MULTI_STOP_PREPARE);

	// cpu1 and cpu2 must differ, as both locks are held together. For cpu1 = 3 and cpu2 = 1 the
	// locks are taken as 1, then 3; fn still runs on 3, because the mask was built from cpu1 and
	// both works are identical.
	unsigned int lo = cpu1 < cpu2 ? cpu1 : cpu2, hi = cpu1 < cpu2 ? cpu2 : cpu1;
	struct cpu_stopper *stopper1 = &cpu_stopper[lo], *stopper2 = &cpu_stopper[hi];
	for (;;) {
		int err = 0;
		bool retry = false;
		{
			// In CPU order, against another pair's.
			raw_spin_guard_irq g1(&stopper1->lock);
			raw_spin_guard g2(&stopper2->lock);
			// Both or neither: a lone stopper would wait in PREPARE for a partner that never
			// comes.
			if (!stopper1->enabled || !stopper2->enabled)
				err = -ENOENT;
			else if (__atomic_load_n(&stop_cpus_in_progress, __ATOMIC_RELAXED))
				retry = true; // both own_work records may be mid-queue
			else {
				__cpu_stop_queue_work(stopper1, &work1);
				__cpu_stop_queue_work(stopper2, &work2);
			}
		}
		if (err)
			return err;
		if (retry) {
			// Spins with both locks released, since the queueing being waited for needs them.
			while (__atomic_load_n(&stop_cpus_in_progress, __ATOMIC_RELAXED))
				smp_spin_relax();
			continue;
		}
		break;
	}
	wake_up_process(stopper1->thread);
	wake_up_process(stopper2->thread);
	wait_for_completion(&done.completion);
	return done.ret;
}

// The caller must hold the CPU hotplug lock, so that the online count taken here still matches the
// stoppers queued below.
int stop_machine_cpuslocked(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus)
{
	struct stop_machine_control msdata = {fn, data, (int)num_online_cpus(), cpus, MULTI_STOP_NONE, ATOMIC_INIT(0)};
	if (!__atomic_load_n(&stop_machine_initialized, __ATOMIC_ACQUIRE)) {
		// Early boot: only this CPU runs.
		WARN_ON_ONCE(msdata.num_threads != 1);
		irq_guard g;
		return fn(data);
	}
	set_state(&msdata, MULTI_STOP_PREPARE);
	mutex_guard g(&stop_cpus_mutex);
	struct stop_done_tracker done;
	cpu_stop_init_done(&done, num_online_cpus());
	if (!queue_stop_cpus_work(cpu_online_mask, multi_cpu_stop, &msdata, &done))
		return -ENOENT;
	wait_for_completion(&done.completion);
	return done.ret;
}

int stop_machine(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus)
{
	// Keeps CPUs from coming or going between the counting and the end of the run.
	cpus_read_lock();
	int ret = stop_machine_cpuslocked(fn, data, cpus);
	cpus_read_unlock();
	return ret;
}

int stop_machine_from_inactive_cpu(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus)
{
	struct stop_machine_control msdata = {fn, data, 0, cpus, MULTI_STOP_NONE, ATOMIC_INIT(0)};
	// Not for a CPU that is active: it would take part twice.
	BUG_ON(cpu_active((unsigned int)raw_smp_processor_id()));
	// This CPU takes part without its stopper: with three active CPUs, four threads acknowledge
	// each state but the tracker counts only the three queued works.
	msdata.num_threads = (int)cpumask_weight(cpu_active_mask) + 1;
	// No sleeping here.
	while (!mutex_trylock(&stop_cpus_mutex))
		smp_spin_relax();
	set_state(&msdata, MULTI_STOP_PREPARE);
	struct stop_done_tracker done;
	cpu_stop_init_done(&done, cpumask_weight(cpu_active_mask));
	queue_stop_cpus_work(cpu_active_mask, multi_cpu_stop, &msdata, &done);
	int ret = multi_cpu_stop(&msdata);
	// msdata and done are on this stack, so wait until the last stopper has finished with them.
	while (!completion_done(&done.completion))
		smp_spin_relax();
	mutex_unlock(&stop_cpus_mutex);
	return ret ? ret : done.ret;
}

void stop_machine_park(int cpu)
{
	struct cpu_stopper *stopper = &cpu_stopper[cpu];
	// From now on queueing here only counts the work done.
	stopper->enabled = false;
	kthread_park(stopper->thread);
}

void stop_machine_unpark(int cpu)
{
	struct cpu_stopper *stopper = &cpu_stopper[cpu];
	// The thread does not exist before cpu_stop_create() has run for this CPU.
	if (!stopper->thread)
		return;
	stopper->enabled = true;
	kthread_unpark(stopper->thread);
}

// Prints nothing unless task is the stopper of its CPU. Then it shows the running function and the
// address that queued it.
void print_stop_info(const char *log_lvl, struct task_struct *task)
{
	struct cpu_stopper *stopper = &cpu_stopper[task_cpu(task)];
	if (task != stopper->thread)
		return;
	printk("%sStopper: %pS <- %pS\n", log_lvl, (void *)stopper->fn, (void *)stopper->caller);
}

void cpu_stop_init(void)
{
	unsigned int cpu;
	// Locks and lists must be ready before registration starts threads that use them.
	for_each_possible_cpu(cpu) {
		struct cpu_stopper *stopper = &cpu_stopper[cpu];
		raw_spin_lock_init(&stopper->lock);
		INIT_LIST_HEAD(&stopper->works);
	}
	BUG_ON(smpboot_register_percpu_thread(&cpu_stop_threads));
	stop_machine_unpark(smp_processor_id());
	// Pairs with the acquire load in stop_machine_cpuslocked(): whoever sees true also sees the
	// stoppers set up.
	__atomic_store_n(&stop_machine_initialized, true, __ATOMIC_RELEASE);
}

KERNEL_END
