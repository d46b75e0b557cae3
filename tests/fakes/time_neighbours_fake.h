// Test stand-ins for what the time code calls in subsystems not built yet:
// the tick layer, high-resolution timers, interrupt requests and a few
// architecture and kernel services. What the tests can observe and steer.
#pragma once
#include <string>
#include <vector>
#include "morva/interrupt.h"

namespace kernel {
struct clock_event_device;
struct hrtimer;
} // namespace kernel

namespace fakes {

// Tick layer: every device offered by registration, in order.
const std::vector<kernel::clock_event_device *> &tick_offered();
// The tick device tick_get_cpu_device reports for cpu.
void tick_set_cpu_device(int cpu, kernel::clock_event_device *dev);
// What tick_oneshot_mode_active answers.
void tick_set_oneshot(bool on);
// Replacements installed by clockevents unbinding.
const std::vector<kernel::clock_event_device *> &tick_installed();
int tick_clock_notifications();
void reset_tick();

// High-resolution timers: the last start of each timer is recorded, and
// run_hrtimer calls a timer's function as its expiry would.
struct hrtimer_start_record {
	kernel::hrtimer *timer;
	long long expires; // as given (relative or absolute)
	int mode;
};
const std::vector<hrtimer_start_record> &hrtimer_starts();
bool hrtimer_active(kernel::hrtimer *t);
void run_hrtimer(kernel::hrtimer *t);
int clock_was_set_calls();
unsigned int clock_was_set_last_bases();
int clock_was_set_delayed_calls();
void reset_hrtimers();

// Interrupt requests.
struct irq_request {
	unsigned int irq;
	std::string name;
	unsigned long flags;
	bool percpu;
	void *dev;
	kernel::irq_handler_t handler;
	bool freed;
};
const std::vector<irq_request> &irq_requests();
// The next request fails with err.
void irq_fail_next_request(int err);
// The trigger type irq_get_trigger_type reports for irq (default 0).
void irq_set_trigger(unsigned int irq, unsigned int type);
// Type each CPU last enabled a per-CPU line with (-1: not enabled).
int irq_percpu_enabled_type(unsigned int irq, int cpu);
// Runs the line's handlers as its delivery on the calling CPU would (the
// per-CPU cookie resolved for that CPU); the or of their results.
int irq_raise(unsigned int irq);
void reset_irqs();

// Architecture and services.
int timerfd_resumes();
int global_load_updates();

} // namespace fakes
