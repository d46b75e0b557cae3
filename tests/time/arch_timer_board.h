// Shared by the time tests that run the architected timers on the board's
// CPUs without an interrupt controller model: the timers' outputs go
// straight to the CPUs' IRQ inputs (each test delivers the asserted lines
// its own way), and the probe with the board's interrupt numbers.
#pragma once
#include <atomic>
#include "board/board.h"
#include "fakes/time_neighbours_fake.h"
#include "morva/arm_arch_timer.h"

namespace timetest {

constexpr int PPI_SEC_PHYS = 29, PPI_PHYS = 30, PPI_VIRT = 27;

// The timer outputs each CPU has asserted, one bit per board::arch_timer.
inline std::atomic<unsigned> timer_asserted[board::max_cpus];

inline bool timer_line_up(int cpu, board::arch_timer which)
{
	return timer_asserted[cpu] & (1u << (int)which);
}

inline void sink_timers_to_cpus()
{
	board::set_timer_sink([](int cpu, board::arch_timer which, bool level) {
		unsigned bit = 1u << (int)which;
		unsigned v = level ? timer_asserted[cpu].fetch_or(bit) | bit : timer_asserted[cpu].fetch_and(~bit) & ~bit;
		board::cpu_set_irq_line(cpu, v != 0);
	});
}

// Probes the cp15 timers with the board's lines, the virtual one given the
// trigger type its interrupt specifier would have.
inline int probe_arch_timers(unsigned int virt_trigger, bool always_on = false)
{
	fakes::irq_set_trigger(PPI_VIRT, virt_trigger);
	kernel::arch_timer_cp15_desc desc = {};
	desc.ppi[kernel::ARCH_TIMER_PHYS_SECURE_PPI] = PPI_SEC_PHYS;
	desc.ppi[kernel::ARCH_TIMER_PHYS_NONSECURE_PPI] = PPI_PHYS;
	desc.ppi[kernel::ARCH_TIMER_VIRT_PPI] = PPI_VIRT;
	desc.always_on = always_on;
	return kernel::arch_timer_cp15_init(&desc);
}

} // namespace timetest
