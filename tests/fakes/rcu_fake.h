// What tests can control and observe of the fake RCU.
#pragma once
namespace fakes {
// End a grace period: wait for every read-side section running now, then run
// the callbacks queued before the call.
void rcu_grace_period();
// Callbacks queued and not yet run.
long rcu_pending();
// Make call_rcu yield the CPU, so that readers run between the retiring of
// one node and the next.
void rcu_yield_in_call_rcu(bool on);
} // namespace fakes
