// Completions on a simple wait queue whose lock also guards the count.
// Waiters queue at the tail and complete() wakes the head, so they are
// served in arrival order; the waker unlinks the waiter it wakes, so a
// second complete() reaches the next one even before the first has run.
#include "morva/completion.h"
#include "morva/errno.h"
#include "morva/list.h"

KERNEL_BEGIN

namespace {

void complete_with_flags(completion *x, int wake_flags)
{
	raw_spin_guard_irqsave g(&x->wait.lock);
	if (x->done != COMPLETION_ALL_DONE)
		x->done++;
	swake_up_locked(&x->wait, wake_flags);
}

long do_wait_for_common(completion *x, long (*action)(long), long timeout, unsigned int state)
	__must_hold(&x->wait.lock)
{
	if (!x->done) {
		swait_queue wait;
		init_swait_queue(&wait);
		do {
			if (signal_pending_state(state, get_current())) {
				timeout = -ERESTARTSYS;
				break;
			}
			__prepare_to_swait(&x->wait, &wait);
			__set_current_state(state);
			raw_spin_unlock_irq(&x->wait.lock);
			timeout = action(timeout);
			raw_spin_lock_irq(&x->wait.lock);
		} while (!x->done && timeout);
		__finish_swait(&x->wait, &wait);
		if (!x->done)
			return timeout;
	}
	if (x->done != COMPLETION_ALL_DONE)
		x->done--;
	return timeout ? timeout : 1;
}

} // namespace

long __wait_for_common(completion *x, long (*action)(long), long timeout, unsigned int state)
{
	__cond_resched();
	raw_spin_guard_irq g(&x->wait.lock);
	return do_wait_for_common(x, action, timeout, state);
}

void complete(completion *x) { complete_with_flags(x, 0); }
void complete_on_current_cpu(completion *x) { complete_with_flags(x, WF_CURRENT_CPU); }

void complete_all(completion *x)
{
	raw_spin_guard_irqsave g(&x->wait.lock);
	x->done = COMPLETION_ALL_DONE;
	swake_up_all_locked(&x->wait);
}

void wait_for_completion(completion *x)
{
	__wait_for_common(x, schedule_timeout, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE);
}

void wait_for_completion_io(completion *x)
{
	__wait_for_common(x, io_schedule_timeout, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE);
}

unsigned long wait_for_completion_timeout(completion *x, unsigned long timeout)
{
	return (unsigned long)__wait_for_common(x, schedule_timeout, (long)timeout, TASK_UNINTERRUPTIBLE);
}

unsigned long wait_for_completion_io_timeout(completion *x, unsigned long timeout)
{
	return (unsigned long)__wait_for_common(x, io_schedule_timeout, (long)timeout, TASK_UNINTERRUPTIBLE);
}

int wait_for_completion_interruptible(completion *x)
{
	long t = __wait_for_common(x, schedule_timeout, MAX_SCHEDULE_TIMEOUT, TASK_INTERRUPTIBLE);
	return t == -ERESTARTSYS ? (int)t : 0;
}

long wait_for_completion_interruptible_timeout(completion *x, unsigned long timeout)
{
	return __wait_for_common(x, schedule_timeout, (long)timeout, TASK_INTERRUPTIBLE);
}

int wait_for_completion_killable(completion *x)
{
	long t = __wait_for_common(x, schedule_timeout, MAX_SCHEDULE_TIMEOUT, TASK_KILLABLE);
	return t == -ERESTARTSYS ? (int)t : 0;
}

long wait_for_completion_killable_timeout(completion *x, unsigned long timeout)
{
	return __wait_for_common(x, schedule_timeout, (long)timeout, TASK_KILLABLE);
}

int wait_for_completion_state(completion *x, unsigned int state)
{
	long t = __wait_for_common(x, schedule_timeout, MAX_SCHEDULE_TIMEOUT, state);
	return t == -ERESTARTSYS ? (int)t : 0;
}

bool try_wait_for_completion(completion *x)
{
	if (!__atomic_load_n(&x->done, __ATOMIC_ACQUIRE))
		return false;
	raw_spin_guard_irqsave g(&x->wait.lock);
	if (!x->done)
		return false;
	if (x->done != COMPLETION_ALL_DONE)
		x->done--;
	return true;
}

// True once signalled; the lock round trip waits out a complete() still
// holding it on another CPU, so the caller may then free the completion.
bool completion_done(completion *x)
{
	if (!__atomic_load_n(&x->done, __ATOMIC_ACQUIRE))
		return false;
	raw_spin_guard_irqsave g(&x->wait.lock);
	return true;
}

KERNEL_END
