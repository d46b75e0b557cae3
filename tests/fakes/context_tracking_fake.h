// Test stand-in for context tracking until it lands: whether RCU watches the
// CPU is set by the test, and the interrupt entries and exits that make it
// watch are counted.
#pragma once

namespace fakes {
void set_rcu_watching(bool on);
int ct_irq_entries();
int ct_irq_exits();
} // namespace fakes
