// Counting stand-ins for the tick's idle hooks (see irq_entry_fake.h).
#include "fakes/irq_entry_fake.h"
#include <atomic>

namespace {
std::atomic<int> tick_enter, tick_nohz_exit;
}

// Weak, so that a real service linked into the same program wins (its
// owner's tests then see no counts here).
namespace kernel {
__attribute__((weak)) void tick_irq_enter(void) { tick_enter++; }
__attribute__((weak)) void tick_nohz_irq_exit(void) { tick_nohz_exit++; }
} // namespace kernel

namespace fakes {
irq_entry_calls irq_entry_counts() { return {tick_enter, tick_nohz_exit}; }
void reset_irq_entry_counts()
{
	tick_enter = tick_nohz_exit = 0;
}
} // namespace fakes
