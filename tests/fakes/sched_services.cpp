// Fakes of what the scheduler needs from services not built yet: task work,
// the kernel-thread stop test and the release of an address space.
#include "morva/sched.h"

namespace kernel {

// Task work runs at the return to user space, which board tasks never
// make: refused as for a task that is exiting.
int task_work_add(task_struct *task, callback_head *twork, int mode) { return -3; /* -ESRCH */ }

bool kthread_should_stop_or_park(void) { return false; }

void __mmdrop(mm_struct *mm) {}
} // namespace kernel
