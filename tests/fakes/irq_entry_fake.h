// What tests see of a service the softirq loop calls while its owner is not
// built: RCU's softirq quiescent state (rcu_softirq_qs), which only counts
// its calls.
#pragma once

namespace fakes {
struct irq_entry_calls {
	int rcu_qs;
};
// Calls so far (all CPUs).
irq_entry_calls irq_entry_counts();
void reset_irq_entry_counts();
} // namespace fakes
