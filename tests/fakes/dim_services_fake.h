// Test stand-ins for the monotonic clock, the system per-CPU workqueue (a
// queue of the fake workqueues in closure_wq_fake.h) and the deferred
// kvfree used by interrupt moderation.
#pragma once

namespace kernel {
struct work_struct;
}

namespace fakes {
// The value ktime_get returns, in nanoseconds.
void set_monotonic_ns(long long ns);
} // namespace fakes
