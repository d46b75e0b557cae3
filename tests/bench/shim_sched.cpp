// The benchmark's way into the scheduler: two board tasks ping-ponging
// through wake_up_process, built with the kernel's ABI flags and called
// from bench_sched.cpp with plain arguments only.
#include <atomic>

#include "board/board.h"
#include "morva/sched.h"

namespace {

struct game {
	std::atomic<int> turn{0};
	std::atomic<kernel::task_struct *> ts[2]{};
};

void play(game &g, int me, long rounds)
{
	g.ts[me] = kernel::get_current();
	board::notify();
	board::wait_until([&] { return g.ts[1 - me].load() != nullptr; });
	for (long r = 0; r < rounds; r++) {
		for (;;) {
			kernel::set_current_state(kernel::TASK_UNINTERRUPTIBLE);
			if (g.turn.load(std::memory_order_acquire) == me)
				break;
			kernel::schedule();
		}
		kernel::__set_current_state(kernel::TASK_RUNNING);
		g.turn.store(1 - me, std::memory_order_release);
		kernel::wake_up_process(g.ts[1 - me].load());
	}
}

} // namespace

namespace bench {
// Runs `rounds` round trips between a task on cpu_a and one on cpu_b.
void sched_pingpong(int cpu_a, int cpu_b, long rounds)
{
	game g;
	board::task *a = board::task_start(cpu_a, [&] { play(g, 0, rounds); });
	board::task *b = board::task_start(cpu_b, [&] { play(g, 1, rounds); });
	board::task_join(a);
	board::task_join(b);
}
} // namespace bench
