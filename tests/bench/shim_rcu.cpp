// The RCU benchmark's way into the kernel: built with the kernel's ABI
// flags, called from bench_rcu.cpp with plain arguments only.
#include "morva/rcupdate.h"

namespace {
constexpr int POOL = 4096;
kernel::callback_head heads[POOL];
void noop(kernel::callback_head *) {}
} // namespace

namespace bench {
int rcu_pool() { return POOL; }
// Queues callbacks 0..n-1 of the pool on this CPU.
void rcu_queue(int n)
{
	for (int i = 0; i < n; i++)
		kernel::call_rcu(&heads[i], noop);
}
void rcu_barrier() { kernel::rcu_barrier(); }
void rcu_synchronize() { kernel::synchronize_rcu(); }
} // namespace bench
