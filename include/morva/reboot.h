// Restart: the reboot modes and the restart handler chain.
#pragma once
#include "morva/types.h"

KERNEL_BEGIN

struct notifier_block;

enum reboot_mode {
	REBOOT_UNDEFINED = -1,
	REBOOT_COLD = 0,
	REBOOT_WARM,
	REBOOT_HARD,
	REBOOT_SOFT,
	REBOOT_GPIO,
};

// Mode passed to the restart handlers, and the one a panic restarts with
// (REBOOT_UNDEFINED: reboot_mode applies).
extern int reboot_mode;
extern int panic_reboot_mode;

// Restart handlers run in priority order (highest first) with reboot_mode and
// the command; one that resets the board does not return.
int register_restart_handler(struct notifier_block *nb);
int unregister_restart_handler(struct notifier_block *nb);
void do_kernel_restart(char *cmd);

// Restart at once: no notifiers, no device shutdown.
void emergency_restart(void);

// The architecture's last step (stops the other CPUs, then the handlers).
void machine_restart(char *cmd);

KERNEL_END
