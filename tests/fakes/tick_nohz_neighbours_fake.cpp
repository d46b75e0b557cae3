// See tick_nohz_neighbours_fake.h.
#include "fakes/tick_nohz_neighbours_fake.h"
#include <atomic>

namespace {
// Charged ticks add up in one atomic total, not split by CPU, until a reset puts it back to zero.
std::atomic<unsigned long> idle_ticks;
} // namespace

namespace kernel {
void account_idle_ticks(unsigned long ticks) { idle_ticks += ticks; }
} // namespace kernel

namespace fakes {
unsigned long idle_ticks_accounted() { return idle_ticks; }
void reset_idle_ticks() { idle_ticks = 0; }
} // namespace fakes
