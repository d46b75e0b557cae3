// Kernel threads: creation requests served by kthreadd, the new thread's
// entry, stopping, parking and binding, and the thread's own calls. The
// hand-over of a request between its creator, kthreadd and the new thread
// is decided only by the atomic exchange of `done` with null: the side that
// sees it non-null signals or gives up, the side that sees null frees.
#include "morva/kthread.h"
#include "morva/signal.h"
#include "morva/err.h"
#include "morva/errno.h"
#include "morva/guard.h"
#include "morva/panic.h"
#include "morva/preempt.h"
#include "morva/sched.h"
#include "morva/sched/isolation.h"
#include "morva/sched/task.h"
#include "morva/slab.h"
#include "morva/smp.h"
#include "morva/sprintf.h"
#include "morva/string.h"
#include "asm/irqflags.h"

KERNEL_BEGIN

// The exit path (signals the task's vfork-done completion: `exited`).
[[noreturn]] void do_exit(long code) __sched_service;

constinit struct task_struct *kthreadd_task = nullptr;

namespace {

DEFINE_SPINLOCK(kthread_create_lock);
constinit struct list_head kthread_create_list = LIST_HEAD_INIT(kthread_create_list);

struct completion *xchg_done(struct kthread_create_request *create)
{
	return __atomic_exchange_n(&create->done, (struct completion *)nullptr, __ATOMIC_SEQ_CST);
}

bool is_kthread(const struct task_struct *p) { return p->flags & PF_KTHREAD; }

bool test_kbit(struct kthread_struct *kthread, int bit) { return test_bit((unsigned int)bit, &kthread->flags); }

} // namespace

struct kthread_struct *to_kthread(struct task_struct *k)
{
	WARN_ON(!is_kthread(k));
	return static_cast<struct kthread_struct *>(k->worker_private);
}

// Other worker kinds use worker_private for their own records.
struct kthread_struct *__to_kthread(struct task_struct *p)
{
	void *kthread = p->worker_private;
	if (kthread && !is_kthread(p))
		kthread = nullptr;
	return static_cast<struct kthread_struct *>(kthread);
}

void get_kthread_comm(char *buf, size_t buf_size, struct task_struct *tsk)
{
	struct kthread_struct *kthread = to_kthread(tsk);
	const char *name = kthread && kthread->full_name ? kthread->full_name : tsk->comm;
	strscpy_pad(buf, name, buf_size);
}

bool set_kthread_struct(struct task_struct *p)
{
	if (WARN_ON_ONCE(__to_kthread(p)))
		return false;
	struct kthread_struct *kthread = static_cast<struct kthread_struct *>(kzalloc(sizeof(*kthread), GFP_KERNEL));
	if (!kthread)
		return false;
	init_completion(&kthread->exited);
	init_completion(&kthread->parked);
	p->vfork_done = &kthread->exited;
	p->worker_private = kthread;
	return true;
}

void free_kthread_struct(struct task_struct *k)
{
	struct kthread_struct *kthread = __to_kthread(k);
	if (!kthread)
		return;
	WARN_ON_ONCE(kthread->blkcg_css);
	k->worker_private = nullptr;
	kfree(kthread->full_name);
	kfree(kthread);
}

int tsk_fork_get_node(struct task_struct *tsk) { return -1; }

int (*kthread_func(struct task_struct *task))(void *)
{
	struct kthread_struct *kthread = __to_kthread(task);
	return kthread ? kthread->thread_fn : nullptr;
}

void *kthread_data(struct task_struct *task) { return to_kthread(task)->data; }

void *kthread_probe_data(struct task_struct *task)
{
	// Reads a record that an exiting task may be freeing: whatever it
	// finds, it never faults here, since the record is freed only with the
	// task descriptor the caller holds.
	struct kthread_struct *kthread = __to_kthread(task);
	return kthread ? __atomic_load_n(&kthread->data, __ATOMIC_RELAXED) : nullptr;
}

// --- the thread's own calls -------------------------------------------------

bool kthread_should_stop(void) { return test_kbit(to_kthread(get_current()), KTHREAD_SHOULD_STOP); }

bool kthread_should_park(void) { return test_kbit(to_kthread(get_current()), KTHREAD_SHOULD_PARK); }

bool kthread_should_stop_or_park(void)
{
	struct kthread_struct *kthread = __to_kthread(get_current());
	if (!kthread)
		return false;
	return test_kbit(kthread, KTHREAD_SHOULD_STOP) || test_kbit(kthread, KTHREAD_SHOULD_PARK);
}

