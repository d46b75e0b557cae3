// Test stand-in for the interrupt core's affinity notifiers: interrupts
// 0 to 63 have descriptors; an affinity change calls the notifier at once
// (the interrupt core would call it from its work item).
#pragma once

namespace kernel {
struct cpumask;
struct irq_affinity_notify;
} // namespace kernel

namespace fakes {
constexpr unsigned fake_nr_irqs = 64;
kernel::irq_affinity_notify *irq_notifier(unsigned irq);
// Calls the installed notifier of irq with the new mask; false if none.
bool irq_change_affinity(unsigned irq, const kernel::cpumask *mask);
} // namespace fakes
