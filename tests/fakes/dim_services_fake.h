// Test stand-ins for the system per-CPU workqueue (a
// queue of the fake workqueues in closure_wq_fake.h) and the deferred
// kvfree used by interrupt moderation.
#pragma once

namespace kernel {
struct work_struct;
}
