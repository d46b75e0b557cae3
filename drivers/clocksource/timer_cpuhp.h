// Per-CPU timer start-up through the hot-plug states.
#pragma once
#include "morva/cpuhotplug.h"
#include "morva/smp.h"
#include "asm/irqflags.h"

KERNEL_BEGIN

// Until the hot-plug core is linked in, only the boot CPU runs and no CPU
// comes later: the start callback runs on it at once.
int __cpuhp_setup_state(enum cpuhp_state state, const char *name, bool invoke, int (*startup)(unsigned int cpu),
			int (*teardown)(unsigned int cpu), bool multi_instance) __weak;

CXX_BEGIN
inline int timer_cpuhp_setup_state(enum cpuhp_state state, const char *name, int (*startup)(unsigned int cpu),
				   int (*teardown)(unsigned int cpu))
{
	int (*setup)(enum cpuhp_state, const char *, bool, int (*)(unsigned int), int (*)(unsigned int), bool) =
		__cpuhp_setup_state;
	if (!setup) {
		unsigned long flags = arch_local_irq_save();
		int ret = startup((unsigned int)smp_processor_id());
		arch_local_irq_restore(flags);
		return ret;
	}
	return setup(state, name, true, startup, teardown, false);
}
CXX_END

KERNEL_END
