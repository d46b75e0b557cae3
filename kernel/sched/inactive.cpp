// The wait until a task is off its CPU in a given sleep state.
#include "sched.h"
#include "morva/hrtimer.h"
#include "morva/jiffies.h"
#include "asm/spinlock.h"

KERNEL_BEGIN

namespace {

bool state_matches(struct task_struct *p, unsigned int match_state)
{
	raw_spin_guard_irqsave g(&p->pi_lock);
	return !match_state || __atomic_load_n(&p->__state, __ATOMIC_RELAXED) == match_state ||
	       p->saved_state == match_state;
}

} // namespace

// Waits until p is neither running nor queued; with match_state, only
// while it stays in that state. Returns a non-zero switch count, or 0 when
// the state changed.
unsigned long wait_task_inactive(struct task_struct *p, unsigned int match_state)
{
	for (;;) {
		while (__atomic_load_n(&p->on_cpu, __ATOMIC_ACQUIRE)) {
			if (!state_matches(p, match_state))
				return 0;
			__lock_wfe();
		}
		struct rq_flags rf;
		struct rq *rq = task_rq_lock(p, &rf);
		// A sleeper the fair class left queued is dequeued for good.
		if (p->se.sched_delayed)
			dequeue_task(rq, p, DEQUEUE_SLEEP | DEQUEUE_DELAYED);
		bool running = task_on_cpu(rq, p);
		bool queued = task_on_rq_queued(p);
		unsigned long ncsw = 0;
		unsigned int state = __atomic_load_n(&p->__state, __ATOMIC_RELAXED);
		if (!match_state || state == match_state) {
			ncsw = p->nvcsw | (1ul << (sizeof(long) * 8 - 1));
		} else if (p->saved_state == match_state) {
			// Asleep on a lock in the state asked for: it stays queued.
			queued = true;
			ncsw = 1;
		}
		task_rq_unlock(rq, p, &rf);
		if (!ncsw)
			return 0;
		if (running) {
			__lock_wfe();
			continue;
		}
		if (queued) {
			// Runnable but preempted: look again a tick later.
			ktime_t to = NSEC_PER_SEC / HZ;
			set_current_state(TASK_UNINTERRUPTIBLE);
			schedule_hrtimeout(&to, HRTIMER_MODE_REL_HARD);
			continue;
		}
		return ncsw;
	}
}

KERNEL_END
