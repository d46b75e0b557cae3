// Scheduling stand-in (test tree only, goes when the scheduler lands):
// schedule(), wake-ups, the task record of `current`, jiffies and signals
// for the locking and waiting primitives, on top of the board's park/unpark.
#pragma once
#include "board/board.h"

namespace kernel {
struct task_struct;
}

namespace board {

// The task record of a board context (created on first use).
kernel::task_struct *sched_task(task *t);
// A task record with no board context behind it, in the given state: a
// wake-up only sets it running (for waiter lists built by hand).
kernel::task_struct *sched_detached_task(unsigned int state);
// The board context a task record belongs to.
task *sched_board_task(const kernel::task_struct *p);
// True while the task sleeps in schedule() (parked with a sleeping state).
bool sched_asleep(const kernel::task_struct *p);
// Waits until the task sleeps in schedule().
void sched_wait_asleep(const kernel::task_struct *p);
// Number of times the task went to sleep in schedule().
unsigned long sched_sleeps(const kernel::task_struct *p);

// Makes a signal pending and wakes the task as signal delivery does
// (interruptible sleeps; killable ones too for SIGKILL).
void sched_send_signal(kernel::task_struct *p, int sig);
void sched_clear_signals(kernel::task_struct *p);
void sched_set_need_resched(kernel::task_struct *p, bool on);
void sched_set_prio(kernel::task_struct *p, int prio);

// Virtual jiffies: advancing wakes the sleepers whose time-out expired.
void sched_advance_jiffies(unsigned long n);
unsigned long sched_jiffies();

// The calling context's bottom-half count (sched_standin_bh.cpp).
unsigned int sched_bh_count();

} // namespace board
