// Interrupts of device-tree nodes: specifiers resolved through
// "interrupt-parent", "interrupts-extended" and "interrupt-map" to a
// controller, and the boot-time start of the interrupt controllers.
#pragma once
#include "morva/of.h"

KERNEL_BEGIN

// A controller's initialisation: (its node, its parent controller's node
// or null for a root controller).
typedef int (*of_irq_init_cb_t)(struct device_node *, struct device_node *);

struct device_node *of_irq_find_parent(struct device_node *child);
int of_irq_parse_raw(const __be32 *addr, struct of_phandle_args *out_irq);
int of_irq_parse_one(struct device_node *device, int index, struct of_phandle_args *out_irq);
int of_irq_count(struct device_node *dev);
void of_irq_init(const struct of_device_id *matches);

KERNEL_END
