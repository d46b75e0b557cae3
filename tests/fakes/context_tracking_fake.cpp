// Fake context tracking: one watching flag for the whole machine; an
// interrupt entry from a CPU not watched makes RCU watch until the exit.
#include <atomic>
#include "fakes/context_tracking_fake.h"

namespace {
std::atomic<bool> watching{true};
std::atomic<int> entries{0}, exits{0};
} // namespace

namespace kernel {
bool rcu_is_watching_curr_cpu(void) { return watching.load(); }
void ct_irq_enter_irqson(void)
{
	entries++;
	watching = true;
}
void ct_irq_exit_irqson(void)
{
	exits++;
	watching = false;
}
} // namespace kernel

namespace fakes {
void set_rcu_watching(bool on) { watching = on; }
int ct_irq_entries() { return entries.load(); }
int ct_irq_exits() { return exits.load(); }
} // namespace fakes