namespace {

void __kthread_parkme(struct kthread_struct *self)
{
	for (;;) {
		// The state is set under pi_lock so that a wake-up between the
		// test and schedule() finds the task parked.
		{
			raw_spin_guard_irq g(&get_current()->pi_lock);
			set_current_state(TASK_PARKED);
		}
		if (!test_kbit(self, KTHREAD_SHOULD_PARK))
			break;
		preempt_disable();
		complete(&self->parked);
		preempt_enable_no_resched();
		schedule();
	}
	__set_current_state(TASK_RUNNING);
}

} // namespace

void kthread_parkme(void) { __kthread_parkme(to_kthread(get_current())); }

void kthread_exit(long result)
{
	struct kthread_struct *kthread = to_kthread(get_current());
	kthread->result = (int)result;
	do_exit(0);
}

void kthread_complete_and_exit(struct completion *comp, long code)
{
	if (comp)
		complete(comp);
	kthread_exit(code);
}

namespace {

// The new thread's entry.
int kthread(void *_create)
{
	struct kthread_create_request *create = static_cast<struct kthread_create_request *>(_create);
	int (*thread_fn)(void *) = create->thread_fn;
	void *data = create->data;
	struct kthread_struct *self = to_kthread(get_current());

	struct completion *done = xchg_done(create);
	if (!done) {
		// The creator was killed and gave the request up.
		kfree(create->full_name);
		kfree(create);
		kthread_exit(-EINTR);
	}
	self->full_name = create->full_name;
	self->thread_fn = thread_fn;
	self->data = data;

	// Asleep until the creator wakes us; it owns the task from now on.
	__set_current_state(TASK_UNINTERRUPTIBLE);
	create->result = get_current();
	preempt_disable();
	complete(done);
	preempt_enable_no_resched();
	schedule();

	int ret = -EINTR;
	if (!test_kbit(self, KTHREAD_SHOULD_STOP)) {
		// A park asked before the first run parks now.
		__kthread_parkme(self);
		ret = thread_fn(data);
	}
	kthread_exit(ret);
}

void create_kthread(struct kthread_create_request *create)
{
	// fs and files shared, SIGCHLD.
	pid_t pid = kernel_thread(kthread, create, create->full_name, SHARE_FS | SHARE_FILES | SIGCHLD);
	if (pid >= 0)
		return;
	struct completion *done = xchg_done(create);
	kfree(create->full_name);
	if (!done) {
		kfree(create);
		return;
	}
	create->result = ERR_PTR(pid);
	complete(done);
}

} // namespace

int kthreadd(void *unused)
{
	struct task_struct *tsk = get_current();
	strscpy_pad(tsk->comm, "kthreadd", sizeof(tsk->comm));
	// Every signal ignored: the threads it forks are reaped as they end.
	ignore_signals(tsk);
	// The CPUs kernel threads may use, inherited by every thread it forks
	// (not the CPU of whoever started it).
	set_cpus_allowed_ptr(tsk, housekeeping_cpumask(HK_TYPE_KTHREAD));
	tsk->flags |= PF_NOFREEZE;
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (list_empty(&kthread_create_list))
			schedule();
		__set_current_state(TASK_RUNNING);

		spin_guard g(&kthread_create_lock);
		while (!list_empty(&kthread_create_list)) {
			struct kthread_create_request *create =
				list_entry(kthread_create_list.next, struct kthread_create_request, list);
			list_del_init(&create->list);
			g.unlock();
			create_kthread(create);
			g.lock();
		}
	}
	return 0;
}

struct task_struct *__kthread_create_on_node(int (*threadfn)(void *data), void *data, int node,
					     const char namefmt[], va_list args)
{
	struct completion done;
	init_completion(&done);
	struct kthread_create_request *create =
		static_cast<struct kthread_create_request *>(kmalloc(sizeof(*create), GFP_KERNEL));
	if (!create)
		return ERR_PTR(-ENOMEM);
	create->thread_fn = threadfn;
	create->data = data;
	create->node = node;
	create->done = &done;
	create->full_name = kvasprintf(GFP_KERNEL, namefmt, args);
	if (!create->full_name) {
		kfree(create);
		return ERR_PTR(-ENOMEM);
	}

	{
		spin_guard g(&kthread_create_lock);
		list_add_tail(&create->list, &kthread_create_list);
	}
	wake_up_process(kthreadd_task);

	if (unlikely(wait_for_completion_killable(&done))) {
		// Nobody took the request yet: it and its name are left to the
		// side that takes it. Otherwise that side is about to signal.
		if (xchg_done(create))
			return ERR_PTR(-EINTR);
		wait_for_completion(&done);
	}
	struct task_struct *task = create->result;
	kfree(create);
	return task;
}

struct task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node, const char namefmt[],
					   ...)
{
	va_list args;
	va_start(args, namefmt);
	struct task_struct *task = __kthread_create_on_node(threadfn, data, node, namefmt, args);
	va_end(args);
	return task;
}

