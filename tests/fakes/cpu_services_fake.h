// Test stand-ins for the per-CPU services RCU runs on until their code
// lands: softirqs, the periodic tick, kernel threads and context tracking (softirq_fake.cpp, tick_fake.cpp, kthread_fake.cpp,
// context_tracking_fake.cpp).
//
// Idle CPUs take their ticks in the idle loop, as an
// interrupt from idle would arrive there; a CPU that runs a task does not
// take them until it idles (no preemption). Context tracking sees a CPU
// idle between the idle loop's enter and exit hooks, and a CPU that is not
// up on the board as idle for good.
#pragma once

namespace fakes {
// Runs this CPU's pending softirqs, as interrupt exit does.
void softirq_run_pending();
// Starts the tick (once per program): a daemon on CPU 0 that about every
// millisecond of host time advances jiffies by one, ticks CPU 0 and asks
// every other CPU up on the board for a tick.
void ticks_start();
// Ticks taken so far by a CPU.
unsigned long ticks_taken(int cpu);
// One tick on this CPU as if the tick interrupted user mode (user) or
// kernel code.
void tick_here(bool user);
// What idle CPUs run at their idle loop's exit hook: a wanted tick, then
// pending softirqs.
void cpu_service_here();
} // namespace fakes

namespace kernel {
// Context tracking's interrupt entry and exit (context_tracking_fake.cpp).
void ct_irq_enter(void);
void ct_irq_exit(void);
} // namespace kernel
