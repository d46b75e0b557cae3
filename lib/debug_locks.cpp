// The lock-debugging switch.
#include "morva/debug_locks.h"
#include "morva/printk.h"

// Clears the switch by atomic exchange, so of several racing callers just one sees it set and
// reports 1, unless debug_locks_silent is nonzero.
KERNEL_BEGIN

int debug_locks = 1;
int debug_locks_silent;

int debug_locks_off(void)
{
	if (__atomic_exchange_n(&debug_locks, 0, __ATOMIC_SEQ_CST) && !debug_locks_silent) {
		console_verbose();
		return 1;
	}
	return 0;
}

KERNEL_END
