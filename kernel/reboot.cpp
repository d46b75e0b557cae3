// Restart: the restart handler chain and the emergency restart.
#include "morva/reboot.h"
#include "morva/notifier.h"
#include "morva/console.h"
#include "morva/start_kernel.h"
#include "morva/errno.h"
#include "printk/internal.h"

KERNEL_BEGIN

int reboot_mode = REBOOT_HARD;
int panic_reboot_mode = REBOOT_UNDEFINED;

// Called with interrupts off on one CPU after the others stopped.
struct atomic_notifier_head restart_handler_list = ATOMIC_NOTIFIER_INIT(restart_handler_list);

int register_restart_handler(struct notifier_block *nb)
{
	if (!service_linked(atomic_notifier_chain_register))
		return -ENOSYS;
	return atomic_notifier_chain_register(&restart_handler_list, nb);
}

int unregister_restart_handler(struct notifier_block *nb)
{
	if (!service_linked(atomic_notifier_chain_unregister))
		return -ENOENT;
	return atomic_notifier_chain_unregister(&restart_handler_list, nb);
}

void do_kernel_restart(char *cmd)
{
	if (service_linked(atomic_notifier_call_chain))
		atomic_notifier_call_chain(&restart_handler_list, (unsigned long)reboot_mode, cmd);
}

void emergency_restart(void)
{
	system_state = SYSTEM_RESTART;
	// What is still pending reaches the consoles before the board resets.
	if (console_trylock())
		console_unlock();
	machine_restart(nullptr);
}

KERNEL_END
