// Kernel stacks of board tasks are their host threads' stacks: nothing to
// release after a task's last switch. (Its own file, so that a test that
// counts stack pins can define the call itself.)
#include "morva/sched.h"

namespace kernel {
void put_task_stack(task_struct *p) {}
} // namespace kernel
