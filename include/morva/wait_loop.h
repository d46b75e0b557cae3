// The sleep loop shared by every condition wait (wait queues, simple wait
// queues, variable waits): queue with `prepare` (which returns a pending
// signal's error for interruptible and killable states), test the condition,
// sleep, repeat. `ret` enters as the timeout for timed waits and comes back
// as the time left (at least 1 when the condition came true as the time ran
// out), 0 on time-out, or the signal error.
#pragma once
#include "morva/sched.h"

KERNEL_BEGIN
CXX_BEGIN
template <typename Prepare, typename Cond>
long __wait_event_loop(Prepare prepare, Cond cond, unsigned int state, bool timed, long ret)
{
	for (;;) {
		long r = prepare();
		bool c = cond();
		if (timed) {
			if (c && !ret)
				ret = 1;
			if (c || !ret)
				break;
		} else if (c) {
			break;
		}
		if ((state & (TASK_INTERRUPTIBLE | TASK_WAKEKILL)) && r) {
			ret = r;
			break;
		}
		if (timed)
			ret = schedule_timeout(ret);
		else
			schedule();
	}
	return ret;
}
CXX_END
KERNEL_END
