// Simple wait queues. The waker unlinks the record it wakes, so a woken
// waiter's finish_swait sees a self-linked record and takes no lock.
#include "morva/swait.h"
#include "morva/errno.h"
#include "morva/list.h"

KERNEL_BEGIN

namespace {

inline swait_queue *swait_of(list_head *l) { return list_entry(l, swait_queue, task_list); }

} // namespace

void __init_swait_queue_head(swait_queue_head *q, const char *name, lock_class_key *key)
{
	raw_spin_lock_init(&q->lock);
	INIT_LIST_HEAD(&q->task_list);
}

void swake_up_locked(swait_queue_head *q, int wake_flags)
{
	if (list_empty(&q->task_list))
		return;
	swait_queue *curr = swait_of(q->task_list.next);
	try_to_wake_up(curr->task, TASK_NORMAL, wake_flags);
	list_del_init_careful(&curr->task_list);
}

void swake_up_all_locked(swait_queue_head *q)
{
	while (!list_empty(&q->task_list))
		swake_up_locked(q, 0);
}

void swake_up_one(swait_queue_head *q)
{
	raw_spin_guard_irqsave g(&q->lock);
	swake_up_locked(q, 0);
}

// Wakes the waiters present now, dropping the lock between wake-ups so
// interrupts stay off for one wake-up at a time. A waiter that finishes
// meanwhile unlinks itself from the private list under the same lock.
void swake_up_all(swait_queue_head *q)
{
	list_head tmp;
	raw_spin_guard_irq g(&q->lock);
	INIT_LIST_HEAD(&tmp);
	list_splice_init(&q->task_list, &tmp);
	while (!list_empty(&tmp)) {
		swait_queue *curr = swait_of(tmp.next);
		wake_up_state(curr->task, TASK_NORMAL);
		list_del_init_careful(&curr->task_list);
		if (list_empty(&tmp))
			break;
		g.unlock();
		g.lock();
	}
}

void __prepare_to_swait(swait_queue_head *q, swait_queue *wait)
{
	wait->task = get_current();
	if (list_empty(&wait->task_list))
		list_add_tail(&wait->task_list, &q->task_list);
}

void prepare_to_swait_exclusive(swait_queue_head *q, swait_queue *wait, int state)
{
	raw_spin_guard_irqsave g(&q->lock);
	__prepare_to_swait(q, wait);
	set_current_state((unsigned int)state);
}

long prepare_to_swait_event(swait_queue_head *q, swait_queue *wait, int state)
{
	raw_spin_guard_irqsave g(&q->lock);
	if (signal_pending_state((unsigned int)state, get_current())) {
		list_del_init(&wait->task_list);
		return -ERESTARTSYS;
	}
	__prepare_to_swait(q, wait);
	set_current_state((unsigned int)state);
	return 0;
}

void __finish_swait(swait_queue_head *q, swait_queue *wait)
{
	__set_current_state(TASK_RUNNING);
	if (!list_empty(&wait->task_list))
		list_del_init(&wait->task_list);
}

void finish_swait(swait_queue_head *q, swait_queue *wait)
{
	__set_current_state(TASK_RUNNING);
	if (!list_empty_careful(&wait->task_list)) {
		raw_spin_guard_irqsave g(&q->lock);
		list_del_init(&wait->task_list);
	}
}

KERNEL_END
