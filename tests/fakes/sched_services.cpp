// Fakes of what the scheduler needs from services not built yet: RCU's
// quiescent-state reports, task work and the release of an address space.
#include "morva/sched.h"

namespace kernel {
void rcu_note_context_switch(bool preempt) {}
void rcu_all_qs(void) {}

// Task work runs at the return to user space, which board tasks never
// make: refused as for a task that is exiting.
int task_work_add(task_struct *task, callback_head *twork, int mode) { return -3; /* -ESRCH */ }

void __mmdrop(mm_struct *mm) {}
} // namespace kernel
