// Fake of the tickless-idle layer until it lands: the check-clocks marks are
// counted, no CPU ever switches to one-shot mode from the tick, and no tick
// timer exists.
#include "morva/tick.h"

namespace {
int clock_notifies;
} // namespace

namespace kernel {
unsigned long tick_nohz_active;
void tick_clock_notify(void) { clock_notifies++; }
void tick_oneshot_notify(void) {}
int tick_check_oneshot_change(int allow_nohz) { return 0; }
void tick_setup_sched_timer(bool hrtimer) {}
} // namespace kernel
