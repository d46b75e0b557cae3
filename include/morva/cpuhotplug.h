// CPU hot-plug states: callbacks run as CPUs come up or go down. The
// hot-plug core extends the state list and implements the registration.
#pragma once
#include "morva/types.h"

KERNEL_BEGIN

enum cpuhp_state {
	CPUHP_INVALID = -1,
	CPUHP_OFFLINE = 0,
	// Teardown on a control CPU after the CPU is dead.
	CPUHP_PERCPU_CNT_DEAD,
	// Starting states: run on the incoming CPU with interrupts off, in
	// this order.
	CPUHP_AP_ARM_ARCH_TIMER_STARTING,
	CPUHP_AP_ARM_ARCH_TIMER_EVTSTRM_STARTING,
	CPUHP_AP_DUMMY_TIMER_STARTING,
	// Run on the CPU itself once it is up; registering here picks a free
	// state of the dynamic range and returns its number.
	CPUHP_AP_ONLINE_DYN,
	CPUHP_AP_ONLINE_DYN_END = CPUHP_AP_ONLINE_DYN + 40,
	CPUHP_ONLINE,
};

// A negative error, 0, or for a dynamic state the state allocated. With
// invoke, startup runs at once on every CPU already online.
int __cpuhp_setup_state(enum cpuhp_state state, const char *name, bool invoke, int (*startup)(unsigned int cpu),
			int (*teardown)(unsigned int cpu), bool multi_instance);

inline int cpuhp_setup_state(enum cpuhp_state state, const char *name, int (*startup)(unsigned int cpu),
			     int (*teardown)(unsigned int cpu))
{
	return __cpuhp_setup_state(state, name, true, startup, teardown, false);
}
inline int cpuhp_setup_state_nocalls(enum cpuhp_state state, const char *name, int (*startup)(unsigned int cpu),
				     int (*teardown)(unsigned int cpu))
{
	return __cpuhp_setup_state(state, name, false, startup, teardown, false);
}

KERNEL_END
