// Test helpers over the real scheduler: whether a task sleeps in schedule,
// how often it went to sleep, signals as their delivery would make them
// pending, and reschedule requests.
#pragma once
#include "board/board.h"
#include "morva/sched.h"

namespace morva_test {

// Asleep in schedule: off its CPU in a sleeping state, and off its run
// queue or left there by the fair class as a delayed sleeper (dequeued
// once it is eligible again; a wake-up finds it either way).
inline bool asleep(const kernel::task_struct *p)
{
	return __atomic_load_n(&p->__state, __ATOMIC_ACQUIRE) != kernel::TASK_RUNNING &&
	       (__atomic_load_n(&p->on_rq, __ATOMIC_ACQUIRE) == 0 ||
		__atomic_load_n(&p->se.sched_delayed, __ATOMIC_ACQUIRE)) &&
	       __atomic_load_n(&p->on_cpu, __ATOMIC_ACQUIRE) == 0;
}

inline void wait_asleep(const kernel::task_struct *p)
{
	board::wait_until([p] { return asleep(p); });
}

// Switches away in a sleeping state so far.
inline unsigned long sleeps(const kernel::task_struct *p) { return __atomic_load_n(&p->nvcsw, __ATOMIC_ACQUIRE); }

// Makes a signal pending and wakes the task as signal delivery does
// (interruptible sleeps; killable ones too for SIGKILL).
inline void send_signal(kernel::task_struct *p, int sig)
{
	__atomic_fetch_or(&p->pending.signal.sig[0], 1ul << (sig - 1), __ATOMIC_SEQ_CST);
	kernel::set_tsk_thread_flag(p, TIF_SIGPENDING);
	kernel::wake_up_state(p, kernel::TASK_INTERRUPTIBLE | (sig == SIGKILL ? kernel::TASK_WAKEKILL : 0u));
}

inline void clear_signals(kernel::task_struct *p)
{
	__atomic_store_n(&p->pending.signal.sig[0], 0ul, __ATOMIC_SEQ_CST);
	kernel::clear_tsk_thread_flag(p, TIF_SIGPENDING);
}

inline void set_need_resched(kernel::task_struct *p, bool on)
{
	if (on)
		kernel::set_tsk_need_resched(p);
	else
		kernel::clear_tsk_need_resched(p);
}

// A task record that stands for a task between setting a sleeping state
// and calling schedule (still queued, still on a CPU): a wake-up only sets
// it running. For waiter lists built by hand.
kernel::task_struct *detached_task(unsigned int state);

} // namespace morva_test
