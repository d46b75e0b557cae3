// call_rcu throughput and synchronize_rcu latency of the kernel's tree RCU
// on the board (four CPUs, three of them idle, the tick and softirqs of the
// test services) against the user-space QSBR library with three registered
// reader threads that report quiescent states in a loop. Throughput counts
// queueing and invocation: every pool of callbacks ends with a barrier.
// Wall-clock time throughout: both sides mostly wait for other threads. The
// board's jiffy is a millisecond of host time, which sets the kernel's latency.
#include <benchmark/benchmark.h>
#include <atomic>
#include <thread>
#include <vector>
#include <urcu/urcu-qsbr.h>
#include "support/kernel_memory.h"
#include "support/rcu.h"

namespace bench {
int rcu_pool();
void rcu_queue(int n);
void rcu_barrier();
void rcu_synchronize();
} // namespace bench

namespace {

void morva_up()
{
	static bool up = [] {
		morva_test::machine_start(4);
		morva_test::rcu_start();
		return true;
	}();
	(void)up;
}

void BM_KernelCallRcu(benchmark::State &state)
{
	morva_up();
	const int pool = bench::rcu_pool();
	for (auto _ : state) {
		bench::rcu_queue(pool);
		bench::rcu_barrier();
	}
	state.SetItemsProcessed(state.iterations() * pool);
}
BENCHMARK(BM_KernelCallRcu)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_KernelSynchronizeRcu(benchmark::State &state)
{
	morva_up();
	for (auto _ : state)
		bench::rcu_synchronize();
}
BENCHMARK(BM_KernelSynchronizeRcu)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The library's side: readers registered for the whole run.
struct urcu_readers {
	std::atomic<bool> stop{ false };
	std::vector<std::thread> threads;
	urcu_readers()
	{
		for (int i = 0; i < 3; i++)
			threads.emplace_back([this] {
				urcu_qsbr_register_thread();
				while (!stop.load(std::memory_order_relaxed)) {
					urcu_qsbr_read_lock();
					urcu_qsbr_read_unlock();
					urcu_qsbr_quiescent_state();
				}
				urcu_qsbr_unregister_thread();
			});
	}
	~urcu_readers()
	{
		stop = true;
		for (auto &t : threads)
			t.join();
	}
};

struct urcu_cb {
	struct rcu_head head;
};
urcu_cb urcu_heads[4096];
void urcu_noop(struct rcu_head *) {}

void BM_UrcuQsbrCallRcu(benchmark::State &state)
{
	urcu_readers readers;
	urcu_qsbr_register_thread();
	for (auto _ : state) {
		for (auto &h : urcu_heads)
			urcu_qsbr_call_rcu(&h.head, urcu_noop);
		urcu_qsbr_thread_offline();
		urcu_qsbr_barrier();
		urcu_qsbr_thread_online();
	}
	state.SetItemsProcessed(state.iterations() * (long)(sizeof urcu_heads / sizeof urcu_heads[0]));
	urcu_qsbr_unregister_thread();
}
BENCHMARK(BM_UrcuQsbrCallRcu)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UrcuQsbrSynchronizeRcu(benchmark::State &state)
{
	urcu_readers readers;
	for (auto _ : state)
		urcu_qsbr_synchronize_rcu();
}
BENCHMARK(BM_UrcuQsbrSynchronizeRcu)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace
