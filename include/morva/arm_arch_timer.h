// The ARM architected timer: the system counter, the per-CPU compare
// timers, the event stream and the delay source.
#pragma once
#include "morva/types.h"
#include "morva/timecounter.h"

KERNEL_BEGIN

// Interrupt slots, in the order of the device tree's "interrupt-names".
enum arch_timer_ppi_nr {
	ARCH_TIMER_PHYS_SECURE_PPI,
	ARCH_TIMER_PHYS_NONSECURE_PPI,
	ARCH_TIMER_VIRT_PPI,
	ARCH_TIMER_HYP_PPI,
	ARCH_TIMER_HYP_VIRT_PPI,
	ARCH_TIMER_MAX_TIMER_PPI
};

#define ARCH_TIMER_TYPE_CP15 (1u << 0)
#define ARCH_TIMER_TYPE_MEM (1u << 1)
#define ARCH_TIMER_EVT_STREAM_FREQ 20000

struct arch_timer_kvm_info {
	struct timecounter timecounter;
	int virtual_irq;
};

// What a cp15 timer node describes: the interrupt of each slot (0 when
// absent, already looked up by name or index), "clock-frequency" and the
// boolean properties.
struct arch_timer_cp15_desc {
	int ppi[ARCH_TIMER_MAX_TIMER_PPI];
	bool has_clock_frequency;
	u32 clock_frequency;
	bool always_on;                  // "always-on"
	bool cpu_registers_not_fw_configured; // "arm,cpu-registers-not-fw-configured"
	bool no_tick_in_suspend;         // "arm,no-tick-in-suspend"
};

extern u64 (*arch_timer_read_counter)(void);
extern const char *const arch_timer_ppi_names[ARCH_TIMER_MAX_TIMER_PPI];

// Probes the cp15 timers of one node; 0 or a negative error.
int arch_timer_cp15_init(const struct arch_timer_cp15_desc *desc);
u32 arch_timer_get_rate(void);
bool arch_timer_evtstrm_available(void);
struct arch_timer_kvm_info *arch_timer_get_kvm_info(void);
int kvm_arch_ptp_get_crosststamp(u64 *cycle, struct timespec64 *ts, struct clocksource **cs);
int arch_timer_starting_cpu(unsigned int cpu);
int arch_timer_dying_cpu(unsigned int cpu);
int arch_timer_evtstrm_register(void);
// The event-stream trigger bit for a counter rate.
int arch_timer_evtstrm_trigger_bit(u32 rate);

// From the architecture: registers the counter as the delay timer.
int arch_timer_arch_init(void);
unsigned long arch_timer_read_counter_long(void);

KERNEL_END
