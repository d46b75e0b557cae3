// Fakes of what the scheduler needs from services not built yet: RCU's
// quiescent-state reports and the kernel-thread stop test.
#include "morva/sched.h"

namespace kernel {
void rcu_note_context_switch(bool preempt) {}
void rcu_all_qs(void) {}

bool kthread_should_stop_or_park(void) { return false; }
} // namespace kernel
