// Fakes of what the scheduler needs from services not built yet: RCU's
// quiescent-state reports, the kernel-thread stop test and the release of
// an address space.
#include "morva/sched.h"

namespace kernel {
void rcu_note_context_switch(bool preempt) {}
void rcu_all_qs(void) {}

bool kthread_should_stop_or_park(void) { return false; }

void __mmdrop(mm_struct *mm) {}
} // namespace kernel
