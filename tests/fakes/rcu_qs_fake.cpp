// Stand-ins for RCU's quiescent-state reports that context tracking and
// stop-machine make: a task's deferred one before the CPU enters idle, and
// a momentary one while spinning with interrupts off. Nothing to report
// until RCU lands.
#include "morva/sched.h"

namespace kernel {
void rcu_preempt_deferred_qs(struct task_struct *t) {}
void rcu_momentary_eqs(void) {}
} // namespace kernel
