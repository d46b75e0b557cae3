// Fake of the softirq core until it lands: actions are recorded and raising
// marks them pending, but nothing runs them; tests call the actions (the
// timer and hrtimer softirqs) themselves.
#include "morva/types.h"

namespace {
void (*actions[10])(void);
unsigned int pending;
} // namespace

namespace kernel {
void open_softirq(int nr, void (*action)(void)) { actions[nr] = action; }
void raise_softirq_irqoff(unsigned int nr) { __atomic_fetch_or(&pending, 1u << nr, __ATOMIC_RELAXED); }
void raise_softirq(unsigned int nr) { raise_softirq_irqoff(nr); }
} // namespace kernel
