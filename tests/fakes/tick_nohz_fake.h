// Test control of the tick-stopped answer (tick_nohz_fake.cpp).
#pragma once
namespace fakes {
void set_tick_stopped(int cpu, bool on);
}
