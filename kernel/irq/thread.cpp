// Handler-thread creation for threaded requests.
#include "internals.h"
#include "morva/errno.h"

KERNEL_BEGIN

// Handler threads need kernel threads, which are not built yet: every
// threaded request fails here with -EOPNOTSUPP and leaves the line as it
// was. Requests without a thread function and nested requests never reach
// this. Until then no action carries a thread, so neither a failed request
// nor free_irq has a thread to wake, stop or wait for.
int setup_irq_thread(struct irqaction *new_action, unsigned int irq, bool secondary) { return -EOPNOTSUPP; }

KERNEL_END
