// Per-CPU hot-plug threads: a registered set gets one thread per CPU,
// created parked, bound to its CPU, unparked when the CPU comes online; its
// callbacks always run in that thread. Also the per-CPU idle tasks.
#include "morva/smpboot.h"
#include "morva/bug.h"
#include "morva/cpuhotplug.h"
#include "morva/err.h"
#include "morva/errno.h"
#include "morva/kthread.h"
#include "morva/list.h"
#include "morva/mutex.h"
#include "morva/panic.h"
#include "morva/preempt.h"
#include "morva/smp.h"
#include "morva/printk.h"
#include "morva/sched.h"
#include "morva/sched/task.h"
#include "morva/slab.h"
#include "smp_internal.h"

// Keeps one kernel thread per CPU for each registered set, and one idle task per CPU. Registration
// creates and unparks threads on the online CPUs, then lists the set so that the create, unpark
// and park functions can walk it for a given CPU. Each thread loops in smpboot_thread_fn, where
// park and stop requests and its own status decide which callback runs next. smpboot_threads_lock
// covers the list and the store slots, while status is changed only by the thread itself.
KERNEL_BEGIN

constinit struct task_struct *idle_threads[NR_CPUS] = {};

namespace {

constinit struct list_head hotplug_threads = LIST_HEAD_INIT(hotplug_threads);
DEFINE_MUTEX(smpboot_threads_lock);

enum {
	HP_THREAD_NONE = 0, // setup not run yet
	HP_THREAD_ACTIVE,
	HP_THREAD_PARKED,
};

// Allocated zeroed, so status starts as HP_THREAD_NONE; the thread frees it when it stops.
struct percpu_thread_record {
	unsigned int cpu;
	unsigned int status;
	struct smp_hotplug_thread *ht;
};

int smpboot_thread_fn(void *data)
{
	struct percpu_thread_record *td = static_cast<struct percpu_thread_record *>(data);
	struct smp_hotplug_thread *ht = td->ht;

	for (;;) {
		// Set before the conditions are tested, so a wake-up arriving between a test and
		// schedule() puts the task back to running instead of being lost.
		set_current_state(TASK_INTERRUPTIBLE);
		preempt_disable();
		if (kthread_should_stop()) {
			__set_current_state(TASK_RUNNING);
			preempt_enable();
			// With status still HP_THREAD_NONE, setup never ran and there is nothing to clean up.
			if (ht->cleanup && td->status != HP_THREAD_NONE)
				ht->cleanup(td->cpu, cpu_online(td->cpu));
			kfree(td);
			return 0;
		}
		if (kthread_should_park()) {
			__set_current_state(TASK_RUNNING);
			preempt_enable();
			// A thread parked before setup keeps HP_THREAD_NONE, so after unparking it runs setup
			// rather than unpark. The status test also keeps park from running twice for repeated
			// requests.
			if (ht->park && td->status == HP_THREAD_ACTIVE) {
				BUG_ON(td->cpu != (unsigned int)smp_processor_id());
				ht->park(td->cpu);
				td->status = HP_THREAD_PARKED;
			}
			kthread_parkme();
			// The wake-up may have been a stop request.
			continue;
		}
		BUG_ON(td->cpu != (unsigned int)smp_processor_id());
		switch (td->status) {
		case HP_THREAD_NONE:
			__set_current_state(TASK_RUNNING);
			preempt_enable();
			if (ht->setup)
				ht->setup(td->cpu);
			td->status = HP_THREAD_ACTIVE;
			continue;
		case HP_THREAD_PARKED:
			__set_current_state(TASK_RUNNING);
			preempt_enable();
			if (ht->unpark)
				ht->unpark(td->cpu);
			td->status = HP_THREAD_ACTIVE;
			continue;
		}
		// Called with preemption off and the task state not running, so this callback must not
		// sleep; thread_fn runs with both restored.
		if (!ht->thread_should_run(td->cpu)) {
			// Still asleep in the state set above: a wake-up since the
			// test makes schedule return at once.
			preempt_enable();
			schedule();
		} else {
			__set_current_state(TASK_RUNNING);
			preempt_enable();
			ht->thread_fn(td->cpu);
		}
	}
}

int __smpboot_create_thread(struct smp_hotplug_thread *ht, unsigned int cpu)
{
	// A filled slot counts as success, so a CPU coming online again reuses its parked thread.
	if (ht->store[cpu])
		return 0;
	struct percpu_thread_record *td =
		static_cast<struct percpu_thread_record *>(kzalloc(sizeof(*td), GFP_KERNEL));
	if (!td)
		return -ENOMEM;
	td->cpu = cpu;
	td->ht = ht;
	struct task_struct *tsk = kthread_create_on_cpu(smpboot_thread_fn, td, cpu, ht->thread_comm);
	if (IS_ERR(tsk)) {
		kfree(td);
		return PTR_ERR(tsk);
	}
	kthread_set_per_cpu(tsk, (int)cpu);
	// Parked before its function first runs.
	kthread_park(tsk);
	// This reference keeps the task_struct valid for the store slot even after the thread exits;
	// kthread_stop_put drops it.
	get_task_struct(tsk);
	ht->store[cpu] = tsk;
	// create runs only once the thread is really off the CPU in TASK_PARKED.
	if (ht->create) {
		if (!wait_task_inactive(tsk, TASK_PARKED))
			WARN_ON(1);
		else
			ht->create(cpu);
	}
	return 0;
}

void smpboot_unpark_thread(struct smp_hotplug_thread *ht, unsigned int cpu)
{
	if (!ht->selfparking)
		kthread_unpark(ht->store[cpu]);
}

void smpboot_park_thread(struct smp_hotplug_thread *ht, unsigned int cpu)
{
	struct task_struct *tsk = ht->store[cpu];
	if (tsk && !ht->selfparking)
		kthread_park(tsk);
}

void smpboot_destroy_threads(struct smp_hotplug_thread *ht)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		struct task_struct *tsk = ht->store[cpu];
		if (tsk) {
			kthread_stop_put(tsk);
			ht->store[cpu] = nullptr;
		}
	}
}

} // namespace

