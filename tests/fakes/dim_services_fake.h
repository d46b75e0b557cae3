// Test stand-ins for the monotonic clock, the system workqueue and the
// deferred kvfree used by interrupt moderation.
#pragma once

namespace kernel {
struct work_struct;
struct workqueue_struct;
}

namespace fakes {
// The value ktime_get returns, in nanoseconds.
void set_monotonic_ns(long long ns);
// Work items queued and not yet run (in order), with the queue and CPU
// of the last call; run_queued_work runs and removes them all.
int queued_work();
kernel::work_struct *queued_work_item(int i);
int last_queue_cpu();
kernel::workqueue_struct *last_queue();
int run_queued_work();
// Work items passed to cancel_work_sync.
int cancelled_work();
kernel::work_struct *last_cancelled_work();
} // namespace fakes
