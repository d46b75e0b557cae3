// Fakes of what the scheduler needs from services not built yet: RCU's
// quiescent-state reports and the release of an address space.
#include "morva/sched.h"

namespace kernel {
void rcu_note_context_switch(bool preempt) {}
void rcu_all_qs(void) {}

void __mmdrop(mm_struct *mm) {}
} // namespace kernel
