// Task work: a lock-free stack of callbacks per task, run by the task
// itself; cancellation walks it under the task's pi_lock, and the run loop
// takes that lock once after detaching the list so a canceller walking the
// old list finishes first. The exiting task closes its queue for good.
#include "morva/task_work.h"
#include "morva/sched.h"
#include "morva/spinlock.h"
#include "morva/guard.h"
#include "morva/bug.h"
#include "morva/errno.h"

KERNEL_BEGIN

struct callback_head work_exited;

// The interrupt work that makes an NMI's notify-resume seen on return (the
// interrupt-work code's; absent, the flag is seen at the next return).
struct irq_work;
bool irq_work_queue(struct irq_work *work) __weak;
extern struct irq_work irq_work_NMI_resume __weak;

static struct callback_head *load_head(struct task_struct *task)
{
	return __atomic_load_n(&task->task_works, __ATOMIC_ACQUIRE);
}

static bool test_and_set_ti_flag(struct task_struct *t, unsigned int bit)
{
	unsigned long old = __atomic_fetch_or(&task_thread_info(t)->flags, 1ul << bit, __ATOMIC_SEQ_CST);
	return (old >> bit) & 1;
}

int task_work_add(struct task_struct *task, struct callback_head *work, int notify)
{
	int mode = notify & ~TWA_FLAGS_MASK;
	if (mode == TWA_NMI_CURRENT && WARN_ON_ONCE(task != current))
		return -EINVAL;

	struct callback_head *head = load_head(task);
	do {
		if (unlikely(head == &work_exited))
			return -ESRCH;
		work->next = head;
	} while (!__atomic_compare_exchange_n(&task->task_works, &head, work, false, __ATOMIC_SEQ_CST,
					      __ATOMIC_ACQUIRE));

	switch (mode) {
	case TWA_NONE:
		break;
	case TWA_RESUME:
		if (!test_and_set_ti_flag(task, TIF_NOTIFY_RESUME))
			kick_process(task);
		break;
	case TWA_SIGNAL:
	case TWA_SIGNAL_NO_IPI:
		if (!test_and_set_ti_flag(task, TIF_NOTIFY_SIGNAL)) {
			if (!wake_up_state(task, TASK_INTERRUPTIBLE) && mode == TWA_SIGNAL)
				kick_process(task);
		}
		break;
	case TWA_NMI_CURRENT:
		set_tsk_thread_flag(current, TIF_NOTIFY_RESUME);
		if (irq_work_queue && &irq_work_NMI_resume)
			irq_work_queue(&irq_work_NMI_resume);
		break;
	default:
		WARN_ON_ONCE(1);
		break;
	}
	return 0;
}

struct callback_head *task_work_cancel_match(struct task_struct *task, bool (*match)(struct callback_head *, void *),
					     void *data)
{
	if (!load_head(task))
		return nullptr;
	struct callback_head **pprev = &task->task_works;
	struct callback_head *work;
	raw_spin_guard_irqsave g(&task->pi_lock);
	work = __atomic_load_n(pprev, __ATOMIC_ACQUIRE);
	while (work && work != &work_exited) {
		if (!match(work, data)) {
			pprev = &work->next;
			work = __atomic_load_n(pprev, __ATOMIC_ACQUIRE);
		} else if (__atomic_compare_exchange_n(pprev, &work, work->next, false, __ATOMIC_SEQ_CST,
						       __ATOMIC_ACQUIRE)) {
			return work;
		}
		// A failed exchange reloaded work: the head moved under new adds.
	}
	return nullptr;
}

static bool task_work_func_match(struct callback_head *cb, void *data)
{
	return cb->func == reinterpret_cast<rcu_callback_t>(data);
}

struct callback_head *task_work_cancel_func(struct task_struct *task, rcu_callback_t func)
{
	return task_work_cancel_match(task, task_work_func_match, reinterpret_cast<void *>(func));
}

static bool task_work_match(struct callback_head *cb, void *data) { return cb == data; }

bool task_work_cancel(struct task_struct *task, struct callback_head *cb)
{
	return task_work_cancel_match(task, task_work_match, cb) == cb;
}

void task_work_run(void)
{
	struct task_struct *task = current;
	for (;;) {
		struct callback_head *work = load_head(task);
		if (work == &work_exited)
			return; // closed: nothing more runs
		do {
			struct callback_head *head = nullptr;
			if (!work) {
				if (!(task->flags & PF_EXITING))
					return;
				head = &work_exited; // close the queue for good
			}
			if (__atomic_compare_exchange_n(&task->task_works, &work, head, false, __ATOMIC_SEQ_CST,
							__ATOMIC_ACQUIRE))
				break;
		} while (true);
		if (!work)
			return; // closed
		// A canceller still walking the detached list finishes first.
		{
			raw_spin_guard_irq g(&task->pi_lock);
		}
		do {
			struct callback_head *next = work->next;
			work->func(work);
			work = next;
			cond_resched();
		} while (work);
	}
}

KERNEL_END
