// Counting stand-in for RCU's softirq quiescent state (see irq_entry_fake.h).
#include "fakes/irq_entry_fake.h"
#include <atomic>

namespace {
std::atomic<int> rcu_qs;
}

// Weak, so that the real service linked into the same program wins (its
// owner's tests then see no counts here).
namespace kernel {
__attribute__((weak)) void rcu_softirq_qs(void) { rcu_qs++; }
} // namespace kernel

namespace fakes {
irq_entry_calls irq_entry_counts() { return {rcu_qs}; }
void reset_irq_entry_counts()
{
	rcu_qs = 0;
}
} // namespace fakes
