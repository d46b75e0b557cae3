// Counting stand-ins for context tracking, the tick's idle hooks and RCU's
// softirq quiescent state (see irq_entry_fake.h).
#include "fakes/irq_entry_fake.h"
#include <atomic>

namespace {
std::atomic<int> ct_enter, ct_exit, tick_enter, tick_nohz_exit, rcu_qs;
}

namespace kernel {
void ct_irq_enter(void) { ct_enter++; }
void ct_irq_exit(void) { ct_exit++; }
void tick_irq_enter(void) { tick_enter++; }
void tick_nohz_irq_exit(void) { tick_nohz_exit++; }
void rcu_softirq_qs(void) { rcu_qs++; }
} // namespace kernel

namespace fakes {
irq_entry_calls irq_entry_counts() { return {ct_enter, ct_exit, tick_enter, tick_nohz_exit, rcu_qs}; }
void reset_irq_entry_counts()
{
	ct_enter = ct_exit = tick_enter = tick_nohz_exit = rcu_qs = 0;
}
} // namespace fakes
