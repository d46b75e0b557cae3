// Stand-in for the tick code's answer whether this CPU's tick is stopped
// (tickless idle), which lazy irq_work consults; tests set it per CPU.
#include "fakes/tick_nohz_fake.h"
#include "morva/smp.h"

namespace {
bool stopped[4];
}

namespace kernel {
bool tick_nohz_tick_stopped(void) { return __atomic_load_n(&stopped[smp_processor_id()], __ATOMIC_RELAXED); }
} // namespace kernel

namespace fakes {
void set_tick_stopped(int cpu, bool on) { __atomic_store_n(&stopped[cpu], on, __ATOMIC_RELAXED); }
} // namespace fakes
