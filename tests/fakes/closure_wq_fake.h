// Test stand-in for workqueues until they land: queued items wait until the
// test runs them, in queue order.
#pragma once

namespace kernel {
struct workqueue_struct;
struct work_struct;
} // namespace kernel

namespace fakes {
kernel::workqueue_struct *closure_wq_create(const char *name);
void closure_wq_destroy(kernel::workqueue_struct *wq);
// Items queued and not yet run.
int closure_wq_pending(kernel::workqueue_struct *wq);
// Runs the queued items (and any they queue) in order; returns how many ran.
int closure_wq_run(kernel::workqueue_struct *wq);
// The CPU argument of the last queue_work_on.
int closure_wq_last_cpu();
} // namespace fakes