int smpboot_create_threads(unsigned int cpu)
{
	mutex_guard g(&smpboot_threads_lock);
	struct smp_hotplug_thread *cur;
	list_for_each_entry(cur, &hotplug_threads, list) {
		int ret = __smpboot_create_thread(cur, cpu);
		if (ret)
			return ret;
	}
	return 0;
}

int smpboot_unpark_threads(unsigned int cpu)
{
	mutex_guard g(&smpboot_threads_lock);
	struct smp_hotplug_thread *cur;
	list_for_each_entry(cur, &hotplug_threads, list)
		smpboot_unpark_thread(cur, cpu);
	return 0;
}

int smpboot_park_threads(unsigned int cpu)
{
	mutex_guard g(&smpboot_threads_lock);
	struct smp_hotplug_thread *cur;
	// Opposite order to unparking. list_add puts new sets in front, so after registering A then B,
	// unparking goes B, A and parking A, B.
	list_for_each_entry_reverse(cur, &hotplug_threads, list)
		smpboot_park_thread(cur, cpu);
	return 0;
}

int smpboot_register_percpu_thread(struct smp_hotplug_thread *plug_thread)
{
	mutex_guard g(&smpboot_threads_lock);
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		int ret = __smpboot_create_thread(plug_thread, cpu);
		// Slots never filled are null and get skipped, so a partial creation is undone whole; the
		// set is not yet listed.
		if (ret) {
			smpboot_destroy_threads(plug_thread);
			return ret;
		}
		smpboot_unpark_thread(plug_thread, cpu);
	}
	list_add(&plug_thread->list, &hotplug_threads);
	return 0;
}

void smpboot_unregister_percpu_thread(struct smp_hotplug_thread *plug_thread)
{
	mutex_guard g(&smpboot_threads_lock);
	list_del(&plug_thread->list);
	smpboot_destroy_threads(plug_thread);
}

// --- idle tasks -------------------------------------------------------------

void idle_thread_set_boot_cpu(void) { idle_threads[smp_processor_id()] = get_current(); }

void idle_threads_init(void)
{
	unsigned int boot_cpu = (unsigned int)smp_processor_id(), cpu;
	for_each_possible_cpu(cpu) {
		// The boot CPU already runs on its idle task, recorded by idle_thread_set_boot_cpu. A
		// failed fork leaves the slot null, which idle_thread_get reports as -ENOMEM.
		if (cpu == boot_cpu || idle_threads[cpu])
			continue;
		struct task_struct *tsk = fork_idle((int)cpu);
		if (IS_ERR(tsk))
			pr_err("SMP: fork_idle() failed for CPU %u\n", cpu);
		else
			idle_threads[cpu] = tsk;
	}
}

struct task_struct *idle_thread_get(unsigned int cpu)
{
	struct task_struct *tsk = idle_threads[cpu];
	if (!tsk)
		return ERR_PTR(-ENOMEM);
	return tsk;
}

KERNEL_END
