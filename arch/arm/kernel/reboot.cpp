// The architecture's end of a restart: stop the other CPUs, run the restart
// handlers, and report when none of them reset the board.
#include "morva/reboot.h"
#include "morva/delay.h"
#include "morva/printk.h"
#include "morva/smp.h"
#include "asm/irqflags.h"

KERNEL_BEGIN

// The SMP code's; the image may not have it yet (no secondary CPUs run then).
#ifndef MORVA_HOSTED
void smp_send_stop(void) __weak;
#endif

void machine_restart(char *cmd)
{
	arch_local_irq_disable();
#ifndef MORVA_HOSTED
	if (smp_send_stop)
#endif
		smp_send_stop();
	do_kernel_restart(cmd);
	// Give a handler that resets the board asynchronously its time.
	mdelay(1000);
	pr_emerg("Reboot failed -- System halted\n");
#ifdef MORVA_HOSTED
	// A hosted test program stops here (death tests catch the trap).
	__builtin_trap();
#else
	for (;;)
		barrier();
#endif
}

KERNEL_END
