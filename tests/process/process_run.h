// Running test code as real processes on the hosted board: a body run in a
// new process (its own group, handler table and ids) while the test waits,
// and parked processes that sleep until told to end, taking what their
// loop is given to do on the way.
#pragma once
#include <atomic>
#include "board/board.h"
#include "process/process_init.h"
#include "morva/signal.h"
#include "morva/sched.h"
#include "morva/sched/signal.h"
#include "morva/sched/task.h"
#include "morva/pid.h"

namespace morva_test {

// Runs fn in a new process (child of the caller, which reaps it at once)
// and waits until it is done.
template <typename F> void in_process(F fn)
{
	ensure_init_process();
	struct box {
		F *fn;
		std::atomic<int> done{0};
	} b{&fn};
	pid_t nr = kernel::user_mode_thread(
		[](void *arg) {
			box *bx = static_cast<box *>(arg);
			(*bx->fn)();
			bx->done.store(1);
			return 0;
		},
		&b, SIGCHLD);
	if (nr > 0)
		board::wait_until([&] { return b.done.load() == 1; });
}

// Sets a handler of the calling process (a user address, 0 default, 1 ignore).
inline int set_handler(int sig, unsigned long handler, unsigned long flags = 0)
{
	kernel::k_sigaction act = {reinterpret_cast<void *>(handler), flags, nullptr, {{0, 0}}};
	return kernel::do_sigaction(sig, &act, nullptr);
}

// Sleeps until st->go is set. Without take the sleep is uninterruptible, so
// what is sent stays pending for the test to look at; with take each
// wake-up with a signal pending runs get_signal (stops, fatal defaults) and
// counts the signals handed to a handler in delivered[].
struct parked_state {
	std::atomic<int> go{0};
	std::atomic<int> delivered[kernel::SIGNAL_COUNT + 1] = {};
	bool take = false;
	std::atomic<kernel::task_struct *> self{nullptr};
};

inline void park(parked_state *st)
{
	st->self.store(kernel::get_current());
	while (!st->go.load()) {
		if (st->take && kernel::signal_pending(kernel::get_current())) {
			kernel::ksignal ks = {};
			if (kernel::get_signal(&ks)) {
				st->delivered[ks.sig]++;
				kernel::signal_setup_done(0, &ks, 0);
			}
			continue;
		}
		kernel::set_current_state(st->take ? kernel::TASK_INTERRUPTIBLE : kernel::TASK_UNINTERRUPTIBLE);
		if (!st->go.load() && !(st->take && kernel::signal_pending(kernel::get_current())))
			kernel::schedule();
		kernel::__set_current_state(kernel::TASK_RUNNING);
	}
}

// Ends a parked process (or group) and waits until none of its threads
// can look at st any more.
inline void unpark(parked_state *st)
{
	kernel::task_struct *t = st->self.load();
	if (!t)
		return;
	kernel::get_task_struct(t);
	kernel::signal_struct *sig = t->signal;
	st->go.store(1);
	{
		kernel::rcu_read_guard g;
		kernel::task_struct *it;
		for_each_thread(t, it)
			kernel::wake_up_process(it);
	}
	board::wait_until([&] { return kernel::atomic_read(&sig->live) == 0; });
	kernel::put_task_struct(t);
}

// Starts a process (child of the caller) parked on st; returns its task
// once it runs.
inline kernel::task_struct *start_parked(parked_state *st, unsigned long flags = SIGCHLD)
{
	pid_t nr = kernel::user_mode_thread([](void *a) { park(static_cast<parked_state *>(a)); return 0; }, st, flags);
	if (nr <= 0)
		return nullptr;
	board::wait_until([&] { return st->self.load() != nullptr; });
	return st->self.load();
}

// Pending entries of one signal in a set's queue.
inline int queued(kernel::sigpending *p, int sig)
{
	int n = 0;
	kernel::sigqueue *q;
	list_for_each_entry(q, &p->list, list)
		n += q->info.si_signo == sig;
	return n;
}

} // namespace morva_test
