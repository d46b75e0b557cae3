// Test stand-in for interrupt-context work until it lands: items queue on
// the queueing CPU and run when that CPU calls irq_work_run (a test does so
// where the self-interrupt would arrive).
#pragma once

namespace fakes {
// Items queued on cpu and not yet run.
int irq_work_pending(int cpu);
// Drops every queued item without running it (between tests).
void reset_irq_work();
} // namespace fakes