namespace {

void __kthread_bind_mask(struct task_struct *p, const struct cpumask *mask, unsigned int state)
{
	if (!wait_task_inactive(p, state)) {
		WARN_ON(1);
		return;
	}
	raw_spin_guard_irqsave g(&p->pi_lock);
	do_set_cpus_allowed(p, mask);
	p->flags |= PF_NO_SETAFFINITY;
}

void __kthread_bind(struct task_struct *p, unsigned int cpu, unsigned int state)
{
	__kthread_bind_mask(p, cpumask_of(cpu), state);
}

} // namespace

void kthread_bind_mask(struct task_struct *p, const struct cpumask *mask)
{
	__kthread_bind_mask(p, mask, TASK_UNINTERRUPTIBLE);
}

void kthread_bind(struct task_struct *p, unsigned int cpu) { __kthread_bind(p, cpu, TASK_UNINTERRUPTIBLE); }

struct task_struct *kthread_create_on_cpu(int (*threadfn)(void *data), void *data, unsigned int cpu,
					  const char *namefmt)
{
	struct task_struct *p = kthread_create_on_node(threadfn, data, 0, namefmt, cpu);
	if (IS_ERR(p))
		return p;
	kthread_bind(p, cpu);
	to_kthread(p)->cpu = cpu;
	return p;
}

void kthread_set_per_cpu(struct task_struct *k, int cpu)
{
	struct kthread_struct *kthread = to_kthread(k);
	if (!kthread)
		return;
	WARN_ON_ONCE(!(k->flags & PF_NO_SETAFFINITY));
	if (cpu < 0) {
		clear_bit(KTHREAD_IS_PER_CPU, &kthread->flags);
		return;
	}
	kthread->cpu = (unsigned int)cpu;
	set_bit(KTHREAD_IS_PER_CPU, &kthread->flags);
}

bool kthread_is_per_cpu(struct task_struct *p)
{
	struct kthread_struct *kthread = __to_kthread(p);
	return kthread && test_kbit(kthread, KTHREAD_IS_PER_CPU);
}

void kthread_unpark(struct task_struct *k)
{
	struct kthread_struct *kthread = to_kthread(k);
	if (!test_kbit(kthread, KTHREAD_SHOULD_PARK))
		return;
	// The CPU may have gone and come back while it slept: bind again.
	if (test_kbit(kthread, KTHREAD_IS_PER_CPU))
		__kthread_bind(k, kthread->cpu, TASK_PARKED);
	clear_bit(KTHREAD_SHOULD_PARK, &kthread->flags);
	wake_up_state(k, TASK_PARKED);
}

int kthread_park(struct task_struct *k)
{
	struct kthread_struct *kthread = to_kthread(k);
	if (WARN_ON(k->flags & PF_EXITING))
		return -ENOSYS;
	if (WARN_ON_ONCE(test_kbit(kthread, KTHREAD_SHOULD_PARK)))
		return -EBUSY;
	set_bit(KTHREAD_SHOULD_PARK, &kthread->flags);
	if (k != get_current()) {
		wake_up_process(k);
		wait_for_completion(&kthread->parked);
		// Off its CPU in the parked state, not just about to be.
		WARN_ON_ONCE(!wait_task_inactive(k, TASK_PARKED));
	}
	return 0;
}

int kthread_stop(struct task_struct *k)
{
	get_task_struct(k);
	struct kthread_struct *kthread = to_kthread(k);
	set_bit(KTHREAD_SHOULD_STOP, &kthread->flags);
	kthread_unpark(k);
	// Interruptible waits in the thread end.
	set_tsk_thread_flag(k, TIF_NOTIFY_SIGNAL);
	wake_up_process(k);
	wait_for_completion(&kthread->exited);
	int ret = kthread->result;
	put_task_struct(k);
	return ret;
}

int kthread_stop_put(struct task_struct *k)
{
	int ret = kthread_stop(k);
	put_task_struct(k);
	return ret;
}

// --- kthread workers --------------------------------------------------------

void __kthread_init_worker(struct kthread_worker *worker, const char *name, struct lock_class_key *key)
{
	*worker = {};
	raw_spin_lock_init(&worker->lock);
	INIT_LIST_HEAD(&worker->work_list);
	INIT_LIST_HEAD(&worker->delayed_list);
}

int kthread_worker_fn(void *worker_ptr)
{
	struct kthread_worker *worker = static_cast<struct kthread_worker *>(worker_ptr);
	WARN_ON(worker->task && worker->task != get_current());
	worker->task = get_current();
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (kthread_should_stop()) {
			__set_current_state(TASK_RUNNING);
			raw_spin_guard_irq g(&worker->lock);
			worker->task = nullptr;
			return 0;
		}
		struct kthread_work *work = nullptr;
		{
			raw_spin_guard_irq g(&worker->lock);
			if (!list_empty(&worker->work_list)) {
				work = list_first_entry(&worker->work_list, struct kthread_work, node);
				list_del_init(&work->node);
			}
			worker->current_work = work;
		}
		if (work) {
			__set_current_state(TASK_RUNNING);
			// The item may be freed by its function.
			work->func(work);
		} else {
			schedule();
		}
		cond_resched();
	}
}

