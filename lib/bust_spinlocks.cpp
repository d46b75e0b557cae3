// Oops reports get through even while a console lock is held.
#include "morva/bug.h"
#include "morva/console.h"
#include "morva/panic.h"
#include "morva/printk.h"

KERNEL_BEGIN

void bust_spinlocks(int yes)
{
	if (yes) {
		++oops_in_progress;
		return;
	}
	console_unblank();
	if (--oops_in_progress == 0)
		wake_up_klogd();
}

KERNEL_END
