// The real RCU in test programs: brought up once per program as start-up
// would (the boot CPU, the scheduler hand-over, the grace-period kthread,
// then CPUs 1-3), with the tick and the other services it runs on from
// tests/fakes/cpu_services_fake.h.
#pragma once

namespace morva_test {
// Brings RCU up; later calls do nothing. Call from the main thread.
void rcu_start();
// rcu_start, then waits until every callback queued so far has run.
void rcu_barrier();
// rcu_start, then waits for a full grace period.
void synchronize_rcu();
// What a board task that loops over read-side sections passes between them,
// as a busy CPU would: a reschedule point (a context switch) and, once a
// millisecond of host time, the tick that would interrupt it. Never inside
// a read-side section.
void quiescent_point();
// Callbacks queued on all CPUs and not yet invoked.
long rcu_callbacks_queued();
} // namespace morva_test
