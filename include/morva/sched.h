// Tasks as the locking and waiting primitives see them: the run state, the
// on-CPU flag optimistic spinners watch, and the calls into the scheduler.
// The scheduler proper fills in the rest of the task record.
#pragma once
#include "morva/types.h"

KERNEL_BEGIN

// Task states (the mask a wake-up may end).
constexpr unsigned int TASK_RUNNING = 0x0000;
constexpr unsigned int TASK_INTERRUPTIBLE = 0x0001;
constexpr unsigned int TASK_UNINTERRUPTIBLE = 0x0002;
constexpr unsigned int TASK_WAKEKILL = 0x0100;
constexpr unsigned int TASK_NORMAL = TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE;
constexpr unsigned int TASK_KILLABLE = TASK_WAKEKILL | TASK_UNINTERRUPTIBLE;
constexpr unsigned int TASK_IDLE = 0x0402;

// Wake-up hints.
constexpr unsigned int WF_SYNC = 0x10;
constexpr unsigned int WF_CURRENT_CPU = 0x40;

constexpr long MAX_SCHEDULE_TIMEOUT = 0x7fffffffL;
constexpr int MAX_RT_PRIO = 100;

#ifndef SIGKILL
#define SIGKILL 9
#endif

struct wake_q_node {
	struct wake_q_node *next;
};

struct __attribute__((__aligned__(8))) task_struct {
	unsigned int __state;
	int on_cpu;    // 1 while the task runs on a CPU
	int prio;      // below MAX_RT_PRIO: real-time or deadline
	unsigned long pending_signals; // bit (sig - 1) per pending signal
	struct wake_q_node wake_q;
};

// Wake-ups collected under a lock and issued after its release.
struct wake_q_head {
	struct wake_q_node *first;
	struct wake_q_node **lastp;
};
#define WAKE_Q_TAIL ((struct wake_q_node *)0x01)
#define DEFINE_WAKE_Q(name) ::kernel::wake_q_head name = {WAKE_Q_TAIL, &name.first}

inline void wake_q_init(struct wake_q_head *head)
{
	head->first = WAKE_Q_TAIL;
	head->lastp = &head->first;
}
inline bool wake_q_empty(struct wake_q_head *head) { return head->first == WAKE_Q_TAIL; }

struct task_struct *get_current(void);

void schedule(void);
void schedule_preempt_disabled(void);
long schedule_timeout(long timeout);
long io_schedule_timeout(long timeout);
int io_schedule_prepare(void);
void io_schedule_finish(int token);
int __cond_resched(void);
int wake_up_process(struct task_struct *p);
int wake_up_state(struct task_struct *p, unsigned int state);
int try_to_wake_up(struct task_struct *p, unsigned int state, int wake_flags);
void wake_q_add(struct wake_q_head *head, struct task_struct *task);
void wake_q_add_safe(struct wake_q_head *head, struct task_struct *task);
void wake_up_q(struct wake_q_head *head);
int need_resched(void);
// Monotonic nanoseconds for bounding spins.
u64 sched_clock(void);
bool kthread_should_stop_or_park(void);
extern volatile unsigned long jiffies;

inline int rt_task(const struct task_struct *p) { return p->prio < MAX_RT_PRIO; }
inline int task_is_realtime(const struct task_struct *p) { return p->prio < MAX_RT_PRIO; }

inline int signal_pending(struct task_struct *p)
{
	return __atomic_load_n(&p->pending_signals, __ATOMIC_RELAXED) != 0;
}
inline int __fatal_signal_pending(struct task_struct *p)
{
	return (__atomic_load_n(&p->pending_signals, __ATOMIC_RELAXED) >> (SIGKILL - 1)) & 1;
}
inline int fatal_signal_pending(struct task_struct *p)
{
	return signal_pending(p) && __fatal_signal_pending(p);
}

// A signal is pending for a sleep state when the state lets one end it.
inline int signal_pending_state(unsigned int state, struct task_struct *p)
{
	if (!(state & (TASK_INTERRUPTIBLE | TASK_WAKEKILL)))
		return 0;
	if (!signal_pending(p))
		return 0;
	return (state & TASK_INTERRUPTIBLE) || __fatal_signal_pending(p);
}

inline void __set_current_state(unsigned int state)
{
	__atomic_store_n(&get_current()->__state, state, __ATOMIC_RELAXED);
}
inline void set_current_state(unsigned int state)
{
	__atomic_store_n(&get_current()->__state, state, __ATOMIC_RELAXED);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
}

KERNEL_END

#ifdef __KERNEL__
#define current (::kernel::get_current())
#endif
