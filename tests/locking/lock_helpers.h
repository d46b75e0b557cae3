// Helpers for the lock and wait tests: board tasks whose task record the
// test can reach, and sleeping until woken.
#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "board/board.h"
#include "support/tasks.h"
#include "support/timers.h"
#include "morva/sched.h"

namespace locktest {

struct spawned {
	board::task *bt = nullptr;
	std::atomic<kernel::task_struct *> ts{nullptr};
	std::atomic<bool> done{false};
};

// Starts fn as a task on `cpu` and waits until its task record exists.
inline void spawn(spawned &s, int cpu, std::function<void()> fn)
{
	s.ts = nullptr;
	s.done = false;
	s.bt = board::task_start(cpu, [&s, fn] {
		s.ts = kernel::get_current();
		board::notify();
		fn();
		s.done = true;
		board::notify();
	});
	board::wait_until([&s] { return s.ts.load() != nullptr; });
}

inline void join(spawned &s) { board::task_join(s.bt); }

// Sleeps until someone wakes the calling task.
inline void sleep_until_woken()
{
	kernel::set_current_state(kernel::TASK_UNINTERRUPTIBLE);
	kernel::schedule();
}

// Polls kernel state that changes without a board notification. Keeps the
// caller's CPU: only for callers with no task of their own CPU to wait for.
template <typename F> inline void poll_until(F pred)
{
	while (!pred())
		std::this_thread::sleep_for(std::chrono::microseconds(20));
}

inline void wait_flag(const std::atomic<bool> &f)
{
	board::wait_until([&f] { return f.load(); });
}

// Holds the calling CPU without giving it to other contexts.
inline void hold_cpu_until(const std::atomic<bool> &f)
{
	while (!f.load())
		__builtin_ia32_pause();
}

} // namespace locktest
