// What tests can control and observe of the fake workqueue: queued work
// runs only when the test says so, on the calling thread.
#pragma once
namespace kernel {
struct work_struct;
}
namespace fakes {
// Runs queued work items, including ones queued meanwhile, until none is
// left or `limit` have run. Returns how many ran.
int run_work(int limit = 1000);
// Items queued and not yet run.
int work_queued();
bool work_is_pending(const kernel::work_struct *work);
} // namespace fakes
