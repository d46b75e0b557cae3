// Fake of the scheduler's choice of a busy CPU for non-pinned timers until
// it lands: timers stay on the calling CPU.
#include "morva/smp.h"

namespace kernel {
int get_nohz_timer_target(void) { return smp_processor_id(); }
} // namespace kernel
