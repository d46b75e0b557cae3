// Board internals shared between its source files.
#pragma once
#include "board/board.h"

namespace board {

struct cpu_state;
cpu_state *this_cpu_state();
// Takes pending interrupts on the calling CPU if it has them unmasked.
void deliver_here();
const config &current_config();
// Starts the scheduler on the board once per program (the caller becomes
// the task "main" on CPU 0).
void sched_bring_up();
// CPUs 0..n-1 online and active, as the scheduler's wake-ups test them.
// The online count is left to the tests that set it.
void set_cpus_up(int n);

// The IPIs of the cross-CPU calls and irq_work (ipi.cpp): raised on a CPU,
// taken as an interrupt there.
constexpr unsigned soft_ipi_call = 1u << 0;
constexpr unsigned soft_ipi_irq_work = 1u << 1;
void raise_soft_ipi(int cpu, unsigned ipi);
void handle_soft_ipis(unsigned ipis);
// The secondary start (smp.cpp): __cpu_up releases a waiting CPU, whose
// idle task then runs secondary_start on it with IRQs masked.
void release_cpu(int cpu);
void secondary_start(int cpu);

void clock_reset(u64 hz);
void gic_reset();
void bcm2836_reset();
void pl011_reset();
void timers_reset();
// In free-running mode, brings the timer outputs up to the host's time.
void timers_poll();
u32 timer_reg_read(int cpu, unsigned reg);
void timer_reg_write(int cpu, unsigned reg, u32 val);
u64 timer_reg_read64(int cpu, unsigned reg);
void timer_reg_write64(int cpu, unsigned reg, u64 val);

} // namespace board
