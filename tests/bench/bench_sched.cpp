// Context-switch ping-pong: two kernel tasks passing a turn back and forth
// through wake_up_process, on one board CPU and across two, against two
// host threads doing the same on a std::condition_variable. Each iteration
// is one round trip (two hand-overs).
#include <benchmark/benchmark.h>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/kernel_memory.h"

namespace bench {
void sched_pingpong(int cpu_a, int cpu_b, long rounds);
}

namespace {

void machine()
{
	static bool up;
	if (!up) {
		morva_test::machine_start(4);
		up = true;
	}
}

// Tasks on CPU 1 (and 2): CPU 0 holds the benchmark's own task.
void BM_SchedPingPongOneCpu(benchmark::State &state)
{
	machine();
	for (auto _ : state)
		bench::sched_pingpong(1, 1, state.range(0));
	state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SchedPingPongOneCpu)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SchedPingPongTwoCpus(benchmark::State &state)
{
	machine();
	for (auto _ : state)
		bench::sched_pingpong(1, 2, state.range(0));
	state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SchedPingPongTwoCpus)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HostThreadsPingPong(benchmark::State &state)
{
	for (auto _ : state) {
		std::mutex m;
		std::condition_variable cv;
		int turn = 0;
		long rounds = state.range(0);
		auto play = [&](int me) {
			for (long r = 0; r < rounds; r++) {
				std::unique_lock<std::mutex> lk(m);
				cv.wait(lk, [&] { return turn == me; });
				turn = 1 - me;
				cv.notify_one();
			}
		};
		std::thread a(play, 0), b(play, 1);
		a.join();
		b.join();
	}
	state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HostThreadsPingPong)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
