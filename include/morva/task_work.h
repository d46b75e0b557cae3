// Task work: callbacks queued to run in a given task's context, on its way
// back to user mode, when it handles signals, or at the latest at exit.
#pragma once
#include "morva/types.h"
#include "morva/rcupdate.h"

KERNEL_BEGIN

struct task_struct;

// How the target hears of new work (the low byte of the notify argument).
enum task_work_notify_mode {
	TWA_NONE = 0,
	TWA_RESUME = 1,
	TWA_SIGNAL = 2,
	TWA_SIGNAL_NO_IPI = 3,
	TWA_NMI_CURRENT = 4,
};
constexpr int TWA_FLAGS_MASK = 0xff00;

inline void init_task_work(struct callback_head *twork, rcu_callback_t func) { twork->func = func; }

int task_work_add(struct task_struct *task, struct callback_head *twork, int notify);
struct callback_head *task_work_cancel_match(struct task_struct *task, bool (*match)(struct callback_head *, void *),
					     void *data);
struct callback_head *task_work_cancel_func(struct task_struct *task, rcu_callback_t func);
bool task_work_cancel(struct task_struct *task, struct callback_head *cb);
void task_work_run(void);

// The sentinel of a queue closed at exit.
extern struct callback_head work_exited;


KERNEL_END
