// Timed sleeps of the current task: on the timer wheel (schedule_timeout
// and its state variants, msleep, msleep_interruptible) and on an hrtimer
// sleeper (schedule_hrtimeout_range_clock and its forms, usleep_range_state).
// The caller sets the task state first, so a wake-up before schedule is
// not lost: the timer's callback only makes the task runnable again.
#include "morva/bug.h"
#include "morva/delay.h"
#include "morva/errno.h"
#include "morva/hrtimer.h"
#include "morva/jiffies.h"
#include "morva/printk.h"
#include "morva/sched.h"
#include "morva/timekeeping.h"
#include "morva/timer.h"

// Timed sleeps arm a timer on the stack, call schedule, and remove the timer before returning, so
// that no callback can reach a dead frame. The wheel path reports the jiffies left, while the
// hrtimer path reports whether the timer fired, with the sleeper's task pointer as the flag.
// msleep and usleep_range_state repeat the sleep after an early wake-up until the time is used up;
// msleep_interruptible also stops on a pending signal.
KERNEL_BEGIN

namespace {

// What schedule_timeout keeps on its stack.
struct process_timer {
	struct timer_list timer;
	struct task_struct *task;
};

} // namespace

void process_timeout(struct timer_list *t)
{
	struct process_timer *timeout = timer_container_of(timeout, t, timer);
	wake_up_process(timeout->task);
}

long schedule_timeout(long timeout)
{
	// No timer at all: only a wake-up from elsewhere ends this sleep, and the value comes back
	// unchanged.
	if (timeout == MAX_SCHEDULE_TIMEOUT) {
		schedule();
		return timeout;
	}
	if (timeout < 0) {
		pr_err("schedule_timeout: wrong timeout value %lx\n", timeout);
		dump_stack();
		// The caller has already set a sleeping state; returning without schedule must undo it.
		__set_current_state(TASK_RUNNING);
		return 0;
	}

	unsigned long expire = (unsigned long)timeout + jiffies;
	struct process_timer timer;
	timer.task = get_current();
	timer_setup(&timer.timer, process_timeout, 0);
	timer.timer.expires = expire;
	add_timer(&timer.timer);
	schedule();
	// Waits for a callback still running on another CPU, because the timer lives in this stack
	// frame.
	timer_delete_sync(&timer.timer);

	// With timeout 100 at jiffies 1000, expire is 1100: a wake-up at 1030 returns 70, and one at
	// 1102 gives -2, returned as 0. The unsigned subtraction stays right when jiffies wraps.
	timeout = (long)(expire - jiffies);
	return timeout < 0 ? 0 : timeout;
}

namespace {
long schedule_timeout_in(unsigned int state, long timeout)
{
	__set_current_state(state);
	return schedule_timeout(timeout);
}
} // namespace

long schedule_timeout_interruptible(long timeout) { return schedule_timeout_in(TASK_INTERRUPTIBLE, timeout); }
long schedule_timeout_killable(long timeout) { return schedule_timeout_in(TASK_KILLABLE, timeout); }
long schedule_timeout_uninterruptible(long timeout) { return schedule_timeout_in(TASK_UNINTERRUPTIBLE, timeout); }
long schedule_timeout_idle(long timeout) { return schedule_timeout_in(TASK_IDLE, timeout); }

void msleep(unsigned int msecs)
{
	unsigned long timeout = msecs_to_jiffies(msecs);
	while (timeout)
		timeout = (unsigned long)schedule_timeout_uninterruptible((long)timeout);
}

// Returns the milliseconds left, 0 after a full sleep. A signal already pending on entry means no
// sleep at all.
unsigned long msleep_interruptible(unsigned int msecs)
{
	unsigned long timeout = msecs_to_jiffies(msecs);
	while (timeout && !signal_pending(get_current()))
		timeout = (unsigned long)schedule_timeout_interruptible((long)timeout);
	return jiffies_to_msecs(timeout);
}

// ---------------------------------------------------------------------------
// Sleeps on an hrtimer.

enum hrtimer_restart hrtimer_wakeup(struct hrtimer *timer)
{
	struct hrtimer_sleeper *t = container_of(timer, struct hrtimer_sleeper, timer);
	struct task_struct *task = t->task;
	// Clearing the pointer tells the sleeper that the time ran out; it is saved first because the
	// wake-up still needs it.
	t->task = nullptr;
	if (task)
		wake_up_process(task);
	return HRTIMER_NORESTART;
}

void hrtimer_init_sleeper(struct hrtimer_sleeper *sl, int clock_id, enum hrtimer_mode mode)
{
	hrtimer_init(&sl->timer, clock_id, mode);
	sl->timer.function = hrtimer_wakeup;
	sl->task = get_current();
}

void hrtimer_sleeper_start_expires(struct hrtimer_sleeper *sl, enum hrtimer_mode mode)
{
	hrtimer_start_expires(&sl->timer, mode);
}

// Returns 0 when the time was reached and -EINTR when something else woke the task. A null expires
// sleeps without a timer, so it can only give -EINTR; a time of 0 counts as already reached. The
// timer may fire anywhere from *expires to delta ns later.
int schedule_hrtimeout_range_clock(ktime_t *expires, u64 delta, const enum hrtimer_mode mode, int clock_id)
{
	if (expires && *expires == 0) {
		__set_current_state(TASK_RUNNING);
		return 0;
	}
	if (!expires) {
		schedule();
		return -EINTR;
	}

	struct hrtimer_sleeper t;
	hrtimer_init_sleeper(&t, clock_id, mode);
	hrtimer_set_expires_range_ns(&t.timer, *expires, delta);
	hrtimer_sleeper_start_expires(&t, mode);
	// If the timer has fired already, there is nothing left to wait for.
	if (READ_ONCE(t.task))
		schedule();
	hrtimer_cancel(&t.timer);
	// Needed when schedule was skipped, as the caller's sleeping state may still be set.
	__set_current_state(TASK_RUNNING);
	return READ_ONCE(t.task) ? -EINTR : 0;
}

int schedule_hrtimeout_range(ktime_t *expires, u64 delta, const enum hrtimer_mode mode)
{
	return schedule_hrtimeout_range_clock(expires, delta, mode, CLOCK_MONOTONIC);
}

int schedule_hrtimeout(ktime_t *expires, const enum hrtimer_mode mode)
{
	return schedule_hrtimeout_range(expires, 0, mode);
}

void usleep_range_state(unsigned long min, unsigned long max, unsigned int state)
{
	// Absolute and computed once, so repeated sleeps aim at the same moment. With min 100 and max
	// 150, exp is 100000 ns from now and delta 50000 ns. max must not be below min, since the
	// subtraction is unsigned.
	ktime_t exp = ktime_add_ns(ktime_get(), (u64)min * NSEC_PER_USEC);
	u64 delta = (u64)(max - min) * NSEC_PER_USEC;
	for (;;) {
		// Set again on each pass, because the sleep returns in TASK_RUNNING.
		__set_current_state(state);
		// An early wake-up sleeps again until exp.
		if (!schedule_hrtimeout_range(&exp, delta, HRTIMER_MODE_ABS))
			break;
	}
}

void usleep_range(unsigned long min, unsigned long max) { usleep_range_state(min, max, TASK_UNINTERRUPTIBLE); }

KERNEL_END
