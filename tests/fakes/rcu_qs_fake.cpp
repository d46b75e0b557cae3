// Stand-in for RCU's report of a task's deferred quiescent state, which
// context tracking makes before a CPU enters idle: nothing is deferred
// until RCU lands.
#include "morva/sched.h"

namespace kernel {
void rcu_preempt_deferred_qs(struct task_struct *t) {}
} // namespace kernel