namespace {

// With the worker's lock held.
void kthread_insert_work(struct kthread_worker *worker, struct kthread_work *work, struct list_head *pos)
{
	WARN_ON_ONCE(!list_empty(&work->node));
	WARN_ON_ONCE(work->worker && work->worker != worker);
	list_add_tail(&work->node, pos);
	work->worker = worker;
	if (!worker->current_work && worker->task)
		wake_up_process(worker->task);
}

struct kthread_flush_item {
	struct kthread_work work;
	struct completion done;
};

void kthread_flush_work_fn(struct kthread_work *work)
{
	complete(&container_of(work, struct kthread_flush_item, work)->done);
}

struct kthread_worker *__kthread_create_worker(int cpu, unsigned int flags, const char namefmt[], va_list args)
{
	struct kthread_worker *worker = static_cast<struct kthread_worker *>(kzalloc(sizeof(*worker), GFP_KERNEL));
	if (!worker)
		return ERR_PTR(-ENOMEM);
	kthread_init_worker(worker);
	struct task_struct *task = __kthread_create_on_node(kthread_worker_fn, worker, -1, namefmt, args);
	if (IS_ERR(task)) {
		kfree(worker);
		return ERR_CAST(task);
	}
	if (cpu >= 0)
		kthread_bind(task, (unsigned int)cpu);
	worker->flags = flags;
	worker->task = task;
	wake_up_process(task);
	return worker;
}

} // namespace

struct kthread_worker *kthread_create_worker(unsigned int flags, const char namefmt[], ...)
{
	va_list args;
	va_start(args, namefmt);
	struct kthread_worker *worker = __kthread_create_worker(-1, flags, namefmt, args);
	va_end(args);
	return worker;
}

struct kthread_worker *kthread_create_worker_on_cpu(int cpu, unsigned int flags, const char namefmt[], ...)
{
	va_list args;
	va_start(args, namefmt);
	struct kthread_worker *worker = __kthread_create_worker(cpu, flags, namefmt, args);
	va_end(args);
	return worker;
}

bool kthread_queue_work(struct kthread_worker *worker, struct kthread_work *work)
{
	raw_spin_guard_irqsave g(&worker->lock);
	if (!list_empty(&work->node) || work->cancel_count)
		return false;
	kthread_insert_work(worker, work, &worker->work_list);
	return true;
}

void kthread_flush_work(struct kthread_work *work)
{
	struct kthread_worker *worker = work->worker;
	if (!worker)
		return;
	struct kthread_flush_item fwork = {KTHREAD_WORK_INIT(fwork.work, kthread_flush_work_fn), {}};
	init_completion(&fwork.done);
	bool noop = false;
	{
		raw_spin_guard_irq g(&worker->lock);
		WARN_ON_ONCE(work->worker != worker);
		if (!list_empty(&work->node))
			kthread_insert_work(worker, &fwork.work, work->node.next); // right after it
		else if (worker->current_work == work)
			kthread_insert_work(worker, &fwork.work, worker->work_list.next); // at the head
		else
			noop = true;
	}
	if (!noop)
		wait_for_completion(&fwork.done);
}

void kthread_flush_worker(struct kthread_worker *worker)
{
	struct kthread_flush_item fwork = {KTHREAD_WORK_INIT(fwork.work, kthread_flush_work_fn), {}};
	init_completion(&fwork.done);
	kthread_queue_work(worker, &fwork.work);
	wait_for_completion(&fwork.done);
}

bool kthread_cancel_work_sync(struct kthread_work *work)
{
	struct kthread_worker *worker = work->worker;
	if (!worker)
		return false;
	bool ret = false;
	raw_spin_guard_irq g(&worker->lock);
	WARN_ON_ONCE(work->worker != worker);
	if (!list_empty(&work->node)) {
		list_del_init(&work->node);
		ret = true;
	}
	if (worker->current_work == work) {
		// Nobody may queue it while its running instance is waited for.
		work->cancel_count++;
		g.unlock();
		kthread_flush_work(work);
		g.lock();
		work->cancel_count--;
	}
	return ret;
}

void kthread_destroy_worker(struct kthread_worker *worker)
{
	struct task_struct *task = worker->task;
	if (WARN_ON(!task))
		return;
	kthread_flush_worker(worker);
	kthread_stop(task);
	WARN_ON(!list_empty(&worker->delayed_list));
	WARN_ON(!list_empty(&worker->work_list));
	kfree(worker);
}

KERNEL_END
