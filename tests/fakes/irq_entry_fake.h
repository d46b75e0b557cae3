// What tests see of the services hard-interrupt entry and exit call while
// their owner is not built: the tick's idle hooks (tick_irq_enter,
// tick_nohz_irq_exit). Each only counts its calls.
#pragma once

namespace fakes {
struct irq_entry_calls {
	int tick_enter, tick_nohz_exit;
};
// Calls so far (all CPUs).
irq_entry_calls irq_entry_counts();
void reset_irq_entry_counts();
} // namespace fakes
