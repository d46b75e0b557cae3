// Driving the real workqueues from a test that has no worker threads (no
// board CPUs brought up): items queued by the code under test wait on their
// pools, and the test runs them on its own thread, as a worker would.
#pragma once
namespace kernel {
struct work_struct;
}
namespace morva_test {
// Runs waiting items (and items they queue) until none is left or `limit`
// have run; returns how many ran.
int run_work(int limit = 1000);
// Items waiting on every pool and inactive list.
int work_queued();
bool work_is_pending(const kernel::work_struct *work);
// The CPU of the pool a queued item waits on: -1 for an unbound pool, -2
// when the item is not queued.
int work_queued_cpu(const kernel::work_struct *work);
} // namespace morva_test
