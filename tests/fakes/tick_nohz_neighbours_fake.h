// Test stand-in for what tickless idle asks of a subsystem not built yet:
// the charging of skipped idle ticks (CPU-time accounting).
#pragma once

namespace fakes {

// Idle ticks charged since the last reset.
unsigned long idle_ticks_accounted();
void reset_idle_ticks();

} // namespace fakes
