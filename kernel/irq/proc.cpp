// Where the interrupt core registers lines with /proc/irq and the debugfs
// view. Neither file system exists yet, so there is nothing to create; the
// calls sit where the descriptors and actions come and go.
#include "internals.h"

KERNEL_BEGIN

void register_irq_proc(unsigned int irq, struct irq_desc *desc) {}
void unregister_irq_proc(unsigned int irq, struct irq_desc *desc) {}
void register_handler_proc(unsigned int irq, struct irqaction *action) {}
void unregister_handler_proc(unsigned int irq, struct irqaction *action) {}
void init_irq_proc(void) {}
void irq_add_debugfs_entry(unsigned int irq, struct irq_desc *desc) {}
void irq_remove_debugfs_entry(struct irq_desc *desc) {}

KERNEL_END
