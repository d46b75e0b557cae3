// Entry of the generic start-up code, called by the boot code.
#pragma once
#include "morva/types.h"

KERNEL_BEGIN

enum system_states {
	SYSTEM_BOOTING,
	SYSTEM_SCHEDULING,
	SYSTEM_FREEING_INITMEM,
	SYSTEM_RUNNING,
	SYSTEM_HALT,
	SYSTEM_POWER_OFF,
	SYSTEM_RESTART,
	SYSTEM_SUSPEND,
};
extern enum system_states system_state;
extern bool early_boot_irqs_disabled;

void start_kernel(void) __noreturn;

KERNEL_END
