// Fakes of what the scheduler needs from services not built yet: the
// kernel-thread stop test and the release of an address space.
#include "morva/sched.h"

namespace kernel {

bool kthread_should_stop_or_park(void) { return false; }

void __mmdrop(mm_struct *mm) {}
} // namespace kernel
