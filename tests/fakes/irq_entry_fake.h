// What tests see of the services hard-interrupt entry and exit and the
// softirq loop call while their owners are not built: the tick's idle
// hooks (tick_irq_enter, tick_nohz_irq_exit) and RCU's softirq quiescent
// state (rcu_softirq_qs). Each only counts its calls.
#pragma once

namespace fakes {
struct irq_entry_calls {
	int tick_enter, tick_nohz_exit;
	int rcu_qs;
};
// Calls so far (all CPUs).
irq_entry_calls irq_entry_counts();
void reset_irq_entry_counts();
} // namespace fakes
