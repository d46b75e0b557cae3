// Test stand-ins for what tickless idle asks of subsystems not built or not
// linked yet: RCU's and interrupt work's need of the tick (weak: the real
// ones win once linked) and the charging of skipped idle ticks.
#pragma once

namespace fakes {

// Idle ticks charged since the last reset.
unsigned long idle_ticks_accounted();
void reset_idle_ticks();

} // namespace fakes
