// Simulated CPUs behind plain arguments, for programs built with another
// ABI than the kernel's (the benchmarks, see kernel_memory.h).
#include "support/kernel_memory.h"
#include "board/board.h"

namespace morva_test {

namespace {
bool running;
}

void machine_start(int ncpus)
{
	board::config cfg;
	cfg.ncpus = ncpus;
	board::init(cfg);
	running = true;
}

void machine_stop()
{
	if (running)
		board::shutdown();
	running = false;
}

void run_on_cpus(int ncpus, void (*fn)(int cpu, void *arg), void *arg)
{
	board::task *t[board::max_cpus];
	for (int c = 0; c < ncpus; c++)
		t[c] = board::task_start(c, [=] { fn(c, arg); });
	for (int c = 0; c < ncpus; c++)
		board::task_join(t[c]);
}

} // namespace morva_test
