// A per-CPU placeholder clock-event device: lowest rating, no hardware, so
// every CPU has a tick device before a real timer registers.
#include "morva/clockchips.h"
#include "timer_cpuhp.h"
#include "morva/percpu.h"
#include "morva/smp.h"

KERNEL_BEGIN

CXX_BEGIN
namespace {
DEFINE_PER_CPU(struct clock_event_device, dummy_timer_evt);
} // namespace
CXX_END

int dummy_timer_starting_cpu(unsigned int cpu)
{
	struct clock_event_device *evt = per_cpu_ptr(&dummy_timer_evt, cpu);
	evt->name = "dummy_timer";
	evt->features = CE_FEAT_PERIODIC | CE_FEAT_ONESHOT | CE_FEAT_DUMMY;
	evt->rating = 100;
	evt->cpumask = cpumask_of(cpu);
	clockevents_register_device(evt);
	return 0;
}

// An early initcall once the hot-plug core runs starting states.
int dummy_timer_register(void)
{
	return timer_cpuhp_setup_state(CPUHP_AP_DUMMY_TIMER_STARTING, "clockevents/dummy_timer:starting",
				 dummy_timer_starting_cpu, nullptr);
}

KERNEL_END
