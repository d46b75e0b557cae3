// Test helpers over the real signal code: what a trap or fault queued on a
// task, and the wait status of a task that ran a function and died.
#pragma once
#include "board/board.h"
#include "process/process_init.h"
#include "morva/signal.h"
#include "morva/sched.h"
#include "morva/sched/task.h"
#include "morva/guard.h"

namespace morva_test {

struct taken_signals {
	int sig = 0, code = 0;
	unsigned long addr = 0;
	int count = 0; // entries queued on the task's own set
};

// Takes (and drops) every signal queued on the task's own pending set: how
// many there were and the information of the last one.
inline taken_signals take_signals(kernel::task_struct *t = kernel::get_current())
{
	taken_signals r;
	kernel::spin_guard_irq g(&t->sighand->siglock);
	kernel::sigqueue *q;
	list_for_each_entry(q, &t->pending.list, list) {
		r.count++;
		r.sig = q->info.si_signo;
		r.code = q->info.si_code;
		r.addr = (unsigned long)q->info.fault.addr;
	}
	kernel::flush_sigqueue(&t->pending);
	kernel::clear_tsk_thread_flag(t, TIF_SIGPENDING);
	return r;
}

// The calling board task takes signals as a user process does (a kernel
// thread keeps no information with them) while the guard lives.
class as_user_task {
public:
	as_user_task() : t_(kernel::get_current()), flags_(t_->flags)
	{
		process_init(); // the "sigqueue" cache and the credentials' counts
		t_->flags &= ~kernel::PF_KTHREAD;
	}
	~as_user_task()
	{
		take_signals(t_);
		t_->flags = flags_;
	}
	as_user_task(const as_user_task &) = delete;
	as_user_task &operator=(const as_user_task &) = delete;

private:
	kernel::task_struct *t_;
	unsigned int flags_;
};

// Runs fn in a new kernel task, waits for it to end and reaps it: its wait
// status (the code it died with for an oops: the signal number). Needs the
// board's scheduler and the process code's start-up.
template <typename F> int status_after(F fn)
{
	ensure_init_process();
	// The caller keeps the zombie for its wait.
	struct kernel::k_sigaction *chld = &kernel::get_current()->sighand->action[SIGCHLD - 1];
	void *saved = chld->handler;
	chld->handler = nullptr;
	int pid = kernel::kernel_thread([](void *arg) { (*static_cast<F *>(arg))(); return 0; }, &fn, "victim", SIGCHLD);
	int status = -1;
	if (pid > 0 && kernel::kernel_wait(pid, &status) != pid)
		status = -1;
	chld->handler = saved;
	return status;
}

} // namespace morva_test
