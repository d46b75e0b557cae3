// Test stand-ins for what tickless idle asks of subsystems not built yet:
// RCU's need of the tick (weak: the real one wins once linked) and the
// charging of skipped idle ticks.
#pragma once

namespace fakes {

// Idle ticks charged since the last reset.
unsigned long idle_ticks_accounted();
void reset_idle_ticks();

} // namespace fakes
