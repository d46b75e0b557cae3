// The real RCU in test programs, brought up once per program as start-up
// would: the boot CPU, the scheduler hand-over, kthreadd and the "rcu_sched"
// grace-period kthread (real kernel threads), then the other CPUs that are
// up. Grace periods also need the tick: rcu_start adds a timer interrupt
// source that about every millisecond of host time interrupts each online
// CPU (a cross-CPU call there; CPU 0 also moves jiffies) and runs the real
// tick path, update_process_times, between irq_enter and irq_exit, so the
// timer and RCU softirqs run at its exit.
#pragma once

namespace morva_test {
// RCU's start-up without the tick source (hotplug_boot runs it before the
// other CPUs come up, which then report to RCU through the hot-plug core);
// later calls do nothing. Call from the main thread.
void rcu_boot();
// rcu_boot, then the tick source; later calls do nothing.
void rcu_start();
// rcu_start, then waits until every callback queued so far has run.
void rcu_barrier();
// rcu_start, then waits for a full grace period.
void synchronize_rcu();
// One tick on this CPU, as the timer interrupt would deliver it when it
// interrupts user mode (user) or kernel code.
void tick_here(bool user);
// What a board task that loops over read-side sections passes between them,
// as a busy CPU would: a reschedule point (a context switch) where pending
// interrupts (the ticks) are taken. Never inside a read-side section.
void quiescent_point();
// Callbacks queued on all CPUs and not yet invoked.
long rcu_callbacks_queued();
} // namespace morva_test
