// Test stand-ins for what the time code calls in subsystems not built yet:
// timer descriptors, test interrupt lines and a few
// architecture and kernel services. What the tests can observe and steer.
#pragma once
#include <string>
#include <vector>
#include "morva/interrupt.h"

namespace kernel {
struct clock_event_device;
} // namespace kernel

namespace fakes {

// Clock offset changes that reached the timer descriptors (clock_was_set
// ends with that call).
int clock_was_set_calls();

// Interrupt lines: requests and delivery go through the interrupt core.
// Makes line irq when missing: a per-CPU device-identifier line, or a level
// line, on a chip that takes any trigger type.
void irq_line(unsigned int irq, bool percpu);
// The first action requested on irq, or null.
const kernel::irqaction *irq_action(unsigned int irq);
// The trigger type irq_get_trigger_type reports for irq (makes a per-CPU line).
void irq_set_trigger(unsigned int irq, unsigned int type);
// Type each CPU last enabled a per-CPU line with (-1: not enabled).
int irq_percpu_enabled_type(unsigned int irq, int cpu);
// Delivers irq on the calling CPU through its flow handler, interrupts off:
// generic_handle_irq's result.
int irq_raise(unsigned int irq);
// Frees the actions left on the lines made here, then the lines.
void reset_irqs();

// Architecture and services.
int timerfd_resumes();
int global_load_updates();

} // namespace fakes
